/*
 * Checks how a store is opened and closed: which files are opened and in what order, the state a
 * new handle starts in, what is refused and with which errno, and that a refused open leaves no
 * descriptor behind. The fixture swaps the engine's open, close and fstat for logging wrappers,
 * which note the call and pass it on to the real ones. Their log is static and outlives a test, so
 * SetUp clears it, and loops that count calls per case clear it again. Handles are made through
 * the public calls, while some tests then read the handle's fields directly. Expected errno values
 * rely on errno being set to a known value just before the call.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io.h"
#include "test_util.h"

namespace {

// Records the files the engine opens (the opens that succeed) and closes,
// and can fail the n-th fstat (1-based; 0 fails none).
struct SysLog {
  // Static, like the functions below, so that these can be put into vorb_sys without an object;
  // the price is state shared by all tests.
  static std::vector<std::string> opened;
  static std::vector<int> closed;
  static int fstat_errno;
  // Compared with the count after it was raised, so the first call is 1 and 0 never matches.
  static int fstat_fail_at;
  static int fstats;
  static int open(const char *path, int flags, mode_t mode) {
    int fd = vorb_sys_default.open(path, flags, mode);
    // A failed open has no descriptor to close, so leaving it out lets the tests demand as many
    // closes as logged opens.
    if (fd >= 0) opened.push_back(path);
    return fd;
  }
  static int close(int fd) {
    // Logged before the real call, whatever that returns.
    closed.push_back(fd);
    return vorb_sys_default.close(fd);
  }
  static int fstat(int fd, struct stat *st) {
    // The failing call never reaches the real fstat and leaves *st unwritten, as a caller would
    // find it after a true failure.
    if (++fstats == fstat_fail_at) {
      errno = fstat_errno;
      return -1;
    }
    return vorb_sys_default.fstat(fd, st);
  }
};
// Static data members declared without inline need one definition outside the class.
std::vector<std::string> SysLog::opened;
std::vector<int> SysLog::closed;
int SysLog::fstat_errno;
int SysLog::fstat_fail_at;
int SysLog::fstats;

// GoogleTest builds a new fixture for each test, so `tmp` is a fresh directory every time, while
// SysLog and vorb_sys carry over and need SetUp and TearDown.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLog::opened.clear();
    SysLog::closed.clear();
    SysLog::fstat_errno = 0;
    SysLog::fstat_fail_at = 0;
    SysLog::fstats = 0;
    vorb_sys.open = SysLog::open;
    vorb_sys.close = SysLog::close;
    vorb_sys.fstat = SysLog::fstat;
  }
  // Puts the whole table back, since vorb_sys is global and later tests would otherwise go on
  // through the log.
  void TearDown() override { vorb_sys = vorb_sys_default; }
  // The name without an extension, as vorb_open takes it; the files themselves are this plus .pag
  // and .dir.
  std::string base() const { return tmp.file("s"); }
  TempDir tmp;
};

TEST_F(OpenTest, RefusesMissingOrEmptyNameWithoutTouchingFiles) {
  // The cast gives both list elements the type const char *; a bare nullptr would have its own
  // type and the list would not compile.
  for (const char *name : {static_cast<const char *>(nullptr), ""}) {
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(name, O_RDWR | O_CREAT, 0644));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_TRUE(SysLog::opened.empty());
}

TEST_F(OpenTest, CreatesPageFileThenDirectoryFile) {
  // With mask 027 the requested 0666 becomes 0666 & ~027 = 0640, checked below. The old mask is
  // restored before the first assertion, so that a failure cannot leave the process with the
  // changed one.
  mode_t old_mask = umask(027);
  vorb_handle *db = vorb_open(base().c_str(), O_RDWR | O_CREAT, 0666);
  umask(old_mask);
  ASSERT_NE(nullptr, db);
  // Comparing whole vectors checks the order too, which the failure cases further down depend on.
  EXPECT_EQ((std::vector<std::string>{base() + ".pag", base() + ".dir"}), SysLog::opened);
  EXPECT_EQ(0u, db->flags);
  EXPECT_EQ(0, db->dir_bits);
  EXPECT_EQ(0, db->dir_block_no);
  EXPECT_EQ(-1, db->page_no);
  EXPECT_EQ(0, db->iter_page);
  EXPECT_EQ(0, db->iter_key);
  EXPECT_EQ(0u, db->hash_mask);
  EXPECT_EQ(std::string(VORB_PAGE_SIZE, '\0'), std::string(db->page_buf, VORB_PAGE_SIZE));
  // Both files are still empty: opening a new store writes nothing to them.
  for (const char *ext : {".dir", ".pag"}) {
    struct stat st;
    ASSERT_EQ(0, stat((base() + ext).c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 0777u) << ext;  // the mode less the creation mask
  }
  vorb_close(db);
  EXPECT_EQ(2u, SysLog::closed.size());
}

TEST_F(OpenTest, WriteOnlyOpensBothFilesForReadingAndWriting) {
  vorb_handle *db = vorb_open(base().c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  // F_GETFL returns the access mode together with other status flags, hence the mask.
  EXPECT_EQ(O_RDWR, fcntl(db->dir_fd, F_GETFL) & O_ACCMODE);
  EXPECT_EQ(O_RDWR, fcntl(db->page_fd, F_GETFL) & O_ACCMODE);
  EXPECT_EQ(0u, db->flags);
  vorb_close(db);
}

TEST_F(OpenTest, ExistingDirectorySetsBitCount) {
  write_file(base() + ".dir", std::string(4096, '\0'));
  write_file(base() + ".pag", "");
  vorb_handle *db = vorb_open(base().c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  // One 4096-byte block holds 4096 * 8 = 32768 bits, counted from the file's length even though
  // all are clear. The block number is -1 here, where a new store starts with 0.
  EXPECT_EQ(32768, db->dir_bits);
  EXPECT_EQ(-1, db->dir_block_no);
  vorb_close(db);
}

// The page file is opened first, which fixes the counts: without it nothing is opened (0), and
// with a missing directory file the page file was opened and must be closed again (1). In the
// exclusive case the page file is newly created, then the existing directory file gives EEXIST,
// and the page file stays.
TEST_F(OpenTest, FailuresCloseWhatWasOpenedAndKeepErrno) {
  struct Case {
    const char *what;
    bool dir, pag;
    int flags;
    int expect_errno;
    size_t opens;
    bool pag_after;  // the page file exists afterwards
  };
  const Case cases[] = {
      {"no page file", true, false, O_RDWR, ENOENT, 0, false},
      {"no directory file", false, true, O_RDWR, ENOENT, 1, true},
      {"exclusive create, directory exists", true, false, O_RDWR | O_CREAT | O_EXCL, EEXIST, 1,
       true},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string b = dir.file("s");
    if (c.dir) write_file(b + ".dir", "");
    if (c.pag) write_file(b + ".pag", "");
    SysLog::opened.clear();
    SysLog::closed.clear();
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(b.c_str(), c.flags, 0600)) << c.what;
    // The error of the failed open must survive the closing of the file opened before it.
    EXPECT_EQ(c.expect_errno, errno) << c.what;
    EXPECT_EQ(c.opens, SysLog::opened.size()) << c.what;
    EXPECT_EQ(c.opens, SysLog::closed.size()) << c.what;  // nothing left open
    EXPECT_EQ(c.pag_after, file_exists(b + ".pag")) << c.what;
  }
}

TEST_F(OpenTest, FailedStatClosesWhatWasOpened) {
  // Each file is checked right after its open: the page file first.
  struct {
    int fail_at;
    size_t opens;
  } cases[] = {{1, 1}, {2, 2}};
  for (auto c : cases) {
    // Resets the fstat count as well as the lists. Without it the count would stand at 1 after the
    // first case, and the second would fail at the page file's fstat, after one open instead of
    // two. It also clears fail_at, so it has to come before the two settings below.
    SetUp();
    SysLog::fstat_errno = EIO;
    SysLog::fstat_fail_at = c.fail_at;
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(base().c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(c.opens, SysLog::opened.size()) << c.fail_at;
    EXPECT_EQ(c.opens, SysLog::closed.size()) << c.fail_at;
  }
}

TEST_F(OpenTest, RefusesFilesThatAreNotRegularFilesWithoutBlocking) {
  // A FIFO would block the open and a device would swallow the writes.
  ASSERT_EQ(0, mkfifo((base() + ".pag").c_str(), 0600));
  // In each pair the other file is a plain one, so only the odd file can cause the refusal.
  write_file(base() + ".dir", "");
  ASSERT_EQ(0, symlink("/dev/null", tmp.file("n.pag").c_str()));
  write_file(tmp.file("n.dir"), "");
  write_file(tmp.file("d.pag"), "");
  ASSERT_EQ(0, mkdir(tmp.file("d.dir").c_str(), 0700));
  // The directory is tried with O_RDONLY because the system lets a directory be opened for
  // reading; the refusal then has to come from a check of the file's type.
  struct {
    std::string name;
    int flags, expect_errno;
  } cases[] = {
      {base(), O_RDWR, EINVAL},
      {base(), O_RDONLY, EINVAL},
      {tmp.file("n"), O_RDWR | O_CREAT, EINVAL},
      {tmp.file("d"), O_RDONLY, EISDIR},
  };
  for (const auto &c : cases) {
    SysLog::opened.clear();
    SysLog::closed.clear();
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(c.name.c_str(), c.flags, 0600)) << c.name;
    EXPECT_EQ(c.expect_errno, errno) << c.name;
    // Only the balance is checked, as the number of opens before the refusal differs with the odd
    // file's place in the pair.
    EXPECT_EQ(SysLog::opened.size(), SysLog::closed.size()) << c.name;
  }
}

TEST_F(OpenTest, DescriptorsOfAnOpenStoreBlock) {
  vorb_handle *db = vorb_open(base().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  // O_NONBLOCK keeps an open from waiting on a FIFO, but it stays set on the descriptor until
  // cleared, so an open store must no longer show it.
  EXPECT_FALSE(fcntl(db->page_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(fcntl(db->dir_fd, F_GETFL) & O_NONBLOCK);
  vorb_close(db);
}

TEST_F(OpenTest, RefusesDirectoryTooLargeForTheBitCount) {
  write_file(base() + ".pag", "");
  write_file(base() + ".dir", "");
  // 1 << 28 bytes hold 2^31 bits, one more than INT32_MAX. One block less gives 2^31 - 32768 =
  // INT32_MAX - 32767, the largest count in whole blocks that fits. truncate extends the file with
  // a hole, so the size costs next to no disk space.
  ASSERT_EQ(0, truncate((base() + ".dir").c_str(), static_cast<off_t>(1) << 28));
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(base().c_str(), O_RDWR, 0));
  EXPECT_EQ(EFBIG, errno);
  EXPECT_EQ(2u, SysLog::closed.size());
  ASSERT_EQ(0, truncate((base() + ".dir").c_str(), (static_cast<off_t>(1) << 28) - 4096));
  vorb_handle *db = vorb_open(base().c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(INT32_MAX - 32767, db->dir_bits);
  vorb_close(db);
}

TEST_F(OpenTest, ReadOnlyHandleRefusesWritesFirst) {
  {
    vorb_handle *db = vorb_open(base().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_INSERT));
    vorb_close(db);
  }
  std::string pag = read_file(base() + ".pag");
  vorb_handle *db = vorb_open(base().c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(static_cast<uint32_t>(VORB_FLAG_READONLY), db->flags);
  std::string huge(2000, 'x');
  errno = 0;
  EXPECT_EQ(-1, vorb_store(db, item("k"), item(huge), VORB_REPLACE));  // EPERM wins
  EXPECT_EQ(EPERM, errno);
  errno = 0;
  EXPECT_EQ(-1, vorb_delete(db, item("k")));
  EXPECT_EQ(EPERM, errno);
  errno = 0;
  // Deleting an absent key returns -1 on a writable handle too, so it is errno that shows the
  // refusal came before any lookup.
  EXPECT_EQ(-1, vorb_delete(db, item("absent")));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(-1, db->page_no);  // nothing was read
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
  // The refused writes are the caller's mistake and leave no error flag on the handle.
  EXPECT_EQ(static_cast<uint32_t>(VORB_FLAG_READONLY), db->flags);
  vorb_close(db);
  EXPECT_EQ(pag, read_file(base() + ".pag"));
}

TEST_F(OpenTest, NullHandleIsRefusedEverywhere) {
  // The engine call is an argument, so it has run before errno is read here. Clearing errno
  // afterwards keeps one call's EINVAL from passing for the next one's.
  auto expect_einval = [](const char *what, bool failed) {
    EXPECT_TRUE(failed) << what;
    EXPECT_EQ(EINVAL, errno) << what;
    errno = 0;
  };
  errno = 0;
  vorb_close(nullptr);
  // No result of the close is tested, so errno alone shows the refusal.
  expect_einval("close", true);
  expect_einval("fetch", is_null(vorb_fetch(nullptr, item("k"))));
  expect_einval("delete", vorb_delete(nullptr, item("k")) == -1);
  expect_einval("store", vorb_store(nullptr, item("k"), item("v"), VORB_INSERT) == -1);
  expect_einval("firstkey", is_null(vorb_firstkey(nullptr)));
  expect_einval("nextkey", is_null(vorb_nextkey(nullptr)));
}

TEST_F(OpenTest, CreatingRefusesToMakeOneFileOfAPairBesideAStore) {
  // A fresh directory beside a page file of many pages would lead every
  // lookup to page 0 and hide the rest; a fresh page file beside a
  // directory with bits set would lose them all.  A lone file that holds no
  // more than an empty store is completed as before.
  std::string many_pages(3 * VORB_PAGE_SIZE, '\0');
  std::string one_page(VORB_PAGE_SIZE, '\0');
  std::string set_bit(VORB_DIR_BLOCK_SIZE, '\0');
  // Byte 100 rather than the first, so that a look at the start of the block alone would miss it.
  set_bit[100] = 0x04;
  struct Case {
    const char *what;
    const char *suffix;  // the file that exists
    std::string bytes;
    int flags;
    bool refused;
  } cases[] = {
      {"page file of several pages", ".pag", many_pages, O_RDWR | O_CREAT, true},
      {"directory with a bit set", ".dir", set_bit, O_RDWR | O_CREAT, true},
      {"page file of one page", ".pag", one_page, O_RDWR | O_CREAT, false},
      {"directory of clear bits", ".dir", std::string(VORB_DIR_BLOCK_SIZE, '\0'),
       O_RDWR | O_CREAT, false},
      {"truncating create starts afresh", ".pag", many_pages, O_RDWR | O_CREAT | O_TRUNC, false},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string b = dir.file("s");
    write_file(b + c.suffix, c.bytes);
    // The listing before the open is compared with the one after, which catches any file made on
    // the way to the refusal, whatever its name.
    const std::vector<std::string> before = dir.files();
    errno = 0;
    vorb_handle *db = vorb_open(b.c_str(), c.flags, 0600);
    if (c.refused) {
      EXPECT_EQ(nullptr, db) << c.what;
      EXPECT_EQ(ENOENT, errno) << c.what;
      EXPECT_EQ(before, dir.files()) << c.what;  // nothing created
      EXPECT_EQ(c.bytes, read_file(b + c.suffix)) << c.what;
    } else {
      EXPECT_NE(nullptr, db) << c.what;
      if (db != nullptr) vorb_close(db);
    }
  }
}

TEST_F(OpenTest, DescriptorsCloseOnExec) {
  // A program the process starts must not inherit the files, nor their lock.
  vorb_handle *db = vorb_open_with(base().c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_LOCK);
  ASSERT_NE(nullptr, db);
  // Close-on-exec is a descriptor flag, read with F_GETFD, not one of the status flags of F_GETFL.
  EXPECT_TRUE(fcntl(db->page_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(db->dir_fd, F_GETFD) & FD_CLOEXEC);
  vorb_close(db);
}

TEST_F(OpenTest, QuietHandlesPrintNothingForAPairNoSplitCanPlace) {
  // Keys sharing their low 16 hash bits must share a page that no split of
  // ten levels can divide; the second large pair cannot be placed.
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_QUIET)}) {
    TempDir dir;
    vorb_handle *db = vorb_open_with(dir.file("s").c_str(), O_RDWR | O_CREAT, 0600, options);
    ASSERT_NE(nullptr, db);
    // Two different keys whose hashes both end in 0x1234.
    std::string a = key_with_hash(0x1234, 0xffff, 1), b = key_with_hash(0x1234, 0xffff, 2);
    std::string big(600, 'v');
    ASSERT_EQ(0, vorb_store(db, item(a), item(big), VORB_INSERT));
    // Capturing starts after the first store, so `said` holds only what the refused one printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, vorb_store(db, item(b), item(big), VORB_INSERT));
    std::string said = testing::internal::GetCapturedStderr();
    // The error is recorded on the handle with or without the message.
    EXPECT_EQ(VORB_ERR_NOROOM, vorb_error(db, nullptr));
    EXPECT_EQ(options ? "" : "vorb: cannot insert after SPLTMAX attempts.\n", said);
    vorb_close(db);
  }
}

// A successful open leaves errno as it found it, whatever files it looked
// for and did not find (the other file of a new pair, side files), in every
// mode; so do the calls that follow it.
TEST_F(OpenTest, SuccessLeavesErrnoAlone) {
  const uint32_t modes[] = {0,
                            VORB_OPT_MAPPED,
                            VORB_OPT_LOCK,
                            VORB_OPT_LOCK | VORB_OPT_MAPPED,
                            VORB_OPT_SHARED,
                            VORB_OPT_SHARED | VORB_OPT_MAPPED,
                            VORB_OPT_SYNC};
  // The order matters, as all four opens work on the same store: the first creates it, the second
  // and third find the pairs left by the one before, and the last empties it and fills it again.
  const int flags[] = {O_RDWR | O_CREAT, O_RDWR, O_RDONLY, O_RDWR | O_TRUNC};
  for (uint32_t options : modes) {
    TempDir dir;
    const std::string name = dir.file("s");
    for (int f : flags) {
      SCOPED_TRACE(testing::Message() << "options " << options << " flags " << f);
      // A value file calls do not set, so a stray ENOENT and a reset to 0 would both be noticed.
      errno = EDOM;
      vorb_handle *db = vorb_open_with(name.c_str(), f, 0600, options);
      ASSERT_NE(nullptr, db);
      EXPECT_EQ(EDOM, errno);
      // The read-only round skips the changes and reads what the round before it left.
      // VORB_REPLACE is needed because the second round meets keys that are already stored, for
      // which VORB_INSERT would return 1.
      if (f != O_RDONLY) {
        // Enough pairs to split pages, then a delete, a sync.
        for (int i = 0; i < 40; i++)
          ASSERT_EQ(0, vorb_store(db, item("k" + std::to_string(i)), item(std::string(100, 'v')), VORB_REPLACE));
        EXPECT_EQ(0, vorb_delete(db, item("k7")));
        EXPECT_EQ(0, vorb_sync(db));
        EXPECT_EQ(EDOM, errno) << "changes";
      }
      // 40 keys less the deleted k7; the same count holds in every round.
      EXPECT_EQ(39u, all_keys(db).size());
      EXPECT_TRUE(is_null(vorb_fetch(db, item("k7"))));
      EXPECT_EQ(EDOM, errno) << "lookups";
      vorb_close(db);
      EXPECT_EQ(EDOM, errno) << "close";
    }
  }
}

// Creating a store makes its files where the names are: a symbolic link
// planted there that leads to no file is refused, and nothing is made where
// it points.  A link to an existing store is opened as before.
TEST_F(OpenTest, CreatingFollowsNoLinkToAMissingFile) {
  const std::string away = tmp.file("away");
  // The directory the link points into exists, so following the link would really create a file
  // there, and the check on `target` could tell.
  ASSERT_EQ(0, mkdir(away.c_str(), 0700));
  for (const char *planted : {".pag", ".dir"}) {
    SCOPED_TRACE(planted);
    TempDir dir;
    const std::string b = dir.file("s");
    const std::string target = away + "/x" + planted;
    ASSERT_EQ(0, symlink(target.c_str(), (b + planted).c_str()));
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(b.c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_EQ(ELOOP, errno);
    // The refusal text must name the link itself, which tells the user which of the two files is
    // at fault.
    EXPECT_NE(std::string::npos, std::string(vorb_refusal()).find(b + planted)) << vorb_refusal();
    EXPECT_FALSE(file_exists(target));
  }

  const std::string real = tmp.file("real");
  vorb_handle *db = vorb_open(real.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_INSERT));
  vorb_close(db);
  for (const char *ext : {".pag", ".dir"})
    ASSERT_EQ(0, symlink((real + ext).c_str(), (base() + ext).c_str()));
  // O_CREAT is given here as well, so it is the existing target, not the flags, that makes the
  // difference from the loop above.
  db = vorb_open(base().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
  EXPECT_EQ(0, vorb_store(db, item("k2"), item("w"), VORB_INSERT));
  vorb_close(db);
  // Reading k2 under the real name proves that the store through the links changed the original
  // files and did not replace the links with new ones.
  db = vorb_open(real.c_str(), O_RDONLY, 0);
  EXPECT_EQ("w", str(vorb_fetch(db, item("k2"))));
  vorb_close(db);
}

TEST_F(OpenTest, VersionIsTheLibrarysOwn) {
  // Held as a std::string so that the text is compared and not the pointers.
  std::string v = vorb_version();
  EXPECT_EQ(VORB_VERSION, v);
}

}  // namespace
