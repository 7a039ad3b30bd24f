// Transactions: the files a commit leaves are those of the same calls made
// one by one; other handles see all of a transaction or none; a failure,
// an abort, a kill at any write or sync of a commit leaves all or none; and
// the bank test, with real processes killed at random.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "io.h"
#include "test_util.h"

namespace {

vorb_item item(const std::string &s) { return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())}; }

std::string file_bytes(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string store_bytes(const std::string &name) {
  return file_bytes(name + ".dir") + "|" + file_bytes(name + ".pag");
}

using Content = std::map<std::string, std::string>;

// What a full pass and fetches find, through a fresh handle.
Content content_of(const std::string &name, uint32_t options = 0) {
  Content c;
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDONLY, 0, options);
  if (db == nullptr) return {{"<open failed>", strerror(errno)}};
  for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db)) {
    std::string key(k.ptr, k.size);
    vorb_item v = vorb_fetch(db, item(key));
    c[key] = v.ptr ? std::string(v.ptr, v.size) : "<absent>";
  }
  vorb_close(db);
  return c;
}

std::string key_of(uint32_t i) { return "key" + std::to_string(i); }
std::string value_of(uint32_t i, uint32_t round) {
  std::string v = "v" + std::to_string(i) + "." + std::to_string(round) + "-";
  v.resize(20 + (i * 7 + round * 13) % 90, static_cast<char>('a' + round % 26));
  return v;
}

struct Mode {
  const char *name;
  uint32_t options;
  bool sync_first;  // vorb_sync right after opening: the handle journals
};
const Mode kModes[] = {
    {"default", 0, false},
    {"mapped", VORB_OPT_MAPPED, false},
    {"lock", VORB_OPT_LOCK, false},
    {"shared", VORB_OPT_SHARED, false},
    {"shared_mapped", VORB_OPT_SHARED | VORB_OPT_MAPPED, false},
    {"sync", VORB_OPT_SYNC, false},
    {"after_vorb_sync", 0, true},
};

vorb_handle *open_mode(const std::string &name, const Mode &m, int flags = O_RDWR | O_CREAT) {
  vorb_handle *db = vorb_open_with(name.c_str(), flags, 0644, m.options | VORB_OPT_QUIET);
  if (db != nullptr && m.sync_first) vorb_sync(db);
  return db;
}

// Many transactions of random sizes (some aborted, some with splits, deletes
// and replaces, a pass inside) on one store, and the committed calls one by
// one on another: the files must be the same byte for byte, and inside each
// transaction the handle sees its own changes while a second handle sees
// none of them.
TEST(TxnTest, CommittedFilesAreThoseOfTheCallsOneByOne) {
  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    vorb_handle *db = open_mode(a, m);
    ASSERT_NE(db, nullptr) << strerror(errno);
    vorb_handle *plain = vorb_open(b.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(plain, nullptr);
    std::mt19937 rng(42);
    Content committed;
    for (int round = 0; round < 40; round++) {
      ASSERT_EQ(vorb_begin(db), 0) << strerror(errno);
      ASSERT_EQ(vorb_in_transaction(db), 1);
      Content mine = committed;
      std::vector<std::pair<std::string, std::string>> calls;  // value "" = delete
      const int n = round % 7 == 0 ? 600 : 1 + static_cast<int>(rng() % 60);
      for (int j = 0; j < n; j++) {
        uint32_t i = rng() % (100 + 40 * round);
        const std::string k = key_of(i);
        if (rng() % 5 == 0) {
          int32_t rc = vorb_delete(db, item(k));
          ASSERT_EQ(rc == 0, mine.count(k) == 1) << k;
          if (rc == 0) calls.push_back({k, ""});
          mine.erase(k);
        } else {
          const std::string v = value_of(i, static_cast<uint32_t>(round));
          ASSERT_EQ(vorb_store(db, item(k), item(v), VORB_REPLACE), 0) << k;
          calls.push_back({k, v});
          mine[k] = v;
        }
        if (j % 17 == 0) {
          vorb_item got = vorb_fetch(db, item(k));
          auto it = mine.find(k);
          ASSERT_EQ(got.ptr != nullptr, it != mine.end());
          if (got.ptr) {
            ASSERT_EQ(std::string(got.ptr, got.size), it->second);
          }
        }
      }
      // The handle's own pass sees the transaction.
      Content seen;
      for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db)) {
        std::string key(k.ptr, k.size);
        ASSERT_EQ(seen.count(key), 0u) << key;
        vorb_item v = vorb_fetch(db, item(key));
        seen[key] = std::string(v.ptr, v.size);
      }
      ASSERT_EQ(seen, mine);
      // Another handle (where the mode lets one open beside a writer) sees
      // the store as committed.
      if (!(m.options & (VORB_OPT_LOCK | VORB_OPT_SYNC)) && !m.sync_first) {
        ASSERT_EQ(content_of(a, m.options & VORB_OPT_SHARED), committed);
      }
      if (round % 5 == 3) {
        ASSERT_EQ(vorb_abort(db), 0);
        ASSERT_EQ(vorb_in_transaction(db), 0);
        continue;
      }
      ASSERT_EQ(vorb_commit(db), 0) << strerror(errno);
      for (auto &c : calls) {
        if (c.second.empty())
          ASSERT_EQ(vorb_delete(plain, item(c.first)), 0);
        else
          ASSERT_EQ(vorb_store(plain, item(c.first), item(c.second), VORB_REPLACE), 0);
      }
      committed = mine;
      ASSERT_EQ(store_bytes(a), store_bytes(b)) << "round " << round;
    }
    vorb_close(db);
    vorb_close(plain);
    EXPECT_EQ(content_of(a), committed);
    EXPECT_EQ(store_bytes(a), store_bytes(b));
    // A clean close leaves the store its two files.
    for (const std::string &f : dir.files())
      EXPECT_TRUE(f.rfind("a.", 0) != 0 || f == "a.dir" || f == "a.pag" || f == "a.lck") << f;
  }
}

// The refusals, the limit and a failed change inside a transaction.
TEST(TxnTest, RefusalsLimitAndFailuresInside) {
  TempDir dir;
  const std::string name = dir.file("s");
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_QUIET);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(vorb_store(db, item("old"), item("1"), VORB_REPLACE), 0);
  const std::string before = store_bytes(name);

  EXPECT_EQ(vorb_commit(db), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vorb_abort(db), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vorb_begin(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(vorb_begin(db), 0);
  EXPECT_EQ(vorb_begin(db), -1);  // no nesting
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(vorb_in_transaction(db), 1);

  // A pair no split can place fails alone; the transaction goes on.
  std::vector<std::string> same;
  for (uint32_t s = 0; same.size() < 12; s++) same.push_back(key_with_low_bits("n", 5, 0xfffff, s));
  std::string big(VORB_PAIR_MAX - 20, 'x');
  int stored = 0, noroom = 0;
  for (const std::string &k : same) {
    if (vorb_store(db, item(k), item(big), VORB_REPLACE) == 0)
      stored++;
    else
      noroom += vorb_error(db, nullptr) == VORB_ERR_NOROOM;
  }
  EXPECT_GT(noroom, 0);
  ASSERT_EQ(vorb_store(db, item("new"), item("2"), VORB_REPLACE), 0);
  EXPECT_EQ(store_bytes(name), before);  // nothing written yet

  // Past the limit: E2BIG, and the transaction stays open.
  int32_t rc = 0;
  uint32_t i = 0;
  std::string v(900, 'v');
  for (; rc == 0 && i < 1000000; i++) rc = vorb_store(db, item(key_of(i)), item(v), VORB_REPLACE);
  ASSERT_EQ(rc, -1);
  vorb_error_info e;
  EXPECT_EQ(vorb_error(db, &e), VORB_ERR_TXNFULL);
  EXPECT_EQ(e.code, E2BIG);
  EXPECT_GT(i, 5000u);
  EXPECT_EQ(vorb_in_transaction(db), 1);
  vorb_item got = vorb_fetch(db, item(key_of(10)));
  ASSERT_NE(got.ptr, nullptr);
  EXPECT_EQ(vorb_abort(db), 0);
  EXPECT_EQ(store_bytes(name), before);
  EXPECT_EQ(vorb_fetch(db, item("new")).ptr, nullptr);
  EXPECT_EQ(vorb_fetch(db, item(key_of(10))).ptr, nullptr);
  ASSERT_NE(vorb_fetch(db, item("old")).ptr, nullptr);
  vorb_close(db);

  // A read-only handle has none; closing with one open aborts it.
  vorb_handle *ro = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(vorb_begin(ro), -1);
  EXPECT_EQ(errno, EPERM);
  vorb_close(ro);
  db = vorb_open(name.c_str(), O_RDWR, 0);
  ASSERT_EQ(vorb_begin(db), 0);
  ASSERT_EQ(vorb_store(db, item("gone"), item("x"), VORB_REPLACE), 0);
  vorb_close(db);
  EXPECT_EQ(store_bytes(name), before);
}

// A forked child cannot commit, nor end, its parent's shared transaction:
// the parent's turn and flock stay the parent's, and its commit is whole.
TEST(TxnTest, AForkedChildLeavesTheParentsTransactionAlone) {
  TempDir dir;
  const std::string name = dir.file("s");
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_SHARED);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(vorb_begin(db), 0);
  ASSERT_EQ(vorb_store(db, item("k"), item("parent"), VORB_REPLACE), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = vorb_commit(db) == -1 && errno == VORB_EFORKED ? 0 : 1;
    vorb_close(db);  // drops the child's view of it, and nothing else
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Another writer still waits for the parent's turn.
  vorb_handle *other = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(vorb_store(other, item("x"), item("y"), VORB_REPLACE), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(vorb_commit(db), 0);
  EXPECT_EQ(vorb_store(other, item("x"), item("y"), VORB_REPLACE), 0);
  vorb_close(other);
  vorb_close(db);
  EXPECT_EQ(content_of(name), (Content{{"k", "parent"}, {"x", "y"}}));
}

// The write calls of a commit fail one at a time (EIO, and a full disk):
// the commit fails and the files are as before, or it succeeds whole.
struct Inject {
  static long at, writes;
  static int err;
  static ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (++writes == at) {
      errno = err;
      return -1;
    }
    return vorb_sys_default.pwrite(fd, buf, n, off);
  }
  static int fdatasync(int fd) {
    if (++writes == at) {
      errno = err;
      return -1;
    }
    return vorb_sys_default.fdatasync(fd);
  }
};
long Inject::at, Inject::writes;
int Inject::err;

TEST(TxnTest, FailedCommitLeavesNone) {
  for (const Mode &m : kModes) {
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(m.name) + " " + strerror(err));
      bool finished = false;
      for (long at = 1; !finished && at < 400; at++) {
        TempDir dir;
        const std::string name = dir.file("s");
        vorb_handle *db = open_mode(name, m);
        ASSERT_NE(db, nullptr);
        for (uint32_t i = 0; i < 200; i++)
          ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 0)), VORB_REPLACE), 0);
        const Content old = content_of(name, m.options & VORB_OPT_SHARED);
        ASSERT_EQ(vorb_begin(db), 0);
        Content want = old;
        for (uint32_t i = 100; i < 400; i++) {
          ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 1)), VORB_REPLACE), 0);
          want[key_of(i)] = value_of(i, 1);
        }
        ASSERT_EQ(vorb_delete(db, item(key_of(3))), 0);
        want.erase(key_of(3));
        Inject::at = at;
        Inject::writes = 0;
        Inject::err = err;
        vorb_sys.pwrite = Inject::pwrite;
        vorb_sys.fdatasync = Inject::fdatasync;
        int rc = vorb_commit(db);
        vorb_sys = vorb_sys_default;
        finished = Inject::writes < at;
        EXPECT_EQ(vorb_in_transaction(db), 0);
        // The handle goes on, and sees what the files hold.
        vorb_item got = vorb_fetch(db, item(key_of(150)));
        ASSERT_NE(got.ptr, nullptr);
        EXPECT_EQ(std::string(got.ptr, got.size), rc == 0 ? value_of(150, 1) : value_of(150, 0));
        vorb_close(db);
        EXPECT_EQ(content_of(name), rc == 0 ? want : old) << "write " << at << " rc " << rc;
        check_result r;
        ASSERT_EQ(check_store_named(name, false, &r), 0);
        EXPECT_FALSE(r.damaged()) << "write " << at;
      }
      EXPECT_TRUE(finished);
    }
  }
}

// A process killed at each write and each sync of a commit, in turn: the
// next open finds all of the transaction or none of it, and no damage.
struct KillAt {
  static long at, calls;
  static ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    if (++calls == at) _exit(0);
    return vorb_sys_default.pwrite(fd, buf, n, off);
  }
  static int fdatasync(int fd) {
    if (++calls == at) _exit(0);
    return vorb_sys_default.fdatasync(fd);
  }
  static int ftruncate(int fd, off_t len) {
    if (++calls == at) _exit(0);
    return vorb_sys_default.ftruncate(fd, len);
  }
};
long KillAt::at, KillAt::calls;

TEST(TxnTest, KilledAtEveryWriteAndSyncOfACommit) {
  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    bool finished = false;
    for (long at = 1; !finished && at < 400; at++) {
      TempDir dir;
      const std::string name = dir.file("s");
      Content old, want;
      {
        vorb_handle *db = open_mode(name, m);
        ASSERT_NE(db, nullptr);
        for (uint32_t i = 0; i < 150; i++)
          ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 0)), VORB_REPLACE), 0);
        vorb_close(db);
      }
      old = content_of(name);
      want = old;
      for (uint32_t i = 50; i < 350; i++) want[key_of(i)] = value_of(i, 1);
      want.erase(key_of(7));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        vorb_handle *db = open_mode(name, m, O_RDWR);
        if (db == nullptr || vorb_begin(db) < 0) _exit(2);
        for (uint32_t i = 50; i < 350; i++)
          if (vorb_store(db, item(key_of(i)), item(value_of(i, 1)), VORB_REPLACE) < 0) _exit(2);
        if (vorb_delete(db, item(key_of(7))) < 0) _exit(2);
        KillAt::at = at;
        KillAt::calls = 0;
        vorb_sys.pwrite = KillAt::pwrite;
        vorb_sys.fdatasync = KillAt::fdatasync;
        vorb_sys.ftruncate = KillAt::ftruncate;
        int rc = vorb_commit(db);
        // Killed right after the commit returned, before any close.
        _exit(rc == 0 ? 1 : 3);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2);
      ASSERT_NE(WEXITSTATUS(status), 3);
      finished = WEXITSTATUS(status) == 1;
      // The open completes or drops what the commit left.
      vorb_handle *db = open_mode(name, m, O_RDWR);
      ASSERT_NE(db, nullptr) << strerror(errno);
      vorb_close(db);
      Content now = content_of(name);
      if (finished)
        EXPECT_EQ(now, want);
      else
        EXPECT_TRUE(now == old || now == want) << "killed at call " << at;
      check_result r;
      ASSERT_EQ(check_store_named(name, false, &r), 0);
      EXPECT_FALSE(r.damaged()) << "killed at call " << at;
    }
    EXPECT_TRUE(finished);
  }
}

// A writer killed once its commit record is whole and before the files are
// written leaves NAME.txn for the next open to complete.  When the store is
// deleted and made again meanwhile, the record is not the new store's, even
// where the new page file reuses the old one's inode number (imitated here by
// writing the new numbers into the record): the new store is left as it is.
TEST(TxnTest, AKilledWritersRecordIsNeverAppliedToALaterStore) {
  TempDir dir;
  const std::string name = dir.file("s");
  {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vorb_store(db, item("old"), item("1"), VORB_REPLACE), 0);
    vorb_close(db);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR, 0);
    if (db == nullptr || vorb_begin(db) < 0) _exit(2);
    for (uint32_t i = 0; i < 40; i++)
      if (vorb_store(db, item(key_of(i)), item(value_of(i, 1)), VORB_REPLACE) < 0) _exit(2);
    KillAt::at = 2;  // the record is written; the first file write is not
    KillAt::calls = 0;
    vorb_sys.pwrite = KillAt::pwrite;
    vorb_commit(db);
    _exit(3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string record = file_bytes(name + ".txn");
  ASSERT_EQ(record.compare(0, 8, "vorbtxn1"), 0);

  ASSERT_EQ(unlink((name + ".dir").c_str()), 0);
  ASSERT_EQ(unlink((name + ".pag").c_str()), 0);
  {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr) << vorb_refusal();
    ASSERT_EQ(vorb_store(db, item("new"), item("2"), VORB_REPLACE), 0);
    vorb_close(db);
  }
  struct stat ps;
  ASSERT_EQ(stat((name + ".pag").c_str(), &ps), 0);
  {
    uint64_t s, ns;
    int fd = open((name + ".pag").c_str(), O_RDONLY);
    const int known = io_birth_time(fd, &s, &ns);
    close(fd);
    if (known != 1) GTEST_SKIP() << "this file system keeps no birth times";
  }
  std::string reused = record;
  for (int i = 0; i < 8; i++) {
    reused[8 + i] = static_cast<char>(static_cast<uint64_t>(ps.st_dev) >> (8 * i));
    reused[16 + i] = static_cast<char>(static_cast<uint64_t>(ps.st_ino) >> (8 * i));
  }
  write_file(name + ".txn", reused);
  const std::string before = store_bytes(name);
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(db, nullptr) << vorb_refusal();
  vorb_close(db);
  EXPECT_EQ(store_bytes(name), before);
  EXPECT_EQ(content_of(name), (Content{{"new", "2"}}));
}

// Power cuts, simulated through the I/O seam: every write, truncation and
// sync of the files is recorded while a journaling handle commits one
// transaction; at every point of its commit, the files are rebuilt as a
// power cut may leave them (each file as its last sync left it, plus any
// subset of the later writes, each possibly torn at 512-byte sectors),
// opened, and must hold all of the transaction or none of it.
namespace power {

struct Event {
  enum Kind { WRITE, TRUNC, SYNC } kind;
  int file;
  int64_t off;
  std::string bytes;
};
std::vector<Event> events;
std::map<int, int> file_of_fd;
const char *const kExt[] = {".dir", ".pag", ".jnl"};

int file_of(const char *path) {
  std::string p(path);
  for (int f = 0; f < 3; f++)
    if (p.size() > 4 && p.compare(p.size() - 4, 4, kExt[f]) == 0) return f;
  return -1;
}
int r_open(const char *path, int flags, mode_t mode) {
  int fd = vorb_sys_default.open(path, flags, mode);
  if (fd >= 0 && file_of(path) >= 0) file_of_fd[fd] = file_of(path);
  return fd;
}
int r_close(int fd) {
  file_of_fd.erase(fd);
  return vorb_sys_default.close(fd);
}
ssize_t r_pwrite(int fd, const void *buf, size_t n, off_t off) {
  auto it = file_of_fd.find(fd);
  if (it != file_of_fd.end())
    events.push_back({Event::WRITE, it->second, off, std::string(static_cast<const char *>(buf), n)});
  return vorb_sys_default.pwrite(fd, buf, n, off);
}
int r_ftruncate(int fd, off_t len) {
  auto it = file_of_fd.find(fd);
  if (it != file_of_fd.end()) events.push_back({Event::TRUNC, it->second, len, ""});
  return vorb_sys_default.ftruncate(fd, len);
}
int r_sync(int fd) {
  auto it = file_of_fd.find(fd);
  if (it != file_of_fd.end()) events.push_back({Event::SYNC, it->second, 0, ""});
  return 0;
}
int no_sync(int) { return 0; }

void apply(std::string &file, const Event &e, const std::vector<bool> *mask) {
  if (e.kind == Event::TRUNC) file.resize(e.off, '\0');
  if (e.kind != Event::WRITE) return;
  const int64_t end = e.off + static_cast<int64_t>(e.bytes.size());
  for (int64_t s = e.off / 512 * 512, i = 0; s < end; s += 512, i++) {
    if (mask && !(*mask)[i]) continue;
    int64_t from = std::max(s, e.off), to = std::min(s + 512, end);
    if (static_cast<int64_t>(file.size()) < to) file.resize(to, '\0');
    file.replace(from, to - from, e.bytes, from - e.off, to - from);
  }
}

void write_whole(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) perror("write");
  close(fd);
}

}  // namespace power

TEST(TxnTest, PowerCutsAtEveryPointOfACommitLeaveAllOrNone) {
  using namespace power;
  for (bool sync_option : {true, false}) {
    SCOPED_TRACE(sync_option ? "VORB_OPT_SYNC" : "vorb_sync");
    TempDir dir;
    const std::string name = dir.file("s");
    events.clear();
    file_of_fd.clear();
    vorb_sys.open = r_open;
    vorb_sys.close = r_close;
    vorb_sys.pwrite = r_pwrite;
    vorb_sys.ftruncate = r_ftruncate;
    vorb_sys.fsync = r_sync;
    vorb_sys.fdatasync = r_sync;
    vorb_handle *db =
        vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, sync_option ? VORB_OPT_SYNC : 0);
    ASSERT_NE(db, nullptr);
    Content old, want;
    for (uint32_t i = 0; i < 150; i++) {
      ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 0)), VORB_REPLACE), 0);
      old[key_of(i)] = value_of(i, 0);
    }
    ASSERT_EQ(vorb_sync(db), 0);  // the old content is durable from here
    want = old;
    ASSERT_EQ(vorb_begin(db), 0);
    for (uint32_t i = 50; i < 400; i++) {
      ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 1)), VORB_REPLACE), 0);
      want[key_of(i)] = value_of(i, 1);
    }
    ASSERT_EQ(vorb_delete(db, item(key_of(7))), 0);
    want.erase(key_of(7));
    const size_t commit_from = events.size();
    ASSERT_EQ(vorb_commit(db), 0);
    // With VORB_OPT_SYNC: one sync of the journal for the whole commit.
    long syncs = 0;
    for (size_t i = commit_from; i < events.size(); i++) syncs += events[i].kind == Event::SYNC;
    if (sync_option) {
      EXPECT_EQ(syncs, 1);
    } else {
      ASSERT_EQ(vorb_sync(db), 0);
    }
    const size_t commit_to = events.size();
    // Killed here: the states below are built over the files as they are.
    vorb_sys.fsync = no_sync;
    vorb_sys.fdatasync = no_sync;
    vorb_sys.pwrite = vorb_sys_default.pwrite;
    vorb_sys.ftruncate = vorb_sys_default.ftruncate;
    vorb_close(db);
    vorb_sys = vorb_sys_default;
    vorb_sys.fsync = no_sync;
    vorb_sys.fdatasync = no_sync;

    std::string current[3], durable[3];
    std::vector<size_t> pending[3];
    long checked = 0;
    std::mt19937 rng(5);
    for (size_t c = 0; c <= commit_to; c++) {
      if (c > 0) {
        const Event &e = events[c - 1];
        if (e.kind == Event::SYNC) {
          durable[e.file] = current[e.file];
          pending[e.file].clear();
        } else {
          apply(current[e.file], e, nullptr);
          pending[e.file].push_back(c - 1);
        }
      }
      if (c < commit_from) continue;
      std::vector<std::pair<int, size_t>> later;
      for (int f = 0; f < 3; f++)
        for (size_t ev : pending[f]) later.push_back({f, ev});
      for (int round = 0; round < 6; round++) {
        std::string files[3] = {durable[0], durable[1], durable[2]};
        std::vector<size_t> order(later.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        if (round > 0) std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
          const Event &e = events[later[i].second];
          const int how = round == 0 ? 1 : static_cast<int>(rng() % 3);  // lost, whole, torn
          if (how == 0) continue;
          std::vector<bool> mask;
          if (how == 2 && e.kind == Event::WRITE) {
            const size_t n = (e.off + e.bytes.size() + 511) / 512 - e.off / 512;
            for (size_t b = 0; b < n; b++) mask.push_back(rng() & 1);
          }
          apply(files[later[i].first], e, mask.empty() ? nullptr : &mask);
        }
        for (int f = 0; f < 3; f++) write_whole(name + kExt[f], files[f]);
        vorb_handle *w = vorb_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(w, nullptr) << "event " << c << ": " << strerror(errno);
        vorb_close(w);
        const Content now = content_of(name);
        checked++;
        ASSERT_TRUE(now == old || now == want)
            << "power cut at event " << c << " of the commit's " << commit_from << ".." << commit_to
            << ", round " << round << ": " << now.size() << " pairs";
        // A commit that returned is durable (VORB_OPT_SYNC), or once the
        // vorb_sync after it returned.
        if (c == commit_to) {
          ASSERT_EQ(now, want) << "round " << round;
        }
      }
    }
    vorb_sys = vorb_sys_default;
    EXPECT_GT(checked, 20);
  }
}

// In the shared mode a writer killed inside its commit is found dead by the
// next writer, which completes the commit before anyone reads on.
TEST(TxnTest, SharedWriterKilledInCommitIsCompletedByTheNext) {
  for (long at = 1; at < 40; at += 3) {
    TempDir dir;
    const std::string name = dir.file("s");
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_SHARED);
    ASSERT_NE(db, nullptr);
    for (uint32_t i = 0; i < 100; i++)
      ASSERT_EQ(vorb_store(db, item(key_of(i)), item(value_of(i, 0)), VORB_REPLACE), 0);
    const Content old = content_of(name, VORB_OPT_SHARED);
    Content want = old;
    for (uint32_t i = 0; i < 300; i++) want[key_of(i)] = value_of(i, 1);
    pid_t pid = fork();
    if (pid == 0) {
      vorb_handle *c = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
      if (c == nullptr || vorb_begin(c) < 0) _exit(2);
      for (uint32_t i = 0; i < 300; i++)
        if (vorb_store(c, item(key_of(i)), item(value_of(i, 1)), VORB_REPLACE) < 0) _exit(2);
      KillAt::at = at;
      KillAt::calls = 0;
      vorb_sys.pwrite = KillAt::pwrite;
      _exit(vorb_commit(c) == 0 ? 1 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1);
    // The parent's handle, open all along, takes the next turn.
    ASSERT_EQ(vorb_store(db, item("after"), item("x"), VORB_REPLACE), 0) << strerror(errno);
    want["after"] = "x";
    Content now = content_of(name, VORB_OPT_SHARED);
    Content old_after = old;
    old_after["after"] = "x";
    EXPECT_TRUE(now == want || now == old_after) << "killed at write " << at;
    if (WEXITSTATUS(status) == 1) {
      EXPECT_EQ(now, want);
    }
    vorb_close(db);
  }
}

/* ------------------------------------------------------------ the bank */

const int kAccounts = 40;
const int64_t kStart = 1000;

std::string account(int i) { return "acct" + std::to_string(i); }

int64_t balance(vorb_handle *db, int i) {
  vorb_item v = vorb_fetch(db, item(account(i)));
  if (v.ptr == nullptr) return INT64_MIN;
  return atoll(std::string(v.ptr, v.size).c_str());
}

// Transfers between random accounts, each a transaction, until killed.
[[noreturn]] void bank_writer(const std::string &name, uint32_t options, uint32_t seed) {
  vorb_handle *db = vorb_open_timed(name.c_str(), O_RDWR, 0, options, -1);
  if (db == nullptr) _exit(2);
  std::mt19937 rng(seed);
  for (;;) {
    int a = static_cast<int>(rng() % kAccounts), b = static_cast<int>(rng() % kAccounts);
    if (a == b) continue;
    if (vorb_begin(db) < 0) {
      if (errno == EWOULDBLOCK) continue;
      _exit(4);
    }
    int64_t x = balance(db, a), y = balance(db, b);
    if (x == INT64_MIN || y == INT64_MIN) _exit(5);
    int64_t amount = static_cast<int64_t>(rng() % 50);
    // Padding makes pages split and values move between pages.
    std::string pad(rng() % 200, 'p');
    std::string xs = std::to_string(x - amount) + " " + pad, ys = std::to_string(y + amount) + " " + pad;
    if (vorb_store(db, item(account(a)), item(xs), VORB_REPLACE) < 0 ||
        vorb_store(db, item(account(b)), item(ys), VORB_REPLACE) < 0)
      _exit(6);
    if (rng() % 10 == 0) {
      vorb_abort(db);
      continue;
    }
    if (vorb_commit(db) < 0) _exit(7);
  }
}

struct BankBoard {
  long sums, bad_sums;
  int64_t last_bad;
};

// Sums every account with lookups, taking the sum only when no change
// completed meanwhile (the generation), until told to stop.
void bank_reader(const std::string &name, BankBoard *board, volatile int *stop) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED);
  if (db == nullptr) _exit(2);
  while (!*stop) {
    int64_t g = vorb_generation(db), sum = 0;
    for (int i = 0; i < kAccounts; i++) {
      int64_t v = balance(db, i);
      sum += v == INT64_MIN ? -1000000 : v;
    }
    if (vorb_generation(db) != g) continue;
    __atomic_add_fetch(&board->sums, 1, __ATOMIC_RELAXED);
    if (sum != kAccounts * kStart) {
      __atomic_add_fetch(&board->bad_sums, 1, __ATOMIC_RELAXED);
      board->last_bad = sum;
    }
  }
  vorb_close(db);
  _exit(0);
}

void run_bank(uint32_t options, bool readers) {
  TempDir dir;
  const std::string name = dir.file("bank");
  {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, options);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < kAccounts; i++)
      ASSERT_EQ(vorb_store(db, item(account(i)), item(std::to_string(kStart)), VORB_REPLACE), 0);
    vorb_close(db);
  }
  void *mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  BankBoard *board = static_cast<BankBoard *>(mem);
  volatile int *stop = reinterpret_cast<volatile int *>(static_cast<char *>(mem) + 2048);
  std::vector<pid_t> reader_pids;
  for (int r = 0; readers && r < 2; r++) {
    pid_t pid = fork();
    if (pid == 0) bank_reader(name, board, stop);
    reader_pids.push_back(pid);
  }
  const int kWriters = 3;
  std::vector<pid_t> writers(kWriters);
  uint32_t seed = 1;
  auto start_writer = [&](int w) {
    pid_t pid = fork();
    if (pid == 0) bank_writer(name, options, seed);
    seed++;
    writers[w] = pid;
  };
  for (int w = 0; w < kWriters; w++) start_writer(w);
  std::mt19937 rng(7);
  for (int kill_no = 0; kill_no < 60; kill_no++) {
    struct timespec pause = {0, static_cast<long>(1000000 + rng() % 20000000)};
    nanosleep(&pause, nullptr);
    int w = static_cast<int>(rng() % kWriters);
    kill(writers[w], SIGKILL);
    int status = 0;
    waitpid(writers[w], &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    start_writer(w);
  }
  for (pid_t pid : writers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *stop = 1;
  for (pid_t pid : reader_pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (readers) {
    EXPECT_GT(board->sums, 0);
    EXPECT_EQ(board->bad_sums, 0) << "a reader summed " << board->last_bad;
  }
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, options);
  ASSERT_NE(db, nullptr);
  int64_t sum = 0;
  for (int i = 0; i < kAccounts; i++) {
    int64_t v = balance(db, i);
    ASSERT_NE(v, INT64_MIN) << account(i);
    sum += v;
  }
  vorb_close(db);
  EXPECT_EQ(sum, kAccounts * kStart);
  check_result r;
  ASSERT_EQ(check_store_named(name, false, &r), 0);
  EXPECT_FALSE(r.damaged());
  munmap(mem, 4096);
}

TEST(TxnBankTest, SharedWritersKilledReadersNeverSeeAnotherSum) { run_bank(VORB_OPT_SHARED, true); }
TEST(TxnBankTest, SharedMappedWritersKilled) { run_bank(VORB_OPT_SHARED | VORB_OPT_MAPPED, true); }
TEST(TxnBankTest, UnlockedWritersKilled) { run_bank(0, false); }
TEST(TxnBankTest, MappedWritersKilled) { run_bank(VORB_OPT_MAPPED, false); }

}  // namespace
