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
  const bool done = txn_recover(st) == 0;
  __atomic_store_n(&l->splits, l->splits + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&l->changes, l->changes + 1, __ATOMIC_RELAXED);
  if ((l->seq & 1) && done) __atomic_store_n(&l->seq, l->seq + 1, __ATOMIC_RELEASE);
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

static uint64_t wait_even(handle_state *st) {
  lck_page *l = st->shared->lck;
  for (unsigned i = 1;; i++) {
    uint64_t s = load(&l->seq);
    if (!(s & 1)) return s;
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();
    }
    if (i % 4096 == 0) check_writer(st);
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

int shared_read_begin(vorb_handle *db, uint64_t *seq) {
  shared_state *sh = state_of(db)->shared;
  lck_page *l = sh->lck;
  uint64_t s = load(&l->seq);
  if (s & 1) {
    // A change that has written one page only so far leaves the directory
    // and every other page as they were: a reader may go on beside it, and
    // keeps what it read unless it was that page.
    sh->read_target = __atomic_load_n(&l->target, __ATOMIC_ACQUIRE);
    if (sh->read_target < 0 || sh->wait_next) s = wait_even(state_of(db));
  }
  sh->wait_next = false;
  *seq = s;
  return catch_up(db);
}

bool shared_read_retry(vorb_handle *db, uint64_t seq, int64_t page) {
  shared_state *sh = state_of(db)->shared;
  lck_page *l = sh->lck;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const uint64_t now = __atomic_load_n(&l->seq, __ATOMIC_RELAXED);
  if (now == seq) {
    if (!(seq & 1)) return false;
    // The same change throughout: good unless it went on to write more
    // (target -1) or wrote the page read.
    const int64_t target = __atomic_load_n(&l->target, __ATOMIC_RELAXED);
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
  shared_state *sh = state_of(db)->shared;
  int rc = take(state_of(db), sh->wait_ms);
  if (rc != 0) {
    note_error(db, VORB_ERR_IO, rc, 0, -1);
    errno = rc;
    return -1;
  }
  sh->writing = false;
  if (catch_up(db) < 0) {
    int err = errno;
    pthread_mutex_unlock(&sh->lck->mutex);
    errno = err;
    return -1;
  }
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

int64_t shared_generation(const handle_state *st) {
  return static_cast<int64_t>(load(&st->shared->lck->changes) & INT64_MAX);
}

/* ------------------------------------------------------ opening, closing */

static int flock_retry(int fd, int how) {
  int rc;
  while ((rc = vorb_sys.flock(fd, how)) < 0 && errno == EINTR) {
  }
  return rc;
}

// Makes the page fit for use by handles that will come: an opener that is
// alone knows that no mutex in it is held by anyone living.
static void lck_init(lck_page *l) {
  if (l->magic != kLckMagic || l->version != kLckVersion) {
    memset(l, 0, sizeof *l);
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

int shared_open(handle_state *st, const char *page_name, int mode, int32_t wait_ms, bool empty) {
  char *name = beside_store(page_name, ".lck");
  if (name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // Read-only handles need it read-write too: a reader may find a dead
  // writer's mutex and release it.
  int fd = vorb_sys.open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(mode != 0 ? mode : 0644));
  int err = errno;
  free(name);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  void *map = MAP_FAILED;
  struct stat s;
  shared_state *sh = nullptr;
  // Every shared handle holds LOCK_SH for its life; one that can have
  // LOCK_EX is alone and sets the file up.
  bool alone = flock_retry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && (errno != EWOULDBLOCK || flock_retry(fd, LOCK_SH) < 0)) goto fail;
  if (vorb_sys.fstat(fd, &s) < 0) goto fail;
  if (s.st_size < kLckSize) {
    if (!alone) {
      errno = EINVAL;  // in use, yet not what a shared handle makes
      goto fail;
    }
    if (vorb_sys.ftruncate(fd, kLckSize) < 0) goto fail;
  }
  map = vorb_sys.mmap(nullptr, kLckSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) goto fail;
  if (alone) {
    lck_init(static_cast<lck_page *>(map));
    if (flock_retry(fd, LOCK_SH) < 0) goto fail;
  } else if (static_cast<lck_page *>(map)->magic != kLckMagic ||
             static_cast<lck_page *>(map)->version != kLckVersion) {
    errno = EINVAL;
    goto fail;
  }
  sh = static_cast<shared_state *>(malloc(sizeof(shared_state)));
  if (sh == nullptr) {
    errno = ENOMEM;
    goto fail;
  }
  sh->lck = static_cast<lck_page *>(map);
  sh->fd = fd;
  sh->wait_ms = wait_ms;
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
  if (empty && empty_files(st) < 0) {
    err = errno;
    shared_close(st);
    errno = err;
    return -1;
  }
  return 0;

fail:
  err = errno;
  if (map != MAP_FAILED) vorb_sys.munmap(map, kLckSize);
  vorb_sys.close(fd);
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
