// Answers a script can use: exit statuses, waiting for a store in use,
// messages, signals, and what a killed command leaves behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Seconds as a fraction from the monotonic clock, so that the difference of two calls is not upset
// by a change of the system time. The value means nothing by itself.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The table pins down one status for each kind of answer: 0 for done, 1 for "no" (absent key, key
// or store already present, damage found), 2 for a wrong command line, 4 for a failure such as a
// store that does not exist. Status 3, a store in use, is checked in the second half.
TEST(ExitStatus, NoUsageInUseAndFailureAreTold) {
  TempDir d;
  ASSERT_EQ(vorb({"put", "st", "k", "v"}, "", d.path()).status, 0);
  write_file(d.file("odd.dir"), "");
  // The key "k" stands twice on the one page, which no put would leave behind, so "check" has
  // damage to report and answers 1.
  write_file(d.file("odd.pag"), page_of({{"k", "1"}, {"k", "2"}}));
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"get", "st", "absent"}, 1},     {{"delete", "st", "absent"}, 1},
      {{"put", "--insert", "st", "k", "w"}, 1}, {{"create", "st"}, 1},
      {{"check", "odd"}, 1},            {{"get", "st"}, 2},
      {{"frob", "st"}, 2},              {{"get", "nothing", "k"}, 4},
      {{"get", "st", "k"}, 0},          {{"create", "new"}, 0},
  };
  // The cases share one directory and run in table order: "create new" comes last and makes the
  // store that the count below expects to be empty.
  for (const Case &c : cases) {
    Outcome r = vorb(c.args, "", d.path());
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
  }
  EXPECT_EQ(vorb({"count", "new"}, "", d.path()).out, "0\n");

  // Every command on a store in use, the status for "try again".
  vorb_handle *db = vorb_open_with(d.file("st").c_str(), O_RDWR, 0, VORB_OPT_LOCK);
  // The handle stays open through the whole loop, so each command meets the lock held by this test
  // process.
  ASSERT_NE(db, nullptr);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"get", "st", "k"}, {"put", "st", "k", "v"}, {"delete", "st", "k"},
        {"list", "st"}, {"count", "st"}, {"dump", "st"}, {"load", "st"}, {"check", "st"},
        {"check", "--repair", "st"}, {"stats", "st"}, {"rebuild", "st"}}) {
    // A lone newline is a valid dump without records, so that load is refused because of the lock
    // and not because of its input.
    Outcome r = vorb(args, "\n", d.path());
    EXPECT_EQ(r.status, 3) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "vorb: st: in use by another process\n") << args[0];
  }
  vorb_close(db);
}

// A child that holds the store's lock until release().
Held hold_lock(const std::string &st) {
  return hold_in_child([&] { return vorb_open_with(st.c_str(), O_RDWR, 0, VORB_OPT_LOCK) != nullptr; });
}

// Whether process `pid` has the file `path` open.
bool has_open(pid_t pid, const std::string &path) {
  struct stat want, st;
  if (stat(path.c_str(), &want) < 0) return false;
  for (int fd = 0; fd < 64; fd++) {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (stat(link.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      return true;
  }
  return false;
}

// A wait that runs out says how long it waited; a longer one, or one
// without end, gets the lock once it is given up.  The lock is given up
// only once the waiting command has the store's page file open, so that
// the command waits whatever the machine's speed.
TEST(Wait, WaitsForTheLockOrForAsLongAsAsked) {
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"put", st, "k", "v"}).status, 0);
  Held holder = hold_lock(st);
  double t = now();
  Outcome r = vorb({"--wait=0.1", "put", st, "k", "w"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "vorb: " + st + ": in use by another process (waited 100 ms)\n");
  EXPECT_GE(now() - t, 0.1);
  std::string before = "v";
  for (const char *wait : {"--wait=100", "--wait"}) {
    const std::string value = std::string("after ") + wait;
    pid_t pid = fork();
    if (pid == 0) {
      execl(VORB_TOOL, VORB_TOOL, wait, "put", st.c_str(), "k", value.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    while (!has_open(pid, st + ".pag") && !(ended = waitpid(pid, &status, WNOHANG) == pid))
      usleep(1000);
    EXPECT_FALSE(ended) << wait << ": ended before it waited, status " << status;
    EXPECT_EQ(vorb({"--no-lock", "get", st, "k"}).out, before) << "stored under the lock";
    holder.release();
    if (!ended) {
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait << ": " << status;
    EXPECT_EQ(vorb({"get", st, "k"}).out, value);
    before = value;
    holder = hold_lock(st);
  }
  holder.release();
  EXPECT_EQ(vorb({"--wait=x", "get", st, "k"}).status, 2);
}

// Puts run eight at a time, waiting for each other: every one is stored.
TEST(Wait, ParallelPutsAllArriveWithWait) {
  TempDir d;
  // Scales the race: unset, zero or not a number gives 32, hence 25 * 32 = 800 puts; a value of 2
  // gives 50.
  const char *size = getenv("VORB_TOOL_RACE_ROUNDS");
  int n = 25 * (size != nullptr && atoi(size) > 0 ? atoi(size) : 32);
  // Each number makes its own key, so a lost put shows as a lower count. No store exists at the
  // start, so the first puts also compete to create it. xargs exits with a nonzero status if one
  // of them fails.
  Outcome r = vorb_shell("seq 1 " + std::to_string(n) +
                             " | xargs -P 8 -I{} \"$0\" --wait put st k{} v{}",
                         d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, std::to_string(n) + "\n");
}

TEST(Messages, ACdbDatabaseIsNamedAndAStoreLoadedOnATerminalSaysSo) {
  TempDir d;
  // A cdb database: a table of 256 (position, length) pairs, positions
  // ascending from 2048, then the records and the hash tables.
  std::string db(2048, '\0');
  // Each table entry gets position 2060, the end of the 12 bytes that follow the header, stored
  // low byte first as 0c 08 00 00. The length half of the entry stays zero, which makes all 256
  // tables empty.
  for (int i = 0; i < 256; i++) {
    uint32_t pos = 2048 + 12;
    for (int b = 0; b < 4; b++) db[8 * i + b] = static_cast<char>((pos >> (8 * b)) & 0xff);
  }
  // One record: key length 1, data length 1, then "a" and "b". The explicit size of 10 keeps the
  // zero bytes, at which a plain literal would end, and two bytes of padding bring the file to
  // 2060.
  db += std::string("\1\0\0\0\1\0\0\0ab", 10) + std::string(2, '\0');
  write_file(d.file("users.cdb"), db);
  Outcome r = vorb({"load", "st", "users.cdb"}, "", d.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(has(r.err, "vorb: users.cdb is a cdb database, not a dump of one: convert it with "
                         "'cdb -d users.cdb | vorb load st'\n"))
      << r.err;

  write_file(d.file("in.cdb"), cdb_text(generated(1234)));
  // script(1) runs the load on a pseudo-terminal, since run_program alone would give it pipes.
  // What the tool writes to that terminal, errors included, comes back on script's standard
  // output, so the message is looked for in tty.out.
  Outcome tty = run_program({"script", "-qec", std::string(VORB_TOOL) + " load st in.cdb", "/dev/null"},
                            "", d.path());
  // 127 is the status run_program's child exits with when execvp cannot start the program.
  if (tty.status == 127) GTEST_SKIP() << "no script(1)";
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_TRUE(has(tty.out, "vorb: st: 1 234 pairs stored")) << tty.out;
}

// `put` without a value reads it from standard input: at a terminal it
// says so, since the tool would seem to hang; from a pipe it is silent.
TEST(Messages, APutReadingATerminalSaysSo) {
  TempDir d;
  Outcome tty = run_program({"script", "-qec", std::string(VORB_TOOL) + " put st k", "/dev/null"},
                            "hello\n\x04", d.path());
  if (tty.status == 127) GTEST_SKIP() << "no script(1)";
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_TRUE(has(tty.out, "vorb: reading the value from standard input (end it with Ctrl-D)"))
      << tty.out;
  EXPECT_EQ(vorb({"get", "st", "k"}, "", d.path()).out, "hello\n");
  Outcome piped = vorb({"put", "st", "k2"}, "v", d.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

// A big input, to have a load at work long enough to be signalled.
void write_big_input(const TempDir &d, int n) {
  std::string big;
  for (int i = 0; i < n; i++) {
    std::string k = "key" + std::to_string(i);
    // For i = 12 this is "+5,1:key12->v".
    big += "+" + std::to_string(k.size()) + ",1:" + k + "->v\n";
  }
  write_file(d.file("big.cdb"), big + "\n");
}

// Waits until the load `pid` in d has begun its commit (its record is
// there: st.txn, or st.jnl in a store synced before, whose writers
// journal), or has ended.  False when it ended: *status is then its status.
bool wait_for_commit(const TempDir &d, pid_t pid, int *status) {
  struct stat st;
  while (stat(d.file("st.txn").c_str(), &st) != 0 && stat(d.file("st.jnl").c_str(), &st) != 0) {
    if (waitpid(pid, status, WNOHANG) == pid) return false;
    usleep(1000);
  }
  return true;
}

TEST(Signals, AnIgnoredHangupStaysIgnoredAndAnInterruptSaysHowFarItGot) {
  TempDir d;
  write_big_input(d, 200000);
  Outcome r = vorb_shell(
      "trap '' HUP; VORB_TOOL_PAUSE_AT=copying:go \"$0\" load st big.cdb & p=$!; "
      "n=0; while [ ! -e go ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done; kill -HUP $p; rm go; wait $p",
      d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "200000\n");

  // ^C while loading into a store that exists (a shell would have the
  // background job ignore it, so the signal is sent here).
  ASSERT_EQ(0, unlink(d.file("st.pag").c_str()));
  ASSERT_EQ(0, unlink(d.file("st.dir").c_str()));
  ASSERT_EQ(vorb({"put", "st", "first", "1"}, "", d.path()).status, 0);
  auto start_load = [&](const char *batch) {
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(d.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      if (chdir(d.path().c_str()) < 0) _exit(126);
      if (batch != nullptr)
        execl(VORB_TOOL, VORB_TOOL, "load", "--batch", batch, "st", "big.cdb", static_cast<char *>(nullptr));
      else
        execl(VORB_TOOL, VORB_TOOL, "load", "st", "big.cdb", static_cast<char *>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // The load is one transaction: stopped once it has begun (its commit
  // record is there), it stores nothing, unless it got to its end first.
  pid_t pid = start_load(nullptr);
  struct stat st;
  int status;
  if (wait_for_commit(d, pid, &status)) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  std::string err = read_file(d.file("err"));
  if (WEXITSTATUS(status) == 130) {
    EXPECT_EQ(err, "vorb: interrupted: nothing was stored\n");
    EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "1\n");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "200001\n");
    ASSERT_EQ(vorb({"delete", "st", "first"}, "", d.path()).status, 0);
    ASSERT_EQ(0, unlink(d.file("st.pag").c_str()));
    ASSERT_EQ(0, unlink(d.file("st.dir").c_str()));
    ASSERT_EQ(vorb({"put", "st", "first", "1"}, "", d.path()).status, 0);
  }
  // With --batch, the batches committed before the stop stay.
  pid = start_load("1000");
  while (stat(d.file("st.pag").c_str(), &st) == 0 && st.st_size <= PAGE_SIZE) usleep(1000);
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  err = read_file(d.file("err"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("vorb: interrupted: the (\\d+) records of the "
                                                   "(\\d+ batches|batch) committed before it "
                                                   "were stored\n")))
      << err;
  EXPECT_EQ(std::stol(m[1]) % 1000, 0);
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, std::to_string(std::stol(m[1]) + 1) + "\n");
}

// A load into a store that exists, killed at once its transaction has
// begun, leaves the store as it was or with every pair; one larger than a
// transaction holds is refused whole and goes in with --batch.
TEST(Signals, ALoadKilledLeavesAllOrNothing) {
  TempDir d;
  write_big_input(d, 200000);
  ASSERT_EQ(vorb({"put", "st", "first", "1"}, "", d.path()).status, 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.path().c_str()) < 0) _exit(126);
    execl(VORB_TOOL, VORB_TOOL, "load", "st", "big.cdb", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status;
  if (wait_for_commit(d, pid, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string count = vorb({"count", "st"}, "", d.path()).out;
  EXPECT_TRUE(count == "1\n" || count == "200001\n") << count;
  EXPECT_EQ(vorb({"check", "st"}, "", d.path()).status, 0);

  std::string huge;
  for (int i = 0; i < 36000; i++) {
    std::string k = "big" + std::to_string(i);
    huge += "+" + std::to_string(k.size()) + ",990:" + k + "->" + std::string(990, 'h') + "\n";
  }
  write_file(d.file("huge.cdb"), huge + "\n");
  Outcome r = vorb({"load", "st", "huge.cdb"}, "", d.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("load it with --batch N"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vorb: nothing was stored\n"), std::string::npos) << r.err;
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, count);
  r = vorb({"load", "--batch", "3000", "st", "huge.cdb"}, "", d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, std::to_string(std::stol(count) + 36000) + "\n");
}

TEST(Limits, AFileSizeLimitIsReportedAndLeavesNothingBehind) {
  TempDir d;
  write_big_input(d, 20000);
  // The input alone is about 170 KB, well over 64 blocks, so the load runs into the limit. Status
  // 4 shows that it reported the failed write and was not killed by SIGXFSZ.
  Outcome r = vorb_shell("ulimit -f 64; \"$0\" load st big.cdb", d.path());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "File too large")) << r.err;
  EXPECT_EQ(d.files(), std::vector<std::string>{"big.cdb"});
}

TEST(Limits, AFifoInPlaceOfAFileIsNamedAndHangsNothing) {
  TempDir d;
  ASSERT_EQ(0, mkfifo(d.file("st.pag").c_str(), 0644));
  write_file(d.file("st.dir"), "");
  for (std::vector<std::string> args : {std::vector<std::string>{"get", "st", "k"},
                                         {"count", "st"}, {"dump", "st"}, {"stats", "st"},
                                         {"check", "st"}, {"put", "st", "k", "v"}}) {
    // Opening a FIFO can block until the other end is opened. With timeout a hang becomes status
    // 124 and a failed check, not a test that never ends.
    std::vector<std::string> argv{"timeout", "10", VORB_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = run_program(argv, "", d.path());
    EXPECT_EQ(r.status, 4) << args[0];
    EXPECT_EQ(r.err, "vorb: st.pag: not a regular file\n") << args[0];
  }
}

// Records are checked as they arrive: an endless input that is no dump
// fails at its first byte.
TEST(Limits, AnEndlessBadInputFailsAtOnce) {
  TempDir d;
  // The pipeline's status is that of its last command: the tool's own, or 124 from timeout if it
  // were still reading after 20 seconds.
  Outcome r = vorb_shell("yes | timeout 20 \"$0\" load st", d.path());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "standard input: line 1, byte 1: expected '+'")) << r.err;
  EXPECT_EQ(d.files(), std::vector<std::string>{});
}

TEST(Commands, CreateListPrefixAndManyKeys) {
  TempDir d;
  ASSERT_EQ(vorb({"create", "st"}, "", d.path()).status, 0);
  EXPECT_EQ(d.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  Outcome again = vorb({"create", "st"}, "", d.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vorb: st: already exists\n");
  ASSERT_EQ(vorb({"load", "st"}, cdb_text({{"user:1", "a"}, {"user:2", "b"}, {"group:1", "c"},
                                           {"tab\tkey", "d"}}),
                 d.path())
                .status,
            0);
  Outcome users = vorb({"list", "--prefix", "user:", "st"}, "", d.path());
  std::vector<std::string> got = lines(users.out);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"user:1", "user:2"}));
  EXPECT_EQ(vorb({"list", "-e", "--prefix", "tab\\t", "st"}, "", d.path()).out, "tab\\tkey\n");

  Outcome many = vorb({"get", "--keys", "-", "st"}, "user:1\nnone\ngroup:1\n", d.path());
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.out, "user:1\ta\ngroup:1\tc\n");
  EXPECT_EQ(many.err, "vorb: 'none': not found\n");
  write_file(d.file("keys"), "user:1\nuser:2");
  EXPECT_EQ(vorb({"delete", "--keys", "keys", "st"}, "", d.path()).status, 0);
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "2\n");
  EXPECT_EQ(vorb({"delete", "--keys", "keys", "st", "k"}, "", d.path()).status, 2);
  // A file of keys that cannot be read, or holds a bad key, is a failure
  // as bad input to load is, not a usage error.
  for (const char *cmd : {"get", "delete"}) {
    Outcome missing = vorb({cmd, "--keys", "nothing", "st"}, "", d.path());
    EXPECT_EQ(missing.status, 4) << cmd;
    EXPECT_EQ(missing.err, "vorb: nothing: No such file or directory\n") << cmd;
    Outcome bad = vorb({cmd, "--hex", "--keys", "-", "st"}, "6b\nzz\n", d.path());
    EXPECT_EQ(bad.status, 4) << cmd;
    EXPECT_EQ(bad.err, "vorb: standard input: line 2: bad key: not a hex digit at byte 1\n") << cmd;
  }
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "2\n");
}

}  // namespace
