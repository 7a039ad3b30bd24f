#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "page.h"
#include "test_util.h"

namespace {

std::string page_with(std::initializer_list<std::string> keys) {
  char page[VORB_PAGE_SIZE] = {};
  for (const std::string &k : keys) page_put_pair(page, item(k), item("v:" + k));
  return std::string(page, VORB_PAGE_SIZE);
}

// A directory split evenly to `depth`: every page below 2^depth is a leaf.
std::string even_dir(int depth) {
  std::string dir;
  int64_t bits = (INT64_C(1) << depth) - 1;
  dir.assign(static_cast<size_t>((bits + 7) / 8), '\0');
  for (int64_t b = 0; b < bits; b++) dir[b / 8] = static_cast<char>(dir[b / 8] | 1 << (b % 8));
  return dir;
}

// A key that lives on page `page` of a directory split evenly to `depth`.
std::string key_on(uint32_t page, int depth, uint32_t seed = 0) {
  return key_with_hash(page, (UINT32_C(1) << depth) - 1, seed);
}

const std::string kEmptyPage(VORB_PAGE_SIZE, '\0');

class IterTest : public ::testing::Test {
 protected:
  // Opens a store whose page file is `pag` and whose directory is `dir`.
  void open_with(const std::string &pag, const std::string &dir = "") {
    write_file(tmp.file("s.pag"), pag);
    write_file(tmp.file("s.dir"), dir);
    db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
    ASSERT_NE(nullptr, db);
  }
  void reopen_with(const std::string &pag, const std::string &dir = "") {
    vorb_close(db);
    db = nullptr;
    open_with(pag, dir);
  }
  void TearDown() override {
    if (db) vorb_close(db);
  }
  vorb_error_info error() const {
    vorb_error_info e;
    vorb_error(db, &e);
    return e;
  }
  TempDir tmp;
  vorb_handle *db = nullptr;
};

TEST_F(IterTest, EmptyStoreEndsAtOnce) {
  open_with("");
  errno = 0;
  EXPECT_TRUE(is_null(vorb_firstkey(db)));
  EXPECT_EQ(0, errno);
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));  // an end, not a failure
  EXPECT_EQ(-1, db->page_no);
}

TEST_F(IterTest, PassVisitsPagesInFileOrderOverEmptyPagesAndHoles) {
  // Page 0 empty, page 1 with keys, pages 2-3 a hole, page 4 with a key.
  const std::string a = key_on(1, 3, 1), b = key_on(1, 3, 2), c = key_on(4, 3);
  open_with("", even_dir(3));
  int fd = open(tmp.file("s.pag").c_str(), O_WRONLY);
  std::string p1 = page_with({a, b}), p4 = page_with({c});
  ASSERT_EQ(VORB_PAGE_SIZE, pwrite(fd, p1.data(), VORB_PAGE_SIZE, VORB_PAGE_SIZE));
  ASSERT_EQ(VORB_PAGE_SIZE, pwrite(fd, p4.data(), VORB_PAGE_SIZE, 4 * VORB_PAGE_SIZE));
  close(fd);
  EXPECT_EQ((std::vector<std::string>{a, b, c}), all_keys(db));
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
  EXPECT_EQ(5, db->iter_page);  // one past the last page
  EXPECT_EQ(0, db->iter_key);
  EXPECT_TRUE(is_null(vorb_nextkey(db)));  // no restart after the end
  EXPECT_EQ(5, db->iter_page);
}

TEST_F(IterTest, SparseFilePassReadsAcrossAHole) {
  // A key far beyond the end leaves a hole of many megabytes.
  const std::string first = key_on(0, 17), last = key_on(100000, 17);
  open_with(page_with({first}), even_dir(17));
  int fd = open(tmp.file("s.pag").c_str(), O_WRONLY);
  std::string p = page_with({last});
  ASSERT_EQ(VORB_PAGE_SIZE,
            pwrite(fd, p.data(), VORB_PAGE_SIZE, static_cast<off_t>(100000) * VORB_PAGE_SIZE));
  close(fd);
  EXPECT_EQ((std::vector<std::string>{first, last}), all_keys(db));
}

TEST_F(IterTest, PassReturnsOnlyWhatLookupsFind) {
  // An interrupted split of the root left a stale "a" on page 0; the live
  // one is on page 1 (one-byte keys hash to their byte: odd ones go to 1).
  char p0[VORB_PAGE_SIZE] = {}, p1[VORB_PAGE_SIZE] = {};
  for (auto kv : {std::make_pair("b", "B"), {"a", "OLD"}, {"d", "D"}})
    page_put_pair(p0, item(kv.first), item(kv.second));
  for (auto kv : {std::make_pair("c", "C"), {"e", "E"}, {"a", "NEW"}})
    page_put_pair(p1, item(kv.first), item(kv.second));
  open_with(std::string(p0, VORB_PAGE_SIZE) + std::string(p1, VORB_PAGE_SIZE), std::string(1, '\1'));
  std::vector<std::string> pairs;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) {
    std::string key = str(k);
    pairs.push_back(key + "=" + str(vorb_fetch(db, k)));
  }
  EXPECT_EQ((std::vector<std::string>{"b=B", "d=D", "c=C", "e=E", "a=NEW"}), pairs);

  // A page that no walk reaches (page 3 of a one-level tree) gives nothing.
  char p3[VORB_PAGE_SIZE] = {};
  page_put_pair(p3, item("c"), item("ORPHAN"));
  reopen_with(std::string(p0, VORB_PAGE_SIZE) + std::string(p1, VORB_PAGE_SIZE) + kEmptyPage +
                  std::string(p3, VORB_PAGE_SIZE),
              std::string(1, '\1'));
  EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "e", "a"}), all_keys(db));
}

TEST_F(IterTest, DamagedPageStopsThePassWhereItIs) {
  std::string bad(VORB_PAGE_SIZE, '\x7f');
  const std::string a = key_on(0, 2), c = key_on(2, 2);
  open_with(page_with({a}) + bad + page_with({c}), even_dir(2));
  EXPECT_EQ((std::vector<std::string>{a}), all_keys(db));
  EXPECT_EQ(1, db->iter_page);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  vorb_error_info e = error();
  EXPECT_EQ(VORB_ERR_DAMAGED, e.kind);
  EXPECT_EQ(EIO, e.code);
  EXPECT_EQ(VORB_FILE_PAG, e.file);
  EXPECT_EQ(1, e.index);
  // The pass does not move silently past the page it could not read.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(is_null(vorb_nextkey(db)));
    EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, nullptr));
    EXPECT_EQ(1, db->iter_page);
  }
  // A lookup of a key of that page fails too: it is not "absent".
  EXPECT_TRUE(is_null(vorb_fetch(db, item(key_on(1, 2)))));
  EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, nullptr));
  EXPECT_EQ("v:" + c, str(vorb_fetch(db, item(c))));
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));

  reopen_with(bad);
  EXPECT_TRUE(is_null(vorb_firstkey(db)));
  EXPECT_EQ(-1, db->page_no);
  EXPECT_EQ(0, error().index);
  vorb_clear_error(db);
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
}

TEST_F(IterTest, FetchBetweenStepsLeavesThePassAlone) {
  open_with("");
  for (int i = 0; i < 500; i++) {
    std::string k = "key" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item("v:" + k), VORB_INSERT));
  }
  std::vector<std::string> plain = all_keys(db);
  std::vector<std::string> seen;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) {
    std::string key = str(k);
    EXPECT_EQ("v:" + key, str(vorb_fetch(db, k)));
    EXPECT_EQ(key, str(k));  // the key item survives the fetch
    seen.push_back(key);
  }
  EXPECT_EQ(500u, plain.size());
  EXPECT_EQ(plain, seen);
}

TEST_F(IterTest, DeletingAsYouGoTakesEveryKey) {
  // With an empty directory every key lives on page 0.
  open_with(page_with({"k0", "k1", "k2", "k3", "k4"}));
  std::vector<std::string> deleted;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) {
    deleted.push_back(str(k));
    ASSERT_EQ(0, vorb_delete(db, k));
  }
  EXPECT_EQ((std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}), deleted);
  EXPECT_TRUE(all_keys(db).empty());
}

TEST_F(IterTest, CallsBetweenStepsLeaveThePassWhereItWas) {
  // Pages 0..3 with three keys each.
  std::string pag;
  std::vector<std::string> keys;
  for (uint32_t p = 0; p < 4; p++) {
    std::string a = key_on(p, 2, 1), b = key_on(p, 2, 2), c = key_on(p, 2, 3);
    pag += page_with({a, b, c});
    keys.insert(keys.end(), {a, b, c});
  }
  open_with(pag, even_dir(2));
  ASSERT_EQ(keys, all_keys(db));
  struct Case {
    const char *what;
    std::function<void(const std::string &)> between;
  };
  const std::string other = key_on(3, 2, 1);
  const Case cases[] = {
      {"fetch of a key on another page", [&](const std::string &) { vorb_fetch(db, item(other)); }},
      {"fetch of a missing key", [&](const std::string &) { vorb_fetch(db, item("none")); }},
      {"insert of a present key",
       [&](const std::string &k) {
         EXPECT_EQ(1, vorb_store(db, item(k), item("x"), VORB_INSERT));
       }},
      {"delete of a missing key",
       [&](const std::string &) { EXPECT_EQ(-1, vorb_delete(db, item("none"))); }},
      {"a pass of its own, then a fetch",
       [&](const std::string &) {
         all_keys(db);
         vorb_fetch(db, item(other));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen;
    vorb_item k = vorb_firstkey(db);
    while (k.ptr) {
      std::string key = str(k);
      seen.push_back(key);
      int32_t page = db->iter_page, ordinal = db->iter_key;
      c.between(key);
      db->iter_page = page;  // a caller's own cursor, put back
      db->iter_key = ordinal;
      k = vorb_nextkey(db);
    }
    EXPECT_EQ(keys, seen);
  }
}

TEST_F(IterTest, DeletingAKeyBehindTheCursorSkipsNothing) {
  open_with(page_with({"k0", "k1", "k2", "k3", "k4"}));
  EXPECT_EQ("k0", str(vorb_firstkey(db)));
  EXPECT_EQ("k1", str(vorb_nextkey(db)));
  EXPECT_EQ("k2", str(vorb_nextkey(db)));
  ASSERT_EQ(0, vorb_delete(db, item("k0")));  // behind the cursor
  ASSERT_EQ(0, vorb_delete(db, item("k4")));  // ahead of it: simply not met
  EXPECT_EQ("k3", str(vorb_nextkey(db)));
  EXPECT_TRUE(is_null(vorb_nextkey(db)));
}

TEST_F(IterTest, FirstKeyRestartsAndNextKeyAloneStartsAtPageZero) {
  const std::string a = key_on(0, 1, 1), b = key_on(0, 1, 2), c = key_on(1, 1);
  open_with(page_with({a, b}) + page_with({c}), even_dir(1));
  // Right after opening no page is held: the cursor's page, 0, is read.
  EXPECT_EQ(a, str(vorb_nextkey(db)));
  EXPECT_EQ(b, str(vorb_nextkey(db)));
  EXPECT_EQ(a, str(vorb_firstkey(db)));
  EXPECT_EQ(b, str(vorb_nextkey(db)));
  EXPECT_EQ(a, str(vorb_firstkey(db)));
}

TEST_F(IterTest, StoreThatSplitsDuringAPassLosesNoKey) {
  open_with("");
  std::set<std::string> stored;
  for (int i = 0; i < 30; i++) {
    std::string k = "key" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item(std::string(20, 'v')), VORB_INSERT));
    stored.insert(k);
  }
  // Growing values during the pass split pages under the cursor; the pass
  // may see keys twice but every key is still in the store afterwards.
  std::string big(300, 'B');
  int steps = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr && steps < 1000; k = vorb_nextkey(db), steps++) {
    std::string key = str(k);
    ASSERT_EQ(0, vorb_store(db, item(key), item(big), VORB_REPLACE));
  }
  std::vector<std::string> keys = all_keys(db);
  EXPECT_EQ(stored, std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(stored.size(), keys.size());
}

// A key stored between two steps into an empty page the pass has not
// reached yet is met there, in both modes that pass in file order, also
// when the caller puts its own cursor back: the mapped pass, which looked
// ahead for the page it copies next, must look at that page again.
TEST(PassModes, AKeyStoredAheadOfTheCursorIsMetThere) {
  const std::string a = key_on(0, 2), c = key_on(2, 2), d = key_on(3, 2);
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    write_file(tmp.file("s.pag"), page_with({a}) + kEmptyPage + kEmptyPage + page_with({d}));
    write_file(tmp.file("s.dir"), even_dir(2));
    vorb_handle *db = vorb_open_with(tmp.file("s").c_str(), O_RDWR, 0, options);
    ASSERT_NE(nullptr, db);
    for (int i = 0; i < 40; i++) vorb_fetch(db, item(d));  // a mapped handle maps its files
    ASSERT_EQ(a, str(vorb_firstkey(db)));
    ASSERT_EQ(0, vorb_store(db, item(c), item("v:" + c), VORB_INSERT));
    db->iter_page = 1;  // a caller's own cursor: the page after a's
    db->iter_key = 0;
    EXPECT_EQ(c, str(vorb_nextkey(db)));
    EXPECT_EQ(d, str(vorb_nextkey(db)));
    EXPECT_TRUE(is_null(vorb_nextkey(db)));
    vorb_close(db);
  }
}

}  // namespace
