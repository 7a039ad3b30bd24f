#include "tool_store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "commands.h"

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

bool ToolStore::open(bool write, bool create) {
  int flags = write ? O_RDWR : O_RDONLY;
  if (create) flags |= O_CREAT;
  errno = 0;
  db_ = vorb_open(name_.c_str(), flags, 0666);
  if (db_ != nullptr) return true;
  int e = errno;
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

void ToolStore::report_failure(int64_t page) const {
  if (errno != 0)
    complain(sys_error(name_));
  else
    complain(name_ + ".pag: page " + std::to_string(page) + " is damaged (see 'vorb check')");
}

int64_t ToolStore::located_page(const std::string &key) const {
  return static_cast<uint32_t>(vorb_hash(key.data(), static_cast<int32_t>(key.size()))) &
         db_->hash_mask;
}
