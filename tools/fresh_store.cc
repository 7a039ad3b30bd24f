#include "fresh_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "sidefile.h"
#include "tool_store.h"

namespace {

// The files to remove when a signal ends the tool: plain buffers, since a
// signal handler may call no allocator.
char g_files[2][PATH_MAX];
// Set once both names in g_files are complete, and cleared when the files are announced or
// discarded, since the handler unlinks whatever those names lead to.
volatile sig_atomic_t g_armed = 0;

// Raises the signal again under its default action, so that the parent process still sees the tool
// ended by that signal.
void on_signal(int sig) {
  if (g_armed) {
    unlink(g_files[0]);
    unlink(g_files[1]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Temporary stores are ".BASE.WHY-PID.XXXXXX" with these WHYs (".BASE.WHY-PID"
// from earlier versions).
const char *const kWhys[] = {"load", "rebuild", "repair"};

// The largest announcement this tool writes.
const off_t kIntentMax = PATH_MAX + 64;

std::string folder_of(const std::string &name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

std::string base_of(const std::string &name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// lstat does not follow links, so a dangling symbolic link counts as existing. A path that cannot
// be examined counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Six letters or digits no other user can guess, as mkstemp uses.
std::string random_tag() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    unsigned long x = static_cast<unsigned long>(t.tv_nsec) ^ static_cast<unsigned long>(getpid()) << 20;
    for (unsigned char &b : bytes) b = static_cast<unsigned char>(x >>= 5);
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// What the side files of `name` are checked against: its page file (or
// directory file), or, for a store not made yet, the caller in the store's
// folder.
bool reference_of(const std::string &name, struct stat *ref) {
  if (stat((name + ".pag").c_str(), ref) == 0 || stat((name + ".dir").c_str(), ref) == 0)
    return true;
  const std::string folder = folder_of(name);
  if (stat(folder.empty() ? "." : folder.c_str(), ref) < 0) return false;
  ref->st_uid = geteuid();
  ref->st_gid = getegid();
  ref->st_mode = S_IFREG | 0644;
  return true;
}

// The owner and mode a file the tool makes beside the store gets: the
// store's owner when root makes it (so that the owner's next command
// accepts it), readable as the store is, writable by its owner only.
bool hand_over(int fd, const struct stat &ref) {
  if (geteuid() == 0 && (ref.st_uid != 0 || ref.st_gid != 0) && fchown(fd, ref.st_uid, ref.st_gid) < 0)
    return false;
  return fchmod(fd, (ref.st_mode | 0600) & 0644) == 0;
}

// Opens an existing file the tool made beside the store, O_NOFOLLOW, and
// checks it as a side file.  A second link is allowed only when it is the
// store's own file `also` (a move into a new store that links before it
// unlinks).  The descriptor, or -1 after recording the refusal; errno
// ENOENT (nothing recorded) when there is no such file.
int open_checked(const std::string &path, const struct stat &ref, const std::string &also) {
  int fd = -1;
  int r = side_open(path.c_str(), O_RDONLY, &ref, &fd);
  if (r == 1) return fd;
  if (r == 0) {
    errno = ENOENT;
    return -1;
  }
  if (errno != EMLINK || also.empty()) return -1;
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat a, b;
  if (fd >= 0 && fstat(fd, &a) == 0 && a.st_nlink == 2 && stat(also.c_str(), &b) == 0 &&
      same_file(a, b)) {
    side_clear_refusal();
    return fd;
  }
  if (fd >= 0) close(fd);
  errno = EMLINK;
  return -1;
}

// The refusal just recorded, or strerror.
std::string refusal_or_error(const std::string &path) {
  const char *why = side_refusal();
  return why[0] != '\0' ? std::string(why) : sys_error(path);
}

bool sync_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// Renames `from` to `to` unless `to` exists.  0, or -1 with errno (EEXIST).
int rename_new(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // No RENAME_NOREPLACE here: a link cannot replace a file either.
  if (link(from.c_str(), to.c_str()) < 0) {
    if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP)) return -1;
    return rename(from.c_str(), to.c_str());  // no hard links here
  }
  unlink(from.c_str());
  return 0;
}

const char kIntentTag[] = "vorb swap";

// Whether an announcement may name `temp_base` for the store `name`: one of
// the tool's temporary stores of it, or its files of before a repair.
bool is_our_temp(const std::string &name, const std::string &temp_base) {
  const std::string base = base_of(name);
  if (temp_base.find('/') != std::string::npos) return false;
  const std::string backup = base + ".before-repair";
  if (temp_base == backup) return true;
  if (temp_base.compare(0, backup.size() + 1, backup + "-") == 0)
    return temp_base.find_first_not_of("0123456789", backup.size() + 1) == std::string::npos;
  for (const char *why : kWhys) {
    const std::string p = "." + base + "." + why + "-";
    if (temp_base.compare(0, p.size(), p) == 0 && temp_base.size() > p.size()) return true;
  }
  return false;
}

// The intent file of `name`: 1 with its contents, 0 when there is none, -1
// after recording why it is refused (not one this tool wrote, a file no
// check accepts, or one that names files elsewhere).
int read_intent(const std::string &name, const struct stat &ref, bool *replace,
                std::string *temp_base) {
  const std::string path = name + ".swap";
  int fd = -1;
  // A mover links its announcement into place and later removes it (from
  // a draft, where there is no O_TMPFILE, with a second link meanwhile):
  // one opened at either moment has another link count than one for a
  // moment only.
  for (int tries = 0; tries < 200 && fd < 0; tries++) {
    side_clear_refusal();
    fd = open_checked(path, ref, "");
    if (fd >= 0) break;
    if (errno == ENOENT && side_refusal()[0] == '\0') return 0;
    if (errno != EMLINK) return -1;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0 && errno == ENOENT) return 0;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (fd < 0) return -1;
  char buf[kIntentMax + 1];
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 && st.st_size <= kIntentMax ? read(fd, buf, kIntentMax) : -2;
  int e = errno;
  close(fd);
  if (n == -2) return side_refuse(path.c_str(), EINVAL, "larger than a move's announcement");
  if (n < 0) {
    errno = e;
    return -1;
  }
  std::string text(buf, static_cast<size_t>(n));
  // "vorb swap\nreplace|new\nTEMP-BASE\n"
  size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
  std::string mode = b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
  if (b == std::string::npos || text.substr(0, a) != kIntentTag || text.back() != '\n' ||
      (mode != "replace" && mode != "new"))
    return side_refuse(path.c_str(), EINVAL, "not a file that vorb wrote, yet it has the name of "
                       "the file that announces a move of new files into place");
  *temp_base = text.substr(b + 1, text.size() - b - 2);
  if (!is_our_temp(name, *temp_base))
    return side_refuse(path.c_str(), EINVAL, "names files that are not temporary files of this "
                       "store in its folder");
  *replace = mode == "replace";
  return 1;
}

// "rebuild" for ".NAME.rebuild-123.XXXXXX"; "undo" for the files of before
// a repair.
std::string why_of(const std::string &temp_base) {
  if (temp_base.empty() || temp_base[0] != '.') return "undo of a repair";
  for (const char *why : kWhys)
    if (temp_base.find(std::string(".") + why + "-") != std::string::npos) return why;
  return "move";
}

// The pid of a temporary file's name, from `from` on: "PID" followed by
// nothing, ".pag" or ".dir" (`store`), each optionally after ".XXXXXX".
long pid_in(const std::string &s, size_t from, bool store) {
  size_t end = s.find_first_not_of("0123456789", from);
  if (end == std::string::npos) end = s.size();
  if (end == from || end - from > 9) return -1;
  std::string rest = s.substr(end);
  if (rest.size() >= 7 && rest[0] == '.' && rest.find('.', 1) == (rest.size() == 7 ? std::string::npos : 7))
    rest = rest.substr(7);
  bool ok = store ? rest == ".pag" || rest == ".dir" : rest.empty();
  return ok ? atol(s.substr(from, end - from).c_str()) : -1;
}

// Signal 0 only probes. A process of another user fails with EPERM and so counts as running, and
// pid > 0 keeps out the -1 of pid_in() as well as the values that kill() takes for groups.
bool process_gone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH; }

}  // namespace

// Polls, as flock cannot wait with a time limit.
bool lock_waiting(int fd, int how) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 100000;
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A wait_ms of 0 gives up at once, a positive one is the limit in milliseconds, and a negative
    // one waits for as long as the lock is held.
    if (errno != EWOULDBLOCK || open_rules.wait_ms == 0) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (open_rules.wait_ms > 0 && ms >= open_rules.wait_ms) {
      // finish_pending_swap() tells a held lock from other failures by this value.
      errno = EWOULDBLOCK;
      return false;
    }
    struct timespec pause = {0, pause_ns};
    nanosleep(&pause, nullptr);
    // The pauses double from 0.1 ms up to 12.8 ms, the first value past the 10 ms bound, so a
    // limit can be overrun by about one pause.
    if (pause_ns < 10000000) pause_ns *= 2;
  }
}

void test_stop_point(const char *step) {
  // A hook for the tests that kill the tool at each step of a move.
  static const char *stop = getenv("VORB_TOOL_STOP_AFTER");
  // SIGKILL cannot be caught, so neither on_signal() nor a destructor tidies up, just as in a real
  // crash.
  if (stop != nullptr && strcmp(stop, step) == 0) raise(SIGKILL);
}

void test_pause_point(const char *step, bool (*early)()) {
  static const char *at = getenv("VORB_TOOL_PAUSE_AT");
  static bool paused = false;  // once: a retried rebuild is not held again
  const size_t n = strlen(step);
  if (paused || at == nullptr || strncmp(at, step, n) != 0 || at[n] != ':') return;
  paused = true;
  const char *file = at + n + 1;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  struct stat st;
  while (stat(file, &st) == 0 && (early == nullptr || !early())) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  unlink(file);
}

// Syncing a file does not make its name durable; links, renames and removals need the folder
// synced as well.
bool sync_folder_of(const std::string &path) {
  std::string folder = folder_of(path);
  return sync_file(folder.empty() ? "." : folder);
}

std::vector<std::string> leftover_files(const std::string &name) {
  std::vector<std::string> out;
  const std::string folder = folder_of(name), prefix = "." + base_of(name) + ".";
  struct stat ref;
  if (!reference_of(name, &ref)) return out;
  bool replace;
  std::string pending;
  if (read_intent(name, ref, &replace, &pending) != 1) pending.clear();
  side_clear_refusal();
  DIR *d = opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string f = e->d_name;
    if (f.compare(0, prefix.size(), prefix) != 0) continue;
    long pid = -1;
    size_t at = prefix.size();
    for (const char *why : kWhys) {
      std::string w = std::string(why) + "-";
      if (f.compare(at, w.size(), w) != 0) continue;
      pid = pid_in(f, at + w.size(), true);
      // The files a pending move names are the store's new files.
      if (!pending.empty() && f.compare(0, pending.size() + 1, pending + ".") == 0) pid = -1;
    }
    if (f.compare(at, 5, "swap-") == 0) pid = pid_in(f, at + 5, false);
    if (!process_gone(pid)) continue;
    int fd = open_checked(folder + f, ref, "");
    if (fd < 0) continue;  // not ours to name or remove
    close(fd);
    out.push_back(folder + f);
  }
  closedir(d);
  side_clear_refusal();
  return out;
}

FreshStore::FreshStore(const std::string &name, const char *why) : name_(name), why_(why) {
  for (const std::string &f : leftover_files(name)) unlink(f.c_str());
  make_files(why);
}

FreshStore::FreshStore(const std::string &name, const std::string &existing)
    : name_(name), temp_(folder_of(name) + existing), active_(false), named_(true) {}

// Makes the two empty files: without names when the file system can, so
// that nothing is left when the tool is killed; otherwise under names no
// other user can guess, made with O_EXCL.  Leaves both descriptors at -1
// on failure (open then says why).
bool FreshStore::make_files(const char *why) {
  const std::string folder = folder_of(name_);
  pag_fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (pag_fd_ >= 0) {
    dir_fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (dir_fd_ >= 0 && access(fd_path(pag_fd_).c_str(), F_OK) == 0) {
      // The new page file's lock tells other commands its mover is at work.
      flock(pag_fd_, LOCK_EX | LOCK_NB);
      return true;
    }
    if (dir_fd_ >= 0) close(dir_fd_);
    close(pag_fd_);
    pag_fd_ = dir_fd_ = -1;
  }
  struct stat ref;
  if (!reference_of(name_, &ref)) return false;
  for (int tries = 0; tries < 100; tries++) {
    temp_ = folder + "." + base_of(name_) + "." + why + "-" + std::to_string(getpid()) + "." +
            random_tag();
    pag_fd_ = side_create((temp_ + ".pag").c_str(), O_RDWR, 0600, &ref);
    if (pag_fd_ < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    dir_fd_ = side_create((temp_ + ".dir").c_str(), O_RDWR, 0600, &ref);
    if (dir_fd_ >= 0) break;
    int e = errno;
    close(pag_fd_);
    unlink((temp_ + ".pag").c_str());
    pag_fd_ = -1;
    if (e != EEXIST) {
      errno = e;
      return false;
    }
  }
  if (dir_fd_ < 0) return false;
  named_ = true;
  flock(pag_fd_, LOCK_EX | LOCK_NB);
  if (temp_.size() + 5 < PATH_MAX) {
    snprintf(g_files[0], PATH_MAX, "%s.dir", temp_.c_str());
    snprintf(g_files[1], PATH_MAX, "%s.pag", temp_.c_str());
    g_armed = 1;
    for (int sig : kSignals) {
      // An ignored hangup (nohup) stays ignored.
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      signal(sig, on_signal);
    }
  }
  return true;
}

bool FreshStore::open(ToolStore *copy) {
  if (pag_fd_ < 0 || dir_fd_ < 0) {
    complain(sys_error("a new file in the folder of " + name_));
    return false;
  }
  if (!named_ &&
      copy->open_files(name_ + " (its new files)", fd_path(dir_fd_), fd_path(pag_fd_), true))
    return true;
  // An engine that will not open a file through its /proc link opens it
  // by the name it gets now.
  if (!named_ && !link_names()) {
    complain(sys_error("naming the new files of " + name_ + " in its folder"));
    return false;
  }
  return copy->open_files(temp_, temp_ + ".dir", temp_ + ".pag");
}

bool FreshStore::copy_owner_and_modes_from(const std::string &name) {
  const char *exts[] = {".pag", ".dir"};
  const int fds[] = {pag_fd_, dir_fd_};
  for (int i = 0; i < 2; i++) {
    // A page file alone gives the directory file its owner and mode too.
    struct stat st, mine;
    if (stat((name + exts[i]).c_str(), &st) < 0 && stat((name + ".pag").c_str(), &st) < 0) continue;
    if (fstat(fds[i], &mine) < 0) {
      complain(sys_error(name + " (its new files)"));
      return false;
    }
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        fchown(fds[i], st.st_uid, st.st_gid) < 0) {
      complain(sys_error(name + " (its new files)"));
      complain(name + exts[i] + " belongs to user " + std::to_string(st.st_uid) + " and group " +
               std::to_string(st.st_gid) + ", which its new file cannot be given: run this as "
               "the owner of the store (or as root); nothing was replaced");
      return false;
    }
    if (fchmod(fds[i], st.st_mode & 0777) < 0) {
      complain(sys_error(name + " (its new files)"));
      return false;
    }
  }
  return true;
}

bool FreshStore::names_are_mine() const {
  struct stat a, b, c, d;
  return fstat(pag_fd_, &a) == 0 && lstat((temp_ + ".pag").c_str(), &b) == 0 && same_file(a, b) &&
         fstat(dir_fd_, &c) == 0 && lstat((temp_ + ".dir").c_str(), &d) == 0 && same_file(c, d);
}

// Gives the files made without names the names the announcement will
// carry.  False with errno.
bool FreshStore::link_names() {
  const std::string stem = folder_of(name_) + "." + base_of(name_) + "." + why_ + "-" +
                           std::to_string(getpid()) + ".";
  for (int tries = 0; tries < 100; tries++) {
    temp_ = stem + random_tag();
    if (linkat(AT_FDCWD, fd_path(pag_fd_).c_str(), AT_FDCWD, (temp_ + ".pag").c_str(),
               AT_SYMLINK_FOLLOW) < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (linkat(AT_FDCWD, fd_path(dir_fd_).c_str(), AT_FDCWD, (temp_ + ".dir").c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
      named_ = true;
      snprintf(g_files[0], PATH_MAX, "%s.dir", temp_.c_str());
      snprintf(g_files[1], PATH_MAX, "%s.pag", temp_.c_str());
      g_armed = temp_.size() + 5 < PATH_MAX;
      return true;
    }
    int e = errno;
    unlink((temp_ + ".pag").c_str());
    if (e != EEXIST) {
      errno = e;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool FreshStore::new_files(struct stat *pag, struct stat *dir) const {
  return pag_fd_ >= 0 && dir_fd_ >= 0 && fstat(pag_fd_, pag) == 0 && fstat(dir_fd_, dir) == 0;
}

int FreshStore::commit(bool replace) {
  const std::string pag = name_ + ".pag", dir = name_ + ".dir";
  const std::string intent = name_ + ".swap";
  test_stop_point("built");
  // A power cut after the renames must find the new files' contents there.
  if (pag_fd_ >= 0) {
    for (int fd : {pag_fd_, dir_fd_}) {
      if (fsync(fd) < 0) {
        complain(sys_error(name_ + " (its new files)"));
        return kFailed;
      }
    }
  } else {
    for (const std::string &f : {temp_ + ".pag", temp_ + ".dir"}) {
      if (!sync_file(f)) {
        complain(sys_error(f));
        return kFailed;
      }
    }
  }
  test_stop_point("synced");
  if (!named_ && !link_names()) {
    complain(sys_error("naming the new files of " + name_ + " in its folder"));
    return kFailed;
  }
  const std::string temp_pag = temp_ + ".pag", temp_dir = temp_ + ".dir";
  // The names must be there before the announcement that gives them.
  if (!sync_folder_of(name_)) {
    complain(sys_error("the folder of " + name_));
    return kFailed;
  }
  struct stat ref;
  if (!reference_of(name_, &ref)) {
    complain(sys_error("the folder of " + name_));
    return kFailed;
  }

  // The announcement, complete before it appears under its name.
  const std::string folder = folder_of(name_);
  std::string text = std::string(kIntentTag) + "\n" + (replace ? "replace" : "new") + "\n" +
                     base_of(temp_) + "\n";
  std::string draft;
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || access(fd_path(fd).c_str(), F_OK) < 0) {
    if (fd >= 0) close(fd);
    fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
      draft = folder + "." + base_of(name_) + ".swap-" + std::to_string(getpid()) + "." + random_tag();
      fd = side_create(draft.c_str(), O_WRONLY, 0600, &ref);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  bool wrote = fd >= 0 && hand_over(fd, ref) &&
               write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               fsync(fd) == 0;
  int e = errno;
  if (wrote) {
    wrote = draft.empty() ? linkat(AT_FDCWD, fd_path(fd).c_str(), AT_FDCWD, intent.c_str(),
                                   AT_SYMLINK_FOLLOW) == 0
                          : link(draft.c_str(), intent.c_str()) == 0;
    e = errno;
  }
  if (fd >= 0) close(fd);
  if (!draft.empty()) unlink(draft.c_str());
  if (!wrote) {
    errno = e;
    if (e == EEXIST) {
      complain(name_ + ": another process is moving files into place; nothing was moved");
      return kInUse;
    }
    complain(sys_error(intent));
    return kFailed;
  }
  // From here on the move only goes forward: the temporary files are the
  // store's new files.
  g_armed = 0;
  active_ = false;
  sync_folder_of(name_);
  test_stop_point("announced");

  auto unfinished = [&](const std::string &what) {
    complain(sys_error(what));
    complain(name_ + ": the new files are only partly in place; the next vorb command on " +
             name_ + " finishes moving them");
    return kFailed;
  };
  if (!replace) {
    // Of a store another process made meanwhile (a put, another load),
    // nothing is moved over.
    bool taken = exists(pag) || exists(dir);
    if (!taken && rename_new(temp_pag, pag) < 0) {
      if (errno != EEXIST) return unfinished("moving " + temp_pag + " to " + pag);
      taken = true;
    }
    if (taken) {
      unlink(intent.c_str());
      active_ = true;
      discard();
      complain(name_ + ": another process made this store meanwhile; nothing was stored");
      return kFailed;
    }
  } else if (rename(temp_pag.c_str(), pag.c_str()) < 0) {
    return unfinished("moving " + temp_pag + " to " + pag);
  }
  test_stop_point("pag");
  if (rename(temp_dir.c_str(), dir.c_str()) < 0)
    return unfinished("moving " + temp_dir + " to " + dir);
  test_stop_point("dir");
  sync_folder_of(name_);
  if (unlink(intent.c_str()) < 0) return unfinished("removing " + intent);
  test_stop_point("done");
  return kOk;
}

FreshStore::~FreshStore() {
  discard();
  if (pag_fd_ >= 0) close(pag_fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
}

void FreshStore::discard() {
  if (!active_) return;
  g_armed = 0;
  active_ = false;
  // Only names that still lead to the files made here are removed.
  if (!named_ || pag_fd_ < 0 || !names_are_mine()) return;
  unlink((temp_ + ".dir").c_str());
  unlink((temp_ + ".pag").c_str());
}

int finish_pending_swap(const std::string &name) {
  const std::string intent = name + ".swap", pag = name + ".pag", dir = name + ".dir";
  for (int tries = 0; tries < 100; tries++) {
    struct stat ref;
    if (!reference_of(name, &ref)) return kOk;  // no folder: nothing to finish
    bool replace;
    std::string base;
    int r = read_intent(name, ref, &replace, &base);
    if (r == 0) return kOk;
    if (r < 0) {
      complain(refusal_or_error(intent));
      complain(intent + ": it was not acted on and is left as it is; move it away if it is not "
               "yours");
      return kFailed;
    }
    const std::string temp = folder_of(name) + base;
    const std::string temp_pag = temp + ".pag", temp_dir = temp + ".dir";
    // Every file the announcement names must be the store's own.
    int fds[2] = {-1, -1};
    const std::string *names[2] = {&temp_pag, &temp_dir};
    bool refused = false;
    for (int i = 0; i < 2 && !refused; i++) {
      side_clear_refusal();
      fds[i] = open_checked(*names[i], ref, i == 0 ? pag : dir);
      if (fds[i] < 0 && errno != ENOENT) {
        complain(refusal_or_error(*names[i]));
        refused = true;
      }
    }
    if (refused) {
      for (int f : fds)
        if (f >= 0) close(f);
      complain(intent + " names it: the move it announces was not finished, and nothing was "
               "changed; move the files away if they are not yours");
      return kFailed;
    }
    if (fds[1] >= 0) close(fds[1]);
    // The mover holds the lock of its new page file until the announcement
    // is gone, wherever that file is now.
    const std::string &held = fds[0] >= 0 ? temp_pag : pag;
    int fd = fds[0] >= 0 ? fds[0] : open(pag.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT && (exists(temp_pag) || exists(pag))) continue;  // moved meanwhile
      if (errno == EWOULDBLOCK) {  // a rebuild's lease on the page file: it is at work
        complain(in_use(name));
        return kInUse;
      }
      complain(sys_error(held));
      return kFailed;
    }
    if (!lock_waiting(fd, LOCK_EX)) {
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) {
        complain(in_use(name));
        return kInUse;
      }
      errno = e;
      complain(sys_error(held));
      return kFailed;
    }
    struct stat locked, now;
    bool same = fstat(fd, &locked) == 0 && lstat(held.c_str(), &now) == 0 && same_file(locked, now);
    if (!same && &held == &pag) same = stat(held.c_str(), &now) == 0 && same_file(locked, now);
    std::string again;
    bool still = read_intent(name, ref, &replace, &again) == 1 && again == base;
    if (!same || !still) {
      close(fd);
      continue;  // the mover finished, or moved the file meanwhile: look again
    }
    // The mover is gone: go on where it stopped.
    bool ok = true;
    std::string failed;
    if (exists(temp_pag)) {
      struct stat a, b;
      if (replace) {
        ok = rename(temp_pag.c_str(), pag.c_str()) == 0;
      } else if (rename_new(temp_pag, pag) == 0) {
      } else if (errno == EEXIST) {
        if (lstat(temp_pag.c_str(), &a) == 0 && stat(pag.c_str(), &b) == 0 && !same_file(a, b)) {
          // Another process made the store since: the load's files go.
          unlink(temp_pag.c_str());
          unlink(temp_dir.c_str());
          unlink(intent.c_str());
          close(fd);
          complain(name + ": a load into this new store was interrupted, and another process "
                   "has made the store since; the load's files were removed");
          return kOk;
        }
        unlink(temp_pag.c_str());  // linked into place already
      } else {
        ok = false;
      }
      if (!ok) failed = "moving " + temp_pag + " to " + pag;
    }
    if (ok && exists(temp_dir) && rename(temp_dir.c_str(), dir.c_str()) < 0) {
      ok = false;
      failed = "moving " + temp_dir + " to " + dir;
    }
    if (ok) {
      sync_folder_of(name);
      if (unlink(intent.c_str()) < 0 && errno != ENOENT) {
        ok = false;
        failed = "removing " + intent;
      }
    }
    int e = errno;
    close(fd);
    if (!ok) {
      errno = e;
      complain(sys_error(failed));
      complain(name + ": an interrupted " + why_of(base) + " left its new files half moved into "
               "place, and they cannot be moved by this user; run any vorb command on " + name +
               " as a user who may write its folder");
      return kFailed;
    }
    complain(name + ": finished moving the new files of an interrupted " + why_of(base) +
             " into place");
    return kOk;
  }
  complain(name + ": its files keep being replaced; try again");
  return kInUse;
}
