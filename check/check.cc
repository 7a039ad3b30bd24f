#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir.h"
#include "page.h"
#include "vorb.h"

namespace {

// A directory file whose size in bits overflows the handle's bit count is
// refused, as the engine refuses to open it.
const off_t kDirFileLimit = DIR_FILE_LIMIT;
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
  typedef void (*PairReport)(void *ctx, const check_pair &);
  Checker(bool repair, check_result *result, Report report, PairReport pair, void *ctx)
      : repair_(repair), result_(result), report_(report), pair_(pair), ctx_(ctx) {}
  ~Checker() {
    if (!owns_fds_) return;
    if (dir_fd_ >= 0) close(dir_fd_);
    if (page_fd_ >= 0) close(page_fd_);
  }

  int run(const char *dir_name, const char *page_name) {
    int mode = repair_ ? O_RDWR : O_RDONLY;
    owns_fds_ = true;
    page_fd_ = open(page_name, mode | O_CLOEXEC);
    if (page_fd_ < 0) return -1;
    dir_fd_ = open(dir_name, mode | O_CLOEXEC);
    if (dir_fd_ < 0) return -1;
    return run_fds();
  }

  // On files the caller opened (and closes).
  int run_on(int dir_fd, int page_fd) {
    dir_fd_ = dir_fd;
    page_fd_ = page_fd;
    return run_fds();
  }

 private:
  int run_fds() {
    if (!blocks_.init(kBlockSlots, DIR_BLOCK_SIZE) || !pages_.init(kPageSlots, PAGE_SIZE)) {
      errno = ENOMEM;
      return -1;
    }
    struct stat st;
    if (fstat(dir_fd_, &st) < 0) return -1;
    if (st.st_size >= kDirFileLimit) {
      errno = EFBIG;
      return -1;
    }
    off_t dir_size = st.st_size;
    if (dir_size % DIR_BLOCK_SIZE != 0) {
      // The engine writes whole blocks only: a part block is a cut file.
      result_->dir_length = true;
      check_finding f = finding(CHECK_DIR_LENGTH, -1);
      f.dir_bytes = dir_size;
      if (repair_) {
        off_t whole = (dir_size / DIR_BLOCK_SIZE + 1) * DIR_BLOCK_SIZE;
        if (whole < kDirFileLimit) {
          if (ftruncate(dir_fd_, whole) < 0) return -1;
          dir_size = whole;
          f.removed = true;
        }
      }
      found(f);
    }
    dir_bits_ = static_cast<int32_t>(dir_size * 8);
    if (fstat(page_fd_, &st) < 0) return -1;
    result_->pages = (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE;
    return pass(st.st_size);
  }

  struct Pair {
    int32_t key, key_size, value, value_size;  // offsets in the page and sizes
  };

  // 1 set, 0 clear, -1 when its block cannot be read.
  int bit(int32_t b) {
    const char *block = blocks_.get(dir_fd_, b / kBlockBits);
    if (block == nullptr) return -1;
    unsigned char byte = static_cast<unsigned char>(block[(b / 8) % DIR_BLOCK_SIZE]);
    return (byte >> (b % 8)) & 1;
  }

  // The page a lookup of `hash` reads, or -1 when the directory cannot be
  // read; `*depth` gets the depth of its leaf.  The same walk as a fetch:
  // down from the root while the node's bit counts and is set, never deeper
  // than DIR_MAX_DEPTH.
  int64_t home(uint32_t hash, int *depth = nullptr) {
    int64_t b = 0;
    int d = 0;
    while (b < dir_bits_ && d < DIR_MAX_DEPTH) {
      int set = bit(static_cast<int32_t>(b));
      if (set < 0) return -1;
      if (!set) break;
      b = 2 * b + 1 + ((hash >> d) & 1);
      d++;
    }
    if (depth != nullptr) *depth = d;
    return hash & ((UINT32_C(1) << d) - 1);
  }

  enum Reach { kReached, kSplitLeftover, kNotReached, kReadError };

  // Whether any walk leads to page `no`.  A walk takes the low bits of the
  // hash, so only a hash equal to `no` in those bits can get there: the walk
  // of `no` itself decides.  The page a leaf's next split creates is written
  // before the directory bit that leads to it.
  Reach reach(int64_t no, int *depth) {
    int &d = *depth;
    int64_t leaf = home(static_cast<uint32_t>(no), &d);
    if (leaf < 0) return kReadError;
    if (leaf == no) return kReached;
    if (d < DIR_MAX_DEPTH && no < (static_cast<int64_t>(1) << (d + 1))) return kSplitLeftover;
    return kNotReached;
  }

  // Whether a pair of hash `h` on page `no` (reached as `r` at `depth`),
  // whose key leads to `home`, is one that an interrupted split leaves: a
  // split writes the page it creates, then the directory bit, then the page
  // it keeps, so the page it keeps still holds the pairs that moved on (the
  // key parts from the page only at its last level), and the page it
  // creates may hold those that were to move (the next split of the leaf
  // `home`).  Such a copy may hold an older value, or one whose store never
  // finished; elsewhere the checker cannot tell which value is current.
  // Splits of one page can be cut off one after the other: the page kept at
  // each of them (its bit of that level clear) still holds what every one
  // of them moved on, until a split of it finishes.
  static bool split_leftover(int64_t no, Reach r, int depth, int64_t home, uint32_t h) {
    uint32_t page = static_cast<uint32_t>(no);
    if (r == kReached) {
      if (depth == 0) return false;
      const uint32_t mask = (UINT32_C(1) << depth) - 1;
      const uint32_t diff = (h ^ page) & mask;
      if (diff == UINT32_C(1) << (depth - 1)) return true;
      // The first level at which the copy left this page's path, and the
      // page kept by that split and by every later one.
      return diff != 0 && ((page & mask) >> __builtin_ctz(diff)) == 0;
    }
    return r == kSplitLeftover && home == (page & ((UINT32_C(1) << depth) - 1)) &&
           ((h >> depth) & 1) != 0;
  }

  check_finding finding(check_kind kind, int64_t page) const {
    check_finding f = {kind, page, -1, nullptr, 0, false, false, 0, 0, 0, 0, false, false};
    return f;
  }
  void found(const check_finding &f) {
    if (report_ != nullptr) report_(ctx_, f);
  }

  // What page `home` holds under the key of `p` (on `page`): 1 the same
  // value, 0 another one, -1 not the key at all, -2 when it cannot be read.
  int copy_at_home(int64_t home, const char *page, const Pair &p) {
    const char *at_home = pages_.get(page_fd_, home);
    if (at_home == nullptr) return -2;
    if (!page_is_valid(at_home)) return -1;
    vorb_item key = {const_cast<char *>(page) + p.key, p.key_size};
    vorb_item v = page_get_value(at_home, key);
    if (v.ptr == nullptr) return -1;
    return v.size == p.value_size && memcmp(v.ptr, page + p.value, v.size) == 0 ? 1 : 0;
  }

  int pass(off_t size) {
    alignas(4) char page[PAGE_SIZE];
    for (off_t off = 0; off < size; off += PAGE_SIZE) {
      // A hole reads as empty pages: jump to the next data.
      off_t data = lseek(page_fd_, off, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but hole to the end
      if (data > off) off = data / PAGE_SIZE * PAGE_SIZE;
      if (off >= size) break;
      if (read_at(page_fd_, page, PAGE_SIZE, off) < 0) return -1;
      result_->pages_read++;
      if (check_page(off / PAGE_SIZE, page) < 0) return -1;
    }
    return 0;
  }

  // Whether entries 1..c of `page` make a well-formed page with no key held
  // twice.
  static bool valid_with_count(const char *page, int c) {
    alignas(4) char copy[PAGE_SIZE];
    memcpy(copy, page, PAGE_SIZE);
    page_set_entry(copy, 0, c);
    if (!page_is_valid(copy)) return false;
    int end = PAGE_SIZE;
    for (int i = 1; i < c; i += 2) {
      int k = page_entry(copy, i);
      vorb_item key = {copy + k, end - k};
      if (page_find_key(copy, i, key) != 0) return false;
      end = page_entry(copy, i + 1);
    }
    return true;
  }

  // The counts one bit away from the page's that make it well formed: the
  // smallest, and the largest below `below` (-1 for none).
  static void one_bit_counts(const char *page, int below, int *smallest, int *largest) {
    const unsigned declared = static_cast<uint16_t>(page_entry(page, 0));
    const int most = PAGE_SIZE / 2 - 2;
    *smallest = *largest = -1;
    for (int b = 0; b < 16; b++) {
      int c = static_cast<int16_t>(static_cast<uint16_t>(declared ^ (1u << b)));
      if (c < 0 || c > most || c % 2 != 0 || !valid_with_count(page, c)) continue;
      if (*smallest < 0 || c < *smallest) *smallest = c;
      if (c < below && c > *largest) *largest = c;
    }
  }

  // The length of the table as far as its offsets keep their order and
  // make a well-formed page: the count a page whose count word is lost had
  // (or that and the pair deleted last).
  static int ordered_run(const char *page) {
    const int most = PAGE_SIZE / 2 - 2;
    int n = 0, prev = PAGE_SIZE;
    for (int j = 1; j <= most; j++) {
      int e = page_entry(page, j);
      if (e > prev || e < 2 * j + 2) break;
      prev = e;
      if (j % 2 == 0) n = j;
    }
    while (n > 0 && !valid_with_count(page, n)) n -= 2;
    return n;
  }

  // Rebuilds a page that fails the page check from the pairs that can be
  // read from it intact.  A damaged count is mended first (see below).
  // Then the offsets of a
  // page never increase from 1024 down to the end of the table: the longest
  // run of offsets (in table order, gaps allowed) that keeps that order is
  // taken as sound, and a damaged offset falls out of it.  A pair is intact
  // when the three offsets that bound it are sound and it is no larger than
  // a store accepts.  An intact pair whose key leads to this page goes on
  // the rebuilt page (a later copy of a key already there does not); one
  // whose key leads elsewhere (damaged key bytes, a boundary moved into the
  // key, or a pair that really belongs there) is given in `away`, and lost
  // by the rewrite unless its page holds the same pair.  A damaged count
  // is otherwise replaced by the length of the table as far as its offsets
  // keep their order.  The pairs kept are also given in `here`, as offsets
  // into `page`.  Returns -1 when a page cannot be read.
  int salvage(int64_t no, const char *page, char *out, Pair *here, int *here_count, Pair *away,
              int *away_count, check_finding *f, int32_t *lost) {
    memset(out, 0, PAGE_SIZE);
    f->intact = f->unreadable = f->elsewhere = 0;
    *here_count = *away_count = 0;
    *lost = 0;
    const int most = PAGE_SIZE / 2 - 2;
    int n = page_entry(page, 0);
    // A count one bit away from a well-formed page may be the damage.  The
    // two entries past a page's count keep the offsets of the pair deleted
    // last, so a count too large by one pair would bring that pair back: an
    // odd or impossible count is taken as the smallest well-formed one near
    // it, and a possible one as the largest below it when the entries past
    // that hold at most one pair.
    int smallest, largest;
    one_bit_counts(page, n, &smallest, &largest);
    int fixed = -1;
    if (n < 0 || n > most || n % 2 != 0) {
      // A count damaged in more than one bit: the table itself says how
      // long it is, as far as its offsets keep their order.  The one bit
      // away is taken only when the table runs on past it by no more than
      // the pair deleted last.
      int run = ordered_run(page);
      if (smallest >= 0 && run <= smallest + 2) {
        fixed = smallest;
        f->unreadable += (run - smallest) / 2;  // it may have been a pair: not kept
      } else {
        fixed = run;
      }
    } else if (largest >= 0) {
      // Lowered only when what lies past the lower count is what a delete
      // leaves there (one whole pair) and never-written entries: entries
      // that are neither say the damage is in the offsets, not the count.
      int beyond = 0;  // pairs past it that look whole
      bool other = false;
      for (int i = largest + 2; i <= n; i += 2) {
        int k = page_entry(page, i - 1), v = page_entry(page, i);
        if (v >= 2 * n + 2 && v <= k && k <= PAGE_SIZE)
          beyond++;
        else if (k != 0 || v != 0)
          other = true;
      }
      if (beyond <= 1 && !other) {
        fixed = largest;
        f->unreadable += beyond;  // it may have been a pair: not kept
      }
    }
    if (fixed >= 0) n = fixed;
    const int low = 2 * n + 2;
    // Longest subsequence of entries 1..n that does not increase, by
    // patience sorting; entry 0 stands for the page end and always counts.
    int tails[PAGE_SIZE / 2], parent[PAGE_SIZE / 2];
    bool sound[PAGE_SIZE / 2] = {};
    int len = 0;
    for (int i = 1; i <= n; i++) {
      int e = page_entry(page, i);
      if (e < low || e > PAGE_SIZE) continue;
      int lo = 0, hi = len;  // first tail smaller than e
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (page_entry(page, tails[mid]) >= e) lo = mid + 1; else hi = mid;
      }
      parent[i] = lo > 0 ? tails[lo - 1] : 0;
      tails[lo] = i;
      if (lo == len) len++;
    }
    for (int i = len > 0 ? tails[len - 1] : 0; i > 0; i = parent[i]) sound[i] = true;
    sound[0] = true;
    // An offset out of its place between sound neighbours that one bit
    // puts back in place, in one way only (a key's also with its hash
    // leading here), is mended: its pair's bytes are sound.
    int entries[PAGE_SIZE / 2];
    entries[0] = PAGE_SIZE;
    for (int i = 1; i <= n; i++) entries[i] = page_entry(page, i);
    for (int i = 1; i <= n; i++) {
      if (sound[i]) continue;
      int above = PAGE_SIZE, below = low;
      for (int j = i - 1; j >= 0; j--)
        if (sound[j]) {
          above = entries[j];
          break;
        }
      for (int j = i + 1; j <= n; j++)
        if (sound[j]) {
          below = entries[j];
          break;
        }
      int found = -1, ways = 0;
      for (int b = 0; b < 16; b++) {
        int c = static_cast<int16_t>(static_cast<uint16_t>(entries[i] ^ (1 << b)));
        if (c < below || c > above || c < low) continue;
        if (i % 2 == 1 && sound[i - 1]) {  // a key's start: its key must lead here
          int64_t h = home(hash_of(page + c, entries[i - 1] - c));
          if (h < 0) return -1;
          if (h != no) continue;
        }
        found = c;
        ways++;
      }
      if (ways == 1) {
        entries[i] = found;
        sound[i] = true;
      }
    }
    auto at = [&](int i) { return entries[i]; };

    for (int j = 1; 2 * j <= n; j++) {
      if (!sound[2 * j - 2] || !sound[2 * j - 1] || !sound[2 * j] ||
          at(2 * j - 2) - at(2 * j) > PAIR_MAX) {
        ++f->unreadable;
        continue;
      }
      Pair p = {at(2 * j - 1), at(2 * j - 2) - at(2 * j - 1), at(2 * j), at(2 * j - 1) - at(2 * j)};
      vorb_item key = {const_cast<char *>(page) + p.key, p.key_size};
      int64_t h = home(hash_of(key.ptr, key.size));
      if (h < 0) return -1;
      if (h == no) {
        // A key twice: lookups would return the first.
        if (page_get_value(out, key).ptr != nullptr) {
          ++f->unreadable;
          continue;
        }
        vorb_item value = {const_cast<char *>(page) + p.value, p.value_size};
        page_put_pair(out, key, value);
        here[(*here_count)++] = p;
        ++f->intact;
        continue;
      }
      away[(*away_count)++] = p;
      ++f->elsewhere;
      int there = copy_at_home(h, page, p);
      if (there == -2) return -1;
      if (there != 1) ++*lost;  // a copy of the reachable pair loses nothing
    }
    return 0;
  }

  void report_pair(check_pair_kind kind, int64_t no, int64_t home, const char *page,
                   const Pair &p, bool bad, bool split_copy, bool next_split) {
    if (pair_ == nullptr) return;
    check_pair c = {kind,        no,          home,    page + p.key, p.key_size, page + p.value,
                    p.value_size, bad,        split_copy, next_split};
    pair_(ctx_, c);
  }

  int check_page(int64_t no, char *page) {
    // The pairs to look at: a well-formed page's, or the intact pairs of one
    // that is not (those on their page first, as a rewrite keeps them).
    Pair list[PAGE_SIZE / 4];  // a valid page holds at most 255 pairs
    int count = 0;
    bool bad = !page_is_valid(page);
    const bool from_bad_page = bad;
    alignas(4) char rebuilt[PAGE_SIZE];
    if (bad) {
      result_->bad_pages++;
      check_finding f = finding(CHECK_BAD_PAGE, no);
      Pair away[PAGE_SIZE / 4];
      int away_count;
      int32_t lost;
      if (salvage(no, page, rebuilt, list, &count, away, &away_count, &f, &lost) < 0) return -1;
      if (repair_) {
        pages_.drop(no);
        if (write_at(page_fd_, rebuilt, PAGE_SIZE, static_cast<off_t>(no) * PAGE_SIZE) < 0)
          return -1;
        f.removed = true;
        result_->salvaged_pages++;
        result_->salvaged_pairs += f.intact;
        result_->salvage_lost += f.unreadable + lost;
      }
      found(f);
      if (repair_) {
        // The rewritten page is checked as any other.
        memcpy(page, rebuilt, PAGE_SIZE);
        bad = false;
        count = 0;
      } else {
        // The pairs that lead elsewhere, after those of the page.
        for (int i = 0; i < away_count; i++) list[count++] = away[i];
      }
    }
    if (!bad) {
      int n = page_entry(page, 0), end = PAGE_SIZE;
      for (int i = 1; i < n; i += 2) {
        int k = page_entry(page, i), v = page_entry(page, i + 1);
        list[count++] = Pair{k, end - k, v, k - v};
        end = v;
      }
    }
    if (count == 0) return 0;
    int depth;
    Reach r = reach(no, &depth);
    if (r == kReadError) return -1;
    bool finished_split = false;
    if (r == kSplitLeftover) {
      // An interrupted split copies pairs of the leaf here and leaves the
      // leaf as it was: a page that shares no key with its leaf, whose leaf
      // holds no key that the split would have moved here, was made by a
      // split that finished.
      const int64_t leaf = no & ((INT64_C(1) << depth) - 1);
      const char *at_leaf = pages_.get(page_fd_, leaf);
      if (at_leaf == nullptr) return -1;
      bool shares = !page_is_valid(at_leaf);
      for (int i = 1; !shares && i < page_entry(at_leaf, 0); i += 2) {
        int k = page_entry(at_leaf, i), end = i == 1 ? PAGE_SIZE : page_entry(at_leaf, i - 1);
        shares = ((hash_of(at_leaf + k, end - k) >> depth) & 1) != 0;
      }
      for (int c = 0; c < count && !shares; c++) {
        int64_t h = home(hash_of(page + list[c].key, list[c].key_size));
        if (h < 0) return -1;
        int there = copy_at_home(h, page, list[c]);
        if (there == -2) return -1;
        shares = there >= 0;
      }
      // Its pairs are then lost to lookups by a directory bit cleared since,
      // or (the files cannot tell) copies of pairs all deleted since: they
      // are reported as lost, not as copies a split left, so that repair
      // keeps them.  The page itself is not called unreachable, as the
      // store's own interrupted split can leave it so.
      finished_split = !shares;
    }
    if (r == kNotReached) {
      result_->unreachable_pages++;
      found(finding(CHECK_UNREACHABLE, no));
    }

    struct Seen {
      Pair p;
      int64_t home;
      check_kind kind;  // CHECK_DUPLICATE for a reachable pair seen before
      bool reachable;
      bool other_value;  // a stale copy with another value than the reachable one
      bool leftover;     // where an interrupted split leaves copies
    };
    Seen pairs[PAGE_SIZE / 4];
    for (int c = 0; c < count; c++) {
      const Pair &p = list[c];
      Seen s = {p, 0, CHECK_STALE, false, false, false};
      result_->pairs++;
      uint32_t h = hash_of(page + p.key, p.key_size);
      s.home = home(h);
      if (s.home < 0) return -1;
      if (s.home == no) {
        s.reachable = true;
        result_->reachable++;
        for (int j = 0; j < c && s.kind != CHECK_DUPLICATE; j++) {
          const Seen &q = pairs[j];
          if (q.reachable && q.p.key_size == p.key_size &&
              memcmp(page + q.p.key, page + p.key, p.key_size) == 0)
            s.kind = CHECK_DUPLICATE;
        }
      } else {
        int there = copy_at_home(s.home, page, p);
        if (there == -2) return -1;
        s.kind = there == 1 ? CHECK_STALE : there == 0 ? CHECK_DIFFERS : CHECK_LOST;
        s.leftover = !finished_split && split_leftover(no, r, depth, s.home, h);
        if (s.kind == CHECK_DIFFERS && s.leftover) {
          s.kind = CHECK_STALE;
          s.other_value = true;
        }
      }
      pairs[c] = s;
    }

    // Repair keeps every pair but the stale copies, in table order.
    alignas(4) char kept[PAGE_SIZE] = {};
    bool rewrite = false;
    for (int j = 0; j < count; j++) {
      const Seen &s = pairs[j];
      check_pair_kind pk = s.reachable ? (s.kind == CHECK_DUPLICATE ? PAIR_DUPLICATE : PAIR_FOUND)
                           : s.kind == CHECK_STALE ? (s.other_value ? PAIR_STALE_OTHER : PAIR_STALE)
                           : s.kind == CHECK_DIFFERS ? PAIR_DIFFERS
                                                     : PAIR_LOST;
      // Of the two pages of a split, only the one it keeps (bit depth-1 of
      // its number clear) can hold what the split moved on.
      bool kept_page = depth > 0 && ((no >> (depth - 1)) & 1) == 0;
      report_pair(pk, no, s.home, page, s.p, from_bad_page, s.leftover && r == kReached && kept_page,
                  s.leftover && r == kSplitLeftover);
      bool removed = false;
      if (!s.reachable || s.kind == CHECK_DUPLICATE) {
        switch (s.kind) {
          case CHECK_DUPLICATE: result_->duplicates++; break;
          case CHECK_LOST: result_->lost++; break;
          case CHECK_DIFFERS: result_->differing++; break;
          default: (s.other_value ? result_->stale_kept : result_->stale)++; break;
        }
        removed = repair_ && s.kind == CHECK_STALE && !s.other_value;
        check_finding f = finding(s.kind, no);
        f.home = s.home;
        f.key = page + s.p.key;
        f.key_size = s.p.key_size;
        f.removed = removed;
        f.other_value = s.other_value;
        f.deleted_since = s.kind == CHECK_LOST && s.leftover &&
                          ((r == kReached && kept_page) || r == kSplitLeftover);
        f.next_split_page = f.deleted_since && r == kSplitLeftover;
        found(f);
      }
      if (removed) {
        result_->removed++;
        rewrite = true;
        continue;
      }
      vorb_item key = {page + s.p.key, s.p.key_size};
      vorb_item value = {page + s.p.value, s.p.value_size};
      page_put_pair(kept, key, value);
    }
    if (!rewrite || bad) return 0;
    pages_.drop(no);
    return write_at(page_fd_, kept, PAGE_SIZE, static_cast<off_t>(no) * PAGE_SIZE);
  }

  bool repair_;
  check_result *result_;
  Report report_;
  PairReport pair_;
  void *ctx_;
  bool owns_fds_ = false;
  int dir_fd_ = -1, page_fd_ = -1;
  int32_t dir_bits_ = 0;
  Cache blocks_, pages_;
};

}  // namespace

const char *check_kind_name(check_kind kind) {
  switch (kind) {
    case CHECK_DIR_LENGTH: return "directory length";
    case CHECK_BAD_PAGE: return "bad page";
    case CHECK_UNREACHABLE: return "unreachable page";
    case CHECK_DUPLICATE: return "duplicate key";
    case CHECK_LOST: return "lost pair";
    case CHECK_DIFFERS: return "differing copy";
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
    Checker checker(repair, result, report, nullptr, ctx);
    rc = checker.run(dir_name, page_name);
    saved = errno;
  }  // closing the files must not change the errno reported
  errno = saved;
  return rc;
}

int check_store_fds_raw(int dir_fd, int page_fd, check_result *result,
                        void (*report)(void *ctx, const check_finding &),
                        void (*pair)(void *ctx, const check_pair &), void *ctx) {
  *result = check_result();
  Checker checker(false, result, report, pair, ctx);
  return checker.run_on(dir_fd, page_fd);
}
