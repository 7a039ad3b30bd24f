#include "fresh_store.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "tool_store.h"

namespace {

// The files to remove when a signal ends the tool: plain buffers, since a
// signal handler may call no allocator.
char g_files[2][PATH_MAX];
volatile sig_atomic_t g_armed = 0;

void on_signal(int sig) {
  if (g_armed) {
    unlink(g_files[0]);
    unlink(g_files[1]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

FreshStore::FreshStore(const std::string &name, const char *why) : name_(name) {
  size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  temp_ = folder + "." + base + "." + why + "-" + std::to_string(getpid());
  if (temp_.size() + 5 < PATH_MAX) {
    snprintf(g_files[0], PATH_MAX, "%s.dir", temp_.c_str());
    snprintf(g_files[1], PATH_MAX, "%s.pag", temp_.c_str());
    g_armed = 1;
    for (int sig : kSignals) signal(sig, on_signal);
  }
}

bool FreshStore::copy_modes_from(const std::string &name) {
  for (const char *ext : {".dir", ".pag"}) {
    struct stat st;
    if (stat((name + ext).c_str(), &st) < 0) continue;
    if (chmod((temp_ + ext).c_str(), st.st_mode & 07777) < 0) {
      complain(sys_error(temp_ + ext));
      return false;
    }
  }
  return true;
}

bool FreshStore::commit(bool replace) {
  const std::string dir = name_ + ".dir", temp_dir = temp_ + ".dir";
  if (!replace) {
    // A link cannot replace a file, so of two processes making the same new
    // store only one gets its directory file into place.  A file system
    // without hard links gets a move, after a look.
    bool placed = link(temp_dir.c_str(), dir.c_str()) == 0;
    bool taken = !placed && (errno == EEXIST || access(dir.c_str(), F_OK) == 0);
    if (placed) {
      unlink(temp_dir.c_str());
    } else if (taken) {
      complain(name_ + ": another process made this store meanwhile; nothing was stored");
    } else if (rename(temp_dir.c_str(), dir.c_str()) == 0) {
      placed = true;
    } else {
      complain(sys_error("moving " + temp_dir + " to " + dir));
    }
    if (!placed) {
      discard();
      return false;
    }
  } else if (rename(temp_dir.c_str(), dir.c_str()) < 0) {
    complain(sys_error("moving " + temp_dir + " to " + dir));
    return false;
  }
  // From here on the new page file is the only one that fits the directory
  // file in place: it is never removed.
  active_ = false;
  g_armed = 0;
  if (rename((temp_ + ".pag").c_str(), (name_ + ".pag").c_str()) < 0) {
    complain(sys_error("moving " + temp_ + ".pag to " + name_ + ".pag"));
    complain("the new " + name_ + ".dir is in place: move " + temp_ + ".pag to " + name_ +
             ".pag to complete the store");
    return false;
  }
  return true;
}

void FreshStore::discard() {
  if (!active_) return;
  g_armed = 0;
  unlink((temp_ + ".dir").c_str());
  unlink((temp_ + ".pag").c_str());
  active_ = false;
}
