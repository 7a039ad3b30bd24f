// Arbitrary contents for a store's two files: opening them and running
// fetch, store, delete, a full pass and the checker must neither crash,
// touch memory outside the engine's buffers, nor hang.
//
// Input: a 16-bit little-endian length L of the directory file (at most
// kMaxDir), L bytes of it, then the page file (at most kMaxPag bytes).  The
// last bytes of the input also serve as keys and values.  A flag byte can
// move the page file's data far out, making a sparse file of gigabytes, can
// open the store with reads through mappings, in the shared mode or with
// every change synced,
// and can turn the last third of the page file's bytes into a journal left
// by a crash, sealed so that its records pass their checksums and the
// replay at open runs on them.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "io.h"
#include "journal.h"
#include "vorb.h"

namespace {

const size_t kMaxDir = 16384;
const size_t kMaxPag = 65536;

std::string g_dir;

// The page file may be a sparse file of gigabytes: leave nothing behind.
void remove_files() {
  unlink((g_dir + "/s.dir").c_str());
  unlink((g_dir + "/s.pag").c_str());
  unlink((g_dir + "/s.jnl").c_str());
  unlink((g_dir + "/s.lck").c_str());
  rmdir(g_dir.c_str());
}

void write_all(const std::string &path, const uint8_t *p, size_t n, off_t at) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (n > 0 && pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) abort();
  close(fd);
}

int no_sync(int) { return 0; }

void put(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes records of the journal's bytes: each keeps its epoch, its lengths
// (made small) and its image count and bytes, but gets the magic, its
// number in sequence, images of whole blocks at a block's place, and a
// checksum that matches.  The bytes left over stay as a torn tail.
std::string seal_journal(const uint8_t *p, size_t n) {
  std::string j(reinterpret_cast<const char *>(p), n);
  uint8_t *b = reinterpret_cast<uint8_t *>(&j[0]);
  size_t at = 0;
  for (uint64_t seq = 0; n - at >= 48 + 16 + 8; seq++) {
    uint8_t *r = b + at;
    memcpy(r, "vorbjnl1", 8);
    put(r + 16, seq, 8);
    put(r + 24, (r[24] % 64) * 1024, 8);
    put(r + 32, (r[32] % 3) * 4096, 8);
    size_t pos = 48, count = 0, want = 1 + r[40] % 4;
    while (count < want) {
      int file = 1 + (b[at + pos] & 1);
      size_t bs = file == 1 ? 4096 : 1024;
      if (n - at < pos + 16 + bs + 8) break;
      put(b + at + pos, file, 4);
      put(b + at + pos + 4, bs, 4);
      put(b + at + pos + 8, (b[at + pos + 8] % (file == 1 ? 3 : 64)) * bs, 8);
      pos += 16 + bs;
      count++;
    }
    if (count == 0) break;
    put(r + 40, count, 4);
    put(r + 44, pos + 8, 4);
    put(r + pos, journal_checksum(r, pos), 8);
    at += pos + 8;
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/vorb_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(remove_files);
  // Syncs cost milliseconds and change nothing the fuzzer can see.
  vorb_sys.fsync = no_sync;
  vorb_sys.fdatasync = no_sync;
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
  unlink((name + ".jnl").c_str());
  if (flags & 0x20) {
    size_t jlen = plen / 3;
    plen -= jlen;
    std::string j = seal_journal(data + dlen + plen, jlen);
    write_all(name + ".jnl", reinterpret_cast<const uint8_t *>(j.data()), j.size(), 0);
  }
  write_all(name + ".dir", data, dlen, 0);
  // Far out: the data lands beyond 2 GiB, past a hole.
  off_t at = (flags & 1) ? (static_cast<off_t>(3) << 30) + (flags >> 1) * PAGE_SIZE : 0;
  write_all(name + ".pag", data + dlen, plen, at);

  // Syncing and the shared mode do not go together (EINVAL): 0x10 asks for
  // the sync mode alone.
  const uint32_t options = ((flags & 0x80) ? VORB_OPT_MAPPED : 0) |
                           ((flags & 0x40) ? VORB_OPT_SHARED : (flags & 0x10) ? VORB_OPT_SYNC : 0);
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
