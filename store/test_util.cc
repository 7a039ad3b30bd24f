/*
 * Gives the tests scratch directories, whole-file reads and writes, conversions between strings
 * and items, keys chosen by hash, and a way to run code as an unprivileged user. Items made here
 * borrow the caller's bytes, while strings made from items are copies. Failures mostly show in
 * return values; only a failed directory creation throws.
 */
#include "test_util.h"

#include <dirent.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  char tmpl[] = "/tmp/vorb_test_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

std::vector<std::string> TempDir::files() const {
  std::vector<std::string> names;
  DIR *d = opendir(path_.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

vorb_item item(const std::string &s) {
  // An empty string still gives a non-null pointer with size 0, so is_null() tells it from
  // nullitem.
  vorb_item it = {const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
  return it;
}

std::string str(vorb_item it) {
  if (it.ptr == nullptr) return "<null>";
  return std::string(it.ptr, it.size);
}

bool is_null(vorb_item it) { return it.ptr == nullptr; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that can't be opened reads as "", just like an empty one.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> all_keys(vorb_handle *db) {
  std::vector<std::string> keys;
  for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db))
    keys.push_back(str(k));
  return keys;
}

uint32_t hash_of(const std::string &key) {
  return static_cast<uint32_t>(vorb_hash(key.data(), static_cast<int32_t>(key.size())));
}

std::string key_with_hash(uint32_t want, uint32_t mask, uint32_t seed) {
  // Unsigned arithmetic wraps, so seed 0 starts at 0 and seed 1 at 0x9e3779b9; the loop ends only
  // on a match.
  for (uint32_t i = seed * 0x9e3779b9u;; i++) {
    std::string k = "k" + std::string(reinterpret_cast<char *>(&i), 4) + "x";
    if ((hash_of(k) & mask) == (want & mask)) return k;
  }
}

bool is_root() { return geteuid() == 0; }

int as_stranger(const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const gid_t nobody = 65534;
    // The uid goes last: once root is given up, changing the groups would fail.
    if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(65534) != 0) _exit(255);
    // _exit skips destructors, so the child doesn't delete the parent's TempDir.
    _exit(fn() & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string shared_folder(const TempDir &dir) {
  const std::string path = dir.file("shared");
  mkdir(path.c_str(), 0777);
  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755); chmod's is not.
  chmod(path.c_str(), 01777);
  // The temporary folder itself must let the stranger through.
  chmod(dir.path().c_str(), 0755);
  return path;
}
