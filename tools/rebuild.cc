// `rebuild`: copies the pairs that lookups reach into fresh files and puts
// them in place of the old ones.  Nothing is ever merged in a store, so after
// many deletes its files keep the size of its largest day; a rebuild makes
// them as small as the pairs now need, and leaves out stale copies.

#include "replace.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "commands.h"
#include "fresh_store.h"
#include "progress.h"
#include "tool_store.h"
#include "vorb.h"

namespace {

// One flag serves the whole process: the SIGIO handler sets it and Lease::take clears it. It tells
// that a lease is being broken, not which file was opened.
volatile sig_atomic_t g_lease_broken = 0;

void on_lease_break(int) { g_lease_broken = 1; }

struct Sizes {
  long long bytes = 0, allocated = 0;
};

// A failed stat leaves both numbers 0. st_blocks counts units of 512 bytes whatever the block size
// of the file system, so for a file with holes the allocated figure can be far below its length.
Sizes sizes_of(const std::string &path) {
  Sizes s;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    s.bytes = st.st_size;
    s.allocated = static_cast<long long>(st.st_blocks) * 512;
  }
  return s;
}

int rebuild_once(const std::string &given, Lease &lease);

std::string shown_sizes(const Sizes &s) {
  return std::to_string(s.bytes) + " bytes (" + std::to_string(s.allocated) + " allocated)";
}

}  // namespace

bool lease_signalled() { return g_lease_broken != 0; }

namespace {

// Whether another process holds a write lease on `path`, as /proc/locks
// shows ("1: LEASE  ACTIVE    WRITE PID MAJ:MIN:INODE 0 EOF").
bool leased_by_another(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0) return false;
  FILE *f = fopen("/proc/locks", "re");
  if (f == nullptr) return false;
  char line[256], state[16], type[16];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    int pid;
    unsigned maj, min;
    unsigned long ino;
    // The skipped %*d does not count, so a lease line yields six conversions; other kinds of lock
    // fail at the word LEASE. Width 15 leaves room for the terminating zero, and the device
    // numbers are hexadecimal while the inode is decimal.
    if (sscanf(line, "%*d: LEASE %15s %15s %d %x:%x:%lu", state, type, &pid, &maj, &min, &ino) != 6)
      continue;
    // This process's own lease is left out, or it would wait for itself. Inode numbers are unique
    // only within one device, hence the major and minor numbers.
    found = strcmp(type, "WRITE") == 0 && pid != getpid() && ino == st.st_ino &&
            maj == major(st.st_dev) && min == minor(st.st_dev);
  }
  fclose(f);
  return found;
}

}  // namespace

bool wait_while_replaced(const std::string &name) {
  const std::string pag = name + ".pag";
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 1000000;
  while (leased_by_another(pag)) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // A wait_ms of 0 gives up at the first look, a negative one waits without limit.
    if (open_rules.wait_ms == 0 || (open_rules.wait_ms > 0 && ms >= open_rules.wait_ms)) {
      errno = EWOULDBLOCK;
      return false;
    }
    struct timespec pause = {0, pause_ns};
    nanosleep(&pause, nullptr);
    // The pauses run 1, 2, 4, 8, 16 and then 32 ms, where they stay.
    if (pause_ns < 20000000) pause_ns *= 2;
  }
  return true;
}

int Lease::take(const std::string &name, int page_fd, int dir_fd) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_lease_break;
  sigemptyset(&sa.sa_mask);
  // The handler must be in place before a lease is held, because SIGIO ends the process by
  // default. The flag is cleared before the first lease too, so that no break of the new ones is
  // lost.
  sigaction(SIGIO, &sa, nullptr);
  g_lease_broken = 0;
  const int fds[] = {page_fd, dir_fd};
  const char *exts[] = {".pag", ".dir"};
  for (int i = 0; i < 2; i++) {
    if (fds[i] < 0) continue;
    if (fcntl(fds[i], F_SETLEASE, F_WRLCK) == 0) {
      // Granted descriptors are packed from the front, so release() and broken_now() see only
      // those that hold a lease. There is room for two: take() needs a Lease that holds none.
      fds_[count_++] = fds[i];
      continue;
    }
    // release() calls fcntl, which may change errno. It gives back the first lease when the second
    // is refused, so a failed take holds nothing.
    int e = errno;
    release();
    if (e == EAGAIN || e == EBUSY) {
      in_use_ = true;
      if (!quiet)
        complain(name + ": open in another process (one that opened it without the lock, or "
                 "waits for the lock): its later writes would go to the replaced files; nothing "
                 "was replaced (try again once it is done, or --wait)");
      return kInUse;
    }
    errno = e;
    complain(sys_error(name + exts[i]));
    if (e == EACCES || e == EPERM)
      complain(name + ": only the owner of the store's files (or root) can make sure that no "
               "other process has them open; nothing was replaced");
    else
      complain(name + ": this file system cannot tell whether another process has the store "
               "open (no leases); nothing was replaced");
    return kFailed;
  }
  return kOk;
}

bool Lease::broken() {
  // The kernel signals a break; a look now and then costs little more.
  if (g_lease_broken) return true;
  // The flag is read on each call, the kernel asked on every 256th.
  if (++calls_ % 256 != 0) return false;
  return broken_now();
}

bool Lease::broken_now() const {
  if (g_lease_broken) return true;
  for (int i = 0; i < count_; i++)
    if (fcntl(fds_[i], F_GETLEASE) != F_WRLCK) return true;
  return false;
}

int Lease::refuse_if_broken(const std::string &name) const {
  if (!broken_now()) return kOk;
  // retry_while_in_use tries again only if this is set.
  const_cast<Lease *>(this)->in_use_ = true;
  if (!quiet)
    complain(name + ": another process opened the store meanwhile; nothing was replaced (the "
             "store is as it was, with that process's changes; try again, or --wait)");
  return kInUse;
}

void Lease::release() {
  for (int i = 0; i < count_; i++) fcntl(fds_[i], F_SETLEASE, F_UNLCK);
  // With the count at 0 a second call does nothing, so the destructor may follow an explicit
  // release.
  count_ = 0;
}

int refuse_damaged(ToolStore &old) {
  check_result r;
  if (check_store_fds(old.db()->dir_fd, old.db()->page_fd, &r) < 0) {
    complain(sys_error(old.name()));
    return kFailed;
  }
  if (!r.damaged()) return kOk;
  complain(old.name() + ": the store is damaged (see 'vorb check'): nothing was replaced; "
           "'vorb check --repair' mends it, keeping the old files");
  return kFailed;
}

int retry_while_in_use(const std::string &name, const std::function<int(Lease &)> &attempt) {
  // Kept because open_rules.wait_ms is lowered for later attempts; each return puts it back.
  const int32_t wait = open_rules.wait_ms;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ms = 10;
  for (;;) {
    Lease lease;
    lease.quiet = wait != 0;
    int r = attempt(lease);
    // A kInUse that did not come from the lease, such as a status passed on from opening the
    // store, is returned without a retry.
    if (r != kInUse || !lease.in_use() || wait == 0) {
      open_rules.wait_ms = wait;
      return r;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // Gives up if the next pause would reach the limit: with a wait of 100, 95 ms gone and a pause
    // of 10, 105 is too late.
    if (wait > 0 && ms + pause_ms >= wait) {
      open_rules.wait_ms = wait;
      complain(in_use(name) + ": another process had the store open all the while; nothing "
               "was replaced");
      return kInUse;
    }
    // The other process goes on with the old files meanwhile; the next
    // attempt copies what it leaves.
    struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
    if (pause_ms < 200) pause_ms *= 2;
    // At least 1, since 0 would mean no wait and a negative value an endless one. With a wait of
    // 50, 25 ms gone and the pause just doubled to 40, the sum is -15 and 1 is stored.
    if (wait > 0) open_rules.wait_ms = static_cast<int32_t>(wait - ms - pause_ms > 1 ? wait - ms - pause_ms : 1);
  }
}

int cmd_rebuild(const Options &, const Args &a) {
  std::string name;
  if (!resolve_store_name(a[0], &name)) return kFailed;
  return retry_while_in_use(name, [&](Lease &lease) { return rebuild_once(name, lease); });
}

namespace {

int rebuild_once(const std::string &given, Lease &lease) {
  // Opened for writing, with the exclusive lock, held until the new files
  // are in place.  Another process that opens the files meanwhile breaks
  // the lease, and the rebuild gives up (or, with --wait, starts again).
  ToolStore old(given);
  if (!old.open(Access::write)) return old.status();
  const std::string name = old.name();
  int r = lease.take(name, old.db()->page_fd, old.db()->dir_fd);
  if (r != kOk) return r;
  if ((r = refuse_damaged(old)) != kOk) return r;
  // Taken now, because after the commit the same names lead to the new files.
  Sizes pag_before = sizes_of(name + ".pag"), dir_before = sizes_of(name + ".dir");

  FreshStore fresh(name, "rebuild");
  ToolStore copy(name);
  if (!fresh.open(&copy)) return kFailed;
  if (!fresh.copy_owner_and_modes_from(name)) return kFailed;
  test_pause_point("copying", lease_signalled);
  // Rounded up, so a partly filled last page counts. An empty file gives 0, which the bar treats
  // as an unknown total.
  Progress progress("rebuild", "pages", (pag_before.bytes + PAGE_SIZE - 1) / PAGE_SIZE);
  int64_t pairs = 0;
  // The callback stops for two reasons, and these flags tell them apart afterwards: a broken lease
  // may be retried, a failed store gives kFailed.
  bool copied = true, opened = false;
  r = each_pair(old, true, &progress, [&](const vorb_item &k, const vorb_item &v) {
    if (lease.broken()) {
      opened = true;
      return false;
    }
    errno = 0;
    int32_t rc = vorb_store(copy.db(), k, v, VORB_INSERT);
    if (rc == 0) pairs++;
    // A positive result lets the copy go on, but the pair is not counted.
    if (rc >= 0) return true;
    std::string key(k.ptr, k.size);
    copy.report(copy.failure(), &key);
    copied = false;
    return false;
  });
  progress.finish();
  // Comes before the test of r, so that a broken lease ends as kInUse and not as a failed copy.
  if (opened) return lease.refuse_if_broken(name);
  if (r != kOk) {
    complain(name + ": not rebuilt");
    return copied ? r : kFailed;
  }
  // The loop asks the kernel only on every 256th pair, so a store of 100 pairs has relied on the
  // signal alone until here.
  if ((r = lease.refuse_if_broken(name)) != kOk) return r;
  r = fresh.commit(true);
  if (r != kOk) return r;
  // Too late to refuse, as the new files are in place: this only warns, and the result stays kOk.
  if (lease.broken_now())
    complain(name + ": a process opened the old files at the moment they were replaced; "
             "if it did not take the lock, its writes go to the old files");
  copy.close();
  old.close();

  printf("%s: %lld pairs rewritten\n", name.c_str(), static_cast<long long>(pairs));
  printf("%s.pag  %s -> %s\n", name.c_str(), shown_sizes(pag_before).c_str(),
         shown_sizes(sizes_of(name + ".pag")).c_str());
  printf("%s.dir  %s -> %s\n", name.c_str(), shown_sizes(dir_before).c_str(),
         shown_sizes(sizes_of(name + ".dir")).c_str());
  return kOk;
}

}  // namespace
