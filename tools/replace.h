// What `rebuild` and `check --repair` share: both replace a store's files
// with new ones, which is safe only while no other process has the old ones
// open.
#ifndef VORB_TOOLS_REPLACE_H
#define VORB_TOOLS_REPLACE_H

#include <functional>
#include <string>

#include "vorb.h"

class ToolStore;

// A write lease (fcntl F_SETLEASE, F_WRLCK) on both files of an open store:
// the kernel grants it only while no other open file of any process refers
// to them, and breaks it when one opens them (even one that only waits for
// the lock: the replacement then gives up, and that process works on the
// old files).  A program that opened the
// store without the lock would go on writing into the old files after they
// are replaced, and its writes would vanish; with the lease, a replacement
// is refused instead.  A lease needs the caller to own the files (or to
// have CAP_LEASE) and a local file system.
class Lease {
 public:
  ~Lease() { release(); }
  // kOk, or kInUse / kFailed after saying why no lease could be had.  A
  // descriptor of -1 is left out.
  int take(const std::string &name, int page_fd, int dir_fd);
  // Whether another process has opened a file since: broken_now() asks
  // the kernel, broken() only now and then (for a loop over every pair).
  bool broken();
  bool broken_now() const;
  // kOk, or kInUse after saying that another process opened the store.
  int refuse_if_broken(const std::string &name) const;
  void release();
  // Whether another process is the reason of the last kInUse: a retry
  // after it has closed the files may succeed.
  bool in_use() const { return in_use_; }
  // With --wait, each attempt is silent about another process: the wait
  // says what happened once it runs out.
  bool quiet = false;

 private:
  bool in_use_ = false;
  int fds_[2];
  int count_ = 0;
  unsigned calls_ = 0;
};

// Opening a file breaks its lease, so the tool's own commands look first:
// while another process holds a write lease on NAME.pag (a rebuild or a
// repair at work), they wait for it to end as --wait allows, and then find
// the new files.  False with errno EWOULDBLOCK when the wait ran out (or
// there was none); true at once where leases cannot be seen.
bool wait_while_replaced(const std::string &name);

// Whether the kernel signalled the break of a lease since the last take.
bool lease_signalled();

// kOk, or kFailed after saying that `check` calls the store damaged.
int refuse_damaged(ToolStore &old);

// Runs `attempt` (a rebuild or a repair, with a lease of its own) until it
// is not refused for another process having the store open, for as long as
// --wait allows: the lease cannot wait, so each attempt is made anew once
// the other process may have closed the files.  Without --wait, one
// attempt.  The status of the last attempt; kInUse after saying so when the
// wait ran out.
int retry_while_in_use(const std::string &name, const std::function<int(Lease &)> &attempt);

#endif  // VORB_TOOLS_REPLACE_H
