#include "page.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

struct Page {
  alignas(4) char bytes[VORB_PAGE_SIZE];
  Page() { memset(bytes, 0, sizeof bytes); }
  int count() const { return page_entry(bytes, 0); }
  void put(const std::string &k, const std::string &v) { page_put_pair(bytes, item(k), item(v)); }
  std::string get(const std::string &k) const { return str(page_get_value(bytes, item(k))); }
};

Page with_pairs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  Page p;
  for (auto &kv : pairs) p.put(kv.first, kv.second);
  return p;
}

// One memory page of readable, writable bytes between two that fault on any
// access: a page placed at either end of it shows a read past its bounds.
class Guarded {
 public:
  Guarded() {
    char *m = static_cast<char *>(
        mmap(nullptr, 3 * os_page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (m == MAP_FAILED || mprotect(m, os_page_, PROT_NONE) != 0 ||
        mprotect(m + 2 * os_page_, os_page_, PROT_NONE) != 0)
      return;
    area_ = m;
  }
  ~Guarded() {
    if (area_ != nullptr) munmap(area_, 3 * os_page_);
  }
  bool ok() const { return area_ != nullptr; }
  char *at_start() const { return area_ + os_page_; }
  char *at_end() const { return area_ + 2 * os_page_ - VORB_PAGE_SIZE; }

 private:
  const long os_page_ = sysconf(_SC_PAGESIZE);
  char *area_ = nullptr;
};

TEST(PageTest, PutPairPacksFromEnd) {
  Page p;
  p.put("abc", "vwxyz");
  const unsigned char head[] = {0x02, 0x00, 0xFD, 0x03, 0xF8, 0x03};
  EXPECT_EQ(0, memcmp(p.bytes, head, sizeof head));
  EXPECT_EQ("vwxyzabc", std::string(p.bytes + 1016, 8));
  p.put("k", "");
  EXPECT_EQ(4, p.count());
  EXPECT_EQ(1015, page_entry(p.bytes, 3));  // key right below the first value
  EXPECT_EQ(1015, page_entry(p.bytes, 4));  // empty value: same offset
  EXPECT_EQ("", p.get("k"));
  EXPECT_NE(nullptr, page_get_value(p.bytes, item("k")).ptr);
  EXPECT_EQ(1, page_is_valid(p.bytes));
}

TEST(PageTest, RoomLimits) {
  Page empty;
  EXPECT_EQ(1, page_fits(empty.bytes, VORB_PAGE_SIZE - 6));
  EXPECT_EQ(0, page_fits(empty.bytes, VORB_PAGE_SIZE - 5));
  EXPECT_EQ(1, page_is_valid(empty.bytes));
  EXPECT_TRUE(is_null(page_nth_key(empty.bytes, 0)));
  EXPECT_EQ(0, page_find_key(empty.bytes, 0, item("")));

  // 255 empty pairs take 4 bytes each and fill the page exactly.
  Page full;
  for (int i = 0; i < 255; i++) {
    ASSERT_EQ(1, page_fits(full.bytes, 0)) << i;
    full.put("", "");
  }
  EXPECT_EQ(510, full.count());
  EXPECT_EQ(0, page_fits(full.bytes, 0));
  EXPECT_EQ(1, page_is_valid(full.bytes));

  Page one = with_pairs({{std::string(500, 'k'), std::string(500, 'v')}});
  EXPECT_EQ(1, page_fits(one.bytes, 1024 - 1000 - 6 - 4));
  EXPECT_EQ(0, page_fits(one.bytes, 1024 - 1000 - 6 - 3));
}

TEST(PageTest, FindKeyComparesLengthFirst) {
  Page three = with_pairs({{"abc", "1"}});
  EXPECT_EQ("<null>", three.get("ab"));
  EXPECT_EQ("1", three.get("abc"));
  Page two = with_pairs({{"ab", "2"}});
  EXPECT_EQ("<null>", two.get("abc"));
  EXPECT_EQ("<null>", two.get(""));
  Page empty_key = with_pairs({{"x", "1"}, {"", "e"}});
  EXPECT_EQ("e", empty_key.get(""));
  EXPECT_EQ(3, page_find_key(empty_key.bytes, 4, item("")));
}

TEST(PageTest, DeleteFirstMovesLaterPairsUp) {
  Page p = with_pairs({{"one", "first value"}, {"two", "2"}, {"three", "third"}});
  Page leftovers = p;
  ASSERT_EQ(1, page_delete_pair(p.bytes, item("one")));
  Page expect = with_pairs({{"two", "2"}, {"three", "third"}});
  // The used part equals appending the remaining pairs to an empty page.
  int low = page_entry(p.bytes, 4);
  EXPECT_EQ(4, p.count());
  EXPECT_EQ(0, memcmp(p.bytes, expect.bytes, 10));
  EXPECT_EQ(0, memcmp(p.bytes + low, expect.bytes + low, VORB_PAGE_SIZE - low));
  // Free space and the two entries past the count keep their old bytes.
  EXPECT_EQ(page_entry(leftovers.bytes, 5), page_entry(p.bytes, 5));
  EXPECT_EQ(page_entry(leftovers.bytes, 6), page_entry(p.bytes, 6));
  int old_low = page_entry(leftovers.bytes, 6);
  EXPECT_EQ(0, memcmp(p.bytes + old_low, leftovers.bytes + old_low, low - old_low));
  EXPECT_EQ("2", p.get("two"));
  EXPECT_EQ("third", p.get("three"));
}

TEST(PageTest, DeleteMiddleAndLast) {
  Page p = with_pairs({{"a", "1"}, {"b", "22"}, {"c", "333"}});
  Page before = p;
  ASSERT_EQ(1, page_delete_pair(p.bytes, item("c")));
  // Removing the last pair changes only the count.
  EXPECT_EQ(4, p.count());
  EXPECT_EQ(0, memcmp(p.bytes + 2, before.bytes + 2, VORB_PAGE_SIZE - 2));
  ASSERT_EQ(1, page_delete_pair(p.bytes, item("a")));
  EXPECT_EQ("22", p.get("b"));
  EXPECT_EQ("<null>", p.get("a"));
  EXPECT_EQ(0, page_delete_pair(p.bytes, item("a")));
  ASSERT_EQ(1, page_delete_pair(p.bytes, item("b")));
  EXPECT_EQ(0, p.count());
  EXPECT_EQ(0, page_delete_pair(p.bytes, item("b")));

  Page empties = with_pairs({{"", ""}, {"x", ""}, {"", "y"}});
  ASSERT_EQ(1, page_delete_pair(empties.bytes, item("")));  // first match wins
  EXPECT_EQ("", empties.get("x"));
  EXPECT_EQ("y", empties.get(""));
}

TEST(PageTest, NthKeyInTableOrder) {
  Page p = with_pairs({{"k0", "v"}, {"", "v"}, {"k2", ""}});
  EXPECT_EQ("k0", str(page_nth_key(p.bytes, 0)));
  EXPECT_EQ("", str(page_nth_key(p.bytes, 1)));
  EXPECT_NE(nullptr, page_nth_key(p.bytes, 1).ptr);
  EXPECT_EQ("k2", str(page_nth_key(p.bytes, 2)));
  EXPECT_TRUE(is_null(page_nth_key(p.bytes, 3)));
  EXPECT_TRUE(is_null(page_nth_key(p.bytes, 1000000)));
}

TEST(PageTest, ValidityCheck) {
  struct Case {
    const char *what;
    std::initializer_list<int> entries;  // entry 0 is the count
    int valid;
  };
  const Case cases[] = {
      {"empty", {0}, 1},
      {"one pair", {2, 1000, 990}, 1},
      {"empty key and value", {2, 1024, 1024}, 1},
      {"negative count", {-1}, 0},
      {"count 512", {512}, 0},
      {"count 513", {513}, 0},
      {"odd count", {1, 1000}, 0},
      {"key offset past the page", {2, 1025, 1000}, 0},
      {"value above its key", {2, 1000, 1001}, 0},
      {"key above the previous value", {4, 1000, 990, 995, 980}, 0},
      {"data inside the offset table", {2, 1024, 5}, 0},
      {"negative offset", {2, 1000, -4}, 0},
      {"lowest offset just past the table", {2, 1024, 6}, 1},
  };
  for (const Case &c : cases) {
    Page p;
    int i = 0;
    for (int e : c.entries) page_set_entry(p.bytes, i++, e);
    EXPECT_EQ(c.valid, page_is_valid(p.bytes)) << c.what;
    // The search in place and the checked copy make the same tests as they read.
    EXPECT_EQ(c.valid ? PAGE_ABSENT : PAGE_INVALID, page_search_in_place(p.bytes, item("zz")))
        << c.what;
    Page copy;
    EXPECT_EQ(c.valid, page_copy_checked(copy.bytes, p.bytes)) << c.what;
  }
  Page all_empty;
  page_set_entry(all_empty.bytes, 0, 510);
  for (int i = 1; i <= 510; i++) page_set_entry(all_empty.bytes, i, 1024);
  EXPECT_EQ(1, page_is_valid(all_empty.bytes)) << "255 empty pairs";
}

// The search in place over pages of every kind: valid ones, valid ones with
// bytes changed, torn ones (the start of one image over the rest of
// another, as a reader of a page being rewritten sees it) and random bytes.
// On a page that passes the page check it must answer as page_find_key
// does; on any other it must never say "absent", since the copy path would
// report the damage.  The checked copy must accept exactly the pages that
// pass, and give each of their pairs (over a buffer that held another page).
// The page lies against inaccessible memory on either side, so a read
// outside it faults, and also at an odd address.
TEST(PageTest, SearchInPlaceOverRandomAndTornPages) {
  Guarded guarded;
  ASSERT_TRUE(guarded.ok());
  char *const at_start = guarded.at_start();
  char *const at_end = guarded.at_end();
  char *const at_odd = at_start + 1;  // read a byte at a time

  std::mt19937 rng(5);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() % 4 == 0 ? 'k' : rng());
    return s;
  };
  // A valid page of random pairs, and the keys stored on it.
  auto random_page = [&](Page *p, std::vector<std::string> *keys) {
    int pairs = static_cast<int>(rng() % 40);
    for (int i = 0; i < pairs; i++) {
      std::string k = bytes(rng() % 3 == 0 ? rng() % 3 : rng() % 40);
      std::string v = bytes(rng() % 4 == 0 ? rng() % 300 : rng() % 30);
      if (!page_fits(p->bytes, static_cast<int32_t>(k.size() + v.size()))) break;
      p->put(k, v);
      keys->push_back(k);
    }
  };
  long tried[4] = {}, valid = 0;
  for (int round = 0; round < 20000; round++) {
    std::vector<std::string> keys;
    Page a, b;
    random_page(&a, &keys);
    const int kind = round % 4;
    if (kind == 1) {  // a few bytes changed, mostly in the offset table
      for (int i = static_cast<int>(rng() % 4); i >= 0; i--)
        a.bytes[rng() % 3 == 0 ? rng() % VORB_PAGE_SIZE : rng() % 64] = static_cast<char>(rng());
    } else if (kind == 2) {  // torn: the start of b over a
      random_page(&b, &keys);
      size_t cut = rng() % (VORB_PAGE_SIZE + 1);
      memcpy(a.bytes, b.bytes, cut);
    } else if (kind == 3) {  // random bytes, a small count
      for (char &c : a.bytes) c = static_cast<char>(rng());
      page_set_entry(a.bytes, 0, static_cast<int>(rng() % 24) - 2);
    }
    tried[kind]++;
    for (int i = 0; i < 3; i++) keys.push_back(bytes(rng() % 8));
    const bool ok = page_is_valid(a.bytes) != 0;
    valid += ok;
    for (char *place : {at_start, at_end, at_odd}) {
      memcpy(place, a.bytes, VORB_PAGE_SIZE);
      Page copy;
      memset(copy.bytes, 'x', VORB_PAGE_SIZE);
      ASSERT_EQ(ok, page_copy_checked(copy.bytes, place) != 0) << "round " << round;
      for (int o = 0; ok && o <= a.count() / 2; o++) {
        vorb_item want_value = nullitem, got_value = nullitem;
        const vorb_item want = page_nth_pair(a.bytes, o, &want_value);
        const vorb_item got = page_nth_pair(copy.bytes, o, &got_value);
        ASSERT_EQ(str(want), str(got)) << "round " << round;
        ASSERT_EQ(str(want_value), str(got_value)) << "round " << round;
        ASSERT_EQ(str(page_nth_key(a.bytes, o)), str(want)) << "round " << round;
      }
      for (const std::string &k : keys) {
        int got = page_search_in_place(place, item(k));
        if (ok) {
          ASSERT_EQ(page_find_key(a.bytes, a.count(), item(k)) ? PAGE_FOUND : PAGE_ABSENT, got)
              << "round " << round;
        } else {
          ASSERT_NE(PAGE_ABSENT, got) << "round " << round;
        }
      }
    }
  }
  // Every kind gave both valid and invalid pages.
  EXPECT_GT(valid, tried[0]);
  EXPECT_LT(valid, tried[0] + tried[1] + tried[2]);
}

// The hash's low 16 bits for the pass, sixteen bytes a step: the same as
// vorb_hash's for every length, at every place in the page, the first and
// last bytes included.  The page lies against inaccessible memory on either
// side, so a load outside it faults.
TEST(PageTest, KeyHash16IsTheHashsLowBitsAtEveryLengthAndPlace) {
  Guarded guarded;
  ASSERT_TRUE(guarded.ok());
  std::mt19937 rng(7);
  for (char *page : {guarded.at_start(), guarded.at_end()}) {
    for (int i = 0; i < VORB_PAGE_SIZE; i++) page[i] = static_cast<char>(rng());
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 24, 31, 32, 33, 47, 48, 100, 1000, 1024}) {
      for (int start : {0, 1, 2, 13, 15, 16, 17, 500, VORB_PAGE_SIZE - 17, VORB_PAGE_SIZE - 16,
                        VORB_PAGE_SIZE - 1, VORB_PAGE_SIZE}) {
        if (start + n > VORB_PAGE_SIZE) continue;
        const vorb_item key = {page + start, n};
        ASSERT_EQ(static_cast<uint32_t>(vorb_hash(key.ptr, n)) & 0xffffu, page_key_hash16(page, key))
            << n << " bytes at " << start;
      }
    }
  }
}

}  // namespace
