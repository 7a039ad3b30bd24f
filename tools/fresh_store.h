// A store built under a temporary name beside its final one and moved into
// place only when it is complete, for `load` into a new store, `rebuild`
// and `check --repair`.
//
// Moving two files into place takes two renames, and a process killed
// between them would leave a new directory file beside an old page file.
// So the move is announced first, in an intent file NAME.swap that names
// the temporary store (written, synced, then linked into place): from then
// on the move only goes forward.  The next command of the tool that opens
// NAME finds the intent and finishes the move (ToolStore::open calls
// finish_pending_swap), so a store is always either all old or all new
// after at most that one step.  The mover holds the lock of the temporary
// page file (and, replacing a store, of the old one) until the intent is
// gone; an intent whose files are locked belongs to a live mover, and the
// store is "in use" until it is done.
#ifndef VORB_TOOLS_FRESH_STORE_H
#define VORB_TOOLS_FRESH_STORE_H

#include <sys/stat.h>

#include <string>
#include <vector>

class ToolStore;

class FreshStore {
 public:
  // `name` is the store the result becomes; `why` ("load", "rebuild",
  // "repair") goes into the names its files get.  The files are made
  // without a name (O_TMPFILE) in the folder of NAME, so that a killed
  // command leaves nothing, and are linked under unpredictable names
  // (".NAME.why-PID.XXXXXX") only just before the move is announced; where
  // the file system cannot make such files they have those names from the
  // start.  Temporary files of earlier runs whose process is gone are
  // removed first.  If the tool is interrupted (SIGINT, SIGTERM, and SIGHUP
  // unless it was ignored) before the move is announced, named temporary
  // files go away.
  FreshStore(const std::string &name, const char *why);
  // A store that exists already under `existing` (in the folder of `name`)
  // is to be moved into place: it is never removed.
  FreshStore(const std::string &name, const std::string &existing);
  ~FreshStore();
  FreshStore(const FreshStore &) = delete;
  FreshStore &operator=(const FreshStore &) = delete;

  // Opens the empty temporary store as `copy` for writing.  False after
  // saying why.
  bool open(ToolStore *copy);
  // Gives both files the owner, group and permission bits of the store's
  // present files, through the descriptors made for them.  False after
  // saying why.
  bool copy_owner_and_modes_from(const std::string &name);
  // Syncs the temporary files and their folder, announces the move, moves
  // the page file and then the directory file into place, syncs the folder
  // and removes the announcement.  With `replace` false the store must not
  // exist: when another process made it meanwhile, nothing is moved and the
  // temporary files go.  The caller holds the lock of the store it replaces
  // until this returns; the new page file's lock is held from the start.
  // Returns kOk, or kInUse / kFailed after saying what happened.
  int commit(bool replace);
  // Removes the temporary files, if they are still theirs to remove.
  void discard();
  // The status of the new files, once in place (for a stamp of the moment).
  bool new_files(struct stat *pag, struct stat *dir) const;

 private:
  bool make_files(const char *why);
  bool link_names();
  bool names_are_mine() const;

  std::string name_, temp_;
  std::string why_;
  bool active_ = true;
  bool named_ = false;  // the temporary files have names (temp_ + .pag/.dir)
  int pag_fd_ = -1, dir_fd_ = -1;
};

// Finishes a move of new files into place that a killed process left half
// done (see above), saying so.  The announcement and each file it names
// must pass the checks of a side file (store/sidefile.h) against the
// store's page file and lie in the store's folder; one that does not is
// refused, named and left as it is.  kOk when there was none or it is
// finished now, kInUse when its mover is still at work, kFailed after
// saying why it cannot be finished.
int finish_pending_swap(const std::string &name);

// The temporary files beside the store `name` that a killed load, rebuild
// or repair left behind (their process is gone, and they pass the checks
// of a side file: a stranger's file or link under such a name is not
// ours to remove).
std::vector<std::string> leftover_files(const std::string &name);

// For tests that kill the tool at each step of a move: when the variable
// VORB_TOOL_STOP_AFTER names `step`, the process kills itself with SIGKILL
// there.  The steps: "built" (the temporary store is complete), "synced",
// "announced", "pag" and "dir" (renamed into place), "done".
void test_stop_point(const char *step);

// For tests that need the tool held at a step: when the variable
// VORB_TOOL_PAUSE_AT is "STEP:FILE" and names `step`, the process makes FILE
// and waits there (once per process) until FILE is removed or `early` (may
// be null) returns true, then removes FILE.  The steps: "copying" (load, rebuild and repair,
// once their store is open and, for the latter two, leased).
void test_pause_point(const char *step, bool (*early)());

// Syncs the folder that holds `path`.  False with errno set.
bool sync_folder_of(const std::string &path);

// Takes flock `how` on fd, waiting as --wait says.  False with errno
// EWOULDBLOCK when the wait ran out.
bool lock_waiting(int fd, int how);

#endif  // VORB_TOOLS_FRESH_STORE_H
