#include "tool_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec.h"
#include "commands.h"
#include "fresh_store.h"
#include "replace.h"

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

std::string shown(const std::string &key) { return "'" + encode(key, Form::escape) + "'"; }

OpenRules open_rules;

std::string in_use(const std::string &name) {
  std::string s = name + ": in use by another process";
  if (open_rules.wait_ms > 0) {
    int32_t ms = open_rules.wait_ms;
    s += " (waited " + (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
         ")";
  }
  return s;
}

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Every handle the tool opens comes from here.  A command holds the store's
// lock for as long as it runs, shared when it only reads and exclusive when
// it writes, so that two writers never meet; reading commands read through
// mappings, which costs them no system call a page.  The engine prints
// nothing of its own: the tool's messages say more.  In the shared mode a
// change waits for another handle's change (a few writes) as long as a
// shared handle opened without a wait of its own does, unless --wait asks
// for another wait.
vorb_handle *open_handle(const std::string &name, int flags, uint32_t extra) {
  uint32_t options = VORB_OPT_QUIET | extra | (open_rules.lock ? VORB_OPT_LOCK : 0);
  if ((flags & O_ACCMODE) == O_RDONLY) options |= VORB_OPT_MAPPED;
  if ((extra & VORB_OPT_SHARED) && open_rules.wait_ms == 0)
    return vorb_open_with(name.c_str(), flags, 0666, options);
  return vorb_open_timed(name.c_str(), flags, 0666, options, open_rules.wait_ms);
}

// Whether a process holds the lock file open, as every shared handle does
// (flock LOCK_SH for as long as it is open).  One that cannot be looked at
// counts as held.  The look takes LOCK_EX for an instant: a shared opener
// meanwhile waits that instant for its LOCK_SH.
bool lock_file_held(const std::string &lck) {
  int fd = ::open(lck.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  bool held = flock(fd, LOCK_EX | LOCK_NB) < 0;
  ::close(fd);
  return held;
}

// Opens the store, in the shared mode whenever it is in it: NAME.lck is
// there, so shared handles may be at work on it, and a change made beside
// them outside the mode could undo one of theirs (each writes back pages it
// read).  A lock file that no handle can use (the engine refused it: not
// the store's own), or that none holds and this user may not open for
// writing, coordinates no one: the command then works as without it.  A
// lock file made while the store is opened is met by a second look.
// NULL with errno; EEXIST when the failure has been reported.
vorb_handle *open_store(const std::string &name, int flags, uint32_t extra) {
  const std::string lck = name + ".lck";
  struct stat st;
  for (int tries = 0; tries < 2; tries++) {
    bool shared = lstat(lck.c_str(), &st) == 0;
    vorb_handle *db = open_handle(name, flags, extra | (shared ? VORB_OPT_SHARED : 0));
    if (db == nullptr && shared && errno != EWOULDBLOCK) {
      int e = errno;
      std::string refusal = vorb_refusal();
      vorb_handle *plain = open_handle(name, flags, extra);
      if (plain == nullptr) return nullptr;  // the store's own files failed: say why
      if (refusal.empty() && lock_file_held(lck)) {
        vorb_close(plain);
        errno = e;
        complain(sys_error(lck) + ": the store is in use in the shared mode, which a "
                 "command must join, and its lock file cannot be opened");
        errno = EEXIST;
        return nullptr;
      }
      if (!refusal.empty())
        complain(refusal + ": no shared handle can use it, so the command works "
                 "outside the shared mode");
      return plain;
    }
    if (db == nullptr || shared || lstat(lck.c_str(), &st) < 0) return db;
    vorb_close(db);  // a shared handle came meanwhile
  }
  return open_handle(name, flags, extra | VORB_OPT_SHARED);
}

std::string pages_of(off_t bytes) {
  long long n = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
  return std::to_string(n) + (n == 1 ? " page" : " pages");
}

// Whether a directory file records a split.
bool has_set_bit(const std::string &dir) {
  FILE *f = fopen(dir.c_str(), "rbe");
  if (f == nullptr) return false;
  int c;
  while ((c = getc(f)) != EOF && c == 0) {
  }
  fclose(f);
  return c != EOF;
}

// Why opening `name` failed with errno `e`: which file, and what is wrong
// with it.  Looks without blocking: a FIFO in place of a file must not hang
// the message.
void explain_open_failure(const std::string &name, int flags, int e) {
  const std::string pag = name + ".pag", dir = name + ".dir";
  struct stat ps, ds;
  bool have_pag = stat(pag.c_str(), &ps) == 0, have_dir = stat(dir.c_str(), &ds) == 0;
  if (e == ENOENT && have_pag != have_dir &&
      (have_pag ? ps.st_size > PAGE_SIZE : S_ISREG(ds.st_mode) && has_set_bit(dir))) {
    // The engine makes no lone file of a pair beside a store it would hide.
    if (have_pag)
      complain(dir + " is missing beside " + pag + " of " + pages_of(ps.st_size) +
               ": a new directory file would hide most of its pairs, so none is made; "
               "'vorb check --repair " + name + "' rebuilds the store from the page file");
    else
      complain(pag + " is missing beside " + dir + ", which records splits: the pairs "
               "were in the page file; move " + dir + " away to start a new store");
    return;
  }
  if (e == EFBIG) {
    errno = e;
    complain(sys_error(dir));
    return;
  }
  // The page file is opened first.
  for (const std::string *file : {&pag, &dir}) {
    struct stat st;
    if (stat(file->c_str(), &st) < 0) {
      complain(sys_error(*file));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      complain(sys_error(*file));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      complain(*file + ": not a regular file");
      return;
    }
    int fd = ::open(file->c_str(), (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      complain(sys_error(*file));
      return;
    }
    ::close(fd);
  }
  errno = e;
  complain(sys_error(have_pag && have_dir ? dir : pag));
}

}  // namespace

bool store_exists(const std::string &name) {
  return exists(name + ".pag") || exists(name + ".dir");
}

bool resolve_store_name(const std::string &given, std::string *name) {
  *name = given;
  if (!ends_with(given, ".dir") && !ends_with(given, ".pag")) return true;
  if (exists(given + ".pag")) return true;  // a store really named so
  std::string stem = given.substr(0, given.size() - 4);
  if (exists(stem + ".pag")) {
    *name = stem;
    return true;
  }
  complain("'" + given + "' names a file of a store, not a store: a store is named without " +
           given.substr(given.size() - 4) + " (STORE means the files STORE.dir and STORE.pag)");
  return false;
}

bool ToolStore::open(Access access) {
  std::string name;
  status_ = kFailed;
  if (!resolve_store_name(given_, &name)) return false;
  int r = finish_pending_swap(name);
  if (r != kOk) {
    status_ = r;
    return false;
  }
  return open_as(name, access);
}

bool ToolStore::open_as(const std::string &name, Access access) {
  close();
  name_ = name;
  int flags = access == Access::read ? O_RDONLY : O_RDWR;
  if (access == Access::create) flags |= O_CREAT;
  errno = 0;
  // Not even opened while a rebuild replaces the files: that would make
  // it give up.
  if (wait_while_replaced(name_)) db_ = open_store(name_, flags, extra_options_);
  if (db_ != nullptr) return true;
  int e = errno;
  if (e == EEXIST) {  // said
    status_ = kFailed;
    return false;
  }
  if (e == EWOULDBLOCK) {
    complain(in_use(name_));
    status_ = kInUse;
    return false;
  }
  status_ = kFailed;
  // A file beside the store that is not its own: the engine names it.
  std::string refusal = vorb_refusal();
  if (!refusal.empty()) {
    complain(refusal + ": the store was not opened, and the file is left as it is");
    return false;
  }
  explain_open_failure(name_, flags, e);
  return false;
}

bool ToolStore::open_files(const std::string &name, const std::string &dir_path,
                           const std::string &pag_path, bool quiet) {
  close();
  name_ = name;
  db_ = vorb_prep_with(dir_path.c_str(), pag_path.c_str(), O_RDWR, 0600, VORB_OPT_QUIET | extra_options_);
  if (db_ != nullptr) return true;
  status_ = kFailed;
  if (!quiet) complain(sys_error(name_));
  return false;
}

int ToolStore::finish(int status) {
  if (status != kOk && status != kNo) return status;
  if (db_ == nullptr || !open_rules.sync || (db_->flags & VORB_FLAG_READONLY)) return status;
  if (vorb_sync(db_) == 0) return status;
  report(failure());
  complain(name_ + ": the changes were made but could not be synced to stable storage");
  return kFailed;
}

void ToolStore::close() {
  if (db_ != nullptr) vorb_close(db_);
  db_ = nullptr;
}

Failure ToolStore::failure() const {
  Failure f;
  vorb_error(db_, &f);
  return f;
}

void ToolStore::report(const Failure &f, const std::string *key) const {
  const char *ext = "";
  switch (f.file) {
    case VORB_FILE_DIR: ext = ".dir"; break;
    case VORB_FILE_PAG: ext = ".pag"; break;
    case VORB_FILE_JNL: ext = ".jnl"; break;
    case VORB_FILE_LCK: ext = ".lck"; break;
    case VORB_FILE_UNDO: ext = ".undo"; break;
    case VORB_FILE_TXN: ext = ".txn"; break;
  }
  std::string file = name_ + ext;
  std::string page = "page " + std::to_string(f.index);
  switch (f.kind) {
    case VORB_ERR_IO:
      if (f.code == EWOULDBLOCK) {  // another handle's change or journal
        complain(in_use(name_));
        break;
      }
      errno = f.code;
      complain(sys_error(file));
      break;
    case VORB_ERR_DAMAGED:
      complain(file + ": " + (f.file == VORB_FILE_DIR ? "directory block " + std::to_string(f.index)
                                                      : page) +
               " is damaged (see 'vorb check')");
      break;
    case VORB_ERR_NOROOM:
    case VORB_ERR_TOODEEP: {
      // The engine changed nothing, so the page is still the key's.
      int bits = key ? vorb_hash_bits_shared(db_, vorb_item{const_cast<char *>(key->data()),
                                                            static_cast<int32_t>(key->size())})
                     : -1;
      std::string shares =
          bits > 0 ? " shares its " + std::to_string(bits) + " low hash bits with a key"
                   : " shares too many low hash bits with keys";
      complain("key " + (key ? shown(*key) : std::string("?")) + shares +
               " already on its page (" + page + "): " +
               (f.kind == VORB_ERR_NOROOM
                    ? "the store gave up after its " + std::to_string(VORB_SPLTMAX) +
                          " splits without making room for its pair"
                    : "no split the directory can record makes room for its pair"));
      break;
    }
    case VORB_ERR_FOREIGN: {
      std::string refusal = vorb_refusal();
      complain((refusal.empty() ? file + ": not the store's own" : refusal) +
               ": nothing was changed, and the file is left as it is");
      break;
    }
    default:
      complain(file + ": the engine failed without saying why");
  }
}
