// Every refusal of the engine returns its documented result and errno and
// leaves both files byte for byte as they were.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "harness.h"
#include "test_util.h"

namespace {

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    db = vorb_open(name().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(nullptr, db);
    std::string value(250, 'v');
    for (int i = 0; i < 200; i++)
      ASSERT_EQ(0, vorb_store(db, item("key" + std::to_string(i)), item(value), VORB_REPLACE));
    ASSERT_GT(read_file(name() + ".dir").size(), 0u);
  }
  void TearDown() override {
    if (db) vorb_close(db);
  }
  std::string name() { return tmp.file("s"); }
  std::string files() { return read_file(name() + ".dir") + "|" + read_file(name() + ".pag"); }

  TempDir tmp;
  vorb_handle *db = nullptr;
};

TEST_F(BadInput, RefusalsChangeNothing) {
  vorb_handle *ro = vorb_open(name().c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, ro);
  char x[] = "x";
  std::string big(1009, 'b');
  const vorb_item k = item("key7"), null_key = {nullptr, 0}, neg = {x, -1},
                  null_value = {nullptr, 1}, huge = {x, INT32_MAX}, v1008 = item(big.substr(8));
  struct Case {
    const char *what;
    std::function<long()> call;  // the result, as a number
    long result;
    int err;
  };
  auto fetch = [](vorb_handle *h, vorb_item key) {
    return [=] { return long(vorb_fetch(h, key).ptr != nullptr); };
  };
  auto del = [](vorb_handle *h, vorb_item key) {
    return [=] { return long(vorb_delete(h, key)); };
  };
  auto store = [](vorb_handle *h, vorb_item key, vorb_item v) {
    return [=] { return long(vorb_store(h, key, v, VORB_REPLACE)); };
  };
  const Case cases[] = {
      {"fetch, null handle", fetch(nullptr, k), 0, EINVAL},
      {"fetch, null key", fetch(db, null_key), 0, EINVAL},
      {"fetch, negative key size", fetch(db, neg), 0, EINVAL},
      {"delete, null handle", del(nullptr, k), -1, EINVAL},
      {"delete, null key", del(db, null_key), -1, EINVAL},
      {"delete, negative key size", del(db, neg), -1, EINVAL},
      {"delete, read-only handle", del(ro, k), -1, EPERM},
      {"store, null handle", store(nullptr, k, k), -1, EINVAL},
      {"store, null key", store(db, null_key, k), -1, EINVAL},
      {"store, negative key size", store(db, neg, k), -1, EINVAL},
      {"store, negative value size", store(db, k, neg), -1, EINVAL},
      {"store, null value with a size", store(db, k, null_value), -1, EINVAL},
      {"store, 1009 bytes", store(db, item("k"), item(big.substr(1))), -1, EINVAL},
      {"store, sizes whose sum overflows", store(db, huge, huge), -1, EINVAL},
      {"store, read-only handle", store(ro, k, k), -1, EPERM},
      {"store, read-only handle, too large", store(ro, k, item(big)), -1, EPERM},
      {"store, read-only handle, 1008 bytes", store(ro, item("kkkk"), v1008), -1, EPERM},
      {"firstkey, null handle", [] { return long(vorb_firstkey(nullptr).ptr != nullptr); }, 0,
       EINVAL},
      {"nextkey, null handle", [] { return long(vorb_nextkey(nullptr).ptr != nullptr); }, 0,
       EINVAL},
      {"close, null handle",
       [] {
         vorb_close(nullptr);
         return 0L;
       },
       0, EINVAL},
      {"open, null name",
       [] { return long(vorb_open(nullptr, O_RDWR | O_CREAT, 0600) != nullptr); }, 0, EINVAL},
      {"open, empty name", [] { return long(vorb_open("", O_RDWR | O_CREAT, 0600) != nullptr); }, 0,
       EINVAL},
  };
  for (const Case &c : cases) {
    std::string before = files();
    int32_t page_no = db->page_no;
    uint32_t flags = db->flags;
    errno = 0;
    EXPECT_EQ(c.result, c.call()) << c.what;
    EXPECT_EQ(c.err, errno) << c.what;
    EXPECT_EQ(before, files()) << c.what;
    EXPECT_EQ(page_no, db->page_no) << c.what;
    EXPECT_EQ(flags, db->flags) << c.what;
  }
  EXPECT_EQ(0u, ro->flags & FLAG_IOERR);
  vorb_close(ro);
}

// Keys whose hashes agree in every bit ("a", "\0a", "\0\0a" all hash to 97)
// can never be parted: the store that needs a split to place the third
// fails, a hundred times over, with the files left as they were.
TEST_F(BadInput, PairThatNoSplitCanPlaceWritesNothing) {
  std::string v(500, 'v');
  ASSERT_EQ(0, vorb_store(db, item("a"), item(v), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(db, item(std::string("\0a", 2)), item(v), VORB_REPLACE));
  std::string third("\0\0a", 3), before = files();
  QuietStderr quiet;
  for (int i = 0; i < 100; i++) {
    db->flags = 0;
    ASSERT_EQ(-1, vorb_store(db, item(third), item(v), i % 2 ? VORB_INSERT : VORB_REPLACE));
    ASSERT_EQ(FLAG_IOERR, db->flags);
    ASSERT_EQ(VORB_ERR_NOROOM, vorb_error(db, nullptr));
    // A failed replace keeps the old value of a present key.
    ASSERT_EQ(-1, vorb_store(db, item("a"), item(std::string(1007, 'w')), VORB_REPLACE));
  }
  EXPECT_EQ(before, files());
  EXPECT_EQ(v, str(vorb_fetch(db, item("a"))));
  EXPECT_EQ(v, str(vorb_fetch(db, item(std::string("\0a", 2)))));
  EXPECT_TRUE(is_null(vorb_fetch(db, item(third))));
}

// A page that fails the page check is never written over, whatever the
// call: the damage stays for the checker to report, and nothing is lost
// beyond it.
TEST_F(BadInput, DamagedPageIsNotWrittenOver) {
  vorb_close(db);
  db = nullptr;
  std::string pag = read_file(name() + ".pag");
  std::string key = "key7";
  db = vorb_open(name().c_str(), O_RDWR, 0);
  ASSERT_EQ("v", str(vorb_fetch(db, item(key))).substr(0, 1));
  int32_t held = db->page_no;
  vorb_close(db);
  pag[held * PAGE_SIZE] = 3;  // an odd entry count
  write_file(name() + ".pag", pag);
  db = vorb_open(name().c_str(), O_RDWR, 0);
  std::string before = files();
  const std::function<bool()> calls[] = {
      [&] { return is_null(vorb_fetch(db, item(key))); },
      [&] { return vorb_store(db, item(key), item("new"), VORB_REPLACE) == -1; },
      [&] { return vorb_store(db, item(key), item("new"), VORB_INSERT) == -1; },
      [&] { return vorb_delete(db, item(key)) == -1; },
  };
  for (const auto &call : calls) {
    EXPECT_TRUE(call());
    // Told apart from "absent": the page is damaged, and which one.
    vorb_error_info e;
    EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, &e));
    EXPECT_EQ(held, e.index);
    EXPECT_EQ(VORB_FILE_PAG, e.file);
  }
  EXPECT_EQ(FLAG_IOERR, db->flags);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_EQ(before, files());
}

// Directory files the engine refuses are refused by opening, with no file
// created or changed.
TEST_F(BadInput, OversizedDirectoryIsRefused) {
  vorb_close(db);
  db = nullptr;
  std::string pag = read_file(name() + ".pag");
  ASSERT_EQ(0, truncate((name() + ".dir").c_str(), off_t(1) << 28));
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(name().c_str(), O_RDWR, 0));
  EXPECT_EQ(EFBIG, errno);
  EXPECT_EQ(pag, read_file(name() + ".pag"));
  EXPECT_EQ(nullptr, vorb_open(tmp.file("missing").c_str(), O_RDWR, 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(file_exists(tmp.file("missing.pag")) || file_exists(tmp.file("missing.dir")));
}

}  // namespace
