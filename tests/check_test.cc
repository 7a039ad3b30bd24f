// The consistency checker on stores the engine made, on an interrupted
// split, and on hand-built damage.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  Fault::install(Fault::FAIL, 4, EIO);  // page read, high page, directory block, then this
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

// Hand-built files: each kind of finding, where it lies, and that repair
// leaves damage alone.  With an empty directory every key belongs on page 0.
TEST_F(CheckTest, FindsEachKindAndRepairsOnlyStaleCopies) {
  std::string odd_count(PAGE_SIZE, '\0');
  odd_count[0] = 3;
  struct Case {
    const char *what;
    std::string page0, page1;
    check_kind kind;
    int64_t page;
    const char *key;
    bool damaged, repaired;
  };
  const Case cases[] = {
      {"bad page", page_of({{"a", "1"}}), odd_count, CHECK_BAD_PAGE, 1, "", true, false},
      {"duplicate", page_of({{"a", "1"}, {"b", "2"}, {"a", "3"}}), "", CHECK_DUPLICATE, 0, "a",
       true, false},
      {"lost", page_of({{"a", "1"}}), page_of({{"b", "2"}}), CHECK_LOST, 1, "b", true, false},
      {"stale", page_of({{"a", "1"}, {"b", "2"}}), page_of({{"b", "old"}, {"b", "x"}}),
       CHECK_STALE, 1, "b", false, true},
      {"stale beside lost", page_of({{"a", "1"}, {"b", "2"}}),
       page_of({{"b", "old"}, {"c", "3"}, {"b", "x"}}), CHECK_STALE, 1, "b", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(name() + ".dir", "");
    write_file(name() + ".pag", c.page0 + c.page1);
    ASSERT_EQ(0, check());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(c.kind, seen[0].kind);
    EXPECT_EQ(c.page, seen[0].page);
    EXPECT_EQ(c.key, seen[0].key);
    EXPECT_EQ(c.kind == CHECK_BAD_PAGE ? -1 : 0, seen[0].home);
    EXPECT_EQ(c.damaged, res.damaged());

    std::string before = read_file(name() + ".pag");
    ASSERT_EQ(0, check(true));
    if (!c.repaired) {
      EXPECT_EQ(before, read_file(name() + ".pag")) << "repair touched damage";
      continue;
    }
    // Both stale copies of "b" go; "c", lost on the same page, stays, and
    // so does the reachable "b" on page 0.
    EXPECT_EQ(2, res.removed);
    std::string after = read_file(name() + ".pag");
    EXPECT_EQ(c.page0, after.substr(0, PAGE_SIZE));
    const char *p1 = after.data() + PAGE_SIZE;
    EXPECT_EQ(c.damaged ? 2 : 0, page_entry(p1, 0));
    if (c.damaged) {
      EXPECT_EQ("3", str(page_get_value(p1, item("c"))));
    }
    ASSERT_EQ(0, check());
    EXPECT_EQ(0, res.stale);
    EXPECT_EQ(c.damaged ? 1 : 0, res.lost);
  }
}

TEST_F(CheckTest, UnreadableStoresAreErrors) {
  EXPECT_EQ(-1, check());
  EXPECT_EQ(ENOENT, errno);
  write_file(name() + ".pag", "");
  write_file(name() + ".dir", "");
  ASSERT_EQ(0, truncate((name() + ".dir").c_str(), off_t(1) << 28));
  EXPECT_EQ(-1, check());
  EXPECT_EQ(EFBIG, errno);
  ASSERT_EQ(0, truncate((name() + ".dir").c_str(), (off_t(1) << 28) - 1));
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
