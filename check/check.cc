#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "dir.h"
#include "page.h"
#include "vorb.h"

namespace {

// A directory file whose size in bits overflows the handle's bit count is
// refused, as the engine refuses to open it.
const off_t kDirFileLimit =
    static_cast<off_t>(std::numeric_limits<decltype(vorb_handle::dir_bits)>::max()) / 8 + 1;
const int32_t kBlockBits = DIR_BLOCK_SIZE * 8;
// Directory blocks and pages kept while checking, each in a slot chosen by
// its number: a hostile file costs re-reads, never unbounded memory.
const int kBlockSlots = 64;
const int kPageSlots = 256;

// Reads n bytes at offset; what lies past the end of the file is zero.
// The checker reads the files itself, past the engine's I/O layer, so that
// injected faults never reach it.
int read_at(int fd, char *buf, size_t n, off_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  memset(buf + got, 0, n - got);
  return 0;
}

int write_at(int fd, const char *buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

uint32_t hash_of(const char *p, int32_t n) { return static_cast<uint32_t>(vorb_hash(p, n)); }

// A few numbered images of `size` bytes each, one slot per number mod N.
struct Cache {
  int slots = 0;
  size_t size = 0;
  int64_t *numbers = nullptr;
  char *images = nullptr;

  bool init(int n, size_t bytes) {
    slots = n;
    size = bytes;
    numbers = static_cast<int64_t *>(malloc(n * sizeof(int64_t)));
    images = static_cast<char *>(malloc(n * bytes));
    if (numbers == nullptr || images == nullptr) return false;
    for (int i = 0; i < n; i++) numbers[i] = -1;
    return true;
  }
  ~Cache() {
    free(numbers);
    free(images);
  }
  // The image of `no` from `fd`, read at no * size when not held; null when
  // the read fails.
  const char *get(int fd, int64_t no) {
    int slot = static_cast<int>(no % slots);
    char *image = images + slot * size;
    if (numbers[slot] != no) {
      numbers[slot] = -1;
      if (read_at(fd, image, size, static_cast<off_t>(no * static_cast<int64_t>(size))) < 0)
        return nullptr;
      numbers[slot] = no;
    }
    return image;
  }
  void drop(int64_t no) {
    int slot = static_cast<int>(no % slots);
    if (numbers[slot] == no) numbers[slot] = -1;
  }
};

class Checker {
 public:
  typedef void (*Report)(void *ctx, const check_finding &);
  Checker(bool repair, check_result *result, Report report, void *ctx)
      : repair_(repair), result_(result), report_(report), ctx_(ctx) {}
  ~Checker() {
    if (dir_fd_ >= 0) close(dir_fd_);
    if (page_fd_ >= 0) close(page_fd_);
  }

  int run(const char *dir_name, const char *page_name) {
    if (!blocks_.init(kBlockSlots, DIR_BLOCK_SIZE) || !pages_.init(kPageSlots, PAGE_SIZE)) {
      errno = ENOMEM;
      return -1;
    }
    page_fd_ = open(page_name, repair_ ? O_RDWR : O_RDONLY);
    if (page_fd_ < 0) return -1;
    dir_fd_ = open(dir_name, O_RDONLY);
    if (dir_fd_ < 0) return -1;
    struct stat st;
    if (fstat(dir_fd_, &st) < 0) return -1;
    if (st.st_size >= kDirFileLimit) {
      errno = EFBIG;
      return -1;
    }
    dir_bits_ = static_cast<int32_t>(st.st_size * 8);
    if (fstat(page_fd_, &st) < 0) return -1;
    return pass(st.st_size);
  }

 private:
  // 1 set, 0 clear, -1 when its block cannot be read.
  int bit(int32_t b) {
    const char *block = blocks_.get(dir_fd_, b / kBlockBits);
    if (block == nullptr) return -1;
    unsigned char byte = static_cast<unsigned char>(block[(b / 8) % DIR_BLOCK_SIZE]);
    return (byte >> (b % 8)) & 1;
  }

  // The page a lookup of `hash` reads, or -1 when the directory cannot be
  // read.  The same walk as a fetch: down from the root while the node's
  // bit counts and is set, never deeper than 31.
  int64_t home(uint32_t hash) {
    int64_t b = 0;
    int d = 0;
    while (b < dir_bits_ && d < DIR_MAX_DEPTH) {
      int set = bit(static_cast<int32_t>(b));
      if (set < 0) return -1;
      if (!set) break;
      b = 2 * b + 1 + ((hash >> d) & 1);
      d++;
    }
    return hash & ((UINT32_C(1) << d) - 1);
  }

  void found(check_kind kind, int64_t page, int64_t home, const char *key, int32_t size,
             bool removed) {
    if (report_ == nullptr) return;
    check_finding f = {kind, page, home, key, size, removed};
    report_(ctx_, f);
  }

  int pass(off_t size) {
    char page[PAGE_SIZE];
    for (off_t off = 0; off < size; off += PAGE_SIZE) {
      // A hole reads as empty pages: jump to the next data.
      off_t data = lseek(page_fd_, off, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but hole to the end
      if (data > off) off = data / PAGE_SIZE * PAGE_SIZE;
      if (off >= size) break;
      if (read_at(page_fd_, page, PAGE_SIZE, off) < 0) return -1;
      result_->pages++;
      if (check_page(off / PAGE_SIZE, page) < 0) return -1;
    }
    return 0;
  }

  int check_page(int64_t no, char *page) {
    if (!page_is_valid(page)) {
      result_->bad_pages++;
      found(CHECK_BAD_PAGE, no, -1, nullptr, 0, false);
      return 0;
    }
    struct Pair {
      int32_t start, size;
      int64_t home;
      check_kind kind;  // CHECK_DUPLICATE for a reachable pair seen before
      bool reachable;
    };
    Pair pairs[PAGE_SIZE / 4];  // a valid page holds at most 255 pairs
    int count = 0;
    int n = page_entry(page, 0);
    int end = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
      int k = page_entry(page, i);
      Pair p = {k, end - k, 0, CHECK_STALE, false};
      end = page_entry(page, i + 1);
      result_->pairs++;
      p.home = home(hash_of(page + k, p.size));
      if (p.home < 0) return -1;
      if (p.home == no) {
        p.reachable = true;
        result_->reachable++;
        for (int j = 0; j < count && p.kind != CHECK_DUPLICATE; j++) {
          const Pair &q = pairs[j];
          if (q.reachable && q.size == p.size && memcmp(page + q.start, page + k, p.size) == 0)
            p.kind = CHECK_DUPLICATE;
        }
      } else {
        const char *at_home = pages_.get(page_fd_, p.home);
        if (at_home == nullptr) return -1;
        vorb_item key = {page + k, p.size};
        bool there = page_is_valid(at_home) && page_find_key(at_home, page_entry(at_home, 0), key);
        p.kind = there ? CHECK_STALE : CHECK_LOST;
      }
      pairs[count++] = p;
    }

    // Stale keys are removed from `page`; `original` keeps their bytes.
    char original[PAGE_SIZE];
    memcpy(original, page, PAGE_SIZE);
    bool rewrite = false;
    for (int j = 0; j < count; j++) {
      const Pair &p = pairs[j];
      if (p.reachable && p.kind != CHECK_DUPLICATE) continue;
      switch (p.kind) {
        case CHECK_DUPLICATE: result_->duplicates++; break;
        case CHECK_LOST: result_->lost++; break;
        default: result_->stale++; break;
      }
      bool removed = repair_ && p.kind == CHECK_STALE;
      if (removed) {
        // Every copy of this key on the page is off its home page, so the
        // first match is a stale copy too.
        vorb_item key = {original + p.start, p.size};
        page_delete_pair(page, key);
        result_->removed++;
        rewrite = true;
      }
      found(p.kind, no, p.home, original + p.start, p.size, removed);
    }
    if (!rewrite) return 0;
    pages_.drop(no);
    return write_at(page_fd_, page, PAGE_SIZE, static_cast<off_t>(no) * PAGE_SIZE);
  }

  bool repair_;
  check_result *result_;
  Report report_;
  void *ctx_;
  int dir_fd_ = -1, page_fd_ = -1;
  int32_t dir_bits_ = 0;
  Cache blocks_, pages_;
};

}  // namespace

const char *check_kind_name(check_kind kind) {
  switch (kind) {
    case CHECK_BAD_PAGE: return "bad page";
    case CHECK_DUPLICATE: return "duplicate key";
    case CHECK_LOST: return "lost pair";
    case CHECK_STALE: return "stale copy";
  }
  return "unknown";
}

int check_store_raw(const char *dir_name, const char *page_name, bool repair,
                    check_result *result, void (*report)(void *ctx, const check_finding &),
                    void *ctx) {
  *result = check_result();
  int rc, saved;
  {
    Checker checker(repair, result, report, ctx);
    rc = checker.run(dir_name, page_name);
    saved = errno;
  }  // closing the files must not change the errno reported
  errno = saved;
  return rc;
}
