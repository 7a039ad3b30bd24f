#include "tool_store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec.h"
#include "commands.h"

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

std::string shown(const std::string &key) { return "'" + encode(key, Form::escape) + "'"; }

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
// mappings, which costs them no system call a page.
vorb_handle *open_handle(const std::string &name, int flags) {
  uint32_t options = ToolStore::lock ? VORB_OPT_LOCK : 0;
  if ((flags & O_ACCMODE) == O_RDONLY) options |= VORB_OPT_MAPPED;
  return vorb_open_with(name.c_str(), flags, 0666, options);
}

}  // namespace

bool ToolStore::lock = true;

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
  if (!resolve_store_name(given_, &name)) return false;
  return open_as(name, access);
}

bool ToolStore::open_as(const std::string &name, Access access) {
  close();
  name_ = name;
  int flags = access == Access::read ? O_RDONLY : O_RDWR;
  if (access == Access::create) flags |= O_CREAT;
  errno = 0;
  db_ = open_handle(name_, flags);
  if (db_ != nullptr) return true;
  int e = errno;
  if (e == EWOULDBLOCK) {
    complain(name_ + ": in use by another process");
    return false;
  }
  // The page file is opened first: if it opens now, the directory failed.
  std::string file = name_ + ".pag";
  if (e == EFBIG) {
    file = name_ + ".dir";
  } else {
    int fd = ::open(file.c_str(), flags & ~O_CREAT);
    if (fd >= 0) {
      ::close(fd);
      file = name_ + ".dir";
    }
  }
  errno = e;
  complain(sys_error(file));
  return false;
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
  std::string file = f.file == VORB_FILE_DIR ? name_ + ".dir"
                     : f.file == VORB_FILE_PAG ? name_ + ".pag"
                                               : name_;
  std::string page = "page " + std::to_string(f.index);
  switch (f.kind) {
    case VORB_ERR_IO:
      errno = f.code;
      complain(sys_error(file));
      break;
    case VORB_ERR_DAMAGED:
      complain(file + ": " + (f.file == VORB_FILE_DIR ? "directory block " + std::to_string(f.index)
                                                      : page) +
               " is damaged (see 'vorb check')");
      break;
    case VORB_ERR_NOROOM:
      complain("key " + (key ? shown(*key) : std::string("?")) +
               " shares too many hash bits with the keys already on its page (" + page +
               "): no split can make room for its pair");
      break;
    case VORB_ERR_TOODEEP:
      complain("key " + (key ? shown(*key) : std::string("?")) + ": its page (" + page +
               ") would have to split deeper than the directory can record");
      break;
    default:
      complain(file + ": the engine failed without saying why");
  }
}

