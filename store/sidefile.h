// Files kept beside a store: the journal, the lock file, the undo slot and
// the tool's swap and backup files.
//
// Stores live in folders other users may write to (/tmp, group folders), and
// root runs the tool on other users' stores, so a name proves nothing about
// the file behind it.  An existing side file is used only when it is a
// regular file with one link, owned by the store's owner or by the caller
// and not writable by every user; it is opened without following a symbolic
// link.  (It may lie on another file system than the page file: a page file
// reached through a symbolic link keeps its side files beside the link.)  A new one is made with O_EXCL and
// O_NOFOLLOW, so that nothing planted under its name is opened, and when
// root makes it beside another user's store it is handed to that user, whose
// next open must accept it.  Nothing is read from, written to, truncated or
// removed in a file that fails the checks.
#ifndef VORB_SIDEFILE_H
#define VORB_SIDEFILE_H

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

// Opens the existing side file `path` for `flags` (O_RDONLY or O_RDWR, with
// O_NOFOLLOW and O_CLOEXEC added) and checks it against the page file's
// stat.  1 with *fd set; 0 when there is no such file (errno untouched); -1
// when it is refused or cannot be opened: errno says why and the refusal is
// recorded (side_refusal).
int side_open(const char *path, int flags, const struct stat *store_st, int *fd);

// The checks of side_open on a descriptor already open.  0, or -1 with errno
// (ELOOP, EMLINK, EPERM, EINVAL) and the refusal recorded.
int side_check(int fd, const char *path, const struct stat *store_st);

// Makes the new side file `path` (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
// added to `flags`) with exactly `mode` (no wider than the store's own
// permissions: the caller passes them), owned by the store's owner when the
// caller is root.  The descriptor, or -1 with errno (EEXIST when a file of
// that name is there, whatever it is).
int side_create(const char *path, int flags, mode_t mode, const struct stat *store_st);

// Records that `path` is refused for `why`, with errno `code`; returns -1
// with errno set, for callers that check what a file holds (a wrong magic or
// size, a journal of another store).
int side_refuse(const char *path, int code, const char *why);

// Whether `err`, the errno of a failed side_open, side_check or
// side_refuse, says that the file was refused rather than not opened.
inline bool side_refused(int err) {
  return err == ELOOP || err == EMLINK || err == EPERM || err == EINVAL || err == EBADMSG ||
         err == ESTALE;
}

// The last refusal recorded on this thread ("NAME: why"), or "" when none
// was since side_clear_refusal.
const char *side_refusal(void);
void side_clear_refusal(void);

#endif  // VORB_SIDEFILE_H
