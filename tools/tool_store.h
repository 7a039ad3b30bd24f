// Opening a store for a subcommand, and the messages for what goes wrong.
#ifndef VORB_TOOLS_TOOL_STORE_H
#define VORB_TOOLS_TOOL_STORE_H

#include <stdint.h>

#include <string>

#include "vorb.h"

// "NAME: strerror(errno)".
std::string sys_error(const std::string &what);

// An open store that closes itself.
class ToolStore {
 public:
  explicit ToolStore(const std::string &name) : name_(name) {}
  ~ToolStore() {
    if (db_ != nullptr) vorb_close(db_);
  }
  ToolStore(const ToolStore &) = delete;
  ToolStore &operator=(const ToolStore &) = delete;

  // Reading never creates files; writing creates them only with `create`.
  // On failure prints which of the two files could not be opened.
  bool open(bool write, bool create);

  vorb_handle *db() const { return db_; }
  const std::string &name() const { return name_; }

  // Says why an engine call that set FLAG_IOERR failed: a failed system call
  // left errno, a damaged page (number `page`) did not.  errno must be 0
  // before the call.
  void report_failure(int64_t page) const;

  // The page that the lookup of `key` just made was after.
  int64_t located_page(const std::string &key) const;

 private:
  std::string name_;
  vorb_handle *db_ = nullptr;
};

#endif  // VORB_TOOLS_TOOL_STORE_H
