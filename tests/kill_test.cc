// SIGKILLs a writer at random moments, thousands of times, and checks after
// each kill that every operation it had acknowledged is in the store and
// that no page is damaged.  Unlike the fault sweep and crash_test, which
// stop a writer at its system calls, a kill here may land on any
// instruction, so it also sees writes made through a mapping.
//
// A child runs an endless, deterministic stream of inserts, replaces,
// deletes and fetches on one store, splitting pages as it grows, and
// publishes in a shared anonymous mapping which operation it has started
// and how many have returned.  The parent kills it after a random delay,
// checks the store against its model (the operation in flight may have
// left the old state or the new), settles the model from what the store
// holds, and starts the next child on the same files.  Every so many kills
// the store starts afresh, so that splits stay frequent.
//
// VORB_KILLS sets the number of kills per mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"
#include "undo.h"

namespace {

long kills_per_mode() {
  const char *s = getenv("VORB_KILLS");
  return s && atol(s) > 0 ? atol(s) : 1000;
}

// Kills on one store before it starts afresh.
const long kKillsPerStore = 150;
// Keys in use at any time: a window that slides over the key numbers as
// the operations go on, so the store keeps growing and splitting.
const uint32_t kWindow = 300;

std::string key_number(uint32_t j) {
  std::mt19937 rng(j * 2654435761u + 1);
  std::string k(reinterpret_cast<const char *>(&j), sizeof j);
  k.resize(rng() % 6 == 0 ? rng() % 4 : 4 + rng() % 20);
  for (size_t i = sizeof j; i < k.size(); i++) k[i] = static_cast<char>(rng());
  return k;
}

// Operation i of the stream: the same for the child and the parent.
Op op_number(long i) {
  std::mt19937_64 rng(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 5);
  Op op;
  unsigned r = rng() % 100;
  op.kind = r < 50 ? Op::STORE : r < 60 ? Op::INSERT : r < 85 ? Op::DELETE : Op::FETCH;
  op.key = key_number(static_cast<uint32_t>(i / 16 + rng() % kWindow));
  if (op.kind == Op::STORE || op.kind == Op::INSERT) {
    // Up to 450 bytes: any two pairs share a page, so no store runs out of
    // splits.
    size_t len = rng() % 4 == 0 ? rng() % 451 : rng() % 120;
    op.value.resize(len);
    for (char &c : op.value) c = static_cast<char>(rng());
  }
  return op;
}

// What the child publishes.  `started` is set before operation i begins,
// `done` to i + 1 once it has returned.
struct Progress {
  std::atomic<long> started;
  std::atomic<long> done;
  std::atomic<int> failed;  // 1 + the operation's kind when a call failed
};

[[noreturn]] void run_writer(const std::string &name, uint32_t options, Progress *pr) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options | VORB_OPT_QUIET);
  if (db == nullptr) {
    pr->failed = 100;
    _exit(1);
  }
  for (long i = pr->done;; i++) {
    const Op op = op_number(i);
    vorb_item k = {const_cast<char *>(op.key.data()), static_cast<int32_t>(op.key.size())};
    vorb_item v = {const_cast<char *>(op.value.data()), static_cast<int32_t>(op.value.size())};
    pr->started = i;
    bool ok = true;
    switch (op.kind) {
      case Op::STORE:
        ok = vorb_store(db, k, v, VORB_REPLACE) == 0;
        break;
      case Op::INSERT:
        ok = vorb_store(db, k, v, VORB_INSERT) >= 0;
        break;
      case Op::DELETE:
        ok = vorb_delete(db, k) == 0 || vorb_error(db, nullptr) == VORB_ERR_NONE;
        break;
      default:
        vorb_fetch(db, k);
        ok = vorb_error(db, nullptr) == VORB_ERR_NONE;
        break;
    }
    if (!ok) {
      pr->failed = 1 + op.kind;
      _exit(1);
    }
    pr->done = i + 1;
  }
}

// The model after operation `op` returned.
void apply_op(std::map<std::string, Expect> *model, const Op &op) {
  if (op.kind == Op::STORE || (op.kind == Op::INSERT && !model->count(op.key)))
    (*model)[op.key] = Expect{{op.value}, false};
  else if (op.kind == Op::DELETE)
    model->erase(op.key);
}

// The parameter: the options of vorb_open_with.
class KillTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KillTest, RandomKillsLoseNothingAcknowledged) {
  const uint32_t options = GetParam();
  Progress *pr = static_cast<Progress *>(
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, pr);
  std::mt19937 rng(23);
  const long kills = kills_per_mode();
  long acknowledged = 0, in_flight = 0, in_flight_new = 0, stale = 0, splits = 0;
  long ops_at_kill_max = 0;
  // The delay before a kill: up to max_us, which follows how long the
  // child takes to do a few hundred operations on this machine.
  long max_us = 2000;
  for (long first = 0; first < kills; first += kKillsPerStore) {
    TempDir tmp;
    const std::string name = tmp.file("s");
    std::map<std::string, Expect> model;
    std::set<std::string> keys;
    new (pr) Progress();
    pr->started = -1;
    vorb_close(vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600));  // for a kill before any write
    for (long kill_no = first; kill_no < kills && kill_no < first + kKillsPerStore; kill_no++) {
      const long before = pr->done;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) run_writer(name, options, pr);
      long us = rng() % 8 == 0 ? rng() % 50 : rng() % max_us;
      struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
      nanosleep(&ts, nullptr);
      kill(pid, SIGKILL);
      int status;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_EQ(0, pr->failed.load()) << "the writer's call failed, kill " << kill_no;
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, kill " << kill_no;

      const long done = pr->done;
      for (long i = before; i < done; i++) {
        Op op = op_number(i);
        keys.insert(op.key);
        apply_op(&model, op);
      }
      acknowledged += done - before;
      if (done - before > ops_at_kill_max) ops_at_kill_max = done - before;
      // Aim the delays at a few hundred operations a kill.
      if (done - before > 400 && max_us > 200) max_us = max_us * 3 / 4;
      if (done - before < 100 && us > max_us / 2 && max_us < 200000) max_us = max_us * 5 / 4;

      // The operation the kill cut off, if any: the old state or the new.
      std::map<std::string, Expect> allowed = model;
      const bool cut = pr->started == done;
      Op op;
      if (cut) {
        op = op_number(done);
        keys.insert(op.key);
        Expect e = model.count(op.key) ? model[op.key] : Expect{{}, true};
        if (op.kind == Op::STORE || (op.kind == Op::INSERT && !model.count(op.key)))
          e.values.insert(op.value);
        if (op.kind == Op::DELETE) e.absent_ok = true;
        if (e.values.empty() && e.absent_ok)
          allowed.erase(op.key);
        else
          allowed[op.key] = e;
      }
      Verdict v = verify_store(name, allowed, keys, false);
      ASSERT_EQ("", v.error) << "kill " << kill_no << " after " << done << " operations"
                             << (cut ? " with one cut off" : "");
      stale += v.stale;
      if (cut) {
        // The store says which state the cut operation left: the model
        // follows it, and the next child goes on from there.
        in_flight++;
        vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(nullptr, db);
        vorb_item got = vorb_fetch(db, item(op.key));
        std::map<std::string, Expect> before_op = model;
        if (got.ptr == nullptr)
          model.erase(op.key);
        else
          model[op.key] = Expect{{str(got)}, false};
        vorb_close(db);
        apply_op(&before_op, op);
        bool same_as_done = before_op.count(op.key) == model.count(op.key) &&
                            (!model.count(op.key) || before_op[op.key].values == model[op.key].values);
        in_flight_new += same_as_done;
        // The child counts the cut operation as not done: it runs it again,
        // which leaves the same model whichever state it found.
      }
    }
    for (char c : read_file(tmp.file("s.dir"))) splits += __builtin_popcount(static_cast<unsigned char>(c));
  }
  munmap(pr, sizeof(Progress));
  printf("%ld kills, %ld operations acknowledged (at most %ld between two kills), %ld cut off "
         "(%ld of them had taken effect), %ld stale copies seen, %ld pages split\n",
         kills, acknowledged, ops_at_kill_max, in_flight, in_flight_new, stale, splits);
}

INSTANTIATE_TEST_SUITE_P(Modes, KillTest,
                         ::testing::Values(0u, uint32_t{VORB_OPT_MAPPED}, uint32_t{VORB_OPT_SHARED},
                                           uint32_t{VORB_OPT_SHARED | VORB_OPT_MAPPED},
                                           uint32_t{VORB_OPT_SYNC},
                                           uint32_t{VORB_OPT_SYNC | VORB_OPT_MAPPED}),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           std::string name;
                           if (info.param & VORB_OPT_SHARED) name += "shared";
                           if (info.param & VORB_OPT_SYNC) name += "sync";
                           if (info.param & VORB_OPT_MAPPED) name += name.empty() ? "mapped" : "_mapped";
                           return name.empty() ? std::string("plain") : name;
                         });

}  // namespace

// A mapped writer rewrites a compacted page in place with the page's old
// image kept in NAME.undo; killed half way through the copy, it leaves a
// page that is neither image, and the next open must put the old one back.
// A mapped handle reads its first pages with pread and maps the files after
// a few reads.
void map_now(vorb_handle *db) {
  for (int i = 0; i < 20; i++) vorb_fetch(db, item("absent"));
}

struct HalfWayCase {
  const char *name;
  enum { kReplace, kDelete, kSplit } op;
};

void PrintTo(const HalfWayCase &c, std::ostream *os) { *os << c.name; }

class KillHalfWay : public ::testing::TestWithParam<HalfWayCase> {};

TEST_P(KillHalfWay, NextOpenPutsTheOldPageBack) {
  const HalfWayCase c = GetParam();
  TempDir tmp;
  const std::string name = tmp.file("s");
  // Six pairs on page 0 whose lowest hash bits alternate, so that a split
  // keeps every other pair on the old page: a compaction, not a cut.
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 6; i++) {
    std::string k = "key" + std::to_string(i);
    if ((vorb_hash(k.data(), static_cast<int32_t>(k.size())) & 1) == keys.size() % 2) keys.push_back(k);
  }
  std::map<std::string, Expect> model;
  {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(nullptr, db);
    for (size_t i = 0; i < keys.size(); i++) {
      std::string v(100, static_cast<char>('a' + i));
      ASSERT_EQ(0, vorb_store(db, item(keys[i]), item(v), VORB_REPLACE));
      model[keys[i]] = Expect{{v}, false};
    }
    vorb_close(db);
  }
  std::string key, value;
  switch (c.op) {
    case HalfWayCase::kReplace:
      key = keys[2], value = std::string(90, 'R');
      model[key].values.insert(value);
      break;
    case HalfWayCase::kDelete:
      key = keys[1];
      model[key].absent_ok = true;
      break;
    case HalfWayCase::kSplit:
      key = "big", value = std::string(400, 'B');
      model[key] = Expect{{value}, true};
      break;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_MAPPED | VORB_OPT_QUIET);
    if (db == nullptr) _exit(2);
    map_now(db);
    undo_half_way_hook = [] { raise(SIGKILL); };
    if (c.op == HalfWayCase::kDelete)
      vorb_delete(db, item(key));
    else
      vorb_store(db, item(key), item(value), VORB_REPLACE);
    _exit(0);  // the change was made without a rewrite in place
  }
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "no page was rewritten in place";
  ASSERT_TRUE(file_exists(name + ".undo"));
  std::set<std::string> all(keys.begin(), keys.end());
  all.insert(key);
  Verdict v = verify_store(name, model, all, false);
  EXPECT_EQ("", v.error);
  EXPECT_FALSE(file_exists(name + ".undo"));
}

INSTANTIATE_TEST_SUITE_P(Changes, KillHalfWay,
                         ::testing::Values(HalfWayCase{"replace", HalfWayCase::kReplace},
                                           HalfWayCase{"delete", HalfWayCase::kDelete},
                                           HalfWayCase{"split", HalfWayCase::kSplit}),
                         [](const ::testing::TestParamInfo<HalfWayCase> &info) {
                           return std::string(info.param.name);
                         });

// The slot of a live writer is in use, not a leftover: another opener
// leaves it alone, and the writer removes it when it closes.
TEST(UndoSlot, LiveWritersSlotIsLeftAloneAndRemovedAtClose) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *w = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, w);
  map_now(w);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(0, vorb_store(w, item("k" + std::to_string(i)), item(std::string(50, 'x')), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(w, item("k1"), item("new"), VORB_REPLACE));  // a compaction
  ASSERT_TRUE(file_exists(name + ".undo"));
  vorb_handle *r = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_TRUE(file_exists(name + ".undo"));
  ASSERT_EQ(0, vorb_store(w, item("k2"), item("newer"), VORB_REPLACE));
  EXPECT_EQ("newer", str(vorb_fetch(r, item("k2"))));
  vorb_close(w);
  EXPECT_FALSE(file_exists(name + ".undo"));
  EXPECT_EQ("new", str(vorb_fetch(r, item("k1"))));
  vorb_close(r);
  EXPECT_EQ((std::vector<std::string>{"s.dir", "s.pag"}), tmp.files());
}
