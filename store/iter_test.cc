#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "page.h"
#include "test_util.h"

namespace {

std::string page_with(std::initializer_list<std::string> keys) {
  char page[PAGE_SIZE] = {};
  for (const std::string &k : keys) page_put_pair(page, item(k), item("v:" + k));
  return std::string(page, PAGE_SIZE);
}

const std::string kEmptyPage(PAGE_SIZE, '\0');

class IterTest : public ::testing::Test {
 protected:
  // Opens a store whose page file is `pag` and whose directory is empty.
  void open_with(const std::string &pag) {
    write_file(tmp.file("s.pag"), pag);
    write_file(tmp.file("s.dir"), "");
    db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
    ASSERT_NE(nullptr, db);
  }
  void TearDown() override {
    if (db) vorb_close(db);
  }
  TempDir tmp;
  vorb_handle *db = nullptr;
};

TEST_F(IterTest, EmptyStoreEndsAtOnce) {
  open_with("");
  errno = 0;
  EXPECT_TRUE(is_null(vorb_firstkey(db)));
  EXPECT_EQ(0, errno);
  EXPECT_TRUE(db->flags & FLAG_IOERR);
  EXPECT_EQ(-1, db->page_no);
}

TEST_F(IterTest, PassVisitsPagesInFileOrderOverEmptyPagesAndHoles) {
  // Page 0 empty, page 1 with keys, pages 2-3 a hole, page 4 with a key.
  open_with(kEmptyPage + page_with({"p1a", "p1b"}));
  std::string pag = read_file(tmp.file("s.pag"));
  pag += std::string(2 * PAGE_SIZE, '\0') + page_with({"p4"});
  write_file(tmp.file("s.pag"), pag);
  EXPECT_EQ((std::vector<std::string>{"p1a", "p1b", "p4"}), all_keys(db));
  EXPECT_TRUE(db->flags & FLAG_IOERR);
  EXPECT_EQ(5, db->iter_page);  // one past the last page
  EXPECT_EQ(0, db->iter_key);
  EXPECT_TRUE(is_null(vorb_nextkey(db)));  // no restart after the end
  EXPECT_EQ(6, db->iter_page);
}

TEST_F(IterTest, SparseFilePassReadsAcrossAHole) {
  open_with(page_with({"first"}));
  // A key far beyond the end leaves a hole of many megabytes.
  int fd = open(tmp.file("s.pag").c_str(), O_WRONLY);
  std::string last = page_with({"last"});
  ASSERT_EQ(PAGE_SIZE, pwrite(fd, last.data(), PAGE_SIZE, static_cast<off_t>(100000) * PAGE_SIZE));
  close(fd);
  EXPECT_EQ((std::vector<std::string>{"first", "last"}), all_keys(db));
}

TEST_F(IterTest, DamagedPageEndsThePass) {
  std::string bad(PAGE_SIZE, '\x7f');
  open_with(page_with({"a"}) + bad + page_with({"c"}));
  EXPECT_EQ((std::vector<std::string>{"a"}), all_keys(db));
  EXPECT_EQ(1, db->iter_page);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_TRUE(db->flags & FLAG_IOERR);
  vorb_close(db);
  db = nullptr;
  open_with(bad);
  EXPECT_TRUE(is_null(vorb_firstkey(db)));
  EXPECT_EQ(-1, db->page_no);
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

TEST_F(IterTest, DeletingAsYouGoTakesEveryOtherKeyPerPage) {
  // With an empty directory every key lives on page 0.
  open_with(page_with({"k0", "k1", "k2", "k3", "k4"}));
  std::vector<std::string> deleted;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) {
    deleted.push_back(str(k));
    ASSERT_EQ(0, vorb_delete(db, k));
  }
  EXPECT_EQ((std::vector<std::string>{"k0", "k2", "k4"}), deleted);
  EXPECT_EQ((std::vector<std::string>{"k1", "k3"}), all_keys(db));
  int passes = 1;
  while (true) {
    vorb_item k = vorb_firstkey(db);
    if (!k.ptr) break;
    for (; k.ptr; k = vorb_nextkey(db)) ASSERT_EQ(0, vorb_delete(db, k));
    passes++;
  }
  EXPECT_EQ(3, passes);
  EXPECT_TRUE(all_keys(db).empty());
}

TEST_F(IterTest, FirstKeyRestartsAndNextKeyAloneSkipsPageZero) {
  open_with(page_with({"a", "b"}) + page_with({"c"}));
  // Right after opening no page is held: the step moves on to page 1.
  EXPECT_EQ("c", str(vorb_nextkey(db)));
  EXPECT_EQ("a", str(vorb_firstkey(db)));
  EXPECT_EQ("b", str(vorb_nextkey(db)));
  EXPECT_EQ("a", str(vorb_firstkey(db)));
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

}  // namespace
