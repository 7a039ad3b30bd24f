// Arbitrary bytes as a page: the page check must accept only pages on which
// every page operation stays inside the 1024 bytes, and the operations must
// keep an accepted page acceptable.  The page lives in a buffer of exactly
// PAGE_SIZE bytes, so AddressSanitizer sees any access outside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "page.h"

static void require(bool ok) {
  if (!ok) abort();
}

static bool inside(const char *page, vorb_item it) {
  return it.ptr >= page && it.size >= 0 && it.ptr + it.size <= page + PAGE_SIZE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *page = static_cast<char *>(malloc(PAGE_SIZE));
  memset(page, 0, PAGE_SIZE);
  memcpy(page, data, size < PAGE_SIZE ? size : PAGE_SIZE);
  // Bytes past the page make a key and a value to store.
  const char *rest = reinterpret_cast<const char *>(data) + (size < PAGE_SIZE ? size : PAGE_SIZE);
  size_t extra = size > PAGE_SIZE ? size - PAGE_SIZE : 0;
  size_t klen = extra ? static_cast<unsigned char>(rest[0]) % extra : 0;
  vorb_item key = {const_cast<char *>(rest + (extra ? 1 : 0)),
                   static_cast<int32_t>(klen ? klen - 1 : 0)};
  vorb_item value = {const_cast<char *>(rest + klen), static_cast<int32_t>(extra - klen)};
  if (key.size + value.size > PAIR_MAX) value.size = PAIR_MAX - key.size;

  if (!page_is_valid(page)) {
    free(page);
    return 0;
  }
  int n = page_entry(page, 0);
  // Every key and value is inside the page, and each key is found.
  char copy[PAGE_SIZE];
  for (int i = 0; i <= n / 2; i++) {
    vorb_item k = page_nth_key(page, i);
    if (i == n / 2) {
      require(k.ptr == nullptr);
      break;
    }
    require(k.ptr != nullptr && inside(page, k));
    require(page_find_key(page, n, k) != 0);
    memcpy(copy, k.ptr, k.size);  // the key must not point into the page it is deleted from
    vorb_item kc = {copy, k.size};
    vorb_item v = page_get_value(page, kc);
    require(v.ptr != nullptr && inside(page, v));
  }
  // Room, append and removal keep the page acceptable.
  char work[PAGE_SIZE];
  memcpy(work, page, PAGE_SIZE);
  page_delete_pair(work, key);
  if (page_fits(work, key.size + value.size)) {
    page_put_pair(work, key, value);
    require(page_is_valid(work));
    vorb_item v = page_get_value(work, key);
    require(v.ptr != nullptr && inside(work, v));
  }
  for (int i = 0; page_entry(work, 0) > 0 && i < 300; i++) {
    vorb_item k = page_nth_key(work, 0);
    memcpy(copy, k.ptr, k.size);
    vorb_item kc = {copy, k.size};
    int before = page_entry(work, 0);
    require(page_delete_pair(work, kc) == 1);
    require(page_entry(work, 0) == before - 2);
    require(page_is_valid(work));
  }
  free(page);
  return 0;
}
