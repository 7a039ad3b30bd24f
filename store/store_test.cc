#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dir.h"
#include "io.h"
#include "page.h"
#include "test_util.h"

namespace {

// Records every write ('d' directory, 'p' page, and the offset) and can fail
// the k-th one.
struct WriteLog {
  static int dir_fd, fail_at, count;
  static std::vector<std::pair<char, off_t>> writes;
  static ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (++count == fail_at) {
      errno = EIO;
      return -1;
    }
    writes.emplace_back(fd == dir_fd ? 'd' : 'p', off);
    return vorb_sys_default.pwrite(fd, buf, n, off);
  }
};
int WriteLog::dir_fd, WriteLog::fail_at, WriteLog::count;
std::vector<std::pair<char, off_t>> WriteLog::writes;

// Runs `f` with standard error sent to a file, and returns what it printed.
template <typename F>
std::string capture_stderr(F f) {
  TempDir tmp;
  std::string path = tmp.file("err");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  int saved = dup(2);
  dup2(fd, 2);
  f();
  dup2(saved, 2);
  close(saved);
  close(fd);
  return read_file(path);
}

std::string one_pair_page(const std::string &k, const std::string &v) {
  char page[VORB_PAGE_SIZE] = {};
  page_put_pair(page, item(k), item(v));
  return std::string(page, VORB_PAGE_SIZE);
}

std::string dir_block_with(std::initializer_list<int64_t> bits) {
  std::string dir(4096, '\0');
  for (int64_t b : bits) dir[b / 8] = static_cast<char>(dir[b / 8] | (1 << (b % 8)));
  return dir;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteLog::fail_at = 0;
    WriteLog::count = 0;
    WriteLog::writes.clear();
    reopen();
    vorb_sys.pwrite = WriteLog::pwrite;
  }
  void TearDown() override {
    vorb_sys = vorb_sys_default;
    if (db) vorb_close(db);
  }
  void reopen() {
    if (db) vorb_close(db);
    db = vorb_open(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(nullptr, db);
    WriteLog::dir_fd = db->dir_fd;
  }
  int32_t store(const std::string &k, const std::string &v, int mode = VORB_REPLACE) {
    return vorb_store(db, item(k), item(v), mode);
  }
  std::string fetch(const std::string &k) { return str(vorb_fetch(db, item(k))); }
  std::string dir() { return read_file(tmp.file("s.dir")); }
  std::string pag() { return read_file(tmp.file("s.pag")); }
  // The keys page p of the file holds, in table order.
  std::vector<std::string> page_keys(int p) {
    std::string page = pag().substr(static_cast<size_t>(p) * VORB_PAGE_SIZE, VORB_PAGE_SIZE);
    std::vector<std::string> keys;
    for (int o = 0; page_nth_key(page.data(), o).ptr; o++)
      keys.push_back(str(page_nth_key(page.data(), o)));
    return keys;
  }

  TempDir tmp;
  vorb_handle *db = nullptr;
};

TEST_F(StoreTest, FirstPairWritesPageZeroOnly) {
  ASSERT_EQ(0, store("key", "value", VORB_INSERT));
  EXPECT_EQ(one_pair_page("key", "value"), pag());
  EXPECT_EQ("", dir());
  EXPECT_EQ(0, db->page_no);
}

TEST_F(StoreTest, RefusesBadArgumentsBeforeTouchingAnything) {
  std::string k500(500, 'k'), v508(508, 'v'), v509(509, 'v');
  vorb_item big = {const_cast<char *>("x"), INT32_MAX};
  vorb_item null_value = {nullptr, 3};
  vorb_item negative = {const_cast<char *>("x"), -1};
  struct Case {
    const char *what;
    vorb_item key, value;
  };
  const Case cases[] = {
      {"pair of 1009 bytes", item(k500), item(v509)},
      {"sizes that overflow a sum", big, big},
      {"negative value size", item("k"), negative},
      {"null value with a size", item("k"), null_value},
      {"null key", {nullptr, 0}, item("v")},
      {"negative key size", negative, item("v")},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(-1, vorb_store(db, c.key, c.value, VORB_REPLACE)) << c.what;
    EXPECT_EQ(EINVAL, errno) << c.what;
  }
  EXPECT_EQ(0u, db->flags);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_TRUE(WriteLog::writes.empty());
  ASSERT_EQ(0, store(k500, v508));  // exactly 1008 bytes: no split needed
  EXPECT_EQ(1024u, pag().size());
  EXPECT_EQ("", dir());
}

TEST_F(StoreTest, InsertKeepsAndReplaceMovesToTheEnd) {
  ASSERT_EQ(0, store("a", "1", VORB_INSERT));
  ASSERT_EQ(0, store("c", "2", VORB_INSERT));
  size_t writes = WriteLog::writes.size();
  EXPECT_EQ(1, store("a", "other", VORB_INSERT));
  EXPECT_EQ(1, store("a", "other", 7));  // any mode but replace inserts
  EXPECT_EQ(writes, WriteLog::writes.size());
  EXPECT_EQ("1", fetch("a"));
  ASSERT_EQ(0, store("a", "3", VORB_REPLACE));
  EXPECT_EQ("3", fetch("a"));
  EXPECT_EQ((std::vector<std::string>{"c", "a"}), all_keys(db));
}

TEST_F(StoreTest, EmptyKeyAndNullEmptyValue) {
  vorb_item empty_value = {nullptr, 0};
  ASSERT_EQ(0, vorb_store(db, item(""), empty_value, VORB_INSERT));
  vorb_item v = vorb_fetch(db, item(""));
  EXPECT_NE(nullptr, v.ptr);
  EXPECT_EQ(0, v.size);
}

TEST_F(StoreTest, FirstSplitGivesTheSameFilesInEitherOrder) {
  // "a" hashes to 97 (odd, page 1) and "b" to 98 (even, page 0).
  const std::string v(600, 'v');
  const std::string expect_pag = one_pair_page("b", v) + one_pair_page("a", v);
  const std::string expect_dir = dir_block_with({0});
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a first" : "b first");
    TempDir other;
    vorb_close(db);
    db = vorb_open(other.file("s").c_str(), O_RDWR | O_CREAT, 0600);
    WriteLog::dir_fd = db->dir_fd;
    ASSERT_EQ(0, store(a_first ? "a" : "b", v));
    WriteLog::writes.clear();
    ASSERT_EQ(0, store(a_first ? "b" : "a", v));
    // The new higher page first, then the directory, then page 0: until the
    // bit is written the old page still leads to every pair.
    EXPECT_EQ((std::vector<std::pair<char, off_t>>{{'p', 1024}, {'d', 0}, {'p', 0}}),
              WriteLog::writes);
    EXPECT_EQ(expect_pag, read_file(other.file("s.pag")));
    EXPECT_EQ(expect_dir, read_file(other.file("s.dir")));
    EXPECT_EQ(32768, db->dir_bits);
    EXPECT_EQ(a_first ? 0 : 1, db->page_no);  // the half that got the new pair
    EXPECT_EQ(v, fetch("a"));
    EXPECT_EQ(v, fetch("b"));
  }
}

// Two keys whose hashes agree in their low `same` bits and differ in the
// next one, each with a value too large to share a page.
struct DeepPair {
  std::string k1, k2;
  DeepPair(int same, uint32_t seed = 0) {
    k1 = key_with_hash(0, 0, seed);
    uint32_t h = hash_of(k1);
    uint32_t bit = 1u << same;
    k2 = key_with_hash(h ^ bit, (bit << 1) - 1, seed + 1);
  }
};

TEST_F(StoreTest, TenSplitsSucceedInTheLastAttempt) {
  DeepPair keys(9);
  const std::string v(600, 'v');
  ASSERT_EQ(0, store(keys.k1, v));
  std::string err = capture_stderr([&] { ASSERT_EQ(0, store(keys.k2, v)); });
  EXPECT_EQ("", err);
  EXPECT_EQ(v, fetch(keys.k1));
  EXPECT_EQ(v, fetch(keys.k2));
  EXPECT_EQ(0u, db->flags);

  // The directory has the ten nodes of the shared path; the pages are all
  // empty but the two leaves that hold the keys.
  uint32_t h1 = hash_of(keys.k1), h2 = hash_of(keys.k2);
  std::string expect_dir(4096, '\0');
  int64_t b = 0;
  for (int d = 0; d < 10; d++) {
    expect_dir[b / 8] = static_cast<char>(expect_dir[b / 8] | (1 << (b % 8)));
    b = 2 * b + 1 + ((h1 >> d) & 1);
  }
  EXPECT_EQ(expect_dir, dir());
  uint32_t top = (h1 & 511) | 512;
  std::string expect_pag((top + 1) * 1024, '\0');
  expect_pag.replace((h1 & 1023) * 1024, 1024, one_pair_page(keys.k1, v));
  expect_pag.replace((h2 & 1023) * 1024, 1024, one_pair_page(keys.k2, v));
  EXPECT_EQ(expect_pag, pag());
  EXPECT_EQ(30u, WriteLog::writes.size() - 1);
}

TEST_F(StoreTest, NoRoomAfterTenSplitsChangesNothing) {
  const std::string v(600, 'v');
  for (int same : {10, 11, 31}) {
    SCOPED_TRACE(same);
    DeepPair keys(same < 31 ? same : 0, 7);
    if (same == 31) keys.k2 = std::string(1, '\0') + keys.k1;  // equal hashes
    TempDir other;
    vorb_close(db);
    db = vorb_open(other.file("s").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(0, store(keys.k1, v));
    std::string pag_before = read_file(other.file("s.pag"));
    size_t writes = WriteLog::writes.size();
    for (int i = 0; i < 100; i++) {
      std::string err = capture_stderr([&] { EXPECT_EQ(-1, store(keys.k2, v)); });
      ASSERT_EQ("vorb: cannot insert after SPLTMAX attempts.\n", err);
    }
    EXPECT_EQ(44u, strlen("vorb: cannot insert after SPLTMAX attempts.\n"));
    EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
    EXPECT_EQ(writes, WriteLog::writes.size());
    EXPECT_EQ(pag_before, read_file(other.file("s.pag")));
    EXPECT_EQ("", read_file(other.file("s.dir")));
    EXPECT_EQ(v, fetch(keys.k1));
    EXPECT_EQ("<null>", fetch(keys.k2));
  }
}

TEST_F(StoreTest, FailedReplaceWithoutRoomKeepsTheOldPairInPlace) {
  DeepPair keys(12, 3);
  const std::string v(600, 'v');
  ASSERT_EQ(0, store(keys.k1, v));
  ASSERT_EQ(0, store("z", "tail"));
  ASSERT_EQ(0, store(keys.k2, "small"));
  std::string before = pag();
  ASSERT_EQ(0, db->page_no);
  vorb_item first = vorb_firstkey(db);
  ASSERT_EQ(keys.k1, str(first));
  capture_stderr([&] { EXPECT_EQ(-1, store(keys.k2, v)); });
  EXPECT_EQ(before, pag());
  EXPECT_EQ(0, db->page_no);
  EXPECT_EQ(0, memcmp(db->page_buf, before.data(), VORB_PAGE_SIZE));
  // The pass over the page goes on as if nothing had happened.
  EXPECT_EQ("z", str(vorb_nextkey(db)));
  EXPECT_EQ(keys.k2, str(vorb_nextkey(db)));
  EXPECT_EQ("small", fetch(keys.k2));
}

TEST_F(StoreTest, FailedWriteAtAnyPointOfASplitKeepsEveryPair) {
  // Replacing "x" with a large value splits its page several times; fail
  // each write in turn.  Reopened, every other pair is found, and "x" has
  // its old or its new value.
  const std::string big(700, 'B'), old_value = "old";
  DeepPair keys(3, 11);
  for (int fail = 1;; fail++) {
    SCOPED_TRACE(fail);
    TempDir other;
    vorb_close(db);
    db = vorb_open(other.file("s").c_str(), O_RDWR | O_CREAT, 0600);
    WriteLog::dir_fd = db->dir_fd;
    ASSERT_EQ(0, store(keys.k1, big));
    ASSERT_EQ(0, store(keys.k2, old_value));
    WriteLog::count = 0;
    WriteLog::fail_at = fail;
    int32_t rc = store(keys.k2, big);
    WriteLog::fail_at = 0;
    int writes_made = WriteLog::count;
    // Later stores must not be routed through a bit the file lacks.
    for (int i = 0; i < 40; i++) ASSERT_EQ(0, store("later" + std::to_string(i), "v")) << i;
    vorb_close(db);
    db = vorb_open(other.file("s").c_str(), O_RDONLY, 0);
    EXPECT_EQ(big, fetch(keys.k1));
    std::string x = fetch(keys.k2);
    if (rc == 0) {
      EXPECT_EQ(big, x);
    } else {
      EXPECT_TRUE(x == old_value || x == big) << x.size();
    }
    for (int i = 0; i < 40; i++) EXPECT_EQ("v", fetch("later" + std::to_string(i))) << i;
    if (fail > writes_made) {
      EXPECT_EQ(0, rc);
      break;
    }
    EXPECT_EQ(-1, rc);
  }
}

TEST_F(StoreTest, StrayCopiesStayHiddenAndGoWhenTheirPageSplits) {
  // After the root split "a" (hash 97, odd) lives on page 1; page 0 still
  // holds an old copy of it, as a split cut short after its directory
  // write leaves it.
  auto make = [&](const std::string &b_value) {
    vorb_close(db);
    char page0[VORB_PAGE_SIZE] = {}, page1[VORB_PAGE_SIZE] = {};
    page_put_pair(page0, item("b"), item(b_value));
    page_put_pair(page0, item("a"), item(std::string(300, 'o')));
    page_put_pair(page1, item("a"), item("live"));
    write_file(tmp.file("s.dir"), dir_block_with({0}));
    write_file(tmp.file("s.pag"),
               std::string(page0, VORB_PAGE_SIZE) + std::string(page1, VORB_PAGE_SIZE));
    db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
    ASSERT_EQ((std::vector<std::string>{"b", "a"}), page_keys(0));
    ASSERT_EQ((std::vector<std::string>{"b", "a"}), all_keys(db));  // no lookup finds the copy
  };
  struct Case {
    const char *what;
    std::string b_value;
    std::function<void()> change;
    std::vector<std::string> keys, page0;
  };
  const Case cases[] = {
      {"store on the page", "1", [&] { ASSERT_EQ(0, store("d", "2")); }, {"b", "d", "a"},
       {"b", "a", "d"}},
      {"delete on the page", "1", [&] { ASSERT_EQ(0, vorb_delete(db, item("b"))); }, {"a"}, {"a"}},
      // "h" (104) and "b" (98) part at hash bit 1: pages 0 and 2.  A split
      // places each pair by its hash, so the copy goes.
      {"split of the page", std::string(450, 'b'),
       [&] { ASSERT_EQ(0, store("h", std::string(600, 'h'))); }, {"h", "a", "b"}, {"h"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(c.b_value);
    c.change();
    EXPECT_EQ(c.keys, all_keys(db));
    EXPECT_EQ(c.page0, page_keys(0));
    EXPECT_EQ("live", fetch("a"));
  }
  ASSERT_EQ(0, vorb_delete(db, item("a")));
  EXPECT_EQ((std::vector<std::string>{"h", "b"}), all_keys(db));
}

TEST_F(StoreTest, FailedDirectoryWriteDropsTheBlock) {
  const std::string v(600, 'v');
  ASSERT_EQ(0, store("a", v));
  WriteLog::count = 0;
  WriteLog::fail_at = 2;  // page 1, then the directory block
  EXPECT_EQ(-1, store("b", v));
  EXPECT_EQ(-1, db->dir_block_no);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  EXPECT_EQ(v, fetch("a"));
  EXPECT_EQ("<null>", fetch("b"));
  // The new page written before the bit is emptied again and the block put
  // back, so no pass returns a copy that lookups cannot find.
  EXPECT_EQ(std::string(VORB_PAGE_SIZE, '\0'), pag().substr(VORB_PAGE_SIZE));
  EXPECT_EQ(std::string::npos, dir().find_first_not_of('\0'));
  EXPECT_EQ((std::vector<std::string>{"a"}), all_keys(db));
}

}  // namespace
