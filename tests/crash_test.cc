// Kills a child process in the middle of a long workload, at every few
// writes (many of them inside page splits) and at random moments, then
// checks the files it left with a fresh handle.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "harness.h"
#include "test_util.h"

namespace {

const uint32_t kSeed = 11;
const int kOps = 1500, kKeys = 300;

long stride(long dflt) {
  const char *s = getenv("VORB_CRASH_STRIDE");
  return s && atol(s) > 0 ? atol(s) : dflt;
}

// What the store must hold after the first `done` operations returned and
// operation `done` (if any) was cut off part way.
std::map<std::string, Expect> expected(const std::vector<Op> &ops, long done) {
  std::map<std::string, Expect> m;
  for (long i = 0; i < done && i < static_cast<long>(ops.size()); i++) {
    const Op &op = ops[i];
    if (op.kind == Op::STORE || (op.kind == Op::INSERT && !m.count(op.key)))
      m[op.key] = Expect{{op.value}, false};
    else if (op.kind == Op::DELETE)
      m.erase(op.key);
  }
  if (done < static_cast<long>(ops.size())) {
    const Op &op = ops[done];
    Expect e = m.count(op.key) ? m[op.key] : Expect{{}, true};
    if (op.kind == Op::STORE || op.kind == Op::INSERT) e.values.insert(op.value);
    if (op.kind == Op::DELETE) e.absent_ok = true;
    if (!e.values.empty() || !e.absent_ok) m[op.key] = e;
  }
  return m;
}

// Runs the workload in a child that tells the parent, through a pipe, how
// many operations have returned.  `exit_after` > 0: the child ends itself
// right after that write; `kill_after_us` >= 0: the parent kills it then.
// Returns the number of operations that returned.
long run_child(const std::string &name, const std::vector<Op> &ops, long exit_after,
               long kill_after_us, uint32_t options) {
  vorb_close(vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600));  // a kill before any write
  int fds[2];
  if (pipe(fds) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    QuietStderr quiet;
    Runner run(name, options);
    if (exit_after > 0) Fault::install(Fault::EXIT_AFTER, exit_after);
    for (long i = 0; i < static_cast<long>(ops.size()); i++) {
      run.run(ops[i]);
      long done = i + 1;
      if (write(fds[1], &done, sizeof done) != sizeof done) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  if (kill_after_us >= 0) {
    struct timespec ts = {kill_after_us / 1000000, (kill_after_us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
  }
  long done = 0, got;
  while (read(fds[0], &got, sizeof got) == sizeof got) done = got;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return done;
}

// The parameter: the options of vorb_open_with.
class CrashTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashTest, KilledWorkloadsLoseNothingAcknowledged) {
  const uint32_t options = GetParam();
  std::vector<Op> ops = make_workload(kSeed, kOps, kKeys);
  std::set<std::string> keys = workload_keys(ops);

  // The clean run, in this process: how many writes each operation makes.
  std::vector<long> op_of_write;  // operation of each write, 1-based writes
    {
    TempDir tmp;
    QuietStderr quiet;
    Runner run(tmp.file("s"), options);
    Fault::install(Fault::EXIT_AFTER, -1);
    for (long i = 0; i < kOps; i++) {
      long before = Fault::writes;
      run.run(ops[i]);
      for (long w = before; w < Fault::writes; w++) op_of_write.push_back(i);
    }
    Fault::remove();
    run.close();
    ASSERT_EQ("", run.error);
    ASSERT_EQ("", verify_store(run.name, run.model, keys, false).error);
  }
  long total_writes = static_cast<long>(op_of_write.size());

  long points = 0, in_split = 0, stale = 0;
  for (long k = 1; k <= total_writes; k++) {
    long op = op_of_write[k - 1];
    // Every write that is not the last of its operation (the first two of
    // a split), and every few others.
    bool mid_split = k < total_writes && op_of_write[k] == op;
    if (!mid_split && k % stride(4) != 0) continue;
    TempDir tmp;
    long done = run_child(tmp.file("s"), ops, k, -1, options);
    ASSERT_EQ(op, done) << "the child did not stop at write " << k;
    in_split += mid_split;
    points++;
    Verdict v = verify_store(tmp.file("s"), expected(ops, done), keys, true);
    ASSERT_EQ("", v.error) << "killed after write " << k << ", in operation " << op;
    stale += v.stale;
  }

  // SIGKILL at random moments of a run.
  long run_us;
  {
    TempDir tmp;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kOps, run_child(tmp.file("s"), ops, 0, -1, options));
    run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - t0).count();
  }
  std::mt19937 rng(kSeed);
  long kills = 0;
  for (int i = 0; i < 60; i++) {
    TempDir tmp;
    long done = run_child(tmp.file("s"), ops, 0, rng() % (run_us + 1), options);
    kills++;
    Verdict v = verify_store(tmp.file("s"), expected(ops, done), keys, true);
    ASSERT_EQ("", v.error) << "killed after " << done << " operations";
    stale += v.stale;
  }
  printf("%ld writes in the workload; %ld kill points after a write (%ld inside a split), "
         "%ld SIGKILLs at random moments; %ld stale copies found and repaired\n",
         total_writes, points, in_split, kills, stale);
}

// A child killed in the shared mode dies holding the writers' mutex; the
// next child of the same store is a new process on a new store, so what is
// checked here is the files, as in the other modes.
INSTANTIATE_TEST_SUITE_P(Modes, CrashTest,
                         ::testing::Values(0u, uint32_t{VORB_OPT_MAPPED}, uint32_t{VORB_OPT_SHARED}),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           return std::string(info.param == 0                 ? "plain"
                                              : info.param == VORB_OPT_MAPPED ? "mapped"
                                                                              : "shared");
                         });

}  // namespace
