// Helpers shared by the engine's tests.
#ifndef VORB_TEST_UTIL_H
#define VORB_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

#include "vorb.h"

// A fresh directory under /tmp, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path()/name
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // The names of the files in it, sorted.
  std::vector<std::string> files() const;

 private:
  std::string path_;
};

// An item over the bytes of a string (which must outlive it).
vorb_item item(const std::string &s);
// The bytes of an item; "<null>" stands for nullitem in messages.
std::string str(vorb_item it);
bool is_null(vorb_item it);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// A short key whose hash, masked by `mask`, equals `want`; `seed` picks
// among the many such keys.
std::string key_with_hash(uint32_t want, uint32_t mask, uint32_t seed = 0);
uint32_t hash_of(const std::string &key);

// The keys one full pass returns, in order.
std::vector<std::string> all_keys(vorb_handle *db);

// Another local user, for the tests of what a stranger can make the store do
// in a shared folder: runs `fn` in a child process that has given up root
// for the user and group nobody (65534), and returns fn's result as the
// child's exit status (0-255), or -1 when the child could not be made or
// died.  Only root can become someone else: tests skip unless is_root().
bool is_root();
int as_stranger(const std::function<int()> &fn);
// A folder anyone may write to, sticky as /tmp is, inside `dir`.
std::string shared_folder(const TempDir &dir);

#endif  // VORB_TEST_UTIL_H
