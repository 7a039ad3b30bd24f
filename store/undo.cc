#include "undo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "shared.h"
#include "sidefile.h"

// The slot's layout, integers little-endian (docs/FORMAT.md):
//    0 magic "vorbund1"          24 the page file's device
//    8 state: 0 idle, 1 armed    32 the page file's inode
//   12 zero                      40 page number (64-bit)
//   16 checksum of 24..1072      48 the page's old image (1024 bytes)
// The file is one memory page long, written whole when it is made so that
// its block exists: a store into the mapping never needs room on the disk.
namespace {

const char kMagic[8] = {'v', 'o', 'r', 'b', 'u', 'n', 'd', '1'};
const int kState = 8, kSum = 16, kDev = 24, kIno = 32, kPage = 40, kImage = 48;
const int kEnd = kImage + VORB_PAGE_SIZE;
const int kFileSize = 4096;
// The state word as its four little-endian bytes read in memory.
uint32_t state_word(unsigned char v) {
  const unsigned char le[4] = {v, 0, 0, 0};
  uint32_t w;
  memcpy(&w, le, sizeof w);
  return w;
}
const unsigned char kIdle = 0, kArmed = 1;

}  // namespace

void (*undo_half_way_hook)() = nullptr;

struct undo_slot {
  char *path;
  int fd;          // -1 until the slot is made
  char *map;       // the file, mapped writable
  bool unusable;   // making it failed, or another handle holds it
  dev_t dev;
  ino_t ino;
};

namespace {

uint64_t get64(const char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

void put64(char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}

// Tells a slot torn by a power cut (when its page reached the disk only in
// part) from a whole one.  Four independent lanes over 64-bit words: it is
// computed on every rewrite, so it must cost little next to the write it
// saves.
uint64_t slot_checksum(const char *p, int n) {
  const uint64_t k = UINT64_C(0x9e3779b97f4a7c15);
  uint64_t h[4] = {k, k ^ 1, k ^ 2, k ^ 3};
  int i = 0;
  for (; i + 32 <= n; i += 32)
    for (int j = 0; j < 4; j++) {
      uint64_t w;
      memcpy(&w, p + i + 8 * j, sizeof w);
      h[j] = ((h[j] ^ w) * k) ^ (h[j] >> 29);
    }
  uint64_t r = static_cast<uint64_t>(n);
  for (; i < n; i++) r = (r ^ static_cast<unsigned char>(p[i])) * k;
  for (uint64_t x : h) r = (r ^ x ^ (r >> 31)) * UINT64_C(0xff51afd7ed558ccd);
  return r ^ (r >> 33);
}

bool armed(const char *slot) {
  uint32_t s;
  memcpy(&s, slot + kState, sizeof s);
  return s == state_word(kArmed);
}

void set_state(char *slot, unsigned char v) {
  __atomic_store_n(reinterpret_cast<uint32_t *>(slot + kState), state_word(v), __ATOMIC_RELEASE);
}

bool same_file(const struct stat &a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// Whether `path` still names the file open as fd: an opener that has just
// put a slot back removes it, and a new one may take the name meanwhile.
bool path_names(const char *path, int fd) {
  struct stat a, b;
  return vorb_sys.fstat(fd, &a) == 0 && vorb_sys.stat(path, &b) == 0 && same_file(b, a.st_dev, a.st_ino);
}

// The slot `fd` (locked by the caller) keeps an image of this page file:
// writes it back where it was.  The handle's own descriptor is used when it
// may write; a reader opens the page file (page_name) for writing just for
// this.  0, or -1 with errno.
int put_back(int fd, const char *page_name, int page_fd, bool writable,
             const struct stat *pag_st) {
  char slot[kEnd];
  int64_t got = io_read_count(fd, slot, sizeof slot, 0);
  if (got < 0) return -1;
  if (got < kEnd || memcmp(slot, kMagic, sizeof kMagic) != 0 || !armed(slot) ||
      get64(slot + kSum) != slot_checksum(slot + kDev, kEnd - kDev) ||
      get64(slot + kDev) != static_cast<uint64_t>(pag_st->st_dev) ||
      get64(slot + kIno) != static_cast<uint64_t>(pag_st->st_ino))
    return 0;  // nothing to undo, or not for these files
  const uint64_t p = get64(slot + kPage);
  // The page held pairs when it was rewritten, so it lies within the file;
  // one the file no longer reaches was cut away meanwhile.
  if (p >= (UINT64_C(1) << 31) || page_offset(static_cast<int64_t>(p)) + VORB_PAGE_SIZE > pag_st->st_size)
    return 0;
  int wfd = page_fd;
  if (!writable) {
    wfd = vorb_sys.open(page_name, O_RDWR | O_CLOEXEC, 0);
    if (wfd < 0) return -1;
    struct stat now;
    if (vorb_sys.fstat(wfd, &now) < 0 || !same_file(now, pag_st->st_dev, pag_st->st_ino)) {
      vorb_sys.close(wfd);
      errno = ESTALE;
      return -1;
    }
  }
  int rc = io_write_at(wfd, slot + kImage, VORB_PAGE_SIZE, page_offset(static_cast<int64_t>(p)));
  int err = errno;
  if (wfd != page_fd) vorb_sys.close(wfd);
  errno = err;
  return rc;
}

void free_slot(undo_slot *u) {
  if (u == nullptr) return;
  if (u->map != nullptr) vorb_sys.munmap(u->map, kFileSize);
  if (u->fd >= 0) vorb_sys.close(u->fd);
  free(u->path);
  free(u);
}

// A slot holds its magic and is one memory page long, or is empty (its
// maker stopped before writing it).  0, or -1 with the refusal recorded
// (EBADMSG) and the file untouched.
int check_slot(int fd, const char *path) {
  struct stat us;
  if (vorb_sys.fstat(fd, &us) < 0) return -1;
  if (us.st_size == 0) return 0;
  char magic[sizeof kMagic];
  if (us.st_size != kFileSize || io_read_at(fd, magic, sizeof magic, 0) < 0 ||
      memcmp(magic, kMagic, sizeof kMagic) != 0)
    return side_refuse(path, EBADMSG, "not a vorb undo slot, so not the store's own");
  return 0;
}

// Makes (or takes over) the handle's slot at its first rewrite, never
// following a name planted since the store was opened.  1 when it is had;
// 0 when it cannot be (another live writer holds it, or it cannot be
// made): the handle then writes such pages with pwrite; -1 when the file
// of that name is not the store's own (the refusal recorded, nothing
// touched).
int take_slot(handle_state *st, undo_slot *u) {
  struct stat ps;
  if (vorb_sys.fstat(st->pub.page_fd, &ps) < 0) return 0;
  for (int tries = 0; tries < 3; tries++) {
    // Readable by no one the page file is not readable by.
    int fd = side_create(u->path, O_RDWR, static_cast<mode_t>(ps.st_mode & 0666), &ps);
    if (fd < 0 && errno == EEXIST) {
      int found = side_open(u->path, O_RDWR, &ps, &fd);
      if (found == 0) continue;  // removed meanwhile
      if (found < 0) return side_refused(errno) ? -1 : 0;
      if (check_slot(fd, u->path) < 0) {
        vorb_sys.close(fd);
        return -1;
      }
    }
    if (fd < 0) return 0;
    // Another live handle's slot (an unlocked second writer): not ours.
    if (vorb_sys.flock(fd, LOCK_EX | LOCK_NB) < 0) {
      vorb_sys.close(fd);
      return 0;
    }
    // An opener may have removed the file between our open and our lock.
    if (!path_names(u->path, fd)) {
      vorb_sys.close(fd);
      continue;
    }
    // A slot left armed by a writer killed after this handle opened.
    bool ok = put_back(fd, nullptr, st->pub.page_fd, true, &ps) == 0;
    char head[kFileSize] = {};
    memcpy(head, kMagic, sizeof kMagic);
    put64(head + kDev, static_cast<uint64_t>(ps.st_dev));
    put64(head + kIno, static_cast<uint64_t>(ps.st_ino));
    void *map = MAP_FAILED;
    if (ok && io_write_at(fd, head, sizeof head, 0) == 0)
      map = vorb_sys.mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      vorb_sys.unlink(u->path);
      vorb_sys.close(fd);
      return 0;
    }
    u->fd = fd;
    u->map = static_cast<char *>(map);
    return 1;
  }
  return 0;
}

}  // namespace

int undo_open(handle_state *st, const char *page_name, bool truncated, const struct stat *pag_st) {
  vorb_handle *db = &st->pub;
  const bool writable = !(db->flags & VORB_FLAG_READONLY);
  char *path = beside_store(page_name, ".undo");
  if (path == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  int rc = 0;
  struct stat us;
  const int saved = errno;
  // No slot is the common case: one look.  (A dangling link is no slot to
  // put back; the handle that would make one refuses it.)
  if (vorb_sys.stat(path, &us) == 0) {
    int fd = -1;
    int found = side_open(path, O_RDWR, pag_st, &fd);
    if (found < 0 && errno == EACCES && !writable) found = side_open(path, O_RDONLY, pag_st, &fd);
    if (found >= 0 && fd >= 0 && check_slot(fd, path) < 0) {
      found = -1;
      int err = errno;
      vorb_sys.close(fd);
      errno = err;
    }
    if (found <= 0) {
      rc = found;  // 0: removed meanwhile by its closing owner
    } else {
      // A live writer holds its slot locked: it is in use, not a leftover.
      if (vorb_sys.flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (!truncated) rc = put_back(fd, page_name, db->page_fd, writable, pag_st);
        if (rc == 0 && path_names(path, fd)) vorb_sys.unlink(path);
      }
      int err = errno;
      vorb_sys.close(fd);
      errno = err;
    }
  }
  if (rc == 0) errno = saved;
  // Only a writer that may write through its mapping ever makes a slot.
  if (rc < 0 || !writable || !(st->options & VORB_OPT_MAPPED) ||
      (st->options & (VORB_OPT_SHARED | VORB_OPT_SYNC))) {
    free(path);
    return rc;
  }
  undo_slot *u = static_cast<undo_slot *>(calloc(1, sizeof(undo_slot)));
  if (u == nullptr) {
    free(path);
    errno = ENOMEM;
    return -1;
  }
  u->path = path;
  u->fd = -1;
  st->undo = u;
  // A forked child must not use (or remove) its parent's slot.
  forks_watch();
  return 0;
}

void undo_close(handle_state *st) {
  undo_slot *u = st->undo;
  if (u == nullptr) return;
  // Removed before it is unlocked, and only by the handle that made it: a
  // clean close leaves the store its two files.
  if (u->fd >= 0 && st->forks == forks_now() && path_names(u->path, u->fd)) vorb_sys.unlink(u->path);
  free_slot(u);
  st->undo = nullptr;
}

int undo_rewrite(handle_state *st, char *dst, int32_t p, const char *page, const char *prior) {
  undo_slot *u = st->undo;
  if (u == nullptr || u->unusable || st->forks != forks_now()) return 0;
  if (u->fd < 0) {
    const int took = take_slot(st, u);
    if (took < 0) {
      const int err = errno;
      note_error(&st->pub, VORB_ERR_FOREIGN, err, VORB_FILE_UNDO, -1);
      errno = err;
      return -1;
    }
    if (took == 0) {
      u->unusable = true;
      return 0;
    }
  }
  char *slot = u->map;
  put64(slot + kPage, static_cast<uint64_t>(p));
  memcpy(slot + kImage, prior, VORB_PAGE_SIZE);
  put64(slot + kSum, slot_checksum(slot + kDev, kEnd - kDev));
  // The image is whole before the mark says so, and the mark is set before
  // the first byte of the page changes.
  set_state(slot, kArmed);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  memcpy(dst, page, VORB_PAGE_SIZE / 2);
  if (undo_half_way_hook != nullptr) undo_half_way_hook();
  memcpy(dst + VORB_PAGE_SIZE / 2, page + VORB_PAGE_SIZE / 2, VORB_PAGE_SIZE / 2);
  set_state(slot, kIdle);
  return 1;
}

void undo_disarm(handle_state *st) {
  undo_slot *u = st->undo;
  if (u != nullptr && u->map != nullptr) set_state(u->map, kIdle);
}
