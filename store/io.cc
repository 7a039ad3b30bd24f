/*
 * Reads, writes, locks and names a store's files. Most system calls are made through the table
 * `vorb_sys`, which all callers share, so replacing an entry changes every later call made through
 * it; statx, the clock and the sleep are called directly. The helpers keep no other state, and
 * retry interrupted reads, writes and lock attempts themselves.
 */
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// open, fcntl and mremap are variadic in libc, so fixed-argument wrappers are needed to match the
// table's pointer types.
static int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
static int sys_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
static void *sys_mremap(void *old_addr, size_t old_length, size_t new_length, int flags) {
  return ::mremap(old_addr, old_length, new_length, flags);
}
static int sys_stat(const char *path, struct stat *st) { return ::stat(path, st); }
// posix_fallocate returns its error number instead of setting errno.
static int sys_fallocate(int fd, off_t offset, off_t length) {
  const int rc = ::posix_fallocate(fd, offset, length);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

// Entries go by position, in the struct's order; fsync and fdatasync share a type, so swapping
// them would still compile.
const vorb_sys_table vorb_sys_default = {
    sys_open, ::close, ::fstat, ::pread, ::pwrite, ::lseek, sys_fcntl, ::flock, ::ftruncate,
    ::mmap,   ::munmap, sys_mremap, sys_stat, ::fsync, ::fdatasync, ::fstatfs, ::unlink,
    sys_fallocate};
vorb_sys_table vorb_sys = vorb_sys_default;

int64_t io_read_count(int fd, char *buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = vorb_sys.pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;  // end of file
    got += static_cast<size_t>(r);
  }
  // What lies beyond the end of the file reads as zero, as a hole does.
  memset(buf + got, 0, n - got);
  return static_cast<int64_t>(got);
}

int io_read_at(int fd, char *buf, size_t n, int64_t offset) {
  return io_read_count(fd, buf, n, offset) < 0 ? -1 : 0;
}

// -1 also comes back when only a hole follows offset; with errno restored, the caller cannot tell
// the cases apart.
int64_t io_next_data(int fd, int64_t offset) {
  int saved = errno;
  off_t data = vorb_sys.lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  errno = saved;
  return data;
}

int io_write_at(int fd, const char *buf, size_t n, int64_t offset) {
  int saved = errno;
  for (;;) {
    // Cleared so that a short write, which sets no errno, is not reported with a stale one.
    errno = 0;
    ssize_t r = vorb_sys.pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r == static_cast<ssize_t>(n)) {
      errno = saved;  // a success leaves errno alone
      return 0;
    }
    // A partial page on disk is a failed write: the caller must not trust
    // the file to hold the page.
    if (r >= 0 && errno == 0) errno = ENOSPC;
    return -1;
  }
}

int io_birth_time(int fd, uint64_t *sec, uint64_t *nsec) {
  struct statx sx;
  *sec = *nsec = 0;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) < 0) return -1;
  if (!(sx.stx_mask & STATX_BTIME)) return 0;
  *sec = static_cast<uint64_t>(sx.stx_btime.tv_sec);
  *nsec = sx.stx_btime.tv_nsec;
  return 1;
}

char *beside_store(const char *page_name, const char *suffix) {
  size_t n = strlen(page_name);
  if (n >= 4 && strcmp(page_name + n - 4, ".pag") == 0) n -= 4;
  // Counts the terminator: "a.pag" with ".jnl" keeps 1 byte and adds 5, giving "a.jnl".
  const size_t extra = strlen(suffix) + 1;
  char *name = static_cast<char *>(malloc(n + extra));
  if (name == nullptr) return nullptr;
  memcpy(name, page_name, n);
  memcpy(name + n, suffix, extra);
  return name;
}

int64_t io_elapsed_ms(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200.
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// flock cannot wait with a time limit, so a wait polls, from a tenth of a
// millisecond between tries up to ten.
int io_lock(int fd, int how, int32_t wait_ms, const struct timespec &start) {
  long pause_ns = 100000;
  for (;;) {
    if (vorb_sys.flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    // A wait_ms of 0 means a single try.
    if (errno != EWOULDBLOCK || wait_ms == 0) return -1;
    int64_t left_ms = wait_ms - io_elapsed_ms(start);
    if (wait_ms > 0 && left_ms <= 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    long ns = pause_ns;
    // The last sleep is cut to the time left: with 3 ms left, a 6.4 ms pause becomes 3 ms.
    if (wait_ms > 0 && left_ms * 1000000 < ns) ns = static_cast<long>(left_ms * 1000000);
    struct timespec pause = {0, ns};
    nanosleep(&pause, nullptr);
    // Doubling from 0.1 ms ends at 12.8 ms, the first step not below 10 ms.
    if (pause_ns < 10000000) pause_ns *= 2;
  }
}
