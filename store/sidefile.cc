#include "sidefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "io.h"

namespace {

// One line per thread: a refusal is read right after the call that made it.
thread_local char refusal[512];


}  // namespace

int side_refuse(const char *path, int code, const char *why) {
  snprintf(refusal, sizeof refusal, "%s: %s", path, why);
  errno = code;
  return -1;
}

const char *side_refusal(void) { return refusal; }
void side_clear_refusal(void) { refusal[0] = '\0'; }

int side_check(int fd, const char *path, const struct stat *store_st) {
  struct stat st;
  if (vorb_sys.fstat(fd, &st) < 0) return -1;
  if (!S_ISREG(st.st_mode)) return side_refuse(path, EINVAL, "not a regular file, so not the store's own");
  // A second link may be another user's hard link to a file of the caller's.
  char why[160];
  if (st.st_nlink != 1) {
    snprintf(why, sizeof why, "has %lu links, not one, so it may be another file",
             static_cast<unsigned long>(st.st_nlink));
    return side_refuse(path, EMLINK, why);
  }
  if (st.st_uid != store_st->st_uid && st.st_uid != geteuid()) {
    snprintf(why, sizeof why, "owned by uid %lu, not by the store's owner (uid %lu)",
             static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(store_st->st_uid));
    return side_refuse(path, EPERM, why);
  }
  if (st.st_mode & S_IWOTH) return side_refuse(path, EPERM, "writable by every user, so anyone may have written it");
  return 0;
}

int side_open(const char *path, int flags, const struct stat *store_st, int *fd) {
  const int saved = errno;
  int f = vorb_sys.open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (f < 0) {
    if (errno == ENOENT) {
      errno = saved;
      return 0;
    }
    if (errno == ELOOP) return side_refuse(path, ELOOP, "a symbolic link, so not the store's own");
    return -1;
  }
  if (side_check(f, path, store_st) < 0) {
    const int err = errno;
    vorb_sys.close(f);
    errno = err;
    return -1;
  }
  // O_NONBLOCK only kept a FIFO from stalling the open.
  vorb_sys.fcntl(f, F_SETFL, vorb_sys.fcntl(f, F_GETFL, 0) & ~O_NONBLOCK);
  errno = saved;
  *fd = f;
  return 1;
}

int side_create(const char *path, int flags, mode_t mode, const struct stat *store_st) {
  int fd = vorb_sys.open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (fd < 0) return -1;
  // Made 0600 first, so that nobody else can open it before it has its
  // owner; then the owner and the mode the store's files have.
  const int saved = errno;
  bool ok = true;
  if (geteuid() == 0 && (store_st->st_uid != 0 || store_st->st_gid != 0))
    ok = fchown(fd, store_st->st_uid, store_st->st_gid) == 0;
  if (ok) ok = fchmod(fd, mode & 0666 & ~S_IWOTH) == 0;
  if (!ok) {
    const int err = errno;
    vorb_sys.close(fd);
    vorb_sys.unlink(path);
    errno = err;
    return -1;
  }
  errno = saved;
  return fd;
}
