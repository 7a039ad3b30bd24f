/*
 * Moves a store's newly built .dir and .pag files from a temporary name into place, in steps that
 * a later command can complete. commit() syncs the files, announces the move in NAME.swap, moves
 * .pag, then .dir, and removes the announcement. finish_pending_swap() reads an announcement it
 * finds, waits for the page file's lock and goes on from the step that was reached. Before the
 * announcement the temporary files are disposable, and discard() or the signal handler removes
 * them; after it they are the store's new files and have to stay.
 */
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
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

// Temporary stores are ".BASE.WHY-PID" with these WHYs.
const char *const kWhys[] = {"load", "rebuild", "repair"};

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

bool sync_file(const std::string &path) {
  // Opening for reading works for folders too, which sync_folder_of() relies on; O_NONBLOCK keeps
  // a FIFO of that name from blocking the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // close() may change errno, and callers report the error of fsync.
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

const char kIntentTag[] = "vorb swap";

// The intent file of `name`: 1 with its contents, 0 when there is none, -1
// when it is not one this tool wrote (or cannot be read).
int read_intent(const std::string &name, bool *replace, std::string *temp_base) {
  FILE *f = fopen((name + ".swap").c_str(), "re");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  char buf[PATH_MAX + 64];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // For "vorb swap\nnew\n.s.load-42\n", a is 9 and b is 13: the mode is the 3 bytes from 10, and
  // the base the 25 - 13 - 2 = 10 bytes from 14.
  std::string text(buf, n);
  // "vorb swap\nreplace|new\nTEMP-BASE\n"
  size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos || text.substr(0, a) != kIntentTag || text.back() != '\n') return -1;
  std::string mode = text.substr(a + 1, b - a - 1);
  *temp_base = text.substr(b + 1, text.size() - b - 2);
  // An empty base also covers a text that ends at its second newline. A '/' is refused because the
  // base is joined to the store's folder and the files it names are renamed.
  if ((mode != "replace" && mode != "new") || temp_base->empty() ||
      temp_base->find('/') != std::string::npos)
    return -1;
  *replace = mode == "replace";
  return 1;
}

// "rebuild" for ".NAME.rebuild-123"; "undo" for the files of before a
// repair.
std::string why_of(const std::string &temp_base) {
  // In ".s.load-42" the last dash is at 7 and the last dot before it at 2, which leaves "load". A
  // base without a leading dot is not a temporary name made here.
  if (temp_base.empty() || temp_base[0] != '.') return "undo of a repair";
  size_t dash = temp_base.rfind('-'), dot = temp_base.rfind('.', dash);
  if (dash == std::string::npos || dot == std::string::npos) return "move";
  return temp_base.substr(dot + 1, dash - dot - 1);
}

// The pid in "...-PID" followed by `rest`, or -1.
long pid_in(const std::string &s, size_t from, const std::string &rest) {
  // At least one character must remain between `from` and `rest`: ".s.load-42.pag" with from 8 and
  // rest ".pag" leaves "42". The limit of nine digits below keeps the number within 32 bits.
  if (s.size() <= from + rest.size() || s.compare(s.size() - rest.size(), rest.size(), rest) != 0)
    return -1;
  std::string digits = s.substr(from, s.size() - rest.size() - from);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atol(digits.c_str());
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

// Syncing a file does not make its name durable; links, renames and removals need the folder
// synced as well.
bool sync_folder_of(const std::string &path) {
  std::string folder = folder_of(path);
  return sync_file(folder.empty() ? "." : folder);
}

std::vector<std::string> leftover_files(const std::string &name) {
  std::vector<std::string> out;
  const std::string folder = folder_of(name), prefix = "." + base_of(name) + ".";
  bool replace;
  std::string pending;
  // read_intent() may have filled `pending` before refusing the file, so anything but 1 clears it.
  if (read_intent(name, &replace, &pending) != 1) pending.clear();
  DIR *d = opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string f = e->d_name;
    if (f.compare(0, prefix.size(), prefix) != 0) continue;
    long pid = -1;
    size_t at = prefix.size();
    // For a store "s", ".s.load-42.pag" matches "load-" and yields pid 42. A name that fits no
    // pattern keeps pid -1, which process_gone() rejects, so it is not listed.
    for (const char *why : kWhys) {
      std::string w = std::string(why) + "-";
      if (f.compare(at, w.size(), w) != 0) continue;
      pid = pid_in(f, at + w.size(), ".pag");
      if (pid < 0) pid = pid_in(f, at + w.size(), ".dir");
      // The files a pending move names are the store's new files.
      if (!pending.empty() && f.compare(0, pending.size() + 1, pending + ".") == 0) pid = -1;
    }
    // Drafts of an announcement, which commit() names without an extension.
    if (f.compare(at, 5, "swap-") == 0) pid = pid_in(f, at + 5, "");
    if (process_gone(pid)) out.push_back(folder + f);
  }
  closedir(d);
  return out;
}

// The temporary files go into the store's own folder, as rename and link cannot cross file
// systems: "db/s" with "load" and pid 42 gives "db/.s.load-42". What dead processes left there is
// removed first.
FreshStore::FreshStore(const std::string &name, const char *why) : name_(name) {
  temp_ = folder_of(name) + "." + base_of(name) + "." + why + "-" + std::to_string(getpid());
  for (const std::string &f : leftover_files(name)) unlink(f.c_str());
  // Five bytes hold the extension and the final NUL. A longer name would be cut by snprintf and
  // the handler would unlink some other path, so no handler is set for it.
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
}

// Adopts files that are already there. As active_ is false, the destructor leaves them alone if
// commit() is not reached or fails before its announcement.
FreshStore::FreshStore(const std::string &name, const std::string &existing)
    : name_(name), temp_(folder_of(name) + existing), active_(false) {}

bool FreshStore::copy_owner_and_modes_from(const std::string &name) {
  for (const char *ext : {".dir", ".pag"}) {
    struct stat st, mine;
    // A store that does not exist yet has nothing to copy from.
    if (stat((name + ext).c_str(), &st) < 0) continue;
    const std::string temp = temp_ + ext;
    if (stat(temp.c_str(), &mine) < 0) {
      complain(sys_error(temp));
      return false;
    }
    // Skipped when the ids already match, so an ordinary owner needs no special rights.
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        chown(temp.c_str(), st.st_uid, st.st_gid) < 0) {
      complain(sys_error(temp));
      complain(name + ext + " belongs to user " + std::to_string(st.st_uid) + " and group " +
               std::to_string(st.st_gid) + ", which its new file cannot be given: run this as "
               "the owner of the store (or as root); nothing was replaced");
      return false;
    }
    // Comes after chown, which can clear the set-user-ID and set-group-ID bits; the mask drops the
    // file type from st_mode.
    if (chmod(temp.c_str(), st.st_mode & 07777) < 0) {
      complain(sys_error(temp));
      return false;
    }
  }
  return true;
}

// A failure before the announcement leaves the store as it was. A failed move after it returns
// kFailed with the announcement still standing, for finish_pending_swap() to pick up. With
// `replace` false, a store that has appeared meanwhile is kept and the new files are discarded.
int FreshStore::commit(bool replace) {
  const std::string pag = name_ + ".pag", dir = name_ + ".dir";
  const std::string temp_pag = temp_ + ".pag", temp_dir = temp_ + ".dir";
  const std::string intent = name_ + ".swap";
  test_stop_point("built");
  // A power cut after the renames must find the new files' contents there.
  for (const std::string *f : {&temp_pag, &temp_dir}) {
    if (!sync_file(*f)) {
      complain(sys_error(*f));
      return kFailed;
    }
  }
  // The temporary names must be on disk before an announcement refers to them.
  if (!sync_folder_of(name_)) {
    complain(sys_error("the folder of " + name_));
    return kFailed;
  }
  test_stop_point("synced");
  // The lock of the new page file tells other commands that its mover is
  // at work; with --no-lock the store's handle does not hold it.
  if (!open_rules.lock) {
    // The descriptor stays open until the destructor. The lock belongs to the open file and not to
    // its name, so it holds through the rename.
    guard_fd_ = open(temp_pag.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (guard_fd_ < 0 || flock(guard_fd_, LOCK_EX | LOCK_NB) < 0) {
      complain(sys_error(temp_pag));
      return kFailed;
    }
  }

  // The announcement, complete before it appears under its name.
  const std::string draft = folder_of(name_) + "." + base_of(name_) + ".swap-" +
                            std::to_string(getpid());
  std::string text = std::string(kIntentTag) + "\n" + (replace ? "replace" : "new") + "\n" +
                     base_of(temp_) + "\n";
  int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool wrote = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               fsync(fd) == 0;
  int e = errno;
  if (fd >= 0) close(fd);
  if (!wrote) {
    unlink(draft.c_str());
    errno = e;
    complain(sys_error(draft));
    return kFailed;
  }
  // link() fails when the name exists, so of two movers only one can announce; a rename would
  // silently replace the other's announcement.
  if (link(draft.c_str(), intent.c_str()) < 0) {
    e = errno;
    unlink(draft.c_str());
    errno = e;
    if (e == EEXIST) {
      complain(name_ + ": another process is moving files into place; nothing was moved");
      return kInUse;
    }
    complain(sys_error(intent));
    return kFailed;
  }
  unlink(draft.c_str());
  // From here on the move only goes forward: the temporary files are the
  // store's new files.
  g_armed = 0;
  // Turns the destructor's discard() into a no-op, so files that a failed step leaves behind
  // survive for the next command.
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
    // A link cannot replace a file: of a store another process made
    // meanwhile (a put, another load), nothing is moved over.
    bool taken = exists(pag) || exists(dir);
    if (!taken && link(temp_pag.c_str(), pag.c_str()) < 0) {
      if (errno == EEXIST) {
        taken = true;
      } else if (rename(temp_pag.c_str(), pag.c_str()) < 0) {  // no hard links here
        return unfinished("moving " + temp_pag + " to " + pag);
      }
    } else if (!taken) {
      // Both names lead to one file now. A stop before this line leaves both, which
      // finish_pending_swap() recognizes with same_file().
      unlink(temp_pag.c_str());
    }
    if (taken) {
      // The announcement goes before the files: while it stands, another command would take them
      // for a move to be finished.
      unlink(intent.c_str());
      // Lets discard() act again, as these files will not become the store's.
      active_ = true;
      discard();
      complain(name_ + ": another process made this store meanwhile; nothing was stored");
      return kFailed;
    }
  } else if (rename(temp_pag.c_str(), pag.c_str()) < 0) {
    return unfinished("moving " + temp_pag + " to " + pag);
  }
  test_stop_point("pag");
  // Follows the page file because this rename replaces whatever is there, and for a new store it
  // is the step above that settles whether the name was still free.
  if (rename(temp_dir.c_str(), dir.c_str()) < 0)
    return unfinished("moving " + temp_dir + " to " + dir);
  test_stop_point("dir");
  sync_folder_of(name_);
  // Removed after the folder sync, so that a power cut does not keep the removal and lose the
  // renames.
  if (unlink(intent.c_str()) < 0) return unfinished("removing " + intent);
  test_stop_point("done");
  return kOk;
}

FreshStore::~FreshStore() {
  discard();
  if (guard_fd_ >= 0) close(guard_fd_);
}

// Does nothing a second time, so the destructor may follow an explicit call.
void FreshStore::discard() {
  if (!active_) return;
  g_armed = 0;
  unlink((temp_ + ".dir").c_str());
  unlink((temp_ + ".pag").c_str());
  active_ = false;
}

// Returns kOk when nothing is pending or the move has been settled, kInUse when the mover keeps
// its lock or the files keep changing, and kFailed otherwise. Each try starts again from the
// announcement, as the mover may advance between any two calls here.
int finish_pending_swap(const std::string &name) {
  const std::string intent = name + ".swap", pag = name + ".pag", dir = name + ".dir";
  for (int tries = 0; tries < 100; tries++) {
    bool replace;
    std::string base;
    int r = read_intent(name, &replace, &base);
    if (r == 0) return kOk;
    if (r < 0) {
      // Tells an announcement this user may not read from one whose contents are not in the
      // expected form.
      if (errno != 0 && errno != ENOENT && access(intent.c_str(), F_OK) == 0 &&
          access(intent.c_str(), R_OK) < 0) {
        complain(sys_error(intent));
      } else {
        complain(intent + ": not a file that vorb wrote, yet it has the name of the file that "
                 "announces a move of new files into place; move it away");
      }
      return kFailed;
    }
    const std::string temp = folder_of(name) + base;
    const std::string temp_pag = temp + ".pag", temp_dir = temp + ".dir";
    // The mover holds the lock of its new page file until the announcement
    // is gone, wherever that file is now.
    const std::string &held = exists(temp_pag) ? temp_pag : pag;
    int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // The mover renamed the page file between the check and the open, so the next try looks
      // under the other name.
      if (errno == ENOENT && (exists(temp_pag) || exists(pag))) continue;  // moved meanwhile
      complain(sys_error(held));
      return kFailed;
    }
    // The lock is granted once the mover has closed its descriptor or died.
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
    // The lock is on the file that was opened; by now the name may lead to a different one, whose
    // lock is not held.
    bool same = fstat(fd, &locked) == 0 && stat(held.c_str(), &now) == 0 && same_file(locked, now);
    bool still;
    std::string again;
    // Comparing the base as well keeps a newer announcement from being carried out with the old
    // one's file names.
    still = read_intent(name, &replace, &again) == 1 && again == base;
    if (!same || !still) {
      close(fd);
      continue;  // the mover finished, or moved the file meanwhile: look again
    }
    // The mover is gone: go on where it stopped.
    bool ok = true;
    std::string failed;
    // A temporary file that is gone means its step was done. Going by what exists lets this be
    // interrupted and run again.
    if (exists(temp_pag)) {
      if (replace) {
        ok = rename(temp_pag.c_str(), pag.c_str()) == 0;
      } else if (link(temp_pag.c_str(), pag.c_str()) == 0) {
        unlink(temp_pag.c_str());
      } else if (errno == EEXIST) {
        // EEXIST has two causes. If both names lead to the same file, the mover stopped between
        // link and unlink, and only the spare name has to go; if they differ, the store belongs to
        // someone else.
        struct stat a, b;
        if (stat(temp_pag.c_str(), &a) == 0 && stat(pag.c_str(), &b) == 0 && !same_file(a, b)) {
          // Another process made the store since: the load's files go.
          unlink(temp_pag.c_str());
          unlink(temp_dir.c_str());
          unlink(intent.c_str());
          close(fd);
          complain(name + ": a load into this new store was interrupted, and another process "
                   "has made the store since; the load's files were removed");
          return kOk;
        }
        unlink(temp_pag.c_str());
      } else {
        ok = rename(temp_pag.c_str(), pag.c_str()) == 0;
      }
      if (!ok) failed = "moving " + temp_pag + " to " + pag;
    }
    if (ok && exists(temp_dir) && rename(temp_dir.c_str(), dir.c_str()) < 0) {
      ok = false;
      failed = "moving " + temp_dir + " to " + dir;
    }
    if (ok) {
      sync_folder_of(name);
      // An announcement that is already gone is the state wanted here.
      if (unlink(intent.c_str()) < 0 && errno != ENOENT) {
        ok = false;
        failed = "removing " + intent;
      }
    }
    // Saved because close() may change it before the message is made.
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
