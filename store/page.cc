#include "page.h"

#include <string.h>

// Offsets are signed little-endian 16-bit words, read byte by byte so the
// page image is the same on every host.
int page_entry(const char *page, int i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(page) + 2 * i;
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

void page_set_entry(char *page, int i, int value) {
  unsigned char *p = reinterpret_cast<unsigned char *>(page) + 2 * i;
  p[0] = static_cast<unsigned char>(value & 0xff);
  p[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

static int lowest_offset(const char *page, int n) {
  return n > 0 ? page_entry(page, n) : VORB_PAGE_SIZE;
}

int page_fits(const char *page, int32_t need) {
  int n = page_entry(page, 0);
  int32_t free_room = lowest_offset(page, n) - 2 * n - 2;
  // Two more entries come with the pair.  need is at most VORB_PAIR_MAX here, so
  // the sum cannot overflow.
  return need + 4 <= free_room ? 1 : 0;
}

void page_put_pair(char *page, vorb_item key, vorb_item value) {
  int n = page_entry(page, 0);
  int off = lowest_offset(page, n);
  off -= key.size;
  if (key.size > 0) memcpy(page + off, key.ptr, key.size);
  page_set_entry(page, n + 1, off);
  off -= value.size;
  if (value.size > 0) memcpy(page + off, value.ptr, value.size);
  page_set_entry(page, n + 2, off);
  page_set_entry(page, 0, n + 2);
}

// Accepts only the pages the store itself writes: an even count of at most
// 510 entries, offsets that never increase from 1024 down, and data that
// never reaches into the offset table.  The other operations rely on this
// to stay inside the page.
int page_is_valid(const char *page) {
  int n = page_entry(page, 0);
  if (n < 0 || n > VORB_PAGE_SIZE / 2 - 2 || n % 2 != 0) return 0;
  if (n == 0) return 1;
  int prev = VORB_PAGE_SIZE;
  for (int j = 1; j < n; j += 2) {
    int k = page_entry(page, j);
    int v = page_entry(page, j + 1);
    if (k > prev || v > k) return 0;
    prev = v;
  }
  return prev >= 2 * n + 2 ? 1 : 0;
}

int page_find_key(const char *page, int count, vorb_item key) {
  int prev = VORB_PAGE_SIZE;
  for (int i = 1; i < count; i += 2) {
    int start = page_entry(page, i);
    if (prev - start == key.size &&
        (key.size == 0 || memcmp(page + start, key.ptr, key.size) == 0))
      return i;
    prev = page_entry(page, i + 1);
  }
  return 0;
}

vorb_item page_get_value(const char *page, vorb_item key) {
  int n = page_entry(page, 0);
  if (n == 0) return nullitem;
  int i = page_find_key(page, n, key);
  if (i == 0) return nullitem;
  int start = page_entry(page, i + 1);
  vorb_item value = {const_cast<char *>(page) + start, page_entry(page, i) - start};
  return value;
}

int page_delete_pair(char *page, vorb_item key) {
  int n = page_entry(page, 0);
  if (n == 0) return 0;
  int i = page_find_key(page, n, key);
  if (i == 0) return 0;
  if (i < n - 1) {
    int top = i == 1 ? VORB_PAGE_SIZE : page_entry(page, i - 1);
    int bottom = page_entry(page, i + 1);
    int shift = top - bottom;
    int low = page_entry(page, n);
    // The later pairs slide up over the removed one; the ranges overlap.
    memmove(page + low + shift, page + low, bottom - low);
    for (int j = i; j <= n - 2; j++) page_set_entry(page, j, page_entry(page, j + 2) + shift);
  }
  // The freed bytes and the two entries past the new count keep their old
  // contents: they are free space now.
  page_set_entry(page, 0, n - 2);
  return 1;
}

vorb_item page_value_at(const char *page, int i, vorb_item key) {
  if (i < 1 || i >= page_entry(page, 0) || i % 2 == 0) return nullitem;
  const int end = i == 1 ? VORB_PAGE_SIZE : page_entry(page, i - 1);
  const int start = page_entry(page, i);
  // The key a pass handed out points at these very bytes.
  if (end - start != key.size ||
      (key.ptr != page + start && key.size > 0 && memcmp(page + start, key.ptr, key.size) != 0))
    return nullitem;
  const int v = page_entry(page, i + 1);
  vorb_item value = {const_cast<char *>(page) + v, start - v};
  return value;
}

vorb_item page_nth_key(const char *page, int ordinal) {
  int n = page_entry(page, 0);
  if (n == 0 || ordinal < 0 || ordinal >= VORB_PAGE_SIZE) return nullitem;
  int idx = 2 * ordinal + 1;
  if (idx > n) return nullitem;
  int end = idx > 1 ? page_entry(page, idx - 1) : VORB_PAGE_SIZE;
  int start = page_entry(page, idx);
  vorb_item key = {const_cast<char *>(page) + start, end - start};
  return key;
}

// Entries of a page that may change while it is read: volatile, so that
// each entry is loaded once, where the code says, and never again.  A page
// at an even address (any page of a mapping) is read a 16-bit word at a
// time, any other a byte at a time.
struct WordEntries {
  const volatile uint16_t *e;
  int operator()(int i) const {
    uint16_t x = e[i];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = static_cast<uint16_t>(x >> 8 | x << 8);
#endif
    return static_cast<int16_t>(x);
  }
};
struct ByteEntries {
  const volatile unsigned char *p;
  int operator()(int i) const {
    return static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  }
};

template <class Entries>
static int search_in_place(Entries entry_once, const char *page, vorb_item key, int *entry,
                           page_span *span) {
  const int n = entry_once(0);
  if (n < 0 || n > VORB_PAGE_SIZE / 2 - 2 || n % 2 != 0) return PAGE_INVALID;
  // The lowest offset a valid page may hold: every offset is checked
  // against it as it is read, which is page_is_valid's last test made at
  // each step, so every key compared lies inside the page.
  const int floor = 2 * n + 2;
  int prev = VORB_PAGE_SIZE;
  for (int j = 1; j < n; j += 2) {
    const int k = entry_once(j);
    const int v = entry_once(j + 1);
    if (k > prev || v > k || v < floor) return PAGE_INVALID;
    if (prev - k == key.size && (key.size == 0 || memcmp(page + k, key.ptr, key.size) == 0)) {
      if (entry != nullptr) *entry = j;
      if (span != nullptr) *span = page_span{v, k, prev};
      return PAGE_FOUND;
    }
    prev = v;
  }
  return PAGE_ABSENT;
}

int page_search_in_place(const char *page, vorb_item key, int *entry, page_span *span) {
  if (reinterpret_cast<uintptr_t>(page) % 2 == 0)
    return search_in_place(WordEntries{reinterpret_cast<const volatile uint16_t *>(page)}, page,
                           key, entry, span);
  return search_in_place(ByteEntries{reinterpret_cast<const volatile unsigned char *>(page)}, page,
                         key, entry, span);
}
