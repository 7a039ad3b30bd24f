// The consistency checker on stores the engine made, on an interrupted
// split, and on hand-built damage.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "page.h"
#include "test_util.h"

namespace {

std::string page_of(const std::vector<std::pair<std::string, std::string>> &pairs) {
  char page[PAGE_SIZE] = {};
  for (auto &p : pairs) page_put_pair(page, item(p.first), item(p.second));
  return std::string(page, PAGE_SIZE);
}

struct Seen {
  check_kind kind;
  int64_t page, home;
  std::string key;
  bool removed;
};

class CheckTest : public ::testing::Test {
 protected:
  void TearDown() override { Fault::remove(); }
  std::string name() { return tmp.file("s"); }
  int check(bool repair = false) {
    seen.clear();
    return check_store_named(name(), repair, &res, [&](const check_finding &f) {
      seen.push_back({f.kind, f.page, f.home, f.key ? std::string(f.key, f.key_size) : "",
                      f.removed});
    });
  }
  vorb_handle *open_store() { return vorb_open(name().c_str(), O_RDWR | O_CREAT, 0600); }

  TempDir tmp;
  check_result res;
  std::vector<Seen> seen;
};

TEST_F(CheckTest, StoreTheEngineMadeIsClean) {
  vorb_handle *db = open_store();
  ASSERT_NE(nullptr, db);
  std::string value(200, 'v');
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(0, vorb_store(db, item("key" + std::to_string(i)), item(value), VORB_INSERT));
  for (int i = 0; i < 300; i += 3) ASSERT_EQ(0, vorb_delete(db, item("key" + std::to_string(i))));
  vorb_close(db);
  ASSERT_EQ(0, check());
  EXPECT_TRUE(res.clean());
  EXPECT_EQ(200, res.pairs);
  EXPECT_EQ(200, res.reachable);
  EXPECT_GT(res.pages, 50);
  EXPECT_TRUE(seen.empty());
}

// A split whose last write (the page that keeps its number) fails leaves
// the pairs that moved on that page too: stale, not damage.  Repair removes
// exactly those copies and every pair stays found.
TEST_F(CheckTest, InterruptedSplitLeavesStaleCopiesThatRepairRemoves) {
  vorb_handle *db = open_store();
  ASSERT_NE(nullptr, db);
  std::string value(300, 'v');
  // Three pairs fill page 0; the fourth splits it.
  std::vector<std::string> keys = {key_with_hash(0, 1, 1), key_with_hash(1, 1, 2),
                                   key_with_hash(1, 1, 3)};
  for (auto &k : keys) ASSERT_EQ(0, vorb_store(db, item(k), item(value), VORB_INSERT));
  std::string last = key_with_hash(0, 1, 4);  // stays on page 0
  // Page read, its walk's stop bit read again, high page, the directory
  // block read and written, then this.
  Fault::install(Fault::FAIL, 6, EIO);
  EXPECT_EQ(-1, vorb_store(db, item(last), item(value), VORB_INSERT));
  EXPECT_EQ('w', Fault::fired_call);
  Fault::remove();
  vorb_close(db);

  std::string pag_before = read_file(name() + ".pag");
  ASSERT_EQ(0, check());
  EXPECT_FALSE(res.damaged());
  EXPECT_EQ(2, res.stale);
  ASSERT_EQ(2u, seen.size());
  for (const Seen &s : seen) {
    EXPECT_EQ(CHECK_STALE, s.kind);
    EXPECT_EQ(0, s.page);
    EXPECT_EQ(1, s.home);
    EXPECT_FALSE(s.removed);
  }
  EXPECT_EQ(pag_before, read_file(name() + ".pag")) << "a check without repair wrote";

  ASSERT_EQ(0, check(true));
  EXPECT_EQ(2, res.removed);
  EXPECT_TRUE(seen[0].removed && seen[1].removed);
  ASSERT_EQ(0, check());
  EXPECT_TRUE(res.clean());
  db = open_store();
  for (auto &k : keys) EXPECT_EQ(value, str(vorb_fetch(db, item(k))));
  EXPECT_TRUE(is_null(vorb_fetch(db, item(last))));
  EXPECT_EQ(3u, all_keys(db).size());  // each key once
  vorb_close(db);
}

// Two splits of page 0 cut off one after the other (root, then page 0 at
// depth 1, each before page 0 was rewritten): page 0, now at depth 2,
// still holds a pair the first split moved to page 1, whose value has been
// replaced there since.  That is a leftover, not damage.
TEST_F(CheckTest, CopiesLeftByTwoCutOffSplitsOfOnePageAreStale) {
  std::string dir(DIR_BLOCK_SIZE, '\0');
  dir[0] = 0x03;  // the root and its child on page 0's side are split
  write_file(name() + ".dir", dir);
  const std::string k = key_with_hash(1, 3, 7);  // leads to page 1
  write_file(name() + ".pag", page_of({{k, "old"}}) + page_of({{k, "new"}}));
  ASSERT_EQ(0, check());
  EXPECT_FALSE(res.damaged());
  EXPECT_EQ(1, res.stale_kept);  // its bytes differ: repair keeps it
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(CHECK_STALE, seen[0].kind);
  EXPECT_EQ(0, seen[0].page);
  EXPECT_EQ(1, seen[0].home);
  vorb_handle *db = open_store();
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("new", str(vorb_fetch(db, item(k))));
  vorb_close(db);
}

// Hand-built files: each kind of finding, where it lies, and what repair
// does to it.  With an empty directory every key belongs on page 0, page 1
// is the page a first split would make, and page 2 is out of every walk's
// reach.
TEST_F(CheckTest, FindsEachKindAndRepairsOnlyWhatLosesNothing) {
  std::string odd_count(PAGE_SIZE, '\0');
  odd_count[0] = 3;
  const std::string empty = page_of({});
  std::string one_split(100, '\0');  // bit 0 set: "a" (hash 97) on page 1, "b" (98) on page 0
  one_split[0] = 1;
  struct Case {
    const char *what;
    std::string dir;
    std::vector<std::string> pages;
    check_kind kind;  // the first finding
    int64_t page;
    const char *key;
    bool damaged;
    std::vector<std::string> repaired;  // the pages after repair; empty: as they were
  };
  const Case cases[] = {
      {"bad page", "", {page_of({{"a", "1"}}), odd_count}, CHECK_BAD_PAGE, 1, "", true,
       {page_of({{"a", "1"}}), empty}},
      {"duplicate", "", {page_of({{"a", "1"}, {"b", "2"}, {"a", "3"}})}, CHECK_DUPLICATE, 0, "a",
       true, {}},
      {"lost", "", {page_of({{"a", "1"}}), page_of({{"b", "2"}})}, CHECK_LOST, 1, "b", true, {}},
      {"stale", "", {page_of({{"a", "1"}, {"b", "2"}}), page_of({{"b", "2"}, {"b", "2"}})},
       CHECK_STALE, 1, "b", false, {page_of({{"a", "1"}, {"b", "2"}}), empty}},
      {"differing copy", "", {page_of({{"a", "1"}, {"b", "2"}}), page_of({{"b", "old"}})},
       CHECK_DIFFERS, 1, "b", true, {}},
      // The stale copy goes even behind a differing one of the same key.
      {"stale beside lost and differing", "",
       {page_of({{"a", "1"}, {"b", "2"}}), page_of({{"b", "old"}, {"c", "3"}, {"b", "2"}})},
       CHECK_DIFFERS, 1, "b", true,
       {page_of({{"a", "1"}, {"b", "2"}}), page_of({{"b", "old"}, {"c", "3"}})}},
      {"unreachable page", "", {page_of({{"a", "1"}}), empty, page_of({{"c", "3"}})},
       CHECK_UNREACHABLE, 2, "", true, {}},
      {"directory cut short", one_split, {page_of({{"b", "2"}}), page_of({{"a", "1"}})},
       CHECK_DIR_LENGTH, -1, "", true, {page_of({{"b", "2"}}), page_of({{"a", "1"}})}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string pag;
    for (const std::string &p : c.pages) pag += p;
    write_file(name() + ".dir", c.dir);
    write_file(name() + ".pag", pag);
    ASSERT_EQ(0, check());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(c.kind, seen[0].kind);
    EXPECT_EQ(c.page, seen[0].page);
    EXPECT_EQ(c.key, seen[0].key);
    EXPECT_EQ(c.damaged, res.damaged());
    EXPECT_EQ(static_cast<int64_t>(c.pages.size()), res.pages);

    ASSERT_EQ(0, check(true));
    std::string want;
    for (const std::string &p : c.repaired) want += p;
    EXPECT_EQ(c.repaired.empty() ? pag : want, read_file(name() + ".pag"));
    ASSERT_EQ(0, check());
    EXPECT_EQ(0, res.stale + res.bad_pages + res.dir_length) << "repair left what it mends";
  }
  // Padding keeps the directory's bits and adds clear ones.
  std::string padded = one_split + std::string(DIR_BLOCK_SIZE - one_split.size(), '\0');
  EXPECT_EQ(padded, read_file(name() + ".dir"));
}

// A page with a few bytes overwritten: repair keeps every pair whose bounds
// and key survived, and passes work again.
TEST_F(CheckTest, RepairSalvagesTheIntactPairsOfADamagedPage) {
  // Five pairs of a 2-byte key and a 100-byte value: key k starts at
  // 1022 - 102k, its value 100 bytes lower.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 5; i++) pairs.push_back({"k" + std::to_string(i), std::string(100, 'a' + i)});
  const std::string page = page_of(pairs);
  struct Case {
    const char *what;
    int byte;  // first of two bytes overwritten with 0xff
    std::vector<int> kept;
  } cases[] = {
      {"the count", 0, {0, 1, 2, 3, 4}},
      {"the key offset of pair 2", 6, {0, 2, 3, 4}},
      {"the value offset of pair 2, which ends pair 3", 8, {0, 3, 4}},
      {"across two offsets", 5, {2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = page;
    bad[c.byte] = bad[c.byte + 1] = '\xff';
    write_file(name() + ".dir", "");
    write_file(name() + ".pag", bad);
    ASSERT_EQ(0, check());
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CHECK_BAD_PAGE, seen[0].kind);
    EXPECT_EQ(read_file(name() + ".pag"), bad) << "a check without repair wrote";

    ASSERT_EQ(0, check(true));
    EXPECT_EQ(1, res.salvaged_pages);
    EXPECT_EQ(static_cast<int64_t>(c.kept.size()), res.salvaged_pairs);
    EXPECT_EQ(static_cast<int64_t>(5 - c.kept.size()), res.salvage_lost);
    ASSERT_EQ(0, check());
    EXPECT_TRUE(res.clean());
    vorb_handle *db = open_store();
    ASSERT_NE(nullptr, db);
    std::vector<std::string> want;
    for (int i : c.kept) {
      want.push_back(pairs[i].first);
      EXPECT_EQ(pairs[i].second, str(vorb_fetch(db, item(pairs[i].first))));
    }
    EXPECT_EQ(want, all_keys(db));
    vorb_close(db);
  }
}

// Every key, value pair on the well-formed pages of a page file.
std::set<std::pair<std::string, std::string>> pairs_in(const std::string &pag) {
  std::set<std::pair<std::string, std::string>> out;
  for (size_t off = 0; off + PAGE_SIZE <= pag.size(); off += PAGE_SIZE) {
    const char *p = pag.data() + off;
    if (!page_is_valid(p)) continue;
    for (int i = 0; !is_null(page_nth_key(p, i)); i++) {
      vorb_item k = page_nth_key(p, i);
      out.insert({str(k), str(page_get_value(p, k))});
    }
  }
  return out;
}

// With the directory file cut to nothing every key leads to page 0, and the
// current values lie on pages no walk reaches.  The check calls that damage,
// and repair removes no value that is not also where the key now leads.
TEST_F(CheckTest, DirectoryCutToNothingIsDamageAndRepairKeepsEveryValue) {
  vorb_handle *db = open_store();
  ASSERT_NE(nullptr, db);
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(0, vorb_store(db, item("key" + std::to_string(i)), item(std::string(60, 'v')),
                            VORB_INSERT));
  vorb_close(db);
  // Page 0 now holds an old value of one key and a same copy of another.
  std::string pag = read_file(name() + ".pag");
  alignas(4) char page0[PAGE_SIZE];
  memcpy(page0, pag.data(), PAGE_SIZE);
  std::vector<std::string> elsewhere;
  for (int i = 0; i < 300 && elsewhere.size() < 2; i++) {
    std::string k = "key" + std::to_string(i);
    if (page_get_value(page0, item(k)).ptr == nullptr) elsewhere.push_back(k);
  }
  ASSERT_EQ(2u, elsewhere.size());
  memset(page0, 0, PAGE_SIZE);
  page_put_pair(page0, item(elsewhere[0]), item("old value"));
  page_put_pair(page0, item(elsewhere[1]), item(std::string(60, 'v')));
  pag.replace(0, PAGE_SIZE, page0, PAGE_SIZE);
  write_file(name() + ".pag", pag);
  write_file(name() + ".dir", "");
  auto before = pairs_in(pag);

  ASSERT_EQ(0, check());
  EXPECT_TRUE(res.damaged());
  EXPECT_GT(res.unreachable_pages, 0);
  EXPECT_EQ(1, res.differing);
  EXPECT_EQ(1, res.stale);
  ASSERT_EQ(0, check(true));
  EXPECT_EQ(1, res.removed);
  EXPECT_TRUE(res.damaged());
  EXPECT_EQ(before, pairs_in(read_file(name() + ".pag"))) << "repair removed a value";
}

TEST_F(CheckTest, PagesCountWhatTheFileSpans) {
  write_file(name() + ".dir", "");
  write_file(name() + ".pag", page_of({{"a", "1"}}));
  ASSERT_EQ(0, truncate((name() + ".pag").c_str(), 1000 * PAGE_SIZE + 1));
  ASSERT_EQ(0, check());
  EXPECT_EQ(1001, res.pages);
  EXPECT_LE(res.pages_read, res.pages);
  EXPECT_TRUE(res.clean());
}

TEST_F(CheckTest, UnreadableStoresAreErrors) {
  EXPECT_EQ(-1, check());
  EXPECT_EQ(ENOENT, errno);
  write_file(name() + ".pag", "");
  write_file(name() + ".dir", "");
  ASSERT_EQ(0, truncate((name() + ".dir").c_str(), off_t(1) << 28));
  EXPECT_EQ(-1, check());
  EXPECT_EQ(EFBIG, errno);
  ASSERT_EQ(0, truncate((name() + ".dir").c_str(), (off_t(1) << 28) - DIR_BLOCK_SIZE));
  EXPECT_EQ(0, check());
  EXPECT_TRUE(res.clean());
}

// A stale copy left by an interrupted split must not outlive its key: the
// engine drops such copies whenever it rewrites their page, so a deleted key
// does not come back in passes (where the checker would call it lost).
TEST_F(CheckTest, DeletedKeyDoesNotComeBackInPasses) {
  vorb_handle *db = open_store();
  ASSERT_NE(nullptr, db);
  std::string value(300, 'v');
  std::string moved = key_with_hash(1, 1, 2);
  for (auto &k : {key_with_hash(0, 1, 1), moved, key_with_hash(1, 1, 3)})
    ASSERT_EQ(0, vorb_store(db, item(k), item(value), VORB_INSERT));
  Fault::install(Fault::FAIL, 3, EIO);  // the split's last write
  EXPECT_EQ(-1, vorb_store(db, item(key_with_hash(0, 1, 4)), item(value), VORB_INSERT));
  Fault::remove();
  ASSERT_EQ(0, vorb_store(db, item("on page 0"), item("x"), VORB_INSERT));  // rewrites page 0
  ASSERT_EQ(0, vorb_delete(db, item(moved)));
  for (const std::string &k : all_keys(db)) EXPECT_NE(moved, k) << "deleted key in a pass";
  vorb_close(db);
}

}  // namespace
