/*
 * Moves whole blocks between memory and a store's files through the replaceable table vorb_sys.
 * Reads hide short transfers and the end of the file, while a short write counts as a failure. The
 * helpers take explicit offsets, so they do not depend on the descriptor's own position, which
 * io_next_data moves.
 */
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

// open, fcntl and mremap are variadic in the C library, so their addresses do not fit the table's
// fixed signatures without a wrapper.
static int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
static int sys_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
static void *sys_mremap(void *old_addr, size_t old_length, size_t new_length, int flags) {
  return ::mremap(old_addr, old_length, new_length, flags);
}
static int sys_stat(const char *path, struct stat *st) { return ::stat(path, st); }

// Filled by position, so the order must follow vorb_sys_table. Swapping entries of the same type,
// such as fsync and fdatasync, would still compile.
const vorb_sys_table vorb_sys_default = {
    sys_open, ::close, ::fstat, ::pread, ::pwrite, ::lseek, sys_fcntl, ::flock, ::ftruncate,
    ::mmap,   ::munmap, sys_mremap, sys_stat, ::fsync, ::fdatasync, ::fstatfs, ::unlink};
vorb_sys_table vorb_sys = vorb_sys_default;

// Loops because pread may return less than asked. With 1500 bytes in the file, reading 1024 at
// offset 1024 gets 476, then 0; the other 548 bytes are zeroed and 476 is returned. After a
// failure buf may be partly filled.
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

int64_t io_next_data(int fd, int64_t offset) {
  int saved = errno;
  off_t data = vorb_sys.lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  errno = saved;
  return data;
}

int io_write_at(int fd, const char *buf, size_t n, int64_t offset) {
  int saved = errno;
  for (;;) {
    // Cleared so that a short write, which sets no errno, can be told from one with a reason of
    // its own.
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

// For "s.pag" and ".jnl", n drops from 5 to 1 and extra is 5, giving "s.jnl" in 6 bytes; the
// suffix copy brings the terminating null. The caller frees the result.
char *beside_store(const char *page_name, const char *suffix) {
  size_t n = strlen(page_name);
  if (n >= 4 && strcmp(page_name + n - 4, ".pag") == 0) n -= 4;
  const size_t extra = strlen(suffix) + 1;
  char *name = static_cast<char *>(malloc(n + extra));
  if (name == nullptr) return nullptr;
  memcpy(name, page_name, n);
  memcpy(name + n, suffix, extra);
  return name;
}
