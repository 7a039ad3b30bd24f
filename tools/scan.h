// Read-only walks over a store's two files, for the figures of `stats`.
// They read the files directly and leave the handle's caches alone.
#ifndef VORB_TOOLS_SCAN_H
#define VORB_TOOLS_SCAN_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "vorb.h"

// A copy of the directory file in memory.
class Directory {
 public:
  // Reads the whole file; false with errno set when it cannot be read.
  bool load(int fd);
  // Bits that count: those of the file; later ones read as clear.
  int64_t bits() const { return static_cast<int64_t>(bytes_.size()) * 8; }
  int64_t file_bytes() const { return static_cast<int64_t>(bytes_.size()); }
  bool test(int64_t b) const;
  // The page a key's hash leads to, walking as lookups do.
  int32_t leaf_page(uint32_t hash) const;
  // Leaves of the tree by depth (index = depth), and in `splits` the set bits
  // reached from the root.  False when the tree is too large to walk.
  bool depths(std::vector<int64_t> *leaves, int64_t *splits) const;

 private:
  std::vector<unsigned char> bytes_;
};

// What one pass over the page file finds.
struct PageScan {
  int64_t file_bytes = 0;
  int64_t pages = 0;           // 1024-byte pages the file spans
  int64_t empty_pages = 0;     // no pairs, holes included
  int64_t used_bytes = 0;      // offset tables and pair data
  int64_t pairs = 0;           // pairs that lookups reach
  int64_t stale_pairs = 0;     // pairs on a page their key does not lead to
  int64_t pair_bytes = 0;      // key and value bytes of the pairs reached
  int32_t largest_key = -1, largest_value = -1;  // the largest pair reached
  std::vector<int64_t> damaged;  // pages that are not well formed
};

using ScanProgress = std::function<void(int64_t done, int64_t total)>;

// Reads every page of the page file.  `progress` is called now and then with
// the pages done.  False with errno set when the file cannot be read.
bool scan_pages(int page_fd, const Directory &dir, PageScan *out, const ScanProgress &progress);

// Reads the page file page by page and calls `pair` with each pair that
// lies on the page its key leads to (the bytes are valid during the call;
// returning false stops the walk), and `damaged` with each page that is not
// well formed, whose pairs are left out.  False with errno set when the file
// cannot be read.
bool read_pairs(int page_fd, const Directory &dir,
                const std::function<bool(int64_t page, const char *key, int32_t klen,
                                         const char *value, int32_t vlen)> &pair,
                const std::function<void(int64_t page)> &damaged,
                const ScanProgress &progress);

#endif  // VORB_TOOLS_SCAN_H
