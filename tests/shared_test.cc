// Many handles and processes on one store: readers beside a writer checked
// against what it acknowledged, writers taking turns, forks, exec, waiting
// for the lock, files replaced under a waiting opener, a mapping cut short
// (SIGBUS), a writer killed in the middle of a split or of a change.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "harness.h"
#include "io.h"
#include "test_util.h"

namespace {

double env_seconds(const char *name, double dflt) {
  const char *s = getenv(name);
  return s && atof(s) > 0 ? atof(s) : dflt;
}

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------- values

// Version v of key j: its text names both, and its length varies with
// them, so that rewrites keep splitting pages.  A value read back is
// "stored" only when it is exactly one of these.
std::string key_of(int j) { return "key" + std::to_string(j); }
std::string value_of(int j, int64_t v) {
  std::string s = std::to_string(j) + ":" + std::to_string(v) + ":";
  s.append(static_cast<size_t>((j * 31 + v * 17) % 240), static_cast<char>('a' + (j + v) % 26));
  return s;
}
// The version a value encodes for key j, or -1 when no store wrote it.
int64_t version_in(int j, const std::string &value) {
  size_t a = value.find(':'), b = value.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) return -1;
  if (value.compare(0, a, std::to_string(j)) != 0) return -1;
  int64_t v = atoll(value.substr(a + 1, b - a - 1).c_str());
  return value == value_of(j, v) ? v : -1;
}

// What the writer publishes and the readers report, in memory the
// processes share.
struct Board {
  volatile int64_t acked;  // stores returned, in order
  volatile int stop;
  int64_t lookups, never_stored, misses, passes, pass_faults, errors;
};

const int kKeys = 400;

// Store i rewrites key i % kKeys with version i / kKeys + 1 (version 0 is
// the load before the readers start).  The newest version of key j among
// the first n stores:
int64_t newest(int j, int64_t n) {
  if (n <= j) return 0;
  return (n - 1 - j) / kKeys + 1;
}

// One reader: every answer is checked against what had been acknowledged
// before the lookup began (no older version, no miss) and after it ended
// (no version not yet stored, counting the store in flight).
void reader(const std::string &name, uint32_t options, Board *board, int seed) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDONLY, 0, options);
  if (db == nullptr) _exit(3);
  std::mt19937 rng(seed);
  int64_t lookups = 0, bad = 0, misses = 0, passes = 0, pass_faults = 0, errors = 0;
  while (!board->stop) {
    for (int n = 0; n < 200; n++) {
      int j = static_cast<int>(rng() % kKeys);
      std::string k = key_of(j);
      int64_t before = __atomic_load_n(&board->acked, __ATOMIC_ACQUIRE);
      vorb_item got = vorb_fetch(db, item(k));
      std::string value = got.ptr ? str(got) : "";
      int64_t after = __atomic_load_n(&board->acked, __ATOMIC_ACQUIRE);
      lookups++;
      if (got.ptr == nullptr) {
        if (vorb_error(db, nullptr) != VORB_ERR_NONE) errors++;
        misses++;
        continue;
      }
      int64_t v = version_in(j, value);
      if (v < newest(j, before) || v > newest(j, after + 1)) bad++;
    }
    // A pass: every key is present throughout, so each comes exactly once.
    std::map<std::string, int> seen;
    for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db)) seen[str(k)]++;
    if (vorb_error(db, nullptr) != VORB_ERR_NONE) errors++;
    bool once = seen.size() == static_cast<size_t>(kKeys);
    for (auto &e : seen) once = once && e.second == 1;
    passes++;
    if (!once) pass_faults++;
  }
  vorb_close(db);
  __atomic_add_fetch(&board->lookups, lookups, __ATOMIC_RELAXED);
  __atomic_add_fetch(&board->never_stored, bad, __ATOMIC_RELAXED);
  __atomic_add_fetch(&board->misses, misses, __ATOMIC_RELAXED);
  __atomic_add_fetch(&board->passes, passes, __ATOMIC_RELAXED);
  __atomic_add_fetch(&board->pass_faults, pass_faults, __ATOMIC_RELAXED);
  __atomic_add_fetch(&board->errors, errors, __ATOMIC_RELAXED);
  _exit(0);
}

// One writer and `readers` reader processes for `seconds`; with
// `alternate`, the readers' options alternate between `reader_options` and
// it with VORB_OPT_MAPPED.
Board run_readers_beside_writer(uint32_t writer_options, uint32_t reader_options, int readers,
                                double seconds, bool alternate) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  Board *board = static_cast<Board *>(
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  memset(board, 0, sizeof *board);
  vorb_handle *w = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, writer_options);
  EXPECT_NE(nullptr, w);
  if (w == nullptr) return *board;
  for (int j = 0; j < kKeys; j++) EXPECT_EQ(0, vorb_store(w, item(key_of(j)), item(value_of(j, 0)), VORB_REPLACE));
  std::vector<pid_t> pids;
  for (int r = 0; r < readers; r++) {
    pid_t pid = fork();
    if (pid == 0)
      reader(name, reader_options | (alternate && r % 2 ? VORB_OPT_MAPPED : 0), board, r + 1);
    pids.push_back(pid);
  }
  const double end = now_s() + seconds;
  int64_t i = 0;
  while (now_s() < end) {
    for (int n = 0; n < 100; n++, i++) {
      int j = static_cast<int>(i % kKeys);
      EXPECT_EQ(0, vorb_store(w, item(key_of(j)), item(value_of(j, i / kKeys + 1)), VORB_REPLACE));
      __atomic_store_n(&board->acked, i + 1, __ATOMIC_RELEASE);
    }
  }
  board->stop = 1;
  for (pid_t pid : pids) EXPECT_EQ(0, wait_child(pid));
  vorb_close(w);
  check_result res;
  EXPECT_EQ(0, check_store_named(name, false, &res, nullptr));
  EXPECT_FALSE(res.damaged());
  printf("  %lld stores; %lld lookups: %lld never-stored values, %lld misses, %lld failures; "
         "%lld passes, %lld not exactly once\n",
         static_cast<long long>(i), static_cast<long long>(board->lookups),
         static_cast<long long>(board->never_stored), static_cast<long long>(board->misses),
         static_cast<long long>(board->errors), static_cast<long long>(board->passes),
         static_cast<long long>(board->pass_faults));
  Board copy = *board;
  munmap(board, sizeof *board);
  return copy;
}

TEST(SharedMode, ReadersBesideAWriterAreNeverWrong) {
  Board b = run_readers_beside_writer(VORB_OPT_SHARED, VORB_OPT_SHARED, 4,
                                      env_seconds("VORB_SHARED_SECONDS", 3), true);
  EXPECT_GT(b.lookups, 1000);
  EXPECT_GT(b.passes, 4);
  EXPECT_EQ(0, b.never_stored);
  EXPECT_EQ(0, b.misses);
  EXPECT_EQ(0, b.errors);
  EXPECT_EQ(0, b.pass_faults);
}

// Without the shared mode nothing is coordinated: the figures are printed,
// for the documentation, and not judged.
TEST(UnlockedModes, ReadersBesideAWriterFigures) {
  const double s = env_seconds("VORB_UNLOCKED_SECONDS", 1);
  printf("default mode:\n");
  run_readers_beside_writer(0, 0, 4, s, false);
  printf("mapped readers:\n");
  run_readers_beside_writer(0, VORB_OPT_MAPPED, 4, s, false);
}

// Writer processes take turns: none loses another's pairs.
TEST(SharedMode, WriterProcessesTakeTurns) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_close(vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED));
  const int kWriters = 4, kEach = 600;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED | (w % 2 ? VORB_OPT_MAPPED : 0));
      if (db == nullptr) _exit(3);
      for (int i = 0; i < kEach; i++) {
        int j = w * kEach + i;
        if (vorb_store(db, item(key_of(j)), item(value_of(j, 1)), VORB_INSERT) != 0) _exit(4);
        if (i % 5 == 0 && vorb_delete(db, item(key_of(j))) != 0) _exit(5);
      }
      vorb_close(db);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(0, wait_child(pid));
  vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, db);
  for (int j = 0; j < kWriters * kEach; j++)
    EXPECT_EQ(j % kEach % 5 == 0 ? "<null>" : value_of(j, 1), str(vorb_fetch(db, item(key_of(j))))) << j;
  vorb_close(db);
  check_result res;
  EXPECT_EQ(0, check_store_named(name, false, &res, nullptr));
  EXPECT_TRUE(res.clean());
}

// Two default-mode handles used in turn: each split is built on the
// directory as the file has it, so neither undoes the other's bits.
TEST(TwoHandles, ThousandsOfStoresInTurnLoseNothing) {
  for (uint32_t options : {0u, uint32_t{VORB_OPT_MAPPED}, uint32_t{VORB_OPT_SHARED}}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *h[2] = {vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options),
                         vorb_open_with(name.c_str(), O_RDWR, 0, options)};
    ASSERT_NE(nullptr, h[0]);
    ASSERT_NE(nullptr, h[1]);
    for (int j = 0; j < 2000; j++)
      ASSERT_EQ(0, vorb_store(h[j % 2], item(key_of(j)), item(value_of(j, 0)), VORB_REPLACE)) << j;
    for (int j = 0; j < 2000; j++)
      ASSERT_EQ(value_of(j, 0), str(vorb_fetch(h[(j + 1) % 2], item(key_of(j))))) << j;
    vorb_close(h[0]);
    vorb_close(h[1]);
    check_result res;
    EXPECT_EQ(0, check_store_named(name, false, &res, nullptr));
    EXPECT_TRUE(res.clean());
    EXPECT_EQ(2000, res.pairs);
  }
}

// The same below a branch 16 levels deep, so that the directory spans
// several blocks and each handle's splits grow it past what the other knew.
TEST(TwoHandles, InTurnBelowADeepBranch) {
  for (uint32_t options : {0u, uint32_t{VORB_OPT_MAPPED}}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *h[2] = {vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options),
                         vorb_open_with(name.c_str(), O_RDWR, 0, options)};
    std::vector<Op> ops = deep_branch(0x5a5a5a5a, 16);
    for (uint32_t j = 0; j < 300; j++)
      ops.push_back({Op::STORE, key_with_low_bits("k", 0x5a5a5a5a, 0xffff, j), std::string(200, 'k')});
    for (size_t i = 0; i < ops.size(); i++)
      ASSERT_EQ(0, vorb_store(h[i % 2], item(ops[i].key), item(ops[i].value), VORB_REPLACE)) << i;
    vorb_close(h[0]);
    vorb_close(h[1]);
    EXPECT_GT(read_file(name + ".dir").size(), 4096u);
    vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
    for (const Op &op : ops) EXPECT_EQ(op.value, str(vorb_fetch(db, item(op.key))));
    vorb_close(db);
    check_result res;
    EXPECT_EQ(0, check_store_named(name, false, &res, nullptr));
    EXPECT_TRUE(res.clean());
  }
}

// ----------------------------------------------------------- fork, exec

// A forked child may read through its parent's handle; a handle that holds
// a lock or the shared mode refuses its changes (recorded for vorb_error),
// an unlocked one goes on.
TEST(Fork, ChildChangesAreRefusedWhereTheHandleCoordinates) {
  struct Case {
    uint32_t options;
    int want_errno;  // 0: the change is made
  } cases[] = {{VORB_OPT_LOCK, VORB_EFORKED},
               {VORB_OPT_SHARED, VORB_EFORKED},
               {VORB_OPT_SHARED | VORB_OPT_MAPPED, VORB_EFORKED},
               {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    TempDir tmp;
    vorb_handle *db = vorb_open_with(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600, c.options);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
    pid_t pid = fork();
    if (pid == 0) {
      if (str(vorb_fetch(db, item("k"))) != "v") _exit(1);
      errno = 0;
      int32_t rc = vorb_store(db, item("c"), item("w"), VORB_REPLACE);
      if (c.want_errno == 0 ? rc != 0 : rc != -1 || errno != c.want_errno) _exit(2);
      errno = 0;
      rc = vorb_delete(db, item("k"));
      if (c.want_errno == 0 ? rc != 0 : rc != -1 || errno != c.want_errno) _exit(3);
      // Recorded: the refused delete must not read as an absent key.
      vorb_error_info e;
      vorb_error(db, &e);
      if (c.want_errno != 0 && (e.kind != VORB_ERR_IO || e.code != c.want_errno)) _exit(4);
      _exit(0);
    }
    EXPECT_EQ(0, wait_child(pid));
    // The parent's handle is still its own.
    EXPECT_EQ(0, vorb_store(db, item("p"), item("x"), VORB_REPLACE));
    vorb_close(db);
  }
}

// No descriptor of a handle survives exec: the shared mode's .lck neither.
TEST(Exec, NoDescriptorIsInherited) {
  TempDir tmp;
  vorb_handle *db =
      vorb_open_with(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED | VORB_OPT_LOCK);
  ASSERT_NE(nullptr, db);
  pid_t pid = fork();
  if (pid == 0) {
    // What the exec'd shell sees of the store's folder among its descriptors.
    std::string cmd = "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -q '^" +
                      tmp.path() + "/' && exit 1; exit 0";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(0, wait_child(pid));
  vorb_close(db);
}

// ------------------------------------------------------------- the lock

TEST(LockWait, ASecondOpenerWaitsAndGetsTheLockOrTimesOut) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *first = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_LOCK);
  ASSERT_NE(nullptr, first);
  // Without a wait of its own the lock fails at once, in the shared mode too
  // (whose writers wait for each other's changes, not for the lock).
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_SHARED)}) {
    double t0 = now_s();
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_LOCK | options));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_LT(now_s() - t0, 1.0) << options;
  }
  double t0 = now_s();
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_LOCK, 150));
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_GE(now_s() - t0, 0.14);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vorb_close(first);
  });
  vorb_handle *second = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_LOCK, 10000);
  closer.join();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0, vorb_store(second, item("k"), item("v"), VORB_REPLACE));
  vorb_close(second);
}

// Files moved over the store while an opener waits for the lock of the old
// ones (as a rebuild does): the opener opens the new files.
TEST(LockWait, FilesReplacedWhileWaitingAreReopened) {
  TempDir tmp;
  const std::string name = tmp.file("s"), other = tmp.file("new");
  vorb_handle *first = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_LOCK);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0, vorb_store(first, item("k"), item("old"), VORB_REPLACE));
  vorb_handle *fresh = vorb_open(other.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(0, vorb_store(fresh, item("k"), item("new"), VORB_REPLACE));
  vorb_close(fresh);
  std::thread replacer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rename((other + ".dir").c_str(), (name + ".dir").c_str());
    rename((other + ".pag").c_str(), (name + ".pag").c_str());
    vorb_close(first);
  });
  vorb_handle *db = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_LOCK, 10000);
  replacer.join();
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("new", str(vorb_fetch(db, item("k"))));
  vorb_close(db);
}

// ------------------------------------------------------------ SIGBUS

std::string page_filler(int i) { return std::string(300, static_cast<char>('a' + i % 26)); }

// A mapped reader whose page file or directory another program cuts short
// fails its call with EIO and lives on.
TEST(Sigbus, ATruncatedMappingFailsTheCall) {
  for (const char *file : {".pag", ".dir"})
  for (uint32_t options : {uint32_t{VORB_OPT_MAPPED}, uint32_t{VORB_OPT_MAPPED | VORB_OPT_SHARED}}) {
    SCOPED_TRACE(std::string(file) + " " + std::to_string(options));
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *w = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    for (int i = 0; i < 300; i++) ASSERT_EQ(0, vorb_store(w, item(key_of(i)), item(page_filler(i)), VORB_REPLACE));
    vorb_close(w);
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDONLY, 0, options);
    ASSERT_NE(nullptr, db);
    for (int round = 0; round < 2; round++)  // past the first few reads: mapped
      for (int i = 0; i < 300; i++) ASSERT_EQ(page_filler(i), str(vorb_fetch(db, item(key_of(i)))));
    ASSERT_EQ(0, truncate((name + file).c_str(), 0));
    // The first lookup of a page other than the one held touches the
    // mapping past the file's new end.
    int i = 0;
    while (i < 300 && !is_null(vorb_fetch(db, item(key_of(i))))) i++;
    EXPECT_LT(i, 300);
    vorb_error_info e;
    EXPECT_EQ(VORB_ERR_IO, vorb_error(db, &e));
    EXPECT_EQ(EIO, e.code);
    // The pass fails the same way, and nothing is left armed.
    if (std::string(file) == ".pag") {
      vorb_firstkey(db);
      EXPECT_EQ(VORB_ERR_IO, vorb_error(db, nullptr));
    }
    vorb_close(db);
  }
}

volatile sig_atomic_t g_foreign_sigbus = 0;
void count_sigbus(int) { g_foreign_sigbus++; }

// A SIGBUS that is not a fault in a handle's mapping reaches the handler
// the program had installed.
TEST(Sigbus, OtherSignalsReachThePreviousHandler) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGBUS, count_sigbus);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED);
    for (int i = 0; i < 40; i++) vorb_store(db, item(key_of(i)), item("v"), VORB_REPLACE);
    for (int i = 0; i < 40; i++) vorb_fetch(db, item(key_of(i)));  // maps the files
    raise(SIGBUS);
    vorb_close(db);
    _exit(g_foreign_sigbus == 1 ? 0 : 1);
  }
  EXPECT_EQ(0, wait_child(pid));
}

// A .lck that another program cuts short under the handles that map it
// fails their calls with EIO instead of killing the process.  In a child, so
// that a death is reported as such.
TEST(Sigbus, ACutShortLockFileFailsTheCall) {
  for (uint32_t mapped : {0u, uint32_t{VORB_OPT_MAPPED}}) {
    SCOPED_TRACE(mapped);
    TempDir tmp;
    const std::string name = tmp.file("s");
    pid_t pid = fork();
    if (pid == 0) {
      vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED | mapped);
      if (db == nullptr || vorb_store(db, item("k"), item("v"), VORB_REPLACE) != 0) _exit(1);
      if (truncate((name + ".lck").c_str(), 0) != 0) _exit(2);
      vorb_error_info e;
      if (!is_null(vorb_fetch(db, item("k"))) || vorb_error(db, &e) != VORB_ERR_IO) _exit(3);
      if (e.code != EIO || e.file != VORB_FILE_LCK) _exit(4);
      if (vorb_store(db, item("k"), item("w"), VORB_REPLACE) != -1 || errno != EIO) _exit(5);
      if (vorb_generation(db) != -1) _exit(6);
      vorb_close(db);
      // Left with no bytes, it is set up afresh by the next opener.
      db = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED | mapped);
      if (db == nullptr || str(vorb_fetch(db, item("k"))) != "v") _exit(7);
      vorb_close(db);
      _exit(0);
    }
    EXPECT_EQ(0, wait_child(pid));
  }
}

// --------------------------------------------------- writers that die

// Three 300-byte pairs fill page 0 of a new store; `k` (hash bit 0 set)
// then gets a 600-byte value, which splits the page, k going to page 1:
// writes of page 1, the directory block, then page 0.
struct SplitFixture {
  std::string a = key_with_hash(0, 1, 1), b = key_with_hash(1, 1, 2), k = key_with_hash(1, 1, 3);
  std::string old_value = std::string(300, 'o'), new_value = std::string(600, 'n');
  void load(const std::string &name) {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    for (const std::string &key : {a, b, k}) vorb_store(db, item(key), item(old_value), VORB_REPLACE);
    vorb_close(db);
  }
};

// A writer that dies between the directory write and the last page write
// of a split leaves the replaced pair on the old page, right where a
// long-lived mapped reader's directory ends: the reader must not stop there.
TEST(InterruptedSplit, ALongLivedMappedReaderSeesTheNewValue) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  SplitFixture f;
  f.load(name);
  vorb_handle *reader = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, reader);
  for (int i = 0; i < 40; i++) ASSERT_EQ(f.old_value, str(vorb_fetch(reader, item(f.k))));
  pid_t pid = fork();
  if (pid == 0) {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR, 0);
    Fault::install(Fault::EXIT_AFTER, 2);  // after the directory block
    vorb_store(db, item(f.k), item(f.new_value), VORB_REPLACE);
    _exit(1);
  }
  ASSERT_EQ(0, wait_child(pid));
  Fault::remove();
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.new_value, str(vorb_fetch(reader, item(f.k))));
  EXPECT_EQ(f.old_value, str(vorb_fetch(reader, item(f.a))));
  vorb_close(reader);
}

// A shared writer killed while it holds the writers' mutex, in the middle
// of its change: readers are not stuck, the next writer goes on, and
// nothing acknowledged is lost.
int g_writes_left = -1;
ssize_t pwrite_then_die(int fd, const void *buf, size_t n, off_t off) {
  if (g_writes_left == 0) kill(getpid(), SIGKILL);
  if (g_writes_left > 0) g_writes_left--;
  return pwrite(fd, buf, n, off);
}
ssize_t pwrite_slowly(int fd, const void *buf, size_t n, off_t off) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return pwrite(fd, buf, n, off);
}

TEST(SharedMode, AWriterKilledInItsChangeBlocksNoOne) {
  for (int writes_first : {0, 1, 2}) {  // killed before a write, after one, mid-split
    SCOPED_TRACE(writes_first);
    TempDir tmp;
    const std::string name = tmp.file("s");
    SplitFixture f;
    f.load(name);
    vorb_handle *reader = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED);
    ASSERT_NE(nullptr, reader);
    pid_t pid = fork();
    if (pid == 0) {
      vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
      vorb_sys.pwrite = pwrite_then_die;
      g_writes_left = writes_first;
      vorb_store(db, item(f.k), item(f.new_value), VORB_REPLACE);
      _exit(1);
    }
    ASSERT_EQ(128 + SIGKILL, wait_child(pid));
    // Either value: the store never returned.
    std::string got = str(vorb_fetch(reader, item(f.k)));
    EXPECT_TRUE(got == f.old_value || got == f.new_value);
    EXPECT_EQ(f.old_value, str(vorb_fetch(reader, item(f.a))));
    vorb_handle *w = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED, 1000);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, vorb_store(w, item("after"), item("x"), VORB_REPLACE));
    EXPECT_EQ("x", str(vorb_fetch(reader, item("after"))));
    EXPECT_EQ(f.old_value, str(vorb_fetch(reader, item(f.b))));
    vorb_close(w);
    vorb_close(reader);
    check_result res;
    EXPECT_EQ(0, check_store_named(name, false, &res, nullptr));
    EXPECT_FALSE(res.damaged());
  }
}

// A writer waits for another's change up to its wait, then fails with
// EWOULDBLOCK, recorded for vorb_error.
TEST(SharedMode, AWriterWaitsForAnothersChangeWithinItsWait) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_close(vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
    vorb_sys.pwrite = pwrite_slowly;
    if (write(ready[1], "x", 1) != 1) _exit(2);
    _exit(vorb_store(db, item("slow"), item("1"), VORB_REPLACE) == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it holds the mutex now
  vorb_handle *quick = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED, 100);
  vorb_handle *patient = vorb_open_timed(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED, 10000);
  ASSERT_NE(nullptr, quick);
  ASSERT_NE(nullptr, patient);
  errno = 0;
  EXPECT_EQ(-1, vorb_store(quick, item("q"), item("2"), VORB_REPLACE));
  EXPECT_EQ(EWOULDBLOCK, errno);
  vorb_error_info e;
  EXPECT_EQ(VORB_ERR_IO, vorb_error(quick, &e));
  EXPECT_EQ(EWOULDBLOCK, e.code);
  int64_t gen = vorb_generation(patient);
  EXPECT_EQ(0, vorb_store(patient, item("p"), item("3"), VORB_REPLACE));  // waits its turn
  EXPECT_EQ("1", str(vorb_fetch(patient, item("slow"))));
  EXPECT_EQ(gen + 2, vorb_generation(quick));  // the slow change, then this one
  EXPECT_EQ(0, wait_child(pid));
  vorb_close(quick);
  vorb_close(patient);
  vorb_handle *plain = vorb_open(name.c_str(), O_RDONLY, 0);
  EXPECT_EQ(-1, vorb_generation(plain));
  vorb_close(plain);
}

// Opening with O_TRUNC empties the store as a change: shared readers
// elsewhere see it empty, not a store with files shorter than they knew.
TEST(SharedMode, TruncatingOpenIsAChange) {
  for (uint32_t mapped : {0u, uint32_t{VORB_OPT_MAPPED}}) {
    SCOPED_TRACE(mapped);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *w = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED);
    for (int j = 0; j < 300; j++) ASSERT_EQ(0, vorb_store(w, item(key_of(j)), item(value_of(j, 0)), VORB_REPLACE));
    vorb_handle *r = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED | mapped);
    for (int j = 0; j < 300; j++) ASSERT_EQ(value_of(j, 0), str(vorb_fetch(r, item(key_of(j)))));
    int64_t gen = vorb_generation(r);
    vorb_handle *t = vorb_open_with(name.c_str(), O_RDWR | O_TRUNC, 0, VORB_OPT_SHARED);
    ASSERT_NE(nullptr, t);
    EXPECT_GT(vorb_generation(r), gen);
    for (int j = 0; j < 300; j++) {
      EXPECT_TRUE(is_null(vorb_fetch(r, item(key_of(j)))));
      EXPECT_EQ(VORB_ERR_NONE, vorb_error(r, nullptr));
    }
    EXPECT_EQ(0, vorb_store(t, item("k"), item("v"), VORB_REPLACE));
    EXPECT_EQ("v", str(vorb_fetch(r, item("k"))));
    EXPECT_EQ(std::vector<std::string>{"k"}, all_keys(r));
    vorb_close(t);
    vorb_close(r);
    vorb_close(w);
  }
}

// A read-only opener that cannot make the .lck fails with the errno.
TEST(SharedMode, NoLockFileNoHandle) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_close(vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600));
  chmod(tmp.path().c_str(), 0500);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED));
  EXPECT_EQ(EACCES, errno);
  chmod(tmp.path().c_str(), 0700);
}

// ------------------------------------------------------------ the .lck

// The .lck has the page file's permissions (less writing for every user),
// whatever the mode passed and the creation mask: who may not read the
// store may not open it, nor take its lock to stall the store's handles.
TEST(LockFile, HasThePageFilesPermissions) {
  for (mode_t m : {0600, 0640, 0644, 0660, 0604}) {
    SCOPED_TRACE(m);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_close(vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(0, chmod((name + ".pag").c_str(), m));
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0644, VORB_OPT_SHARED);
    ASSERT_NE(nullptr, db);
    struct stat st;
    ASSERT_EQ(0, stat((name + ".lck").c_str(), &st));
    EXPECT_EQ(m, st.st_mode & 0777);
    vorb_close(db);
  }
}

// A file named NAME.lck that is not a lock file (another program's, a
// user's) is refused with EBADMSG, named, and left byte for byte; one with
// nothing in it yet (made by an opener that died before setting it up) is
// set up.
TEST(LockFile, OtherDataIsRefusedUntouched) {
  std::string other_version(4096, '\0');
  const uint32_t head[2] = {0x6b636c76, 7};
  memcpy(&other_version[0], head, sizeof head);
  struct Case {
    const char *what;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"a text", "notes of mine\n", true},
      {"a page of other bytes", std::string(4096, 'x'), true},
      {"another version", other_version, true},
      {"two pages of zeros", std::string(8192, '\0'), true},
      {"no bytes", "", false},
      {"a page of zeros", std::string(4096, '\0'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
    vorb_close(db);
    write_file(name + ".lck", c.bytes);
    for (int flags : {O_RDONLY, O_RDWR}) {
      errno = 0;
      db = vorb_open_with(name.c_str(), flags, 0, VORB_OPT_SHARED);
      if (c.refused) {
        EXPECT_EQ(nullptr, db);
        EXPECT_EQ(EBADMSG, errno);
        EXPECT_NE(std::string::npos, std::string(vorb_refusal()).find(name + ".lck")) << vorb_refusal();
        EXPECT_EQ(c.bytes, read_file(name + ".lck"));
      } else {
        ASSERT_NE(nullptr, db);
        EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
        EXPECT_EQ(4096u, read_file(name + ".lck").size());
      }
      if (db != nullptr) vorb_close(db);
    }
  }
}

// A child that holds the .lck as told, until its pipe is closed.
struct LockHolder {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  // Runs `hold` (true when it holds) in a child, and waits until it does.
  bool start(const std::function<bool()> &hold) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(go[1]);
      if (!hold()) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(2);
      char c;
      while (read(go[0], &c, 1) > 0) {
      }
      _exit(0);  // the lock and the mutex die with it
    }
    close(go[0]);
    close(ready[1]);
    char c;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held;
  }
  int stop() {
    close(go[1]);
    return wait_child(pid);
  }
};

// Whoever may read the .lck may take flock(LOCK_EX) on it; a shared opener
// then waits no longer than its wait, and fails with EWOULDBLOCK.
TEST(LockFile, AnOpenerFacingAHeldLockFileGivesUpAfterItsWait) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_close(vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED));
  LockHolder holder;
  ASSERT_TRUE(holder.start([&] {
    int fd = open((name + ".lck").c_str(), O_RDONLY);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  }));
  for (int flags : {O_RDONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open_timed(name.c_str(), flags, 0, VORB_OPT_SHARED, 200));
    EXPECT_EQ(EWOULDBLOCK, errno);
  }
  EXPECT_EQ(0, holder.stop());
  vorb_handle *db = vorb_open_timed(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED, 200);
  EXPECT_NE(nullptr, db);
  vorb_close(db);
}

// A .lck whose sequence says a change is under way while its mutex is held
// by a process that does nothing (a hung writer, or a .lck made to look so)
// keeps a reader waiting no longer than its wait: the lookup and the pass
// fail with EWOULDBLOCK, recorded; once the holder is gone, the reader takes
// over and goes on.
TEST(LockFile, AReaderFacingAChangeThatNeverEndsGivesUp) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *w = vorb_open_timed(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED, 100);
  ASSERT_EQ(0, vorb_store(w, item("k"), item("v"), VORB_REPLACE));
  vorb_handle *r = vorb_open_timed(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED, 100);
  ASSERT_NE(nullptr, r);
  LockHolder holder;
  ASSERT_TRUE(holder.start([&] {
    int fd = open((name + ".lck").c_str(), O_RDWR);
    void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd < 0 || map == MAP_FAILED) return false;
    char *page = static_cast<char *>(map);
    if (pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(page + 64)) != 0) return false;
    const int64_t no_page = -1;
    memcpy(page + 32, &no_page, sizeof no_page);  // the change writes more than one page
    __atomic_add_fetch(reinterpret_cast<uint64_t *>(page + 8), 1, __ATOMIC_SEQ_CST);  // odd
    return true;
  }));
  errno = 0;
  EXPECT_TRUE(is_null(vorb_fetch(r, item("k"))));
  EXPECT_EQ(EWOULDBLOCK, errno);
  vorb_error_info e;
  EXPECT_EQ(VORB_ERR_IO, vorb_error(r, &e));
  EXPECT_EQ(EWOULDBLOCK, e.code);
  EXPECT_TRUE(is_null(vorb_firstkey(r)));
  EXPECT_EQ(VORB_ERR_IO, vorb_error(r, nullptr));
  EXPECT_EQ(-1, vorb_store(w, item("k"), item("w"), VORB_REPLACE));
  EXPECT_EQ(0, holder.stop());
  EXPECT_EQ("v", str(vorb_fetch(r, item("k"))));
  EXPECT_EQ(std::vector<std::string>{"k"}, all_keys(r));
  EXPECT_EQ(0, vorb_store(w, item("k"), item("w"), VORB_REPLACE));
  EXPECT_EQ("w", str(vorb_fetch(r, item("k"))));
  vorb_close(r);
  vorb_close(w);
}

int fallocate_no_space(int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}

// The .lck's blocks are allocated before it is mapped: on a full disk the
// open fails with ENOSPC instead of dying of SIGBUS at the first write
// through the mapping; the empty file left is set up by a later opener.
// (tests/lock_trust_test fills a real file system.)
TEST(LockFile, NoRoomForItsBlocksFailsTheOpen) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_sys.fallocate = fallocate_no_space;
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED));
  EXPECT_EQ(ENOSPC, errno);
  vorb_sys = vorb_sys_default;
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  vorb_close(db);
}

}  // namespace
