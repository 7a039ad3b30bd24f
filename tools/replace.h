// What `rebuild` and `check --repair` share: both replace a store's files
// with new ones, which is safe only while no other process has the old ones
// open.
#ifndef VORB_TOOLS_REPLACE_H
#define VORB_TOOLS_REPLACE_H

#include <string>

#include "vorb.h"

class ToolStore;

// A write lease (fcntl F_SETLEASE, F_WRLCK) on both files of an open store:
// the kernel grants it only while no other open file of any process refers
// to them, and breaks it when one opens them.  A program that opened the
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

 private:
  int fds_[2];
  int count_ = 0;
  unsigned calls_ = 0;
};

// kOk, or kFailed after saying that `check` calls the store damaged.
int refuse_damaged(ToolStore &old);

#endif  // VORB_TOOLS_REPLACE_H
