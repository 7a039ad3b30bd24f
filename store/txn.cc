#include "txn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "journal.h"
#include "le.h"
#include "shared.h"
#include "sidefile.h"
#include "view.h"

namespace {

// The commit record NAME.txn, integers little-endian (docs/FORMAT.md):
//    0 magic "vorbtxn1"       24 image count
//    8 the page file's device 28 zero
//   16 the page file's inode  32 record size in bytes
//   40 the images: file (1 .dir, 2 .pag), size, offset (4+4+8), the bytes
//  and last a 64-bit checksum (journal_checksum) of everything before it.
// A clear record has zero magic; the file is never cut, so bytes past the
// record's size are left from earlier, longer records.
const char kMagic[8] = {'v', 'o', 'r', 'b', 't', 'x', 'n', '1'};
const int kHeader = 56, kImageHead = 16, kTail = 8;
// The largest record a commit writes: every image of a full transaction,
// each at least a page, with its head.
const uint64_t kMaxRecord = kHeader + kTail + VORB_TXN_MAX_BYTES +
                            uint64_t{kImageHead} * (VORB_TXN_MAX_BYTES / VORB_PAGE_SIZE);

struct entry {
  int file;
  int64_t index;
  char *img;    // the new image
  char *prior;  // what the files held when the transaction first wrote it
};

int block_size(int file) { return file == VORB_FILE_DIR ? VORB_DIR_BLOCK_SIZE : VORB_PAGE_SIZE; }
int64_t block_off(int file, int64_t index) {
  return file == VORB_FILE_DIR ? block_offset(index) : page_offset(index);
}
uint64_t key_of(int file, int64_t index) {
  return (static_cast<uint64_t>(file) << 40 | static_cast<uint64_t>(index)) + 1;
}
uint32_t slot_of(uint64_t key, uint32_t cap) {
  key ^= key >> 29;
  key *= UINT64_C(0xbf58476d1ce4e5b9);
  return static_cast<uint32_t>(key >> 32) & (cap - 1);
}

}  // namespace

struct txn_state {
  entry *entries;
  uint32_t count, entries_cap;
  uint32_t *slots;  // entry index + 1, open addressing; 0 is empty
  uint32_t slots_cap;
  int64_t bytes;          // of new images
  int64_t max_page;       // the highest page the overlay holds, or -1
  int32_t set_prefix;     // the handle's as the transaction began
  int32_t dir_bits;
  bool map_writes;
  bool turn;              // holds the shared mode's writers' turn
  bool completed;         // began by completing a killed process's commit
};

// What a writable handle knows of its NAME.txn.
struct txn_file {
  char *path;
  char *dir_name;
  char *page_name;
  struct stat pag_st;  // the page file, for the side file's checks
  // The page file's birth time, which a record carries (learned at the
  // first commit).
  bool birth_known;
  uint64_t birth_s, birth_ns;
  int fd;              // -1 until the first transaction
  bool locked;
};

namespace {

// Nothing the handle holds (page, block, leaf, pass) is trusted any more.
void forget_copies(vorb_handle *db) {
  handle_state *st = state_of(db);
  db->page_no = -1;
  db->dir_block_no = -1;
  st->leaf_page = -1;
  st->pass_page = -1;
  st->pass_ahead_of = -1;
}

// Back to what the handle knew of the directory as the transaction began.
void forget_overlay(vorb_handle *db, const txn_state *t) {
  state_of(db)->set_prefix = t->set_prefix;
  db->dir_bits = t->dir_bits;
  forget_copies(db);
}

entry *find(const txn_state *t, int file, int64_t index) {
  if (t->slots_cap == 0) return nullptr;
  const uint64_t key = key_of(file, index);
  for (uint32_t i = slot_of(key, t->slots_cap);; i = (i + 1) & (t->slots_cap - 1)) {
    const uint32_t s = t->slots[i];
    if (s == 0) return nullptr;
    entry *e = &t->entries[s - 1];
    if (e->file == file && e->index == index) return e;
  }
}

bool grow(txn_state *t) {
  if (t->count == t->entries_cap) {
    uint32_t cap = t->entries_cap ? 2 * t->entries_cap : 64;
    entry *e = static_cast<entry *>(realloc(t->entries, cap * sizeof(entry)));
    if (e == nullptr) return false;
    t->entries = e;
    t->entries_cap = cap;
  }
  if (2 * (t->count + 1) > t->slots_cap) {
    uint32_t cap = t->slots_cap ? 2 * t->slots_cap : 256;
    uint32_t *s = static_cast<uint32_t *>(calloc(cap, sizeof(uint32_t)));
    if (s == nullptr) return false;
    for (uint32_t n = 0; n < t->count; n++) {
      uint32_t i = slot_of(key_of(t->entries[n].file, t->entries[n].index), cap);
      while (s[i] != 0) i = (i + 1) & (cap - 1);
      s[i] = n + 1;
    }
    free(t->slots);
    t->slots = s;
    t->slots_cap = cap;
  }
  return true;
}

void free_overlay(txn_state *t) {
  for (uint32_t i = 0; i < t->count; i++) free(t->entries[i].img);
  free(t->entries);
  free(t->slots);
  free(t);
}

/* --------------------------------------------------- the record file */

// Whether `path` still names the file open as fd: a closing handle removes a
// clear record file, and a new one may take the name.
bool path_names(const char *path, int fd) {
  struct stat a, b;
  return vorb_sys.fstat(fd, &a) == 0 && vorb_sys.stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int complete_record(const txn_file *f, int fd, int dir_fd, int page_fd, bool writable,
                    handle_state *announce);
void unlock_record_file(txn_file *f);

// Opens (making it when missing) and locks the handle's NAME.txn.  0, 1
// when it found and completed a killed process's commit, or -1 with the
// failure recorded.
int lock_record_file(vorb_handle *db, int32_t wait_ms) {
  txn_file *f = state_of(db)->txf;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int tries = 0; tries < 100; tries++) {
    if (f->fd < 0) {
      int fd = -1;
      int got = side_open(f->path, O_RDWR, &f->pag_st, &fd);
      if (got < 0) {
        note_error(db, errno == ENOENT || errno == EACCES || errno == EIO ? VORB_ERR_IO
                                                                            : VORB_ERR_FOREIGN,
                   errno, VORB_FILE_TXN, -1);
        return -1;
      }
      if (got == 0) {
        fd = side_create(f->path, O_RDWR, f->pag_st.st_mode & 0666, &f->pag_st);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
          note_error(db, VORB_ERR_IO, errno, VORB_FILE_TXN, -1);
          return -1;
        }
      }
      f->fd = fd;
    }
    if (io_lock(f->fd, LOCK_EX, wait_ms, start) < 0) {
      note_error(db, VORB_ERR_IO, errno, VORB_FILE_TXN, -1);
      return -1;
    }
    if (path_names(f->path, f->fd)) {
      f->locked = true;
      // A record found whole under our lock is a commit whose process was
      // killed part way (an unlocked writer's, or a shared one's that no
      // handle has found dead yet): it is completed before anything is read.
      int done = complete_record(f, f->fd, db->dir_fd, db->page_fd, true, state_of(db));
      if (done < 0) {
        note_error(db, VORB_ERR_IO, errno, VORB_FILE_TXN, -1);
        unlock_record_file(f);
        return -1;
      }
      if (done > 0) forget_copies(db);
      return done;
    }
    // Removed by a closing handle between our open and our lock.
    vorb_sys.close(f->fd);
    f->fd = -1;
  }
  note_error(db, VORB_ERR_IO, ESTALE, VORB_FILE_TXN, -1);
  errno = ESTALE;
  return -1;
}

void unlock_record_file(txn_file *f) {
  if (f != nullptr && f->locked) {
    vorb_sys.flock(f->fd, LOCK_UN);
    f->locked = false;
  }
}

// Writes the record of `n` entries at the start of fd.  0, or -1 with errno.
int write_record(txn_file *f, int page_fd, entry *const *es, uint32_t n) {
  // Inode numbers are reused: the birth time tells these files from a later
  // store's that a record left by a killed writer must not be applied to.
  if (!f->birth_known) {
    if (io_birth_time(page_fd, &f->birth_s, &f->birth_ns) < 0) return -1;
    f->birth_known = true;
  }
  const int fd = f->fd;
  const struct stat &pag_st = f->pag_st;
  size_t size = kHeader + kTail;
  for (uint32_t i = 0; i < n; i++) size += kImageHead + block_size(es[i]->file);
  unsigned char *p = static_cast<unsigned char *>(malloc(size));
  if (p == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(p, kMagic, 8);
  put64(p + 8, static_cast<uint64_t>(pag_st.st_dev));
  put64(p + 16, static_cast<uint64_t>(pag_st.st_ino));
  put32(p + 24, n);
  put32(p + 28, 0);
  put64(p + 32, size);
  put64(p + 40, f->birth_s);
  put64(p + 48, f->birth_ns);
  size_t at = kHeader;
  for (uint32_t i = 0; i < n; i++) {
    const int bs = block_size(es[i]->file);
    put32(p + at, static_cast<uint32_t>(es[i]->file));
    put32(p + at + 4, static_cast<uint32_t>(bs));
    put64(p + at + 8, static_cast<uint64_t>(block_off(es[i]->file, es[i]->index)));
    memcpy(p + at + kImageHead, es[i]->img, bs);
    at += kImageHead + bs;
  }
  put64(p + at, journal_checksum(p, at));
  int rc = io_write_at(fd, reinterpret_cast<char *>(p), size, 0);
  int err = errno;
  free(p);
  errno = err;
  return rc;
}

int clear_record(int fd) {
  static const char kZero[8] = {};
  return io_write_at(fd, kZero, sizeof kZero, 0);
}

// Writes the record that NAME.txn (fd, locked) holds into the files, then
// clears it.  A handle that may not write opens the files by name for it.
// 1 when a record was written, 0 when there was none, -1 with errno.
// `announce`: a shared handle in its turn, whose readers must be told that
// the files change (shared_writing) before they do.
int complete_record(const txn_file *f, int fd, int dir_fd, int page_fd, bool writable,
                    handle_state *announce) {
  unsigned char head[kHeader];
  int64_t got = io_read_count(fd, reinterpret_cast<char *>(head), sizeof head, 0);
  if (got < 0) return -1;
  struct stat ps;
  if (vorb_sys.fstat(page_fd, &ps) < 0) return -1;
  uint64_t birth_s, birth_ns;
  if (io_birth_time(page_fd, &birth_s, &birth_ns) < 0) return -1;
  const uint64_t size = get64(head + 32);
  const uint32_t n = get32(head + 24);
  if (got < kHeader || memcmp(head, kMagic, 8) != 0 ||
      get64(head + 8) != static_cast<uint64_t>(ps.st_dev) ||
      get64(head + 16) != static_cast<uint64_t>(ps.st_ino) || get64(head + 40) != birth_s ||
      get64(head + 48) != birth_ns || size < kHeader + kTail || size > kMaxRecord || n == 0)
    return 0;
  unsigned char *r = static_cast<unsigned char *>(malloc(size));
  if (r == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  got = io_read_count(fd, reinterpret_cast<char *>(r), size, 0);
  int rc = 0;
  if (got != static_cast<int64_t>(size) ||
      get64(r + size - kTail) != journal_checksum(r, size - kTail)) {
    free(r);
    return got < 0 ? -1 : 0;  // torn: its commit never wrote the files
  }
  // Every image must be a whole block at a block's place, filling the record.
  uint64_t pos = kHeader;
  for (uint32_t i = 0; i < n && rc == 0; i++) {
    const int file = static_cast<int>(get32(r + pos));
    if (size - kTail - pos < kImageHead || (file != VORB_FILE_DIR && file != VORB_FILE_PAG) ||
        get32(r + pos + 4) != static_cast<uint32_t>(block_size(file)) ||
        get64(r + pos + 8) % block_size(file) != 0 ||
        size - kTail - pos - kImageHead < static_cast<uint64_t>(block_size(file)))
      rc = -2;
    pos += kImageHead + block_size(file);
  }
  if (rc < 0 || pos != size - kTail) {
    free(r);
    return 0;
  }
  int fds[3] = {-1, dir_fd, page_fd};
  bool own = false;
  if (!writable) {
    fds[VORB_FILE_PAG] = vorb_sys.open(f->page_name, O_RDWR | O_CLOEXEC, 0);
    fds[VORB_FILE_DIR] =
        fds[VORB_FILE_PAG] < 0 ? -1 : vorb_sys.open(f->dir_name, O_RDWR | O_CLOEXEC, 0);
    own = true;
    // The names may lead elsewhere by now: write only into the files the
    // handle has open.
    struct stat now;
    if (fds[VORB_FILE_DIR] < 0) {
      rc = -1;
    } else if (vorb_sys.fstat(fds[VORB_FILE_PAG], &now) < 0 || now.st_dev != ps.st_dev ||
               now.st_ino != ps.st_ino) {
      rc = -1;
      errno = ESTALE;
    }
  }
  if (announce != nullptr && announce->shared != nullptr) shared_writing(announce, -1);
  pos = kHeader;
  for (uint32_t i = 0; i < n && rc == 0; i++) {
    const int file = static_cast<int>(get32(r + pos));
    const int bs = block_size(file);
    if (io_write_at(fds[file], reinterpret_cast<char *>(r + pos + kImageHead), bs,
                    static_cast<int64_t>(get64(r + pos + 8))) < 0)
      rc = -1;
    pos += kImageHead + bs;
  }
  int err = errno;
  if (rc == 0 && clear_record(fd) < 0) rc = -1, err = errno;
  if (own) {
    if (fds[VORB_FILE_PAG] >= 0) vorb_sys.close(fds[VORB_FILE_PAG]);
    if (fds[VORB_FILE_DIR] >= 0) vorb_sys.close(fds[VORB_FILE_DIR]);
  }
  free(r);
  errno = err;
  return rc < 0 ? -1 : 1;
}

char *copy_str(const char *s) {
  size_t n = strlen(s);
  char *p = static_cast<char *>(malloc(n + 1));
  if (p != nullptr) memcpy(p, s, n + 1);
  return p;
}

void free_file(txn_file *f) {
  if (f == nullptr) return;
  if (f->fd >= 0) vorb_sys.close(f->fd);
  free(f->path);
  free(f->dir_name);
  free(f->page_name);
  free(f);
}

int entry_order(const void *a, const void *b) {
  const entry *x = *static_cast<entry *const *>(a);
  const entry *y = *static_cast<entry *const *>(b);
  if (x->file != y->file) return x->file > y->file ? -1 : 1;  // pages first
  return x->index < y->index ? -1 : x->index > y->index;
}

int32_t turn_wait(const handle_state *st) {
  return st->shared != nullptr ? st->shared->wait_ms : VORB_SHARED_WAIT_MS;
}

// Ends the transaction's hold on the store, whatever came of it.
void finish(vorb_handle *db, txn_state *t, bool wrote_dir) {
  handle_state *st = state_of(db);
  // A forked child ending its parent's transaction (closing the handle)
  // leaves the turn and the flock, which the two processes share, alone.
  const bool own = st->forks == forks_now();
  if (t->turn && own) shared_change_end(db, wrote_dir || t->completed);
  if (own) unlock_record_file(st->txf);
  st->map_writes = t->map_writes && !durable_active(st);
  free_overlay(t);
}

}  // namespace

/* ------------------------------------------------------------ opening */

int txn_open(handle_state *st, const char *dir_name, const char *page_name, bool truncated,
             struct stat *dir_st, struct stat *pag_st) {
  vorb_handle *db = &st->pub;
  const bool writable = !(db->flags & VORB_FLAG_READONLY);
  char *path = beside_store(page_name, ".txn");
  if (path == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // No record file is the common case: one look.  A reader keeps nothing
  // unless the shared mode may have it complete a dead writer's commit.
  struct stat ts;
  const bool there = vorb_sys.stat(path, &ts) == 0;
  if (!there && !writable && st->shared == nullptr) {
    free(path);
    return 0;
  }
  txn_file *f = static_cast<txn_file *>(calloc(1, sizeof(txn_file)));
  if (f == nullptr) {
    free(path);
    errno = ENOMEM;
    return -1;
  }
  f->fd = -1;
  f->path = path;
  f->dir_name = copy_str(dir_name);
  f->page_name = copy_str(page_name);
  f->pag_st = *pag_st;
  st->txf = f;
  if (f->dir_name == nullptr || f->page_name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (!there) return 0;
  int fd = -1;
  int got = side_open(f->path, writable ? O_RDWR : O_RDONLY, pag_st, &fd);
  if (got <= 0) return got;
  int rc = 0;
  // A live handle holds it locked: its transaction is under way.
  if (vorb_sys.flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (truncated) {
      rc = writable ? clear_record(fd) : 0;
    } else {
      // A reader needs the record file writable to clear it.
      int wfd = fd;
      if (!writable) wfd = vorb_sys.open(f->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
      rc = wfd < 0 ? -1 : complete_record(f, wfd, db->dir_fd, db->page_fd, writable, nullptr);
      if (wfd >= 0 && wfd != fd) vorb_sys.close(wfd);
      // A reader that may not complete it fails, as a journal's replay
      // does, rather than read a commit half made.
      if (rc > 0 && (vorb_sys.fstat(db->dir_fd, dir_st) < 0 || vorb_sys.fstat(db->page_fd, pag_st) < 0))
        rc = -1;
    }
  }
  int err = errno;
  vorb_sys.close(fd);
  errno = err;
  return rc < 0 ? -1 : 0;
}

void txn_close(handle_state *st) {
  if (st->txn != nullptr) txn_abort(&st->pub);
  txn_file *f = st->txf;
  if (f == nullptr) return;
  // A clear record file that no one holds is removed: a store closed
  // cleanly is its two files.
  if (f->fd >= 0 && st->forks == forks_now() && vorb_sys.flock(f->fd, LOCK_EX | LOCK_NB) == 0) {
    char head[8];
    if (io_read_count(f->fd, head, sizeof head, 0) >= 0 && memcmp(head, kMagic, 8) != 0 &&
        path_names(f->path, f->fd))
      vorb_sys.unlink(f->path);
  }
  free_file(f);
  st->txf = nullptr;
}

int txn_recover(handle_state *st) {
  txn_file *f = st->txf;
  if (f == nullptr) return 0;
  int fd = -1;
  int got = side_open(f->path, O_RDWR, &f->pag_st, &fd);
  if (got <= 0) return got;
  int rc = 0;
  while ((rc = vorb_sys.flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
  }
  if (rc == 0) {
    vorb_handle *db = &st->pub;
    rc = complete_record(f, fd, db->dir_fd, db->page_fd, !(db->flags & VORB_FLAG_READONLY), nullptr);
  }
  int err = errno;
  vorb_sys.close(fd);
  errno = err;
  return rc < 0 ? -1 : 0;
}

/* ------------------------------------------------------------ overlay */

int txn_put(vorb_handle *db, int file, int64_t index, const char *img, const char *prior) {
  txn_state *t = state_of(db)->txn;
  const int bs = block_size(file);
  if (entry *e = find(t, file, index)) {
    memcpy(e->img, img, bs);
    return 0;
  }
  if (t->bytes + bs > VORB_TXN_MAX_BYTES) {
    note_error(db, VORB_ERR_TXNFULL, E2BIG, file, index);
    errno = E2BIG;
    return -1;
  }
  char *mem = grow(t) ? static_cast<char *>(malloc(2 * static_cast<size_t>(bs))) : nullptr;
  if (mem == nullptr) {
    note_error(db, VORB_ERR_TXNFULL, ENOMEM, file, index);
    errno = ENOMEM;
    return -1;
  }
  memcpy(mem, img, bs);
  memcpy(mem + bs, prior, bs);
  const uint32_t n = t->count++;
  t->entries[n] = entry{file, index, mem, mem + bs};
  uint32_t i = slot_of(key_of(file, index), t->slots_cap);
  while (t->slots[i] != 0) i = (i + 1) & (t->slots_cap - 1);
  t->slots[i] = n + 1;
  t->bytes += bs;
  if (file == VORB_FILE_PAG && index > t->max_page) t->max_page = index;
  return 0;
}

void txn_undo(vorb_handle *db, int file, int64_t index, const char *img) {
  if (entry *e = find(state_of(db)->txn, file, index)) memcpy(e->img, img, block_size(file));
}

bool txn_read_block(const handle_state *st, int32_t k, char *buf) {
  const entry *e = find(st->txn, VORB_FILE_DIR, k);
  if (e == nullptr) return false;
  memcpy(buf, e->img, VORB_DIR_BLOCK_SIZE);
  return true;
}

int64_t txn_read_page(vorb_handle *db, int32_t p, char *buf) {
  const txn_state *t = state_of(db)->txn;
  if (const entry *e = find(t, VORB_FILE_PAG, p)) {
    memcpy(buf, e->img, VORB_PAGE_SIZE);
    return VORB_PAGE_SIZE;
  }
  int64_t got = io_read_count(db->page_fd, buf, VORB_PAGE_SIZE, page_offset(p));
  // A page below one the overlay holds lies within the files once committed.
  if (got == 0 && p < t->max_page) got = VORB_PAGE_SIZE;
  return got;
}

int64_t txn_next_page(const handle_state *st, int32_t p) {
  const txn_state *t = st->txn;
  int64_t next = -1;
  for (uint32_t i = 0; i < t->count; i++) {
    const entry &e = t->entries[i];
    if (e.file == VORB_FILE_PAG && e.index > p && (next < 0 || e.index < next)) next = e.index;
  }
  return next;
}

/* ----------------------------------------------------- begin, commit, abort */

int txn_begin(vorb_handle *db) {
  handle_state *st = state_of(db);
  txn_state *t = static_cast<txn_state *>(calloc(1, sizeof(txn_state)));
  if (t == nullptr) {
    note_error(db, VORB_ERR_IO, ENOMEM, 0, -1);
    errno = ENOMEM;
    return -1;
  }
  t->max_page = -1;
  t->map_writes = st->map_writes;
  if (st->shared != nullptr) {
    // One writer turn for the whole transaction.
    if (shared_change_begin(db) < 0) {
      free(t);
      return -1;
    }
    t->turn = true;
  }
  // A handle that journals is the store's only writer; every other one
  // takes NAME.txn for the transaction (in the shared mode as well, so that
  // a handle opening meanwhile does not take the record for a leftover).
  const int locked = durable_active(st) ? 0 : lock_record_file(db, turn_wait(st));
  if (locked < 0) {
    int err = errno;
    if (t->turn) shared_change_end(db, false);
    free(t);
    errno = err;
    return -1;
  }
  t->completed = locked > 0;
  if (st->shared == nullptr && !(st->options & VORB_OPT_LOCK)) {
    // Other unlocked handles may have changed the store since this one
    // last looked: nothing it holds is trusted, and the length is taken
    // afresh.
    forget_copies(db);
    struct stat ds;
    if (vorb_sys.fstat(db->dir_fd, &ds) == 0 && ds.st_size * 8 > db->dir_bits)
      db->dir_bits = ds.st_size * 8 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ds.st_size * 8);
  }
  t->set_prefix = st->set_prefix;
  t->dir_bits = db->dir_bits;
  st->map_writes = false;
  st->txn = t;
  st->pass_ahead_of = -1;
  view_select(db);
  return 0;
}

void txn_abort(vorb_handle *db) {
  handle_state *st = state_of(db);
  txn_state *t = st->txn;
  st->txn = nullptr;
  // Whatever the handle learned from the overlay is forgotten.
  forget_overlay(db, t);
  view_select(db);
  finish(db, t, false);
}

int txn_commit(vorb_handle *db) {
  handle_state *st = state_of(db);
  txn_state *t = st->txn;
  st->txn = nullptr;
  view_select(db);
  const uint32_t n = t->count;
  entry **es = n ? static_cast<entry **>(malloc(n * sizeof(entry *))) : nullptr;
  if (n > 0 && es == nullptr) {
    note_error(db, VORB_ERR_IO, ENOMEM, 0, -1);
    st->txn = t;
    view_select(db);
    errno = ENOMEM;
    return -1;
  }
  bool wrote_dir = false;
  for (uint32_t i = 0; i < n; i++) {
    es[i] = &t->entries[i];
    wrote_dir = wrote_dir || es[i]->file == VORB_FILE_DIR;
  }
  if (n > 1) qsort(es, n, sizeof(entry *), entry_order);
  int rc = 0;
  const bool journal = durable_active(st);
  if (n > 0 && st->shared == nullptr && !(st->options & VORB_OPT_LOCK)) {
    // A plain store of another unlocked handle may have set bits since:
    // the blocks written keep them.
    char block[VORB_DIR_BLOCK_SIZE];
    for (uint32_t i = 0; i < n; i++) {
      if (es[i]->file != VORB_FILE_DIR) continue;
      if (io_read_at(db->dir_fd, block, sizeof block, block_offset(es[i]->index)) < 0) continue;
      for (int b = 0; b < VORB_DIR_BLOCK_SIZE; b++) es[i]->img[b] |= block[b];
    }
  }
  struct stat ps, ds;
  if (n > 0 && (vorb_sys.fstat(db->page_fd, &ps) < 0 || vorb_sys.fstat(db->dir_fd, &ds) < 0)) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_PAG, -1);
    rc = -1;
  }
  if (rc == 0 && n > 0) {
    if (journal) {
      const char **data = static_cast<const char **>(malloc(n * sizeof(char *)));
      int *files = static_cast<int *>(malloc(n * sizeof(int)));
      int64_t *offs = static_cast<int64_t *>(malloc(n * sizeof(int64_t)));
      if (data == nullptr || files == nullptr || offs == nullptr) {
        note_error(db, VORB_ERR_IO, ENOMEM, 0, -1);
        errno = ENOMEM;
        rc = -1;
      } else {
        for (uint32_t i = 0; i < n; i++) {
          data[i] = es[i]->img;
          files[i] = es[i]->file;
          offs[i] = block_off(es[i]->file, es[i]->index);
        }
        rc = durable_log_commit(db, static_cast<int>(n), files, offs, data);
      }
      free(data);
      free(files);
      free(offs);
    } else if (write_record(st->txf, db->page_fd, es, n) < 0) {
      note_error(db, VORB_ERR_IO, errno, VORB_FILE_TXN, -1);
      rc = -1;
    }
  }
  // The record is whole: from here a crash leaves a commit that is
  // completed, and a failed write is undone.
  uint32_t done = 0;
  const bool writing = rc == 0 && n > 0;
  if (writing) {
    for (; done < n; done++) {
      entry *e = es[done];
      if (durable_write(db, e->file, e->img, block_size(e->file), block_off(e->file, e->index)) < 0) {
        note_error(db, VORB_ERR_IO, errno, e->file, e->index);
        rc = -1;
        break;
      }
    }
    if (journal) durable_commit_done(db);
  }
  if (rc < 0 && writing) {
    int err = errno;
    bool undone = true;
    // The write that failed may have left part of its image.
    for (uint32_t i = done + 1; i-- > 0;) {
      entry *e = es[i];
      if (durable_undo(db, e->file, e->prior, block_size(e->file), block_off(e->file, e->index)) < 0)
        undone = false;
    }
    // Pages and blocks the commit added past the ends go again.
    if (undone && !journal &&
        (vorb_sys.ftruncate(db->page_fd, ps.st_size) < 0 || vorb_sys.ftruncate(db->dir_fd, ds.st_size) < 0))
      undone = false;
    // When the old images cannot be had back, the record stays, so that the
    // next open completes the commit rather than leave part of it.
    if (undone && !journal) clear_record(st->txf->fd);
    errno = err;
  } else if (writing && !journal) {
    // The files are committed; a record that could not be cleared is only
    // written again, over the same images.
    clear_record(st->txf->fd);
  }
  if (rc < 0) {
    // Nothing the handle read during the transaction is trusted.
    forget_overlay(db, t);
  }
  free(es);
  finish(db, t, wrote_dir || rc < 0);
  return rc;
}
