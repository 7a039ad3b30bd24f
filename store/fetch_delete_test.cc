/*
 * Checks what fetching and deleting single keys return, and what they leave behind in errno, in
 * the handle's flags and held page, and in the files. The fixture routes the engine's page reads
 * and writes through Io before it opens the store, so a test can count writes or make calls fail
 * by setting a static. Most tests fill the store with put; one closes the handle and builds the
 * files by hand to get a state that put would not produce.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "io.h"
#include "page.h"
#include "test_util.h"

namespace {

// Counts the engine's writes and can fail its reads or writes.
struct Io {
  // Static because the functions put into vorb_sys are plain pointers that carry no object. A
  // nonzero fail value is the errno that the failing call reports; 0 lets calls through.
  static int writes, fail_reads, fail_writes;
  static ssize_t pread(int fd, void *buf, size_t n, off_t off) {
    if (fail_reads) {
      errno = fail_reads;
      return -1;
    }
    return vorb_sys_default.pread(fd, buf, n, off);
  }
  static ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    // Counted before the failure check, so an attempt that is made to fail counts too.
    writes++;
    if (fail_writes) {
      errno = fail_writes;
      return -1;
    }
    return vorb_sys_default.pwrite(fd, buf, n, off);
  }
};
int Io::writes, Io::fail_reads, Io::fail_writes;

class FetchDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The statics outlive a fixture object, so what an earlier test set must be cleared here.
    Io::writes = Io::fail_reads = Io::fail_writes = 0;
    vorb_sys.pread = Io::pread;
    vorb_sys.pwrite = Io::pwrite;
    db = vorb_open(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(nullptr, db);
  }
  void TearDown() override {
    // Restored before the close, so that closing runs on the plain system calls even if a test
    // stopped early with a failure still switched on.
    vorb_sys = vorb_sys_default;
    if (db) vorb_close(db);
  }
  // A failed ASSERT returns from put alone; the test that called it carries on.
  void put(const std::string &k, const std::string &v) {
    ASSERT_EQ(0, vorb_store(db, item(k), item(v), VORB_REPLACE)) << k;
  }
  TempDir tmp;
  vorb_handle *db = nullptr;
};

TEST_F(FetchDeleteTest, RefusesBadKeys) {
  vorb_item null_key = {nullptr, 0};
  vorb_item negative = {const_cast<char *>("k"), -1};
  for (vorb_item key : {null_key, negative}) {
    // Cleared before both calls, so that EINVAL must come from the call just made.
    errno = 0;
    EXPECT_TRUE(is_null(vorb_fetch(db, key)));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vorb_delete(db, key));
    EXPECT_EQ(EINVAL, errno);
  }
  // A refused key is the caller's mistake, so it does not raise VORB_FLAG_IOERR.
  EXPECT_EQ(0u, db->flags);
}

TEST_F(FetchDeleteTest, NewStoreHasNothingAndWritesNothing) {
  errno = 0;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("k"))));
  EXPECT_EQ(-1, vorb_delete(db, item("k")));
  // Absence is no error: the null item and the -1 come back with errno untouched.
  EXPECT_EQ(0, errno);
  EXPECT_EQ(0u, db->flags);
  EXPECT_EQ(0, Io::writes);
  EXPECT_EQ("", read_file(tmp.file("s.pag")));
}

TEST_F(FetchDeleteTest, EmptyKeysAndValuesArePresent) {
  put("", "empty key");
  put("empty value", "");
  EXPECT_EQ("empty key", str(vorb_fetch(db, item(""))));
  vorb_item v = vorb_fetch(db, item("empty value"));
  // A non-null pointer with size 0 tells an empty value from a missing key.
  EXPECT_NE(nullptr, v.ptr);
  EXPECT_EQ(0, v.size);
  EXPECT_EQ(0, vorb_delete(db, item("")));
  EXPECT_TRUE(is_null(vorb_fetch(db, item(""))));
}

TEST_F(FetchDeleteTest, DeleteWritesOnlyWhenSomethingWasRemoved) {
  put("k", "v");
  // Kept for comparison at the end: a delete must leave the directory as it is, even when it
  // empties a page.
  std::string dir = read_file(tmp.file("s.dir"));
  int before = Io::writes;
  EXPECT_EQ(-1, vorb_delete(db, item("absent")));
  EXPECT_EQ(before, Io::writes);
  EXPECT_EQ(0, vorb_delete(db, item("k")));
  EXPECT_EQ(before + 1, Io::writes);
  EXPECT_EQ(-1, vorb_delete(db, item("k")));
  EXPECT_EQ(0u, db->flags);
  // The emptied page stays in the file as an empty page.
  std::string pag = read_file(tmp.file("s.pag"));
  ASSERT_EQ(1024u, pag.size());
  EXPECT_EQ(0, page_entry(pag.data(), 0));
  EXPECT_EQ(dir, read_file(tmp.file("s.dir")));
}

TEST_F(FetchDeleteTest, FetchOnTheHeldPageKeepsEarlierItemsValid) {
  put("a", "first");
  put("c", "second");  // hashes 97 and 99: same page in a one-page store
  vorb_item a = vorb_fetch(db, item("a"));
  vorb_item c = vorb_fetch(db, item("c"));
  EXPECT_EQ("first", str(a));
  EXPECT_EQ("second", str(c));
  // The item points into page_buf itself, so it stays valid only because the second fetch finds
  // its page already held and does not refill the buffer.
  EXPECT_GE(a.ptr, db->page_buf);
  EXPECT_LT(a.ptr, db->page_buf + VORB_PAGE_SIZE);
}

TEST_F(FetchDeleteTest, KeysFromTheIterationCanBeFetchedAndDeleted) {
  put("x", "1");
  put("y", "2");
  vorb_item k = vorb_firstkey(db);
  ASSERT_EQ("x", str(k));
  EXPECT_EQ("1", str(vorb_fetch(db, k)));
  EXPECT_EQ("x", str(k));  // the key item is still intact
  EXPECT_EQ(0, vorb_delete(db, k));
  // Literal keys from here on: k points into the buffer that the delete may have changed.
  EXPECT_TRUE(is_null(vorb_fetch(db, item("x"))));
  EXPECT_EQ("2", str(vorb_fetch(db, item("y"))));
}

TEST_F(FetchDeleteTest, KeyFromThePageBufferThatLeadsToAnotherPage) {
  // A stale copy of "a" (hash 97, odd) on page 0 after the root split, as an
  // interrupted split may leave it; the real pair is on page 1.
  vorb_close(db);
  char page0[VORB_PAGE_SIZE] = {}, page1[VORB_PAGE_SIZE] = {};
  page_put_pair(page0, item("b"), item("even"));
  page_put_pair(page0, item("a"), item("stale"));
  page_put_pair(page1, item("a"), item("live"));
  // Only directory bit 0 is set, so the root is split and the lowest hash bit picks the page: "b"
  // (98) goes to page 0, "a" (97) to page 1.
  write_file(tmp.file("s.dir"), std::string(1, '\x01') + std::string(4095, '\0'));
  write_file(tmp.file("s.pag"),
             std::string(page0, VORB_PAGE_SIZE) + std::string(page1, VORB_PAGE_SIZE));
  db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
  ASSERT_EQ("even", str(vorb_fetch(db, item("b"))));
  ASSERT_EQ(0, db->page_no);
  vorb_item k = page_nth_key(db->page_buf, 1);  // the stale copy, in the buffer
  ASSERT_EQ("a", str(k));
  // The lookup has to replace page 0 in the buffer with page 1, and so overwrites the bytes k
  // points to while k is still the key being sought.
  EXPECT_EQ("live", str(vorb_fetch(db, k)));
  EXPECT_EQ(1, db->page_no);
  // Brings page 0 back, so that the delete too gets a key lying in a buffer it must refill.
  ASSERT_EQ("even", str(vorb_fetch(db, item("b"))));
  k = page_nth_key(db->page_buf, 1);
  EXPECT_EQ(0, vorb_delete(db, k));
  // The stale pair on page 0 must not reappear, since the walk for "a" ends at page 1.
  EXPECT_TRUE(is_null(vorb_fetch(db, item("a"))));
}

TEST_F(FetchDeleteTest, UnreadablePageSetsIoError) {
  put("k", "v");
  // Forgets the page that put left in the buffer; otherwise the fetch could answer without
  // reading.
  db->page_no = -1;
  Io::fail_reads = EIO;
  errno = 0;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("k"))));
  EXPECT_EQ(EIO, errno);
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  EXPECT_EQ(-1, vorb_delete(db, item("k")));
  Io::fail_reads = 0;
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));  // read again, not trusted
}

TEST_F(FetchDeleteTest, FailedDeleteWriteDropsTheHeldPage) {
  put("k", "v");
  // Set only after put, whose own write has to succeed.
  Io::fail_writes = ENOSPC;
  errno = 0;
  EXPECT_EQ(-1, vorb_delete(db, item("k")));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_TRUE(db->flags & VORB_FLAG_IOERR);
  // The buffer may no longer match the file after the failed write, so no page counts as held and
  // the next fetch must read.
  EXPECT_EQ(-1, db->page_no);
  Io::fail_writes = 0;
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));  // the file still has it
}

}  // namespace
