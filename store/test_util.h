// Helpers shared by the engine's tests.
#ifndef VORB_TEST_UTIL_H
#define VORB_TEST_UTIL_H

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

#endif  // VORB_TEST_UTIL_H
