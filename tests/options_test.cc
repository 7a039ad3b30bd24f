// The open options: reads through shared mappings must write the same files
// and give the same results as the default mode, and see other handles'
// writes at once; the lock must keep a second writer out.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "io.h"
#include "test_util.h"

namespace {

// Runs the same random workload on a default and a mapped handle, step by
// step, and compares every result and, at the end, both files byte for
// byte.  Reopens now and then; passes compare their whole order.
TEST(MappedMode, WritesTheSameFilesAndGivesTheSameResults) {
  QuietStderr quiet;  // pairs that no split can place print a line
  for (uint32_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir tmp;
    const std::string names[2] = {tmp.file("plain"), tmp.file("mapped")};
    const uint32_t options[2] = {0, VORB_OPT_MAPPED};
    vorb_handle *db[2];
    for (int m = 0; m < 2; m++)
      ASSERT_NE(nullptr,
                db[m] = vorb_open_with(names[m].c_str(), O_RDWR | O_CREAT, 0600, options[m]));
    std::mt19937 rng(seed);
    const int keys = 50 + static_cast<int>(rng() % 2000),
              max_value = 20 + static_cast<int>(rng() % 700);
    for (int i = 0; i < 6000; i++) {
      std::string k = "k" + std::to_string(rng() % keys);
      if (rng() % 5 == 0) k += std::string(rng() % 30, static_cast<char>(rng()));
      std::string v(rng() % max_value, static_cast<char>('a' + rng() % 26));
      unsigned op = rng() % 100;
      std::string got[2];
      for (int m = 0; m < 2; m++) {
        if (op < 45) {
          got[m] = std::to_string(
              vorb_store(db[m], item(k), item(v), op % 3 ? VORB_REPLACE : VORB_INSERT));
        } else if (op < 65) {
          got[m] = std::to_string(vorb_delete(db[m], item(k)));
        } else if (op < 98) {
          got[m] = str(vorb_fetch(db[m], item(k)));
        } else if (op < 99) {
          for (vorb_item key = vorb_firstkey(db[m]); key.ptr; key = vorb_nextkey(db[m]))
            got[m] += str(key) + "=" + str(vorb_fetch(db[m], key)) + ";";
        } else {
          vorb_close(db[m]);
          db[m] = vorb_open_with(names[m].c_str(), O_RDWR, 0, options[m]);
          ASSERT_NE(nullptr, db[m]);
        }
        got[m] += "/" + std::to_string(vorb_error(db[m], nullptr));
      }
      ASSERT_EQ(got[0], got[1]) << "operation " << i << " (" << op << ") on " << printable(k);
    }
    for (int m = 0; m < 2; m++) vorb_close(db[m]);
    EXPECT_EQ(read_file(names[0] + ".pag"), read_file(names[1] + ".pag"));
    EXPECT_EQ(read_file(names[0] + ".dir"), read_file(names[1] + ".dir"));
  }
}

// A mapped reader sees every write of another handle as soon as it is
// made, splits and a directory that grows across blocks included.
TEST(MappedMode, SeesAnotherHandlesWritesAtOnce) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *writer = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  vorb_handle *reader = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, writer);
  ASSERT_NE(nullptr, reader);
  // Half the keys below a branch 16 levels deep, so that the directory
  // grows past its first blocks while the reader is open.
  const uint32_t target = 0x2b5a;
  std::vector<Op> ops = deep_branch(target, 16);
  for (uint32_t j = 0; j < 2000; j++) {
    ops.push_back({Op::STORE, "key" + std::to_string(j), std::string(90, 'v')});
    ops.push_back({Op::STORE, key_with_low_bits("k", target, 0xffff, j), std::string(90, 'w')});
  }
  for (size_t i = 0; i < ops.size(); i++) {
    const Op &op = ops[i];
    ASSERT_EQ(0, vorb_store(writer, item(op.key), item(op.value), VORB_INSERT));
    ASSERT_EQ(op.value, str(vorb_fetch(reader, item(op.key)))) << i;
    if (i % 97 == 0) {  // and the keys stored before, moved by splits since
      for (size_t j = 0; j <= i; j += 7)
        ASSERT_EQ(ops[j].value, str(vorb_fetch(reader, item(ops[j].key)))) << j;
    }
  }
  ASSERT_GT(writer->dir_bits, 8 * DIR_BLOCK_SIZE) << "the directory should span blocks";
  EXPECT_EQ(ops.size(), all_keys(reader).size());
  for (size_t i = 0; i < ops.size(); i += 2) ASSERT_EQ(0, vorb_delete(writer, item(ops[i].key)));
  for (size_t i = 0; i < ops.size(); i++)
    EXPECT_EQ(i % 2 == 1, vorb_fetch(reader, item(ops[i].key)).ptr != nullptr) << i;
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(reader, nullptr));
  vorb_close(reader);
  vorb_close(writer);
}

// Two handles writing in turn never undo each other's pairs, mapped or not.
TEST(TwoHandles, WritesInTurnKeepEveryPair) {
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *a = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options);
    vorb_handle *b = vorb_open_with(name.c_str(), O_RDWR, 0, options);
    ASSERT_EQ(0, vorb_store(a, item("x"), item("1"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_store(b, item("y"), item("2"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_store(a, item("z"), item("3"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_delete(b, item("x")));
    ASSERT_EQ(0, vorb_store(a, item("w"), item("4"), VORB_REPLACE));
    vorb_close(a);
    vorb_close(b);
    vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
    EXPECT_TRUE(is_null(vorb_fetch(db, item("x"))));
    EXPECT_EQ("2", str(vorb_fetch(db, item("y"))));
    EXPECT_EQ("3", str(vorb_fetch(db, item("z"))));
    EXPECT_EQ("4", str(vorb_fetch(db, item("w"))));
    vorb_close(db);
  }
}

// A mapped miss whose walk ends where the known directory ends looks at the
// file's length; when that look fails, the key is not reported absent.
int g_fstat_calls_left = -1;
int fstat_then_fail(int fd, struct stat *st) {
  if (g_fstat_calls_left == 0) return (errno = EIO, -1);
  if (g_fstat_calls_left > 0) g_fstat_calls_left--;
  return vorb_sys_default.fstat(fd, st);
}

TEST(MappedMode, AFailedLookAtTheDirectoryIsNoMiss) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  vorb_sys.fstat = fstat_then_fail;
  g_fstat_calls_left = 0;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("missing"))));
  vorb_error_info e;
  EXPECT_EQ(VORB_ERR_IO, vorb_error(db, &e));
  EXPECT_EQ(EIO, e.code);
  EXPECT_EQ(VORB_FILE_DIR, e.file);
  // A hit at the end of the directory the handle knows looks too: an
  // interrupted split may have left the pair found there behind.
  EXPECT_TRUE(is_null(vorb_fetch(db, item("k"))));
  EXPECT_EQ(VORB_ERR_IO, vorb_error(db, nullptr));
  vorb_sys = vorb_sys_default;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("missing"))));
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
  vorb_close(db);
}

TEST(OpenOptions, UnknownBitsAreRefused) {
  TempDir tmp;
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600, 0x100));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(tmp.files().empty());
}

// The lock: readers share, a writer excludes everyone, and a conflict
// fails at once with EWOULDBLOCK.
TEST(Lock, WriterExcludesAndReadersShare) {
  TempDir tmp;
  const std::string n = tmp.file("s");
  auto open = [&](int flags) { return vorb_open_with(n.c_str(), flags, 0600, VORB_OPT_LOCK); };
  vorb_handle *w = open(O_RDWR | O_CREAT);
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(0, vorb_store(w, item("k"), item("v"), VORB_REPLACE));
  for (int flags : {O_RDWR, O_RDONLY, O_RDWR | O_TRUNC}) {
    errno = 0;
    EXPECT_EQ(nullptr, open(flags)) << flags;
    EXPECT_EQ(EWOULDBLOCK, errno) << flags;
  }
  EXPECT_EQ("v", str(vorb_fetch(w, item("k")))) << "a refused O_TRUNC emptied the store";
  // Without the option nothing is checked: the default mode takes no lock.
  vorb_handle *unlocked = vorb_open(n.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, unlocked);
  vorb_close(unlocked);
  vorb_close(w);

  vorb_handle *r1 = open(O_RDONLY), *r2 = open(O_RDONLY);
  ASSERT_NE(nullptr, r1);
  ASSERT_NE(nullptr, r2);
  errno = 0;
  EXPECT_EQ(nullptr, open(O_RDWR));
  EXPECT_EQ(EWOULDBLOCK, errno);
  vorb_close(r1);
  vorb_close(r2);
  vorb_handle *again = open(O_RDWR | O_TRUNC);
  ASSERT_NE(nullptr, again);
  EXPECT_TRUE(is_null(vorb_fetch(again, item("k"))));
  vorb_close(again);
}

// Another process holding the lock keeps this one out until it ends, also
// when it is killed without closing.
TEST(Lock, HeldAcrossProcessesAndReleasedByACrash) {
  TempDir tmp;
  const std::string n = tmp.file("s");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(n.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_LOCK);
    char c = db != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();  // killed while holding the handle
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  ASSERT_EQ('y', c);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(n.c_str(), O_RDWR, 0, VORB_OPT_LOCK));
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_EQ(nullptr, vorb_open_with(n.c_str(), O_RDONLY, 0, VORB_OPT_LOCK));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  vorb_handle *db = vorb_open_with(n.c_str(), O_RDWR, 0, VORB_OPT_LOCK | VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, db);
  vorb_close(db);
}

}  // namespace
