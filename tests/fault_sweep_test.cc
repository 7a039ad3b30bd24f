// Fails one system call of a long mixed workload, for a dense sample of
// call numbers, with each kind of fault; then checks with a fresh handle
// that no acknowledged pair was lost and nothing was reported falsely.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "harness.h"
#include "io.h"
#include "test_util.h"

namespace {

const uint32_t kSeed = 7;
const int kOps = 2500, kKeys = 400;
// Operations run after the fault, on the same handle, before the check.
const int kAfter = 60;

// Every `stride`-th call from `phase` on; VORB_SWEEP_STRIDE=1 tries them all.
long stride(long dflt) {
  const char *s = getenv("VORB_SWEEP_STRIDE");
  return s && atol(s) > 0 ? atol(s) : dflt;
}

struct Sweep {
  const char *what;
  Fault::Mode mode;
  int err;
  long stride, phase;
  uint32_t options;  // of vorb_open_with
};

// Names the case in test listings.
void PrintTo(const Sweep &sw, std::ostream *os) { *os << sw.what; }

class FaultSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(FaultSweep, AcknowledgedPairsSurvive) {
  const Sweep &sw = GetParam();
  std::vector<Op> ops = make_workload(kSeed, kOps, kKeys);
  std::set<std::string> keys = workload_keys(ops);
  QuietStderr quiet;

  // A clean run counts the calls and must match the model throughout.
  long total;
  {
    TempDir tmp;
    Runner run(tmp.file("s"), sw.options);
    Fault::install(sw.mode, -1);
    for (const Op &op : ops) run.run(op);
    total = Fault::calls;
    Fault::remove();
    run.close();
    ASSERT_EQ("", run.error) << "clean run";
    ASSERT_EQ(0, run.failed_ops);
    ASSERT_EQ("", verify_store(run.name, run.model, keys, false).error);
  }

  long runs = 0, faults = 0, torn_overwrites = 0, stale = 0, continued_ok = 0;
  for (long k = 1 + sw.phase; k <= total; k += stride(sw.stride)) {
    TempDir tmp;
    Runner run(tmp.file("s"), sw.options);
    Fault::install(sw.mode, k, sw.err);
    long after = -1;
    for (const Op &op : ops) {
      bool fired = Fault::fired;
      run.run(op);
      if (!fired && Fault::fired) after = 0;
      if (after >= 0 && ++after > kAfter) break;
    }
    // A page cut in half in place is put back by the engine: such a run
    // must lose nothing either.
    bool torn = Fault::torn_overwrite;
    Fault::remove();
    run.close();
    runs++;
    faults += Fault::fired;
    ASSERT_EQ("", run.error) << sw.what << " at call " << k;
    Verdict v = verify_store(run.name, run.model, keys, true);
    ASSERT_EQ("", v.error) << sw.what << " at call " << k << " (" << Fault::fired_call << ")";
    torn_overwrites += torn;
    stale += v.stale;
    continued_ok += after > kAfter;
  }
  printf("%s: %ld calls in the workload, %ld runs, %ld faults injected, %ld stale copies "
         "repaired, %ld runs went on for %d operations after the fault",
         sw.what, total, runs, faults, stale, continued_ok, kAfter);
  if (sw.mode == Fault::TORN)
    printf(", %ld of them cut short a write over a page in use", torn_overwrites);
  printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSweep,
    ::testing::Values(Sweep{"EIO", Fault::FAIL, EIO, 41, 0, 0},
                      Sweep{"ENOSPC", Fault::FAIL, ENOSPC, 41, 20, 0},
                      Sweep{"write_of_nothing", Fault::SHORT_ZERO, 0, 9, 0, 0},
                      Sweep{"torn_write", Fault::TORN, 0, 9, 4, 0},
                      // Mapped reads: the calls left are writes and the
                      // looks at a file's length.
                      Sweep{"EIO_mapped", Fault::FAIL, EIO, 7, 3, VORB_OPT_MAPPED},
                      Sweep{"torn_write_mapped", Fault::TORN, 0, 9, 2, VORB_OPT_MAPPED},
                      // The shared mode: writes under the writers' mutex,
                      // the .lck opened and checked at every open.
                      Sweep{"EIO_shared", Fault::FAIL, EIO, 37, 5, VORB_OPT_SHARED},
                      Sweep{"torn_write_shared", Fault::TORN, 0, 9, 6,
                            VORB_OPT_SHARED | VORB_OPT_MAPPED}),
    [](const ::testing::TestParamInfo<Sweep> &info) { return std::string(info.param.what); });

}  // namespace

namespace {

// The same sweep on a directory of several blocks: a branch 16 levels deep
// is built first, then a workload on keys that all lie below it, so that
// every walk and every split reads and writes directory blocks past the
// first.
TEST(DeepFaultSweep, AcknowledgedPairsSurviveInADeepBranch) {
  const uint32_t target = 0x5a5a5a5a;
  const int depth = 16;
  std::vector<Op> build = deep_branch(target, depth), ops;
  std::vector<std::string> pool;
  for (uint32_t j = 0; j < 120; j++)
    pool.push_back(key_with_low_bits("k", target, (1u << depth) - 1, j));
  std::mt19937 rng(kSeed);
  for (int i = 0; i < 700; i++) {
    unsigned r = rng() % 100;
    Op op{r < 55 ? Op::STORE : r < 65 ? Op::INSERT : r < 82 ? Op::DELETE : r < 97 ? Op::FETCH
                                                                                 : Op::REOPEN,
          pool[rng() % pool.size()], ""};
    if (op.kind == Op::STORE || op.kind == Op::INSERT) op.value.assign(rng() % 300, 'v');
    ops.push_back(op);
  }
  std::set<std::string> keys = workload_keys(ops);
  for (const Op &op : build) keys.insert(op.key);
  QuietStderr quiet;

  struct Kind {
    const char *what;
    Fault::Mode mode;
    int err;
    long stride;
  };
  for (const Kind &kind :
       {Kind{"EIO", Fault::FAIL, EIO, 13}, Kind{"write_of_nothing", Fault::SHORT_ZERO, 0, 3}}) {
    long total = 0, runs = 0;
    for (long k = 0; k == 0 || k <= total; k += stride(kind.stride)) {
      TempDir tmp;
      Runner run(tmp.file("s"));
      for (const Op &op : build) run.run(op);
      Fault::install(kind.mode, k == 0 ? -1 : k, kind.err);
      long after = -1;
      for (const Op &op : ops) {
        bool fired = Fault::fired;
        run.run(op);
        if (!fired && Fault::fired) after = 0;
        if (after >= 0 && ++after > kAfter) break;
      }
      if (k == 0) {
        total = Fault::calls;
        ASSERT_GT(run.db->dir_bits, 2 * DIR_BLOCK_SIZE * 8) << "the directory should span blocks";
      }
      Fault::remove();
      run.close();
      ASSERT_EQ("", run.error) << kind.what << " at call " << k;
      ASSERT_EQ("", verify_store(run.name, run.model, keys, true).error)
          << kind.what << " at call " << k;
      runs += k > 0;
    }
    printf("deep branch, %s: %ld calls in the workload, %ld runs\n", kind.what, total, runs);
  }
}

}  // namespace

namespace {

// A file-size limit cuts a page write at the same byte every time, so the
// image put back after the failure restores exactly what was torn.
TEST(FileSizeLimit, WritesCutShortKeepEveryPairOfThePage) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  const std::string value(100, 'v');
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  for (int i = 0; i < 6; i++) {
    std::string k = "k" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item(value), VORB_INSERT));
  }
  vorb_close(db);
  const std::string before = read_file(name + ".pag");
  ASSERT_EQ(static_cast<size_t>(PAGE_SIZE), before.size());

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {512, 512};
    setrlimit(RLIMIT_FSIZE, &lim);
    vorb_handle *child = vorb_open(name.c_str(), O_RDWR, 0);
    bool all_failed = child != nullptr &&
                      vorb_store(child, item("k3"), item("new"), VORB_REPLACE) == -1 &&
                      vorb_delete(child, item("k1")) == -1 &&
                      vorb_store(child, item("k9"), item("x"), VORB_INSERT) == -1;
    _exit(all_failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every write should fail";
  EXPECT_EQ(before, read_file(name + ".pag"));
  db = vorb_open(name.c_str(), O_RDONLY, 0);
  for (int i = 0; i < 6; i++) EXPECT_EQ(value, str(vorb_fetch(db, item("k" + std::to_string(i)))));
  EXPECT_EQ(6u, all_keys(db).size());
  vorb_close(db);
}

// A double fault in a split: the directory block's write is torn and
// the write that would put the old block back fails too.  The block in the
// file may then hold the new bit (here it does: the bit lies in the torn
// half that was written), so the new page must keep the pairs it received,
// and, the store having failed, hold them as they were before it.
int g_write_no = 0;
ssize_t torn_then_failing(int fd, const void *buf, size_t n, off_t off) {
  ++g_write_no;
  if (g_write_no == 2) return pwrite(fd, buf, n / 2, off);  // the directory block, torn
  if (g_write_no == 3) return (errno = EIO, -1);              // its undo
  return pwrite(fd, buf, n, off);
}

TEST(DoubleFault, ATornDirectoryBlockWhoseUndoFailsLosesNothing) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  // Three 300-byte pairs fill page 0; a 600-byte value for k splits it,
  // b and k going to page 1.
  const std::string a = key_with_hash(0, 1, 1), b = key_with_hash(1, 1, 2),
                    k = key_with_hash(1, 1, 3);
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  for (const std::string &key : {a, b, k})
    ASSERT_EQ(0, vorb_store(db, item(key), item(std::string(300, 'o')), VORB_REPLACE));
  vorb_sys.pwrite = torn_then_failing;
  g_write_no = 0;
  EXPECT_EQ(-1, vorb_store(db, item(k), item(std::string(600, 'n')), VORB_REPLACE));
  vorb_sys = vorb_sys_default;
  EXPECT_EQ(4, g_write_no);  // the new page rewritten as before the store, not emptied
  vorb_close(db);
  db = vorb_open(name.c_str(), O_RDONLY, 0);
  EXPECT_EQ(std::string(300, 'o'), str(vorb_fetch(db, item(a))));
  EXPECT_EQ(std::string(300, 'o'), str(vorb_fetch(db, item(b))));
  EXPECT_EQ(std::string(300, 'o'), str(vorb_fetch(db, item(k))));  // the failed replace kept it
  vorb_close(db);
}

}  // namespace
