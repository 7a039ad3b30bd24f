// The engine's only way to the operating system.  Every open, close, fstat,
// fcntl, flock, mmap, read, write and sync on a store's files goes through `vorb_sys`, so that tests
// can make the k-th call fail or transfer fewer bytes.  Not part of the
// public interface.
#ifndef VORB_IO_H
#define VORB_IO_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

struct vorb_sys_table {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat *st);
  ssize_t (*pread)(int fd, void *buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *addr, size_t length);
  void *(*mremap)(void *old_addr, size_t old_length, size_t new_length, int flags);
  int (*stat)(const char *path, struct stat *st);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*fstatfs)(int fd, struct statfs *buf);
  int (*unlink)(const char *path);
  // posix_fallocate's work, but 0 or -1 with errno.
  int (*fallocate)(int fd, off_t offset, off_t length);
};

// The table in use; starts as the plain system calls.
extern vorb_sys_table vorb_sys;
// The plain system calls, for tests that wrap them.
extern const vorb_sys_table vorb_sys_default;

// Reads up to n bytes at offset.  Bytes past the end of the file are zero.
// Returns 0 at success, -1 with errno on failure.
int io_read_at(int fd, char *buf, size_t n, int64_t offset);
// Reads up to n bytes at offset as io_read_at does, and says how many bytes
// the file had there: 0 means the offset is at or past the end.
int64_t io_read_count(int fd, char *buf, size_t n, int64_t offset);
// The offset of the first byte at or after `offset` that is not in a hole,
// or -1 when the system cannot tell (errno is left as it was).
int64_t io_next_data(int fd, int64_t offset);
// Writes all n bytes at offset.  A write that stops short is a failure
// (errno ENOSPC when the system gave none).  Returns 0 or -1.
int io_write_at(int fd, const char *buf, size_t n, int64_t offset);

// Milliseconds since `start` on the monotonic clock.
int64_t io_elapsed_ms(const struct timespec &start);
// Takes flock(2) `how` on fd, waiting up to wait_ms from `start` (negative:
// for as long as it takes).  0, or -1 with errno (EWOULDBLOCK when the wait
// ran out).
int io_lock(int fd, int how, int32_t wait_ms, const struct timespec &start);

// When the file behind fd was made (statx's birth time), which tells a file
// from a later one that reuses its inode number: 1 with the time set, 0 when
// the file system does not keep it (both set to zero), -1 with errno.
int io_birth_time(int fd, uint64_t *sec, uint64_t *nsec);

// The name of a file kept beside a store: the page file's name with its
// ".pag" replaced by `suffix` (".jnl", ".lck", ".undo"), or with `suffix`
// added to a page file named otherwise.  Allocated with malloc; null when
// memory runs out.
char *beside_store(const char *page_name, const char *suffix);

#endif  // VORB_IO_H
