#include "shared.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>

#include "io.h"
#include "txn.h"
#include "sidefile.h"
#include "sigbus.h"

// The .lck file: one page, mapped read-write by every shared handle.
struct lck_page {
  uint32_t magic;
  uint32_t version;
  uint64_t seq;      // odd while a writer changes the files
  uint64_t splits;   // bumped by every change that wrote the directory
  uint64_t changes;  // bumped by every change (vorb_generation)
  // While the sequence is odd: the one page the change has written so far,
  // or -1 once it has written a second page or the directory.
  int64_t target;
  char reserved[24];
  pthread_mutex_t mutex;  // robust, process-shared: the writers' turn
};

static const uint32_t kLckMagic = 0x6b636c76;  // "vlck"
static const uint32_t kLckVersion = 1;
static const int64_t kLckSize = 4096;
static_assert(offsetof(lck_page, mutex) == 64, "the .lck layout has the mutex at byte 64");
static_assert(sizeof(lck_page) <= kLckSize, "the .lck holds one page");
// The least a reader waits for a change under way, and an opener for
// another that sets the .lck up, whatever the handle's wait: a change is a
// few writes.  A handle that waits for nothing still lets them end.
static const int32_t kLeastWaitMs = 1000;

/* ------------------------------------------------------------- forks */

static uint32_t fork_count = 0;
static pthread_once_t fork_once = PTHREAD_ONCE_INIT;

static void on_fork_child() { __atomic_add_fetch(&fork_count, 1, __ATOMIC_RELAXED); }
static void watch_once() { pthread_atfork(nullptr, nullptr, on_fork_child); }

void forks_watch() { pthread_once(&fork_once, watch_once); }
uint32_t forks_now() { return __atomic_load_n(&fork_count, __ATOMIC_RELAXED); }

/* ---------------------------------------------------- the writers' mutex */

static uint64_t load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// After the holder died: its change stopped at a point the order of the
// writes keeps safe (as a crash does), or in a transaction's commit, which
// is completed from its record first.  Every handle's copies may be stale
// and the sequence may be odd; it stays odd when the commit cannot be
// completed (a reader that may not write), for the next taker to finish.
static void recover(handle_state *st, lck_page *l) {
  // Readers wait while the files are written, whatever the dead writer's
  // change had written so far.
  __atomic_store_n(&l->target, INT64_C(-1), __ATOMIC_RELAXED);
  if (!(l->seq & 1)) __atomic_store_n(&l->seq, l->seq + 1, __ATOMIC_RELEASE);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  const bool done = txn_recover(st) == 0;
  __atomic_store_n(&l->splits, l->splits + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&l->changes, l->changes + 1, __ATOMIC_RELAXED);
  if (done) __atomic_store_n(&l->seq, l->seq + 1, __ATOMIC_RELEASE);
  pthread_mutex_consistent(&l->mutex);
}

// Takes the mutex, waiting up to wait_ms (negative: for as long as it
// takes).  0 or an errno value.
static int take(handle_state *st, int32_t wait_ms) {
  lck_page *l = st->shared->lck;
  int rc;
  if (wait_ms < 0) {
    rc = pthread_mutex_lock(&l->mutex);
  } else if (wait_ms == 0) {
    rc = pthread_mutex_trylock(&l->mutex);
  } else {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += wait_ms / 1000;
    t.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
      t.tv_sec++;
      t.tv_nsec -= 1000000000;
    }
    rc = pthread_mutex_timedlock(&l->mutex, &t);
  }
  if (rc == EOWNERDEAD) {
    recover(st, l);
    rc = 0;
  }
  // Odd with no writer: a recovery that could not finish.
  if (rc == 0 && (l->seq & 1)) {
    recover(st, l);
    if (l->seq & 1) {
      pthread_mutex_unlock(&l->mutex);
      return EIO;
    }
  }
  return rc == EBUSY || rc == ETIMEDOUT ? EWOULDBLOCK : rc;
}

// A reader that has seen the sequence odd for long asks whether the writer
// is still there: the mutex is free, or held by a dead process.
static void check_writer(handle_state *st) {
  lck_page *l = st->shared->lck;
  int rc = pthread_mutex_trylock(&l->mutex);
  if (rc == EOWNERDEAD) {
    recover(st, l);
  } else if (rc == 0 && (l->seq & 1)) {
    // Odd with no writer: left by a recovery that did not finish.
    recover(st, l);
  }
  if (rc == 0 || rc == EOWNERDEAD) pthread_mutex_unlock(&l->mutex);
}

// Waits for the sequence to be even, up to wait_ms (negative: for as long
// as it takes).  0 with *seq, or -1 when it stayed odd past the wait: a
// writer that never ends its change (or a .lck that says one is under way
// and a mutex that looks held) must not stall readers for ever.
static int wait_even(handle_state *st, int32_t wait_ms, uint64_t *seq) {
  lck_page *l = st->shared->lck;
  struct timespec start;
  for (unsigned i = 1;; i++) {
    uint64_t s = load(&l->seq);
    if (!(s & 1)) {
      *seq = s;
      return 0;
    }
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    if (i == 64) clock_gettime(CLOCK_MONOTONIC, &start);
    sched_yield();
    if (i % 4096 == 0) check_writer(st);
    if (i % 256 == 0 && wait_ms >= 0 && io_elapsed_ms(start) >= wait_ms) return -1;
  }
}

/* ------------------------------------------------------------ the copies */

// The directory may have changed under every copy the handle holds.
static void forget_tree(vorb_handle *db) {
  handle_state *st = state_of(db);
  db->dir_block_no = -1;
  db->page_no = -1;
  st->leaf_page = -1;
  st->pass_page = -1;
}

// Forgets what the counters say is stale.  0, or -1 (failure recorded).
static int catch_up(vorb_handle *db) {
  handle_state *st = state_of(db);
  shared_state *sh = st->shared;
  const uint64_t splits = load(&sh->lck->splits);
  const uint64_t changes = load(&sh->lck->changes);
  if (changes != sh->seen_changes) {
    db->page_no = -1;
    sh->seen_changes = changes;
  }
  if (splits != sh->seen_splits) {
    forget_tree(db);
    if (st->view->learn_length(db) < 0) {
      note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, -1);
      return -1;
    }
    sh->seen_splits = splits;
  }
  return 0;
}

// A fault in the .lck's mapping (the file cut short by another program):
// the call fails with EIO, recorded.  Not inlined: what a jump lands on
// must not rely on values the compiler kept from before it.
static __attribute__((noinline, cold)) int lck_faulted(vorb_handle *db) {
  note_error(db, VORB_ERR_IO, EIO, VORB_FILE_LCK, -1);
  errno = EIO;
  return -1;
}

int shared_read_begin(vorb_handle *db, uint64_t *seq) {
  handle_state *st = state_of(db);
  shared_state *sh = st->shared;
  lck_page *l = sh->lck;
  bus_guard g;
  if (BUS_FAULTED(g, st)) return lck_faulted(db);
  uint64_t s = load(&l->seq);
  if (s & 1) {
    // A change that has written one page only so far leaves the directory
    // and every other page as they were: a reader may go on beside it, and
    // keeps what it read unless it was that page.
    sh->read_target = __atomic_load_n(&l->target, __ATOMIC_ACQUIRE);
    if ((sh->read_target < 0 || sh->wait_next) && wait_even(st, sh->read_wait_ms, &s) < 0) {
      bus_leave(&g);
      note_error(db, VORB_ERR_IO, EWOULDBLOCK, 0, -1);
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  sh->wait_next = false;
  *seq = s;
  int rc = catch_up(db);
  bus_leave(&g);
  return rc;
}

bool shared_read_retry(vorb_handle *db, uint64_t seq, int64_t page) {
  handle_state *st = state_of(db);
  shared_state *sh = st->shared;
  lck_page *l = sh->lck;
  bus_guard g;
  // A fault: read again, and the next begin fails.
  if (BUS_FAULTED(g, st)) return true;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const uint64_t now = __atomic_load_n(&l->seq, __ATOMIC_RELAXED);
  const int64_t target = now == seq && (seq & 1) ? __atomic_load_n(&l->target, __ATOMIC_RELAXED) : -1;
  bus_leave(&g);
  if (now == seq) {
    if (!(seq & 1)) return false;
    // The same change throughout: good unless it went on to write more
    // (target -1) or wrote the page read.
    if (target == sh->read_target && target >= 0 && page >= 0 && page != target) return false;
    sh->wait_next = true;
  }
  // A writer was at work meanwhile: what was read may be torn, and a
  // failure seen in it is not the store's.
  db->page_no = -1;
  note_error(db, VORB_ERR_NONE, 0, 0, -1);
  return true;
}

int shared_change_begin(vorb_handle *db) {
  handle_state *st = state_of(db);
  shared_state *sh = st->shared;
  bus_guard g;
  if (BUS_FAULTED(g, st)) return lck_faulted(db);
  int rc = take(st, sh->wait_ms);
  if (rc != 0) {
    bus_leave(&g);
    note_error(db, VORB_ERR_IO, rc, 0, -1);
    errno = rc;
    return -1;
  }
  sh->writing = false;
  if (catch_up(db) < 0) {
    int err = errno;
    pthread_mutex_unlock(&sh->lck->mutex);
    bus_leave(&g);
    errno = err;
    return -1;
  }
  bus_leave(&g);
  return 0;
}

void shared_writing(handle_state *st, int64_t page) {
  shared_state *sh = st->shared;
  lck_page *l = sh->lck;
  if (!sh->writing) {
    sh->writing = true;
    __atomic_store_n(&l->target, page, __ATOMIC_RELAXED);
    __atomic_store_n(&l->seq, l->seq + 1, __ATOMIC_RELEASE);
  } else if (l->target != page && l->target >= 0) {
    __atomic_store_n(&l->target, INT64_C(-1), __ATOMIC_RELAXED);
  } else {
    return;
  }
  // Readers must see the number odd, and what it covers, before any byte
  // of the write.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void shared_change_end(vorb_handle *db, bool split) {
  shared_state *sh = state_of(db)->shared;
  lck_page *l = sh->lck;
  if (sh->writing) {
    // The handle's own copies are the files as it left them.
    sh->seen_changes = l->changes + 1;
    __atomic_store_n(&l->changes, sh->seen_changes, __ATOMIC_RELAXED);
    if (split) {
      sh->seen_splits = l->splits + 1;
      __atomic_store_n(&l->splits, sh->seen_splits, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&l->seq, l->seq + 1, __ATOMIC_RELEASE);
    sh->writing = false;
  }
  pthread_mutex_unlock(&l->mutex);
}

static __attribute__((noinline, cold)) int generation_faulted() {
  errno = EIO;
  return -1;
}

int64_t shared_generation(const handle_state *st) {
  bus_guard g;
  if (BUS_FAULTED(g, st)) return generation_faulted();
  const int64_t gen = static_cast<int64_t>(load(&st->shared->lck->changes) & INT64_MAX);
  bus_leave(&g);
  return gen;
}

bool shared_maps(const handle_state *st, const char *addr) {
  const char *lck = st->shared == nullptr ? nullptr : reinterpret_cast<const char *>(st->shared->lck);
  return lck != nullptr && addr >= lck && addr < lck + kLckSize;
}

/* ------------------------------------------------------ opening, closing */

// Makes the page fit for use by handles that will come: an opener that is
// alone knows that no mutex in it is held by anyone living.
static void lck_init(lck_page *l) {
  if (l->magic != kLckMagic) {  // a new file, all zero
    l->magic = kLckMagic;
    l->version = kLckVersion;
  }
  l->seq += l->seq & 1;
  l->splits++;
  l->changes++;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&l->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Empties both files as a change: readers elsewhere then know that every
// copy they hold is stale.
static int empty_files(handle_state *st) {
  vorb_handle *db = &st->pub;
  shared_state *sh = st->shared;
  int taken = take(st, sh->wait_ms);
  if (taken != 0) {
    errno = taken;
    return -1;
  }
  sh->writing = false;
  shared_writing(st, -1);
  int rc = 0;
  if (vorb_sys.ftruncate(db->page_fd, 0) < 0 || vorb_sys.ftruncate(db->dir_fd, 0) < 0) rc = -1;
  int err = errno;
  shared_change_end(db, true);
  // The open learns the files' lengths after this; the first read then
  // takes them afresh.
  sh->seen_splits = sh->seen_changes = UINT64_MAX;
  errno = err;
  return rc;
}

// What the .lck holds, read before it is mapped: a page set up by a shared
// handle, or nothing yet (a file just made, or left by an opener that died
// before setting it up: no bytes, or zeros only).  Anything else is some
// other file that has the name, and is refused untouched.
enum lck_content { LCK_SET_UP, LCK_BLANK, LCK_OTHER };

static lck_content lck_look(int fd, int64_t size) {
  if (size == 0) return LCK_BLANK;
  if (size != kLckSize) return LCK_OTHER;
  char page[kLckSize];
  if (io_read_at(fd, page, sizeof page, 0) < 0) return LCK_OTHER;
  lck_page head;
  memcpy(&head, page, sizeof head);
  if (head.magic == kLckMagic && head.version == kLckVersion) return LCK_SET_UP;
  for (char c : page)
    if (c != 0) return LCK_OTHER;
  return LCK_BLANK;
}

// Sets the mapped page up when the opener is alone, under the guard (the
// file may have been cut short since it was looked at).  1 when it is set
// up, 0 when not (cut short, or not its layout), -1 when the mapping
// faulted.
static __attribute__((noinline)) int lck_ready(handle_state *st, bool alone) {
  sigbus_install();
  bus_guard g;
  if (BUS_FAULTED(g, st)) return -1;
  lck_page *l = st->shared->lck;
  if (alone) lck_init(l);
  const int ready = l->magic == kLckMagic && l->version == kLckVersion;
  bus_leave(&g);
  return ready;
}

// Opens NAME.lck, or makes it with the page file's permissions (and owner,
// when root makes it): strangers who may not read the store may not open
// it either.  The descriptor, or -1 with errno (the refusal recorded).
static int lck_open(const char *name, const struct stat *pag_st) {
  for (int tries = 0;; tries++) {
    int fd = -1;
    int found = side_open(name, O_RDWR, pag_st, &fd);
    if (found != 0) return found < 0 ? -1 : fd;
    fd = side_create(name, O_RDWR, pag_st->st_mode & 0666, pag_st);
    // EEXIST: another opener made it meanwhile, or the name is a link.
    if (fd >= 0 || errno != EEXIST || tries == 2) return fd;
  }
}

int shared_open(handle_state *st, const char *page_name, const struct stat *pag_st,
                int32_t wait_ms, bool empty) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char *name = beside_store(page_name, ".lck");
  if (name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // Read-only handles need it read-write too: a reader may find a dead
  // writer's mutex and release it.
  int fd = lck_open(name, pag_st);
  void *map = MAP_FAILED;
  struct stat s;
  shared_state *sh = nullptr;
  lck_content content;
  int err;
  const int32_t least_wait = wait_ms < 0 || wait_ms > kLeastWaitMs ? wait_ms : kLeastWaitMs;
  if (fd < 0) goto fail;
  {
    // Every shared handle holds LOCK_SH for its life; one that can have
    // LOCK_EX is alone and sets the file up.  Anyone who may read the file
    // can hold LOCK_EX on it: the wait for LOCK_SH has the handle's bound.
    bool alone = io_lock(fd, LOCK_EX, 0, start) == 0;
    if (!alone && (errno != EWOULDBLOCK || io_lock(fd, LOCK_SH, least_wait, start) < 0)) goto fail;
    if (vorb_sys.fstat(fd, &s) < 0) goto fail;
    content = lck_look(fd, s.st_size);
    // Blank beside others: an opener died setting it up, or it was made
    // just now by one that holds no lock yet.
    if (content == LCK_BLANK && !alone) alone = io_lock(fd, LOCK_EX, 0, start) == 0;
    if (content == LCK_OTHER || (content == LCK_BLANK && !alone)) {
      side_refuse(name, EBADMSG, "not a lock file of this store (wrong magic or size), left as it is");
      goto fail;
    }
    // Its blocks are allocated before it is mapped: a hole written through
    // the mapping on a full disk would raise SIGBUS, at every open after.
    if (alone && vorb_sys.fallocate(fd, 0, kLckSize) < 0) goto fail;
    map = vorb_sys.mmap(nullptr, kLckSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) goto fail;
    sh = static_cast<shared_state *>(malloc(sizeof(shared_state)));
    if (sh == nullptr) {
      errno = ENOMEM;
      goto fail;
    }
    sh->lck = static_cast<lck_page *>(map);
    sh->fd = fd;
    sh->wait_ms = wait_ms;
    sh->read_wait_ms = least_wait;
    // The first read learns the lengths afresh: a split may have come
    // between the open's look at the files and now.
    sh->seen_splits = UINT64_MAX;
    sh->seen_changes = UINT64_MAX;
    sh->writing = false;
    sh->wait_next = false;
    sh->read_target = -1;
    sh->pass_at = UINT64_C(1) << 32;
    sh->pass_leaf = -1;
    st->shared = sh;
    const int ready = lck_ready(st, alone);
    if (ready < 0) {
      errno = EIO;
      goto fail;
    }
    if (!ready) {
      side_refuse(name, EBADMSG, "not a lock file of this store (wrong magic or size), left as it is");
      goto fail;
    }
    // flock drops LOCK_EX before it takes LOCK_SH: another opener may come
    // between, alone for a moment.
    if (alone && io_lock(fd, LOCK_SH, least_wait, start) < 0) goto fail;
  }
  free(name);
  if (empty && empty_files(st) < 0) {
    err = errno;
    shared_close(st);
    errno = err;
    return -1;
  }
  return 0;

fail:
  err = errno;
  free(name);
  st->shared = nullptr;
  free(sh);
  if (map != MAP_FAILED) vorb_sys.munmap(map, kLckSize);
  if (fd >= 0) vorb_sys.close(fd);
  errno = err;
  return -1;
}

void shared_close(handle_state *st) {
  shared_state *sh = st->shared;
  if (sh == nullptr) return;
  vorb_sys.munmap(sh->lck, kLckSize);
  vorb_sys.close(sh->fd);  // releases LOCK_SH
  free(sh);
  st->shared = nullptr;
}
