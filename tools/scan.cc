#include "scan.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dir.h"
#include "page.h"

// More nodes on one level than any page file could have pages for: the
// directory is damaged, and walking it would only exhaust memory.
static const size_t kMaxLevel = size_t{1} << 24;

static bool read_all(int fd, char *buf, size_t n, int64_t offset, size_t *got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = pread(fd, buf + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

bool Directory::load(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return false;
  bytes_.assign(static_cast<size_t>(st.st_size), 0);
  size_t got;
  if (!read_all(fd, reinterpret_cast<char *>(bytes_.data()), bytes_.size(), 0, &got))
    return false;
  return true;  // a file that shrank meanwhile reads as zeros past its end
}

bool Directory::test(int64_t b) const {
  if (b < 0 || b >= bits()) return false;
  return (bytes_[static_cast<size_t>(b / 8)] >> (b % 8)) & 1;
}

int32_t Directory::leaf_page(uint32_t hash) const {
  int64_t b = 0;
  int d = 0;
  while (d < DIR_MAX_DEPTH && test(b)) {
    b = 2 * b + 1 + ((hash >> d) & 1);
    d++;
  }
  return static_cast<int32_t>(hash & ((UINT32_C(1) << d) - 1));
}

bool Directory::depths(std::vector<int64_t> *leaves, int64_t *splits) const {
  leaves->assign(DIR_MAX_DEPTH + 1, 0);
  *splits = 0;
  // Level by level in ascending bit order, so the bitmap is read in order.
  std::vector<int64_t> level{0}, next;
  for (int d = 0; !level.empty(); d++) {
    next.clear();
    for (int64_t b : level) {
      if (d < DIR_MAX_DEPTH && test(b)) {
        ++*splits;
        next.push_back(2 * b + 1);
        next.push_back(2 * b + 2);
      } else {
        (*leaves)[d]++;
      }
    }
    if (next.size() > kMaxLevel) return false;
    level.swap(next);
  }
  while (leaves->size() > 1 && leaves->back() == 0) leaves->pop_back();
  return true;
}

// Calls `fn` with each page of the page file (zeros past its end) that does
// not lie in a hole; a run of holes is passed over in one step and given to
// `holes` as a count of empty pages.  `fn` returns false to stop.
static bool walk_pages(int page_fd, const std::function<bool(int64_t, const char *)> &fn,
                       const std::function<void(int64_t)> &holes, const ScanProgress &progress) {
  struct stat st;
  if (fstat(page_fd, &st) < 0) return false;
  int64_t pages = (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE;
  alignas(4) char page[PAGE_SIZE];
  bool probe = true;  // look for a hole: at the start and after an empty page
  for (int64_t p = 0; p < pages; p++) {
    progress(p, pages);
    int64_t from = page_offset(p);
    if (probe) {
      off_t data = lseek(page_fd, static_cast<off_t>(from), SEEK_DATA);
      if (data < 0 && errno == ENXIO) data = st.st_size;  // only a hole is left
      if (data >= 0 && data / PAGE_SIZE > p) {
        int64_t skip = std::min<int64_t>(data / PAGE_SIZE, pages) - p;
        holes(skip);
        p += skip - 1;
        continue;
      }
    }
    size_t got;
    if (!read_all(page_fd, page, PAGE_SIZE, from, &got)) return false;
    for (size_t i = got; i < PAGE_SIZE; i++) page[i] = 0;
    probe = page_entry(page, 0) == 0;
    if (!fn(p, page)) return true;
  }
  return true;
}

bool scan_pages(int page_fd, const Directory &dir, PageScan *out, const ScanProgress &progress) {
  struct stat st;
  if (fstat(page_fd, &st) < 0) return false;
  out->file_bytes = st.st_size;
  out->pages = (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE;
  auto holes = [&](int64_t n) { out->empty_pages += n; };
  return walk_pages(page_fd, [&](int64_t p, const char *page) {
    if (!page_is_valid(page)) {
      out->damaged.push_back(p);
      return true;
    }
    int n = page_entry(page, 0);
    if (n == 0) {
      out->empty_pages++;
      return true;
    }
    out->used_bytes += 2 + 2 * n + (PAGE_SIZE - page_entry(page, n));
    int end = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
      int k = page_entry(page, i), v = page_entry(page, i + 1);
      int32_t klen = end - k, vlen = k - v;
      end = v;
      uint32_t h = static_cast<uint32_t>(vorb_hash(page + k, klen));
      if (dir.leaf_page(h) != p) {
        out->stale_pairs++;
        continue;
      }
      out->pairs++;
      out->pair_bytes += klen + vlen;
      if (klen + vlen > out->largest_key + out->largest_value) {
        out->largest_key = klen;
        out->largest_value = vlen;
      }
    }
    return true;
  }, holes, progress);
}

bool read_pairs(int page_fd, const Directory &dir,
                const std::function<bool(int64_t, const char *, int32_t, const char *, int32_t)> &pair,
                const std::function<void(int64_t)> &damaged, const ScanProgress &progress) {
  return walk_pages(page_fd, [&](int64_t p, const char *page) {
    if (!page_is_valid(page)) {
      damaged(p);
      return true;
    }
    int n = page_entry(page, 0), end = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
      int k = page_entry(page, i), v = page_entry(page, i + 1);
      int32_t klen = end - k, vlen = k - v;
      end = v;
      if (dir.leaf_page(static_cast<uint32_t>(vorb_hash(page + k, klen))) != p) continue;
      // A key held twice on its page: lookups return the first copy.
      vorb_item key = {const_cast<char *>(page) + k, klen};
      if (page_find_key(page, i, key) != 0) continue;
      if (!pair(p, page + k, klen, page + v, vlen)) return false;
    }
    return true;
  }, [](int64_t) {}, progress);
}
