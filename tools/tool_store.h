// Opening a store for a subcommand, and the messages for what goes wrong.
#ifndef VORB_TOOLS_TOOL_STORE_H
#define VORB_TOOLS_TOOL_STORE_H

#include <stdint.h>

#include <string>

#include "commands.h"
#include "vorb.h"

// "NAME: strerror(errno)".
std::string sys_error(const std::string &what);

// A key as it appears in messages: escaped, in quotes.
std::string shown(const std::string &key);

// How a subcommand uses its store.
enum class Access {
  read,    // O_RDONLY; nothing is created
  write,   // O_RDWR; the store must exist
  create,  // O_RDWR | O_CREAT
};

// The store a name on the command line stands for, in `*name`.  Tab
// completion offers a store's files, so a name that ends in .dir or .pag
// and is not itself a store (NAME.pag does not exist) stands for the store
// without the suffix, when that one exists; otherwise it is refused with a
// hint rather than made into NAME.dir.pag.  False after printing why.
bool resolve_store_name(const std::string &given, std::string *name);

// Whether either file of the store `name` exists.
bool store_exists(const std::string &name);

// What the last engine call on a handle failed on, as the engine records it.
using Failure = vorb_error_info;

// How every command opens its stores, set from the command line.
struct OpenRules {
  bool lock = true;     // take the store's lock (--no-lock clears it)
  int32_t wait_ms = 0;  // how long to wait for it: 0 not at all, <0 for ever
  bool sync = true;     // writing commands sync before they exit (--no-sync)
};
extern OpenRules open_rules;

// "in use by another process", with the wait that ran out, if any.
std::string in_use(const std::string &name);

// An open store that closes itself.
class ToolStore {
 public:
  explicit ToolStore(const std::string &name) : given_(name) {}
  ~ToolStore() { close(); }
  ToolStore(const ToolStore &) = delete;
  ToolStore &operator=(const ToolStore &) = delete;

  // Resolves the name, finishes a replacement of the store's files that a
  // killed rebuild or load left half done, and opens the store.  On failure
  // prints why (which of the two files could not be opened, or that the
  // store is in use) and status() says which exit status fits.
  bool open(Access access);
  // Opens the store under exactly this name, unresolved (a store being
  // built under a temporary name).
  bool open_as(const std::string &name, Access access);
  // Opens for writing the empty files of a store being built (dir_path and
  // pag_path, which may be /proc/self/fd links), without the lock: its
  // maker holds that.  `name` is for messages; `quiet` says nothing of a
  // failure (errno tells).
  bool open_files(const std::string &name, const std::string &dir_path,
                  const std::string &pag_path, bool quiet = false);
  // The exit status for a failed open: kInUse or kFailed.
  int status() const { return status_; }
  // For a writing command that did its work: syncs the store (unless
  // --no-sync) and returns `status`, or kFailed after saying why the sync
  // failed.  Nothing is synced when `status` is already a failure.
  int finish(int status);
  void close();

  // Opens with VORB_OPT_DEEP: a pair that ten splits cannot place is
  // placed by splitting deeper.  Called before open.
  void split_deep() { extra_options_ |= VORB_OPT_DEEP; }

  vorb_handle *db() const { return db_; }
  // The resolved name, once open.
  const std::string &name() const { return name_; }

  // Why the last engine call failed, from the engine's record: kind
  // VORB_ERR_NONE when it did not fail (an absent key, the end of a pass).
  // The tool checks its arguments itself, so the engine refuses none.
  Failure failure() const;
  // Prints the failure; `key` is the key of the call, if any.
  void report(const Failure &f, const std::string *key = nullptr) const;
  // The exit status for a failed change: kInUse when it gave up waiting
  // for another handle's change (the shared mode) or journal, else kFailed.
  static int status_of(const Failure &f) {
    return f.kind == VORB_ERR_IO && f.code == EWOULDBLOCK ? kInUse : kFailed;
  }

 private:
  std::string given_, name_;
  vorb_handle *db_ = nullptr;
  int status_ = 0;
  uint32_t extra_options_ = 0;
};

#endif  // VORB_TOOLS_TOOL_STORE_H
