// The exported functions: opening and closing, fetch, delete, store with
// the page split, and key iteration.

#include "vorb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "journal.h"
#include "map.h"
#include "page.h"
#include "shared.h"
#include "sidefile.h"
#include "sigbus.h"
#include "txn.h"
#include "undo.h"
#include "view.h"

VORB_EXPORT vorb_item nullitem;  // zero-filled: no item

static const char kSplitMessage[] = "vorb: cannot insert after SPLTMAX attempts.\n";

// The options vorb_prep_timed takes.
static const uint32_t kKnownOptions =
    VORB_OPT_MAPPED | VORB_OPT_LOCK | VORB_OPT_SHARED | VORB_OPT_SYNC | VORB_OPT_QUIET |
    VORB_OPT_DEEP;

// A handle opened without a wait of its own (vorb_open_with) fails at once
// on the lock of VORB_OPT_LOCK, as it always has, while a shared-mode writer
// waits for another's change to finish.
static vorb_handle *prep(const char *dir_name, const char *page_name, int flags, int mode,
                         uint32_t options, int32_t lock_wait, int32_t change_wait);
static vorb_handle *open_named(const char *name, int flags, int mode, uint32_t options,
                               int32_t lock_wait, int32_t change_wait);

/* ---------------------------------------------------------------- opening */

// Opens one of the two files without blocking (a FIFO would wait for a
// writer) and makes sure it is a regular file: a device or a FIFO would
// swallow what the store writes.  Returns the descriptor, with the file's
// status in `st`, or -1 with errno.
// A file that O_CREAT makes is made with O_EXCL, which follows no symbolic
// link: a link planted under the name, leading nowhere, would have the
// store's files made wherever it points.  A link to an existing file is
// opened as before.
static int open_or_make(const char *path, int flags, int mode) {
  if (!(flags & O_CREAT) || (flags & O_EXCL)) return vorb_sys.open(path, flags, static_cast<mode_t>(mode));
  for (int tries = 0;; tries++) {
    int fd = vorb_sys.open(path, flags & ~O_CREAT, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = vorb_sys.open(path, flags | O_EXCL, static_cast<mode_t>(mode));
    // EEXIST: made by another opener meanwhile, or a link to nothing.
    if (fd >= 0 || errno != EEXIST) return fd;
    if (tries == 2)
      return side_refuse(path, ELOOP, "a symbolic link to no file; no store is made where it points");
  }
}

static int open_store_file(const char *path, int flags, int mode, struct stat *st) {
  int fd = open_or_make(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  int err = 0;
  if (vorb_sys.fstat(fd, st) < 0) {
    err = errno;
  } else if (!S_ISREG(st->st_mode)) {
    err = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
  } else if (!(flags & O_NONBLOCK) && vorb_sys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    err = errno;
  }
  if (err != 0) {
    vorb_sys.close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

VORB_EXPORT vorb_handle *vorb_open(const char *name, int flags, int mode) {
  return open_named(name, flags, mode, 0, 0, 0);
}

VORB_EXPORT vorb_handle *vorb_prep(const char *dir_name, const char *page_name, int flags,
                                   int mode) {
  return prep(dir_name, page_name, flags, mode, 0, 0, 0);
}

VORB_EXPORT vorb_handle *vorb_open_with(const char *name, int flags, int mode,
                                        uint32_t options) {
  return open_named(name, flags, mode, options, 0, VORB_SHARED_WAIT_MS);
}

VORB_EXPORT vorb_handle *vorb_prep_with(const char *dir_name, const char *page_name,
                                        int flags, int mode, uint32_t options) {
  return prep(dir_name, page_name, flags, mode, options, 0, VORB_SHARED_WAIT_MS);
}

VORB_EXPORT vorb_handle *vorb_open_timed(const char *name, int flags, int mode,
                                         uint32_t options, int32_t wait_ms) {
  return open_named(name, flags, mode, options, wait_ms, wait_ms);
}

VORB_EXPORT vorb_handle *vorb_prep_timed(const char *dir_name, const char *page_name,
                                         int flags, int mode, uint32_t options,
                                         int32_t wait_ms) {
  return prep(dir_name, page_name, flags, mode, options, wait_ms, wait_ms);
}

static vorb_handle *open_named(const char *name, int flags, int mode, uint32_t options,
                               int32_t lock_wait, int32_t change_wait) {
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = strlen(name);
  char *names = static_cast<char *>(malloc(2 * len + 10));
  if (names == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  char *dir_name = names;
  char *page_name = names + len + 5;
  memcpy(dir_name, name, len);
  memcpy(dir_name + len, ".dir", 5);
  memcpy(page_name, name, len);
  memcpy(page_name + len, ".pag", 5);
  vorb_handle *db = prep(dir_name, page_name, flags, mode, options, lock_wait, change_wait);
  int saved = errno;
  free(names);
  errno = saved;
  return db;
}

// Whether creating the missing file of a pair would hide a store: one file
// exists and holds more than an empty store's worth (a page file of more
// than one page, or a directory with a bit set), and the other does not.
// A fresh directory file beside a page file of many pages would route every
// lookup to page 0.  A file that cannot be looked at is left to open(2).
static bool lone_file_holds_store(const char *dir_name, const char *page_name) {
  struct stat ds, ps;
  const bool have_dir = vorb_sys.stat(dir_name, &ds) == 0 || errno != ENOENT;
  const bool have_pag = vorb_sys.stat(page_name, &ps) == 0 || errno != ENOENT;
  if (have_dir == have_pag) return false;
  if (have_pag) return S_ISREG(ps.st_mode) && ps.st_size > VORB_PAGE_SIZE;
  if (!S_ISREG(ds.st_mode) || ds.st_size == 0) return false;
  int fd = vorb_sys.open(dir_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool set = false;
  char block[VORB_DIR_BLOCK_SIZE];
  for (int64_t off = 0; !set && off < ds.st_size && off < DIR_FILE_LIMIT;
       off += VORB_DIR_BLOCK_SIZE) {
    if (io_read_at(fd, block, sizeof block, off) < 0) break;
    for (char c : block) set = set || c != 0;
  }
  vorb_sys.close(fd);
  return set;
}

// Whether `path` still names the file open as fd (st): a tool that rebuilds
// the store moves new files into place while an opener may wait for the
// lock of the old ones.
static bool still_named(const char *path, const struct stat &st) {
  struct stat now;
  if (vorb_sys.stat(path, &now) < 0) return false;
  return now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Times an opener takes the lock on a page file that has been replaced
// meanwhile before it gives up (ESTALE).
static const int kReplacedRetries = 100;

static vorb_handle *prep(const char *dir_name, const char *page_name, int flags, int mode,
                         uint32_t options, int32_t lock_wait, int32_t change_wait) {
  side_clear_refusal();
  // The looks for files that may be missing (side files, the other file of
  // the pair) set errno; an open that succeeds leaves it as it found it.
  const int caller_errno = errno;
  // One journal cannot serve writers that take turns with others that do
  // not journal: a replay would undo their changes.
  if ((options & ~kKnownOptions) || (options & VORB_OPT_SYNC && options & VORB_OPT_SHARED)) {
    errno = EINVAL;
    return nullptr;
  }
  if (flags & O_WRONLY) flags = (flags & ~O_WRONLY) | O_RDWR;
  if ((flags & O_CREAT) && !(flags & O_TRUNC) && lone_file_holds_store(dir_name, page_name)) {
    errno = ENOENT;
    return nullptr;
  }
  handle_state *state = static_cast<handle_state *>(malloc(sizeof(handle_state)));
  if (state == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  state->leaf_page = -1;
  state->partial_page = -1;
  state->set_prefix = 0;
  state->pass_page = -1;
  state->pass_ahead_of = -1;
  state->pass_key = nullptr;
  state->shared = nullptr;
  state->view = nullptr;
  // A handle that holds a lock or the shared mode refuses to change the
  // store from a forked child.
  if (options & (VORB_OPT_LOCK | VORB_OPT_SHARED)) forks_watch();
  state->forks = forks_now();
  state->walk_no_look = false;
  state->map_writes = false;
  state->skip_run = 0;
  state->options = options;
  state->error = vorb_error_info{VORB_ERR_NONE, 0, 0, -1};
  state->pag_map = mapped_file{nullptr, 0, 0};
  state->dir_map = mapped_file{nullptr, 0, 0};
  state->reads_unmapped = 0;
  state->dur = nullptr;
  state->undo = nullptr;
  state->txn = nullptr;
  state->txf = nullptr;
  state->dir_copy = nullptr;
  state->dir_copy_have = nullptr;
  state->dir_copy_blocks = 0;
  state->dir_block_reads = 0;
  vorb_handle *db = &state->pub;
  db->flags = 0;
  db->hash_mask = 0;
  db->iter_page = 0;
  db->iter_key = 0;
  db->cur_bit = 0;
  db->dir_fd = -1;
  db->page_fd = -1;
  if ((flags & O_ACCMODE) == O_RDONLY) db->flags |= VORB_FLAG_READONLY;
  // The descriptors are the handle's alone: a program the process starts
  // must not inherit them, nor keep their lock after vorb_close.
  flags |= O_CLOEXEC;

  // With the lock, the page file is emptied only once the lock is held, so
  // that opening with O_TRUNC cannot empty a store another process uses; in
  // the shared mode both files are, as a change under the writers' mutex.
  const bool lock = options & VORB_OPT_LOCK;
  const bool shared = options & VORB_OPT_SHARED;
  const int page_flags = (lock || shared) ? flags & ~O_TRUNC : flags;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct stat pag_st, dir_st;
  for (int tries = 0;; tries++) {
    db->page_fd = open_store_file(page_name, page_flags, mode, &pag_st);
    // A non-blocking open of a file whose lease its holder is asked to give
    // up (`vorb rebuild` checking that no one else has the store open)
    // fails with EWOULDBLOCK until it is given up: the store is in use, and
    // a wait waits for it as for the lock.
    if (db->page_fd < 0 && errno == EWOULDBLOCK && lock_wait != 0 &&
        (lock_wait < 0 || io_elapsed_ms(start) < lock_wait)) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
      tries--;
      continue;
    }
    if (db->page_fd < 0) goto fail;
    if (!lock) break;
    // Taken before the directory's size is read: what opening learns of the
    // store is then what the lock protects.
    int how = (db->flags & VORB_FLAG_READONLY) ? LOCK_SH : LOCK_EX;
    if (io_lock(db->page_fd, how, lock_wait, start) < 0) goto fail;
    // A lock on a page file that is no longer the store's protects nothing:
    // open the one the name leads to now.
    if (still_named(page_name, pag_st)) break;
    vorb_sys.close(db->page_fd);
    db->page_fd = -1;
    if (tries == kReplacedRetries) {
      errno = ESTALE;
      goto fail;
    }
  }
  if (lock && !shared && (flags & O_TRUNC)) {
    if (vorb_sys.ftruncate(db->page_fd, 0) < 0) goto fail;
    pag_st.st_size = 0;
  }
  db->dir_fd = open_store_file(dir_name, shared ? flags & ~O_TRUNC : flags, mode, &dir_st);
  if (db->dir_fd < 0) goto fail;
  if (shared) {
    const bool empty = (flags & O_TRUNC) && !(db->flags & VORB_FLAG_READONLY);
    if (shared_open(state, page_name, &pag_st, change_wait, empty) < 0) goto fail;
    if (empty) pag_st.st_size = dir_st.st_size = 0;
  }
  // So is a commit a killed process left part way.
  if (txn_open(state, dir_name, page_name, (flags & O_TRUNC) && !(db->flags & VORB_FLAG_READONLY),
               &dir_st, &pag_st) < 0)
    goto fail;
  // A journal left by a handle that stopped part way is replayed here.
  if (durable_open(state, dir_name, page_name, flags, &dir_st, &pag_st) < 0) goto fail;
  // So is a page a mapped writer was killed rewriting in place.
  if (undo_open(state, page_name, (flags & O_TRUNC) && !(db->flags & VORB_FLAG_READONLY), &pag_st) < 0)
    goto fail;
  if (dir_st.st_size >= DIR_FILE_LIMIT) {
    errno = EFBIG;
    goto fail;
  }
  if (options & VORB_OPT_MAPPED) map_prepare(state, pag_st.st_size, dir_st.st_size);

  db->dir_block_no = dir_st.st_size == 0 ? 0 : -1;  // an empty file is block 0, all clear
  db->page_no = -1;
  db->dir_bits = static_cast<int32_t>(dir_st.st_size * 8);
  memset(db->page_buf, 0, sizeof db->page_buf);
  memset(db->dir_buf, 0, sizeof db->dir_buf);
  view_select(db);
  errno = caller_errno;
  return db;

fail:
  int saved = errno;
  shared_close(state);
  map_close(state);
  durable_free(state);
  undo_close(state);
  txn_close(state);
  if (db->dir_fd >= 0) vorb_sys.close(db->dir_fd);
  if (db->page_fd >= 0) vorb_sys.close(db->page_fd);
  free(state);
  errno = saved;
  return nullptr;
}

VORB_EXPORT void vorb_close(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return;
  }
  txn_close(state_of(db));
  durable_close(state_of(db));
  undo_close(state_of(db));
  shared_close(state_of(db));
  map_close(state_of(db));
  dir_forget_copies(state_of(db), true);
  // Closing the page file also releases its lock.
  vorb_sys.close(db->dir_fd);
  vorb_sys.close(db->page_fd);
  free(db);
}

/* ------------------------------------------------------------------- hash */

// h = c + h * 65587 for each byte, modulo 2^32.  Four steps at once give
// the same sum, c0 * M^3 + c1 * M^2 + c2 * M + c3 + h * M^4, with the
// multiplications independent of each other instead of one long chain.
static const uint32_t kHashM = 65587u;
static const uint32_t kHashM2 = kHashM * kHashM;
static const uint32_t kHashM3 = kHashM2 * kHashM;
static const uint32_t kHashM4 = kHashM2 * kHashM2;

VORB_EXPORT int32_t vorb_hash(const char *data, int32_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  uint32_t h = 0;
  int32_t i = 0;
  for (; i + 4 <= len; i += 4)
    h = h * kHashM4 + p[i] * kHashM3 + p[i + 1] * kHashM2 + p[i + 2] * kHashM + p[i + 3];
  for (; i < len; i++) h = p[i] + h * kHashM;
  return static_cast<int32_t>(h);
}

static uint32_t item_hash(vorb_item item) {
  return static_cast<uint32_t>(vorb_hash(item.ptr, item.size));
}

/* ---------------------------------------------------------- fetch, delete */

static bool bad_key(vorb_item key) { return key.ptr == nullptr || key.size < 0; }

// Every call starts with no failure recorded; vorb_error then speaks of it
// alone.
static void begin_call(vorb_handle *db) {
  note_error(db, VORB_ERR_NONE, 0, 0, -1);
  state_of(db)->pass_key = nullptr;
}

// The errno with which a write is refused before anything is touched, or 0.
// A read-only handle is refused before the sizes are looked at.
static int refuse_write(vorb_handle *db, vorb_item key) {
  if (db == nullptr || bad_key(key)) return EINVAL;
  if (db->flags & VORB_FLAG_READONLY) return EPERM;
  // A forked child shares the parent's lock and its place among the
  // writers: the two would write the files at once.  Recorded, so that a
  // refused delete does not read as an absent key.
  const handle_state *st = state_of(db);
  if ((st->options & (VORB_OPT_LOCK | VORB_OPT_SHARED)) && st->forks != forks_now()) {
    note_error(db, VORB_ERR_IO, VORB_EFORKED, 0, -1);
    return VORB_EFORKED;
  }
  return 0;
}

// An item pointing into page_buf would change under us when another page
// is read; such an item is moved to `copy` (VORB_PAGE_SIZE bytes) first.
static vorb_item detach_item(const vorb_handle *db, vorb_item item, char *copy) {
  const char *buf = db->page_buf;
  if (item.ptr != nullptr && item.ptr >= buf && item.ptr < buf + VORB_PAGE_SIZE &&
      item.size <= VORB_PAGE_SIZE) {
    memcpy(copy, item.ptr, item.size);
    item.ptr = copy;
  }
  return item;
}

static const char kEmptyPage[VORB_PAGE_SIZE] = {};

// Writes `page` as page `page_no`.  When the write fails, `prior` (the image
// the file held there) is written back: a write cut short by a size limit
// is cut at the same byte again, so the torn prefix gets its old bytes back.
// The failure is recorded; the call still fails with the first errno.
// `prior_seen`: this call read `prior` from the file (a fresh locate_page)
// or wrote it there, and nothing has written the page since.
static int write_page(vorb_handle *db, const char *page, int32_t page_no, const char *prior,
                      bool prior_seen = false) {
  if (state_of(db)->txn != nullptr) return txn_put(db, VORB_FILE_PAG, page_no, page, prior);
  if (state_of(db)->map_writes) {
    int done = map_write_page(db, page_no, page, prior, prior_seen);
    if (done > 0) return 0;
    if (done < 0) return -1;  // recorded
  }
  if (durable_write(db, VORB_FILE_PAG, page, VORB_PAGE_SIZE, page_offset(page_no)) == 0) return 0;
  int err = errno;
  durable_undo(db, VORB_FILE_PAG, prior, VORB_PAGE_SIZE, page_offset(page_no));
  note_error(db, VORB_ERR_IO, err, VORB_FILE_PAG, page_no);
  errno = err;
  return -1;
}

static vorb_item fetch_lookup(vorb_handle *db, vorb_item key);

VORB_EXPORT vorb_item vorb_fetch(vorb_handle *db, vorb_item key) {
  if (db == nullptr || bad_key(key)) {
    errno = EINVAL;
    return nullitem;
  }
  handle_state *st = state_of(db);
  if (key.ptr == st->pass_key && key.size == st->pass_key_size && holds_page(db, db->iter_page)) {
    // The key the pass has just returned, on the page it was read from:
    // the walk led there, so the lookup would find this very page.  Its
    // value was taken with it, from the buffer no call has changed since.
    note_error(db, VORB_ERR_NONE, 0, 0, -1);
    db->cur_bit = st->pass_bit;
    db->hash_mask = st->pass_mask;
    return st->pass_value;
  }
  return fetch_lookup(db, key);
}

// vorb_fetch's lookup, apart so that the pass's fetch above pays nothing
// for its frame.
static __attribute__((noinline)) vorb_item fetch_lookup(vorb_handle *db, vorb_item key) {
  handle_state *st = state_of(db);
  begin_call(db);
  char key_copy[VORB_PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  const uint32_t hash = item_hash(key);
  vorb_item value;
  uint64_t seq = 0;
  int64_t page;
  do {
    if (read_begin(db, &seq) < 0) return nullitem;
    if (st->view->mapped) {
      locate_value(db, hash, key, &value, &page);
    } else {
      value = locate_page(db, hash) ? page_get_value(db->page_buf, key) : nullitem;
      page = db->page_no;
    }
  } while (read_retry(db, seq, page));
  return value;
}

VORB_EXPORT int vorb_hash_bits_shared(vorb_handle *db, vorb_item key) {
  if (db == nullptr || bad_key(key)) {
    errno = EINVAL;
    return -1;
  }
  begin_call(db);
  char key_copy[VORB_PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  const uint32_t hash = item_hash(key);
  int most;
  uint64_t seq = 0;
  do {
    if (read_begin(db, &seq) < 0 || !locate_page(db, hash)) return -1;
    most = 0;
    const char *page = db->page_buf;
    int end = VORB_PAGE_SIZE;
    for (int i = 1; i < page_entry(page, 0); i += 2) {
      const int k = page_entry(page, i);
      vorb_item other = {const_cast<char *>(page) + k, end - k};
      end = page_entry(page, i + 1);
      if (other.size == key.size && memcmp(other.ptr, key.ptr, key.size) == 0) continue;
      const uint32_t diff = item_hash(other) ^ hash;
      const int bits = diff == 0 ? 32 : __builtin_ctz(diff);
      if (bits > most) most = bits;
    }
  } while (read_retry(db, seq, db->page_no));
  return most;
}

static int32_t delete_pair(vorb_handle *db, vorb_item key);

VORB_EXPORT int32_t vorb_delete(vorb_handle *db, vorb_item key) {
  if (int err = refuse_write(db, key)) {
    errno = err;
    return -1;
  }
  begin_call(db);
  char key_copy[VORB_PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  if (change_begin(db) < 0) return -1;
  int32_t rc = delete_pair(db, key);
  change_end(db, false);
  return rc;
}

static int32_t delete_pair(vorb_handle *db, vorb_item key) {
  // Built on the file's present page, never on a held copy that another
  // handle's write may have made stale.
  if (!locate_page(db, item_hash(key), true)) return -1;
  int i = page_find_key(db->page_buf, page_entry(db->page_buf, 0), key);
  if (i == 0) return -1;
  char page[VORB_PAGE_SIZE];
  memcpy(page, db->page_buf, VORB_PAGE_SIZE);
  page_delete_pair(page, key);
  if (write_page(db, page, db->page_no, db->page_buf, true) < 0) {
    db->page_no = -1;  // the file may hold neither image
    return -1;
  }
  // A pass on this page that had passed the pair goes on with the one that
  // followed it, which compaction moved down one place.
  if (holds_page(db, db->iter_page) && (i - 1) / 2 < db->iter_key) db->iter_key--;
  memcpy(db->page_buf, page, VORB_PAGE_SIZE);
  return 0;
}

/* ------------------------------------------------------ store and split */

// Splits the pairs of `src`, page `home` of the depth whose mask is s - 1,
// by the hash bit `s`: those with the bit clear go to `lo`, the others to
// `hi`, each half keeping their table order.  Pairs that do not belong on
// `src` at all (copies an interrupted split left behind, which no lookup or
// pass reaches) go to neither.
static void split_page(const char *src, uint32_t home, uint32_t s, char *lo, char *hi) {
  memset(lo, 0, VORB_PAGE_SIZE);
  memset(hi, 0, VORB_PAGE_SIZE);
  int n = page_entry(src, 0);
  int end = VORB_PAGE_SIZE;
  for (int i = 1; i < n; i += 2) {
    int k = page_entry(src, i);
    int v = page_entry(src, i + 1);
    vorb_item key = {const_cast<char *>(src) + k, end - k};
    vorb_item value = {const_cast<char *>(src) + v, k - v};
    uint32_t h = item_hash(key);
    if ((h & (s - 1)) == home) page_put_pair(h & s ? hi : lo, key, value);
    end = v;
  }
}

// The splits one store makes, worked out in memory before anything is
// written.  Level i splits page low_no[i] by directory bit bit[i]: the half
// with the new, higher number high_no[i] is written first, then the bit,
// then the half that keeps the old number.  Until the bit is on disk the new
// page is unreachable; after it the old page still holds every pair, so a
// stop between any two writes loses nothing.  Every image written before
// the one that receives the new pair keeps the key's old pair, so a failure
// part way leaves the old value reachable.
struct split_plan {
  int levels;
  int32_t high_no[VORB_SPLTMAX], low_no[VORB_SPLTMAX], bit[VORB_SPLTMAX];
  uint32_t mask[VORB_SPLTMAX];  // the depth mask each level splits from
  bool key_high[VORB_SPLTMAX];  // the key's half is the higher page
  char high[VORB_SPLTMAX][VORB_PAGE_SIZE], low[VORB_SPLTMAX][VORB_PAGE_SIZE];
  // The higher half as it would be without this store (the key's old pair
  // kept, the new one left out): what the new page holds when the directory
  // block may or may not lead to it.
  char high_before[VORB_SPLTMAX][VORB_PAGE_SIZE];
};

// Fills `plan` for storing the pair into the page `kept` (page `page_no`, at
// depth mask `mask`, directory node `bit`), `page` being the same page
// without the key's old pair (`has_old` when there was one).  Returns the
// number of levels, 0 when VORB_SPLTMAX splits give no room (the plan then
// holds those splits, the pair placed by none: a deep store carries them out
// and plans again from the key's half), -1 when the tree cannot grow that
// deep.
static int plan_split(split_plan *plan, const char *kept, const char *page, bool has_old,
                      uint32_t hash, uint32_t mask, int64_t bit, int32_t page_no,
                      vorb_item key, vorb_item value) {
  char w[VORB_PAGE_SIZE], d[VORB_PAGE_SIZE];  // with and without the old pair
  char w_lo[VORB_PAGE_SIZE], w_hi[VORB_PAGE_SIZE], d_lo[VORB_PAGE_SIZE], d_hi[VORB_PAGE_SIZE];
  memcpy(w, kept, VORB_PAGE_SIZE);
  memcpy(d, page, VORB_PAGE_SIZE);
  const int32_t need = key.size + value.size;
  for (int i = 0; i < VORB_SPLTMAX; i++) {
    // The new page number (page | s) and dir_bits must stay signed 32-bit.
    if (mask >= (UINT32_C(1) << 30) || bit > DIR_MAX_BIT) return -1;
    const uint32_t s = mask + 1;
    const bool high = (hash & s) != 0;
    split_page(d, hash & mask, s, d_lo, d_hi);
    // Without an old pair both images are the same.
    const char *wl = d_lo, *wh = d_hi;
    if (has_old) {
      split_page(w, hash & mask, s, w_lo, w_hi);
      wl = w_lo;
      wh = w_hi;
    }
    char *key_half = high ? d_hi : d_lo;
    memcpy(plan->high_before[i], wh, VORB_PAGE_SIZE);
    const bool last = page_fits(key_half, need) != 0;
    if (last) page_put_pair(key_half, key, value);
    plan->high_no[i] = static_cast<int32_t>((hash & mask) | s);
    plan->low_no[i] = page_no;
    plan->bit[i] = static_cast<int32_t>(bit);
    plan->mask[i] = mask;
    plan->key_high[i] = high;
    // The half without the key is the same in both images.
    memcpy(plan->high[i], high && !last ? wh : d_hi, VORB_PAGE_SIZE);
    memcpy(plan->low[i], !high && !last ? wl : d_lo, VORB_PAGE_SIZE);
    if (last) return plan->levels = i + 1;
    if (high) page_no = plan->high_no[i];
    memcpy(w, high ? wh : wl, VORB_PAGE_SIZE);
    memcpy(d, key_half, VORB_PAGE_SIZE);
    bit = 2 * bit + (high ? 2 : 1);
    mask = mask << 1 | 1;
  }
  plan->levels = VORB_SPLTMAX;
  return 0;
}

// How many splits of `page` (no old pair of the key on it; page bits as in
// plan_split) give the pair room, as deep as the directory records: 0 when
// none does (the pairs left with it share every hash bit the tree can use).
static int splits_needed(const char *page, uint32_t hash, uint32_t mask, int64_t bit,
                         int32_t need) {
  char d[VORB_PAGE_SIZE], lo[VORB_PAGE_SIZE], hi[VORB_PAGE_SIZE];
  memcpy(d, page, VORB_PAGE_SIZE);
  for (int i = 1;; i++) {
    if (mask >= (UINT32_C(1) << 30) || bit > DIR_MAX_BIT) return 0;
    const uint32_t s = mask + 1;
    const bool high = (hash & s) != 0;
    split_page(d, hash & mask, s, lo, hi);
    if (page_fits(high ? hi : lo, need)) return i;
    memcpy(d, high ? hi : lo, VORB_PAGE_SIZE);
    bit = 2 * bit + (high ? 2 : 1);
    mask = mask << 1 | 1;
  }
}

// Makes the writes of `plan`, in order.  `kept` is what the file held at the
// split page.  After a failed write the image that write replaced is put
// back, and a new page whose directory bit could not be written is emptied
// again (it lay past the end of the file, in a hole, or held only pairs no
// walk led to), so the files are as the last whole level left them.
static int32_t carry_out_writes(vorb_handle *db, const split_plan *plan, const char *kept) {
  const char *low_prior = kept;
  for (int i = 0; i < plan->levels; i++) {
    if (write_page(db, plan->high[i], plan->high_no[i], kEmptyPage) < 0) return -1;
    int set = dir_bit_set(db, plan->bit[i]);
    if (set < 0) {
      // The new page is emptied only once the block is known to be as
      // before.  When its undo failed too, the block may lead to the page:
      // it keeps the pairs it received (the old page holds them as well),
      // as they were before this store, so that the failed store changes
      // nothing whichever way the block reads.
      int err = errno;
      const char *image = set == -1 ? kEmptyPage : plan->high_before[i];
      if (state_of(db)->txn != nullptr)
        txn_undo(db, VORB_FILE_PAG, plan->high_no[i], image);
      else if (set == -1 || memcmp(image, plan->high[i], VORB_PAGE_SIZE) != 0)
        durable_undo(db, VORB_FILE_PAG, image, VORB_PAGE_SIZE, page_offset(plan->high_no[i]));
      errno = err;
      return -1;
    }
    // The low page is the page this call read (or its key half, which it
    // wrote at the level before): the new page and the bit are elsewhere.
    if (write_page(db, plan->low[i], plan->low_no[i], low_prior, true) < 0) return -1;
    low_prior = plan->key_high[i] ? plan->high[i] : plan->low[i];
  }
  return 0;
}

// A journaling handle logs all of a split's images as one record first.
// A transaction's overlay takes the images as they come.
static int32_t carry_out(vorb_handle *db, const split_plan *plan, const char *kept) {
  if (state_of(db)->txn != nullptr) return carry_out_writes(db, plan, kept);
  if (durable_plan_split(db, plan->levels, plan->high_no, plan->high, plan->low_no, plan->low,
                         plan->bit) < 0)
    return -1;
  int32_t rc = carry_out_writes(db, plan, kept);
  durable_plan_done(db);
  return rc;
}

static int32_t store_pair(vorb_handle *db, vorb_item key, vorb_item value, int32_t mode,
                          bool *split);

VORB_EXPORT int32_t vorb_store(vorb_handle *db, vorb_item key, vorb_item value, int32_t mode) {
  if (int err = refuse_write(db, key)) {
    errno = err;
    return -1;
  }
  if (value.size < 0 || (value.ptr == nullptr && value.size > 0) ||
      static_cast<int64_t>(key.size) + value.size > VORB_PAIR_MAX) {
    errno = EINVAL;
    return -1;
  }
  begin_call(db);
  // A store may fill a page a pass's look ahead found empty: the pass looks
  // at it again, as the default mode's pass reads it.
  state_of(db)->pass_ahead_of = -1;
  char key_copy[VORB_PAGE_SIZE], value_copy[VORB_PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  value = detach_item(db, value, value_copy);
  if (change_begin(db) < 0) return -1;
  bool split = false;
  int32_t rc = store_pair(db, key, value, mode, &split);
  change_end(db, split);
  return rc;
}

static int32_t store_pair(vorb_handle *db, vorb_item key, vorb_item value, int32_t mode,
                          bool *split) {
  uint32_t hash = item_hash(key);
  // Most stores of a new key only append to its page: a writer that writes
  // through its mappings does so where the page lies, copying nothing.
  if (state_of(db)->map_writes) {
    int appended = append_where_mapped(db, hash, key, value);
    if (appended < 0) return -1;
    if (appended == 1) return 0;
    if (appended == 0 && !locate_page(db, hash, true)) return -1;
  } else if (!locate_page(db, hash, true)) {
    return -1;
  }
  // Built on the file's present page, as a delete is.
  int n = page_entry(db->page_buf, 0);
  if (mode != VORB_REPLACE && n > 0 && page_find_key(db->page_buf, n, key)) return 1;

  // The held page stays as the file has it until a write succeeds.
  char page[VORB_PAGE_SIZE];
  memcpy(page, db->page_buf, VORB_PAGE_SIZE);
  bool has_old = mode == VORB_REPLACE && page_delete_pair(page, key);
  if (page_fits(page, key.size + value.size)) {
    page_put_pair(page, key, value);
    if (write_page(db, page, db->page_no, db->page_buf, true) < 0) {
      db->page_no = -1;
      return -1;
    }
    memcpy(db->page_buf, page, VORB_PAGE_SIZE);
    return 0;
  }

  // Decide before writing anything: a pair that no split can place must
  // leave both files as they are.
  split_plan *plan = static_cast<split_plan *>(malloc(sizeof(split_plan)));
  if (plan == nullptr) {
    errno = ENOMEM;
    note_error(db, VORB_ERR_IO, ENOMEM, 0, -1);
    return -1;
  }
  const int32_t need = key.size + value.size;
  int32_t rc = -1;
  for (;;) {
    int levels = plan_split(plan, db->page_buf, page, has_old, hash, db->hash_mask, db->cur_bit,
                            db->page_no, key, value);
    // A deep store splits on, VORB_SPLTMAX levels a plan, once it knows
    // that some depth gives the pair room; each plan carried out is a
    // store's worth of splits that moves no pair out of reach.
    const bool go_deeper = levels == 0 && (state_of(db)->options & VORB_OPT_DEEP);
    if (go_deeper && !*split && splits_needed(page, hash, db->hash_mask, db->cur_bit, need) == 0) {
      errno = EFBIG;
      note_error(db, VORB_ERR_TOODEEP, EFBIG, VORB_FILE_PAG, db->page_no);
      break;
    }
    if (levels == 0 && !go_deeper) {
      if (!(state_of(db)->options & VORB_OPT_QUIET)) {
        ssize_t ignored = write(2, kSplitMessage, sizeof kSplitMessage - 1);
        (void)ignored;
      }
      note_error(db, VORB_ERR_NOROOM, ENOSPC, VORB_FILE_PAG, db->page_no);
      break;
    }
    if (levels < 0) {
      errno = EFBIG;
      note_error(db, VORB_ERR_TOODEEP, EFBIG, VORB_FILE_PAG, db->page_no);
      break;
    }
    *split = true;  // the directory is written, or may be
    if (carry_out(db, plan, db->page_buf) < 0) {
      db->page_no = -1;
      break;
    }
    const int last = plan->levels - 1;
    memcpy(db->page_buf, plan->key_high[last] ? plan->high[last] : plan->low[last], VORB_PAGE_SIZE);
    db->page_no = plan->key_high[last] ? plan->high_no[last] : plan->low_no[last];
    state_of(db)->partial_page = -1;
    db->cur_bit = plan->bit[last];
    db->hash_mask = plan->mask[last];
    if (levels > 0) {
      rc = 0;
      break;
    }
    // The key's half, with its old pair, is the page the next plan splits.
    memcpy(page, db->page_buf, VORB_PAGE_SIZE);
    if (has_old) page_delete_pair(page, key);
    db->cur_bit = 2 * plan->bit[last] + (plan->key_high[last] ? 2 : 1);
    db->hash_mask = plan->mask[last] << 1 | 1;
  }
  free(plan);
  return rc;
}

/* ---------------------------------------------------------- iteration */

// Ends a step without a key: at the end of the pass (no failure is
// recorded, but VORB_FLAG_IOERR is set as it always has been, for callers
// that test it), or when the pass's page could not be read (the failure is
// recorded).  The cursor stays, so the next step reads that page again
// instead of moving silently past it.
static vorb_item stop_pass(vorb_handle *db) {
  db->flags |= VORB_FLAG_IOERR;
  db->page_no = -1;
  return nullitem;
}

// After an empty page, moves the cursor over any hole that follows: a hole
// reads as empty pages, so the keys returned are the same, but a sparse
// file of many gigabytes is not read page by page.
static void skip_holes(vorb_handle *db) {
  int64_t next = page_offset(static_cast<int64_t>(db->iter_page) + 1);
  int64_t data = io_next_data(db->page_fd, next);
  if (data <= next) return;  // no hole, or the system cannot tell
  // A transaction's pages in the hole are not in the file yet.
  if (state_of(db)->txn != nullptr) {
    int64_t mine = txn_next_page(state_of(db), db->iter_page);
    if (mine >= 0 && mine * VORB_PAGE_SIZE < data) data = mine * VORB_PAGE_SIZE;
    if (data <= next) return;
  }
  int64_t page = data / VORB_PAGE_SIZE;
  if (page <= INT32_MAX) db->iter_page = static_cast<int32_t>(page - 1);
}

// Walks the directory for page iter_page, once a page: which of its pairs
// the pass returns (pass_owns).  0 when a block cannot be read.
static int walk_pass_page(vorb_handle *db) {
  handle_state *st = state_of(db);
  int32_t bit;
  uint32_t mask;
  const uint32_t p = static_cast<uint32_t>(db->iter_page);
  // A mapped pass took a fresh look at the directory's length as it began,
  // and tests the bits where they lie.
  if (st->view->mapped) {
    dir_walk_in_place(db, p, &bit, &mask);
  } else if (!dir_walk(db, p, &bit, &mask)) {
    return 0;
  }
  st->pass_page = db->iter_page;
  st->pass_bit = bit;
  st->pass_mask = mask;
  st->pass_reachable = (p & mask) == p;
  return 1;
}

// Whether the pass returns `key` of page pass_page, held in page_buf: only
// when the directory leads its hash there, as a lookup would.  Pages of
// depth 16 or less need only the hash's low 16 bits.
template <bool kLow16>
static inline bool pass_owns(const handle_state *st, vorb_item key) {
  if (!st->pass_reachable) return false;
  const uint32_t h = kLow16 ? page_key_hash16(st->pub.page_buf, key) : item_hash(key);
  return (h & st->pass_mask) == static_cast<uint32_t>(st->pass_page);
}

// The next key the pass returns from page_buf, which holds page iter_page,
// once that page has been walked: from the buffer alone, so that a mapped
// handle needs no guard for it.  nullitem at the end of the page.
template <bool kLow16>
static inline vorb_item held_step_as(vorb_handle *db) {
  handle_state *st = state_of(db);
  for (;;) {
    vorb_item value;
    vorb_item key = page_nth_pair(db->page_buf, db->iter_key, &value);
    if (key.ptr == nullptr) return key;
    db->iter_key++;
    if (pass_owns<kLow16>(st, key)) {
      st->pass_key = key.ptr;
      st->pass_key_size = key.size;
      st->pass_value = value;
      return key;
    }
  }
}

// Pages deeper than 16 levels, apart: the steps of the others make no call.
static __attribute__((noinline)) vorb_item held_step_deep(vorb_handle *db) {
  return held_step_as<false>(db);
}

static inline vorb_item held_step(vorb_handle *db) {
  return state_of(db)->pass_mask <= 0xffffu ? held_step_as<true>(db) : held_step_deep(db);
}

static const int32_t kMappedSkipRun = 4096;
// How far past the page it copies a mapped pass looks for the next one to
// prefetch.
static const int kPrefetchReach = 64;

// For a mapped handle: moves the cursor over the pages it can pass without
// copying them (no walk leads there, the bitmap says so, or the page as it
// lies in the mapping is empty) and copies the first other one into
// page_buf, checked as it is copied.  The keys returned are the same as
// when every page is read; holes cost nothing, and no system call is made.
// True when page_buf then holds page iter_page; false when the cursor is on
// a page to read the usual way: past the length known, at the last page
// number, or one that failed the check as copied (a read reports it).
static bool mapped_advance(vorb_handle *db) {
  handle_state *st = state_of(db);
  const mapped_file &pag = st->pag_map;
  const int64_t dir_known = st->dir_map.size * 8 < db->dir_bits ? st->dir_map.size * 8 : db->dir_bits;
  // Pages below `whole` lie whole in the file as known.
  const int64_t whole = pag.size / VORB_PAGE_SIZE;
  const int32_t first = db->iter_page;
  int32_t from = first, run = st->skip_run;
  // The pages the look ahead from the page copied last found empty or out
  // of every walk's reach are passed at once.  Such a page held no pair
  // present as the pass began: a split moves pairs only to a page no walk
  // reached, from one at or before the page copied, whose pairs the pass
  // has returned; any other pair there since was stored during the pass.
  if (st->pass_page >= 0 && st->pass_page == st->pass_ahead_of && first == st->pass_page + 1 &&
      st->pass_ahead > first) {
    from = st->pass_ahead;
    run += from - first;
  }
  dir_page_cursor c(st->dir_map.base, dir_known, from);
  bool copied = false;
  for (;;) {
    if (c.p >= whole) break;
    const char *img = pag.base + page_offset(c.p);
    if (c.may_be_reached() && page_entry_at(img, 0) != 0) {
      db->page_no = -1;
      copied = page_copy_checked(db->page_buf, img);
      break;
    }
    // A long run of skipped pages may be a hole of many gigabytes: the
    // system says where the next data is.
    if (++run % kMappedSkipRun == 0) {
      db->iter_page = c.p;
      skip_holes(db);
      c.at(db->iter_page);
    }
    if (c.p == INT32_MAX) break;
    c.next();
  }
  if (c.p != first) db->iter_key = 0;
  db->iter_page = c.p;
  st->skip_run = run;
  if (!copied) return false;
  db->page_no = c.p;
  st->partial_page = -1;
  st->pass_page = -1;  // other handles' splits are seen at once
  st->skip_run = 0;
  // The next page to copy is brought into the cache while this one's keys
  // are handed out.
  for (int ahead = 0; ahead < kPrefetchReach && c.p < INT32_MAX; ahead++) {
    c.next();
    if (c.p >= whole) break;
    const char *next = pag.base + page_offset(c.p);
    if (c.may_be_reached() && page_entry_at(next, 0) != 0) {
      for (int line = 64; line < VORB_PAGE_SIZE; line += 64) __builtin_prefetch(next + line);
      break;
    }
  }
  st->pass_ahead_of = db->iter_page;
  st->pass_ahead = c.p;
  return true;
}

// The step of a pass in file order: the next key of page iter_page, from
// ordinal iter_key, or of the next page of the file that has one.  When
// another call moved the buffer to another page, the pass's page is read
// again first.
static vorb_item file_order_step(vorb_handle *db) {
  handle_state *st = state_of(db);
  for (;;) {
    if (!holds_page(db, db->iter_page) && !(st->view->mapped && mapped_advance(db))) {
      st->skip_run = 0;
      int64_t got = page_read(db, db->iter_page, db->page_buf);
      // Where other handles' writes are seen, the tree may change at any time.
      if (st->view->sees_now) st->pass_page = -1;
      // Page 0 of an empty file is an empty page; past it, the end.
      if (got < 0 || (got == 0 && db->iter_page > 0)) return stop_pass(db);
      db->page_no = db->iter_page;
      st->partial_page = -1;
    }
    // The walk, once a page, when the page has a key from the cursor on.
    if (db->iter_key >= 0 && page_entry_at(db->page_buf, 0) > INT64_C(2) * db->iter_key) {
      if (st->pass_page != db->iter_page && !walk_pass_page(db)) return stop_pass(db);
      vorb_item key = held_step(db);
      if (key.ptr != nullptr) return key;
    }
    // A mapped handle passes over holes as pages it skips without a copy.
    if (page_entry_at(db->page_buf, 0) == 0 && !st->view->mapped) skip_holes(db);
    if (db->iter_page == INT32_MAX) return stop_pass(db);  // no page number beyond
    db->iter_page++;
    db->iter_key = 0;
  }
}

static uint32_t reverse_bits(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}

// The step of a shared-mode pass.  Pages in file order cannot give each key
// once while other processes split (a split moves keys from a page passed
// to one not yet passed), so the pass goes through the space of bit-reversed
// hashes instead: a leaf at depth d covers the interval whose top d bits are
// its page's d bits reversed, a split only divides intervals, and a key's
// reversed hash never changes.  The cursor pass_at is a point of that space;
// a step takes a consistent snapshot of the leaf covering it, returns its
// keys at or past the cursor, then moves the cursor to the leaf's end.
static vorb_item shared_step(vorb_handle *db) {
  shared_state *sh = state_of(db)->shared;
  for (;;) {
    if (sh->pass_leaf < 0) {
      if (sh->pass_at >> 32) return stop_pass(db);
      const uint32_t h = reverse_bits(static_cast<uint32_t>(sh->pass_at));
      int32_t bit;
      uint32_t mask;
      int64_t got;
      uint64_t seq = 0;
      do {
        if (read_begin(db, &seq) < 0) return stop_pass(db);
        got = dir_walk(db, h, &bit, &mask)
                  ? page_read(db, static_cast<int32_t>(h & mask), sh->pass_buf)
                  : -1;
      } while (read_retry(db, seq, got < 0 ? -1 : static_cast<int64_t>(h & mask)));
      if (got < 0) return stop_pass(db);
      sh->pass_mask = mask;
      sh->pass_leaf = static_cast<int32_t>(h & mask);
      sh->pass_ord = 0;
      const int depth = __builtin_popcount(mask);
      sh->pass_end = static_cast<uint64_t>(reverse_bits(static_cast<uint32_t>(sh->pass_leaf))) +
                     (UINT64_C(1) << (32 - depth));
      db->iter_page = sh->pass_leaf;
      db->iter_key = 0;
    }
    vorb_item key = page_nth_key(sh->pass_buf, sh->pass_ord);
    if (key.ptr == nullptr) {
      sh->pass_at = sh->pass_end;
      sh->pass_leaf = -1;
      continue;
    }
    db->iter_key = ++sh->pass_ord;
    // Only the pairs the directory leads to this page (no stale copies),
    // and only those not behind the cursor.
    const uint32_t h = item_hash(key);
    if ((h & sh->pass_mask) == static_cast<uint32_t>(sh->pass_leaf) && reverse_bits(h) >= sh->pass_at)
      return key;
  }
}

// A mapped handle's step past what the buffer holds, inside the guard.
// Not inlined, so that the steps that take a key from the buffer pay
// nothing for its frame.
static __attribute__((noinline)) vorb_item guarded_step(vorb_handle *db) {
  handle_state *st = state_of(db);
  bus_guard g;
  if (BUS_FAULTED(g, st)) {
    note_error(db, VORB_ERR_IO, EIO, VORB_FILE_PAG, db->iter_page);
    errno = EIO;
    return stop_pass(db);
  }
  vorb_item key = st->shared ? shared_step(db) : file_order_step(db);
  bus_leave(&g);
  return key;
}

// The step both iteration calls make.  A fault in a mapping ends it with
// EIO; the cursor stays, as after any failed step.  The rest of a page held
// and walked comes from the buffer alone, touching no mapping.
static vorb_item files_step(vorb_handle *db) {
  handle_state *st = state_of(db);
  if (st->options & VORB_OPT_MAPPED) return guarded_step(db);
  return st->shared != nullptr ? shared_step(db) : file_order_step(db);
}

// The step on a page held and walked; apart (and every other step reached
// from it or from next_key by a jump) so that no step pays for another's
// frame.
static __attribute__((noinline)) vorb_item held_then_files(vorb_handle *db) {
  vorb_item key = held_step(db);
  if (key.ptr != nullptr) return key;
  return files_step(db);
}

static inline vorb_item next_key(vorb_handle *db) {
  handle_state *st = state_of(db);
  if (st->shared == nullptr && holds_page(db, db->iter_page) && st->pass_page == db->iter_page)
    return held_then_files(db);
  return files_step(db);
}

VORB_EXPORT vorb_item vorb_firstkey(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return nullitem;
  }
  begin_call(db);
  db->iter_page = 0;
  db->iter_key = 0;
  db->page_no = -1;  // page 0 is read from the file
  if (shared_state *sh = state_of(db)->shared) {
    sh->pass_at = 0;
    sh->pass_leaf = -1;
  } else if (state_of(db)->view->mapped && state_of(db)->view->learn_length(db) < 0) {
    // A mapped pass learns from the bitmap which pages it may skip: it
    // takes the directory's length as it is now, once.
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, -1);
    return stop_pass(db);
  }
  return next_key(db);
}

VORB_EXPORT vorb_item vorb_nextkey(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return nullitem;
  }
  begin_call(db);
  return next_key(db);
}

/* ----------------------------------------------------------------- errors */

VORB_EXPORT int vorb_error(const vorb_handle *db, vorb_error_info *info) {
  if (db == nullptr) {
    errno = EINVAL;
    if (info != nullptr) *info = vorb_error_info{VORB_ERR_NONE, 0, 0, -1};
    return VORB_ERR_NONE;
  }
  const vorb_error_info &e = reinterpret_cast<const handle_state *>(db)->error;
  if (info != nullptr) *info = e;
  return e.kind;
}

VORB_EXPORT size_t vorb_handle_size(void) { return sizeof(handle_state); }

VORB_EXPORT void vorb_clear_error(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return;
  }
  note_error(db, VORB_ERR_NONE, 0, 0, -1);
}

/* ---------------------------------------------------------- transactions */

VORB_EXPORT int vorb_begin(vorb_handle *db) {
  static const char kNone = 0;
  if (int err = refuse_write(db, vorb_item{const_cast<char *>(&kNone), 0})) {
    errno = err;
    return -1;
  }
  if (state_of(db)->txn != nullptr) {
    errno = EBUSY;  // transactions do not nest
    return -1;
  }
  begin_call(db);
  return txn_begin(db);
}

VORB_EXPORT int vorb_commit(vorb_handle *db) {
  if (db == nullptr || state_of(db)->txn == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The parent's transaction, in a forked child: the writes would not be
  // the turn's owner's.
  const handle_state *st = state_of(db);
  if ((st->options & (VORB_OPT_LOCK | VORB_OPT_SHARED)) && st->forks != forks_now()) {
    errno = VORB_EFORKED;
    return -1;
  }
  begin_call(db);
  return txn_commit(db);
}

VORB_EXPORT int vorb_abort(vorb_handle *db) {
  if (db == nullptr || state_of(db)->txn == nullptr) {
    errno = EINVAL;
    return -1;
  }
  begin_call(db);
  txn_abort(db);
  return 0;
}

VORB_EXPORT int vorb_in_transaction(const vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return reinterpret_cast<const handle_state *>(db)->txn != nullptr;
}

/* ------------------------------------------------------ sync and version */

VORB_EXPORT int vorb_sync(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return -1;
  }
  note_error(db, VORB_ERR_NONE, 0, 0, -1);
  if (db->flags & VORB_FLAG_READONLY) return 0;
  return durable_sync(db);
}

VORB_EXPORT int64_t vorb_generation(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const handle_state *st = state_of(db);
  return st->shared ? shared_generation(st) : -1;
}

// The build defines VORB_VERSION from the file VERSION; a build of the
// sources alone (a fuzzer's, an old commit's for the benchmarks) has none.
#ifndef VORB_VERSION
#define VORB_VERSION "unknown"
#endif
VORB_EXPORT const char *vorb_version(void) { return VORB_VERSION; }

VORB_EXPORT const char *vorb_refusal(void) { return side_refusal(); }
