// Arbitrary contents for a store's two files: opening them and running
// fetch, store, delete, a full pass and the checker must neither crash,
// touch memory outside the engine's buffers, nor hang.
//
// Input: a 16-bit little-endian length L of the directory file (at most
// kMaxDir), L bytes of it, then the page file (at most kMaxPag bytes).  The
// last bytes of the input also serve as keys and values.  A flag byte can
// move the page file's data far out, making a sparse file of gigabytes, and
// can open the store with reads through mappings.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "vorb.h"

namespace {

const size_t kMaxDir = 16384;
const size_t kMaxPag = 65536;

std::string g_dir;

// The page file may be a sparse file of gigabytes: leave nothing behind.
void remove_files() {
  unlink((g_dir + "/s.dir").c_str());
  unlink((g_dir + "/s.pag").c_str());
  rmdir(g_dir.c_str());
}

void write_all(const std::string &path, const uint8_t *p, size_t n, off_t at) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (n > 0 && pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/vorb_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(remove_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  size_t dlen = (data[0] | data[1] << 8) % (kMaxDir + 1);
  uint8_t flags = data[2];
  data += 3;
  size -= 3;
  if (dlen > size) dlen = size;
  size_t plen = size - dlen;
  if (plen > kMaxPag) plen = kMaxPag;
  std::string name = g_dir + "/s";
  write_all(name + ".dir", data, dlen, 0);
  // Far out: the data lands beyond 2 GiB, past a hole.
  off_t at = (flags & 1) ? (static_cast<off_t>(3) << 30) + (flags >> 1) * PAGE_SIZE : 0;
  write_all(name + ".pag", data + dlen, plen, at);

  const uint32_t options =
      ((flags & 0x80) ? VORB_OPT_MAPPED : 0) | ((flags & 0x40) ? VORB_OPT_SHARED : 0);
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, options);
  if (db == nullptr) return 0;
  // Keys from the tail of the input, of every length up to 16.
  const char *tail = reinterpret_cast<const char *>(data + size) - (size < 16 ? size : 16);
  for (int i = 0; i < 6; i++) {
    int32_t klen = static_cast<int32_t>((data + size) - reinterpret_cast<const uint8_t *>(tail));
    vorb_item key = {const_cast<char *>(tail), klen > i * 3 ? klen - i * 3 : 0};
    vorb_fetch(db, key);
    std::string value(static_cast<size_t>((flags * (i + 1) * 37) % 700), 'v');
    vorb_item v = {const_cast<char *>(value.data()), static_cast<int32_t>(value.size())};
    vorb_store(db, key, v, i % 2 ? VORB_INSERT : VORB_REPLACE);
    vorb_item got = vorb_fetch(db, key);
    if (got.ptr && (got.ptr < db->page_buf || got.ptr + got.size > db->page_buf + PAGE_SIZE))
      abort();
    if (i % 3 == 2) vorb_delete(db, key);
  }
  // A full pass, fetching each key as the binding does.
  long keys = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr && keys < 100000; k = vorb_nextkey(db), keys++) {
    vorb_fetch(db, k);
    if (keys % 7 == 0) vorb_delete(db, k);
  }
  vorb_close(db);
  check_result res;
  check_store_named(name, false, &res);
  check_store_named(name, true, &res);
  return 0;
}
