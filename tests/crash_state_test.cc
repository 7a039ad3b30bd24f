// Power cuts, simulated: every write, truncation and sync the engine makes
// during a workload is recorded through its system-call table; then, at
// every point of the run, the files are rebuilt as a power cut could leave
// them (each file as its last completed sync left it, plus any subset of
// the later writes, in any order, each possibly torn at 512-byte sector
// boundaries), opened (which must recover them) and checked against what
// was acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "io.h"
#include "journal.h"
#include "test_util.h"

namespace {

long env_or(const char *name, long dflt) {
  const char *s = getenv(name);
  return s && atol(s) > 0 ? atol(s) : dflt;
}

enum FileId { kDir, kPag, kJnl, kFiles };

struct Event {
  enum Kind { WRITE, TRUNC, SYNC, FOLDER_SYNC, CREATE } kind;
  int file;
  int64_t off;  // WRITE: offset; TRUNC: the length
  std::string bytes;
};

// The recorder: the engine's calls go to the system as usual (syncs
// excepted, which only matter here as events), and each change to a
// store's file is noted.
std::vector<Event> events;
std::map<int, int> file_of_fd;

int file_of_path(const char *path) {
  std::string p(path);
  auto ends = [&](const char *s) { return p.size() > 4 && p.compare(p.size() - 4, 4, s) == 0; };
  return ends(".dir") ? kDir : ends(".pag") ? kPag : ends(".jnl") ? kJnl : -1;
}

int r_open(const char *path, int flags, mode_t mode) {
  struct stat st;
  bool existed = stat(path, &st) == 0;
  int fd = vorb_sys_default.open(path, flags, mode);
  int f = file_of_path(path);
  if (fd >= 0 && f >= 0) {
    file_of_fd[fd] = f;
    if (!existed) events.push_back({Event::CREATE, f, 0, ""});
  }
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
  events.push_back({it != file_of_fd.end() ? Event::SYNC : Event::FOLDER_SYNC,
                    it != file_of_fd.end() ? it->second : -1, 0, ""});
  return 0;
}
int no_sync(int) { return 0; }

struct OpRecord {
  Op op;
  int32_t result;
  size_t ev_start, ev_end;
  bool durable;  // once it has returned, everything before it must survive
  std::map<std::string, std::string> after;  // the pairs once it returned
};

// Applies one write to a file image, only the sectors in `mask` (bit i:
// the i-th 512-byte sector the write touches) when torn.
void apply_write(std::string &file, const Event &e, const std::vector<bool> *mask) {
  const int64_t end = e.off + static_cast<int64_t>(e.bytes.size());
  for (int64_t s = e.off / 512 * 512, i = 0; s < end; s += 512, i++) {
    if (mask && !(*mask)[i]) continue;
    int64_t from = std::max(s, e.off), to = std::min(s + 512, end);
    if (static_cast<int64_t>(file.size()) < to) file.resize(to, '\0');
    file.replace(from, to - from, e.bytes, from - e.off, to - from);
  }
}

size_t sectors_of(const Event &e) {
  const int64_t end = e.off + static_cast<int64_t>(e.bytes.size());
  return static_cast<size_t>((end + 511) / 512 - e.off / 512);
}

void apply(std::string &file, const Event &e, const std::vector<bool> *mask) {
  if (e.kind == Event::WRITE) apply_write(file, e, mask);
  if (e.kind == Event::TRUNC) file.resize(e.off, '\0');
}

struct Mode {
  const char *what;
  uint32_t options;
  int sync_every;  // vorb_sync every this many operations; 0: never
  bool promised;   // the mode promises to survive a power cut
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.what; }

class CrashState : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashState, PowerCutsKeepWhatWasAcknowledged) {
  const Mode mode = GetParam();
  const long n_ops = env_or("VORB_CRASH_STATE_OPS", 240);
  const long per_point = env_or("VORB_CRASH_STATES", 3);
  // Small enough that the workload starts the journal afresh many times.
  const int64_t saved_limit = durable_checkpoint_bytes;
  durable_checkpoint_bytes = 48 << 10;

  // First one store that splits page 0 four levels deep at once (three
  // large pairs whose hashes end in four zero bits, then one whose fourth
  // bit is set), a branch split several levels deep, then mixed changes.
  std::vector<Op> ops;
  for (uint32_t j = 0; j < 4; j++)
    ops.push_back({Op::STORE, key_with_low_bits("d", j == 3 ? 8 : 0, 0xf, j), std::string(300, 'd')});
  for (const Op &op : deep_branch(0x2d, 5)) ops.push_back(op);
  for (const Op &op : make_workload(23, static_cast<int>(n_ops * 2), 40)) {
    if (op.kind == Op::FETCH || op.kind == Op::PASS) continue;
    ops.push_back(op);
    if (static_cast<long>(ops.size()) == n_ops + 24) break;
  }
  std::set<std::string> keys = workload_keys(ops);

  TempDir run_dir;
  const std::string name = run_dir.file("s");
  std::vector<OpRecord> recs;
  events.clear();
  file_of_fd.clear();
  vorb_sys.open = r_open;
  vorb_sys.close = r_close;
  vorb_sys.pwrite = r_pwrite;
  vorb_sys.ftruncate = r_ftruncate;
  vorb_sys.fsync = r_sync;
  vorb_sys.fdatasync = r_sync;
  {
    QuietStderr quiet;
    std::map<std::string, std::string> model;
    vorb_handle *db = nullptr;
    auto record = [&](const Op &op, auto &&run) {
      OpRecord r{op, 0, events.size(), 0, false, {}};
      r.result = run();
      r.ev_end = events.size();
      r.after = model;
      recs.push_back(r);
      return r.result;
    };
    auto open_store = [&](bool first) {
      db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, mode.options);
      ASSERT_NE(nullptr, db);
      // The first handle syncs once at the start: from then on its writes
      // are covered.  A handle opened after a close does not: what the
      // last sync (or the close) made durable must stay so all the same.
      if (mode.sync_every > 0 && first) {
        Op s{Op::FETCH, "", ""};
        record(s, [&] { return vorb_sync(db); });
        recs.back().durable = true;
        ASSERT_EQ(0, recs.back().result);
      }
    };
    open_store(true);
    int since_sync = 0;
    for (const Op &op : ops) {
      int32_t r = record(op, [&]() -> int32_t {
        vorb_item k = item(op.key), v = item(op.value);
        switch (op.kind) {
          case Op::STORE:
          case Op::INSERT: {
            int32_t res = vorb_store(db, k, v, op.kind == Op::STORE ? VORB_REPLACE : VORB_INSERT);
            if (res == 0) model[op.key] = op.value;
            return res;
          }
          case Op::DELETE: {
            int32_t res = vorb_delete(db, k);
            if (res == 0) model.erase(op.key);
            return res;
          }
          default:  // REOPEN: closing makes a syncing handle's changes durable
            vorb_close(db);
            db = nullptr;
            return 0;
        }
      });
      // Only a delete of an absent key may return -1 here.
      ASSERT_FALSE(r == -1 && (op.kind != Op::DELETE || vorb_error(db, nullptr) != VORB_ERR_NONE))
          << "operation failed";
      recs.back().durable = mode.options & VORB_OPT_SYNC ||
                            (op.kind == Op::REOPEN && mode.sync_every > 0);
      if (op.kind == Op::REOPEN) {
        open_store(false);
      } else if (mode.sync_every > 0 && ++since_sync == mode.sync_every) {
        Op s{Op::FETCH, "", ""};
        record(s, [&] { return vorb_sync(db); });
        recs.back().durable = true;
        ASSERT_EQ(0, recs.back().result);
        since_sync = 0;
      }
    }
    vorb_close(db);
  }
  vorb_sys = vorb_sys_default;

  // Each file's creation is made durable by a sync of its folder before
  // anything written to the store is promised.
  if (mode.promised) {
    bool folder_synced = false;
    for (const Event &e : events) {
      if (e.kind == Event::FOLDER_SYNC) folder_synced = true;
      if (e.kind == Event::CREATE) folder_synced = false;
      if (e.kind == Event::SYNC && e.file == kJnl) {
        ASSERT_TRUE(folder_synced) << "a record is synced before the files' folder";
        break;
      }
    }
  }

  // Syncs during the checks stand for nothing; the checks only open.
  vorb_sys.fsync = no_sync;
  vorb_sys.fdatasync = no_sync;
  // Each state is written over the run's own files, which keep their
  // inodes, birth times and attributes: a journal is replayed only onto
  // the files it was written for.
  const std::string state = name;
  const char *ext[kFiles] = {".dir", ".pag", ".jnl"};
  std::string current[kFiles], durable[kFiles];
  bool exists[kFiles] = {false, false, false};
  std::vector<size_t> pending[kFiles];  // events since the file's last sync

  long checked = 0, failed = 0, skipped = 0;
  std::string first_failure;
  size_t op_at = 0;  // first operation that has not returned at this point
  for (size_t c = 0; c <= events.size(); c++) {
    if (c > 0) {
      const Event &e = events[c - 1];
      if (e.kind == Event::CREATE) exists[e.file] = true;
      if (e.kind == Event::WRITE || e.kind == Event::TRUNC) {
        apply(current[e.file], e, nullptr);
        pending[e.file].push_back(c - 1);
      }
      if (e.kind == Event::SYNC) {
        durable[e.file] = current[e.file];
        pending[e.file].clear();
      }
    }
    while (op_at < recs.size() && recs[op_at].ev_end <= c) op_at++;
    // What must be found: the pairs as of the last durable point, and for
    // each key changed since (or in flight), any value it took since.
    long last_durable = -1;
    for (long i = static_cast<long>(op_at) - 1; i >= 0; i--)
      if (recs[i].durable || !mode.promised) {
        last_durable = i;
        break;
      }
    if (mode.promised && last_durable < 0) {
      skipped++;  // nothing is promised before the handle's first sync
      continue;
    }
    std::map<std::string, Expect> model;
    if (last_durable >= 0)
      for (auto &p : recs[last_durable].after) model[p.first] = Expect{{p.second}, false};
    for (size_t i = last_durable + 1; i <= op_at && i < recs.size(); i++) {
      const OpRecord &r = recs[i];
      const std::string &k = r.op.key;
      bool inflight = i == op_at;
      if (r.op.kind == Op::STORE || r.op.kind == Op::INSERT) {
        if (inflight || r.result == 0) {
          if (!model.count(k)) model[k] = Expect{{}, true};
          model[k].values.insert(r.op.value);
        }
      } else if (r.op.kind == Op::DELETE && model.count(k)) {
        model[k].absent_ok = true;
      }
    }

    // The crash states of this point.
    std::vector<std::pair<int, size_t>> later;  // (file, event)
    for (int f = 0; f < kFiles; f++)
      for (size_t ev : pending[f]) later.push_back({f, ev});
    std::mt19937 rng(static_cast<uint32_t>(c * 7919 + 1));
    std::vector<std::vector<int>> choices;  // per later event: 0 lost, 1 whole, 2 torn
    if (later.size() <= 4) {
      size_t total = 1;
      for (size_t i = 0; i < later.size(); i++) total *= 3;
      // With one or two writes in question, each tearing is tried with
      // several sets of sectors.
      const long rounds = later.size() <= 2 ? per_point : 1;
      for (long round = 0; round < rounds; round++) {
        for (size_t m = 0; m < total; m++) {
          std::vector<int> ch;
          bool torn = false;
          for (size_t i = 0, x = m; i < later.size(); i++, x /= 3) {
            ch.push_back(static_cast<int>(x % 3));
            torn = torn || x % 3 == 2;
          }
          if (round == 0 || torn) choices.push_back(ch);
        }
      }
    } else {
      for (long r = 0; r < per_point; r++) {
        std::vector<int> ch;
        for (size_t i = 0; i < later.size(); i++) ch.push_back(static_cast<int>(rng() % 3));
        choices.push_back(ch);
      }
    }
    for (size_t s = 0; s < choices.size(); s++) {
      std::string files[kFiles];
      for (int f = 0; f < kFiles; f++) files[f] = durable[f];
      std::vector<size_t> order(later.size());
      for (size_t i = 0; i < order.size(); i++) order[i] = i;
      // Exhaustive states keep the order of the writes; random ones shuffle it.
      if (later.size() > 4) std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) {
        const Event &e = events[later[i].second];
        int how = choices[s][i];
        if (how == 0) continue;
        std::vector<bool> mask;
        if (how == 2 && e.kind == Event::WRITE) {
          size_t n = sectors_of(e);
          mask.resize(n);
          for (size_t b = 0; b < n; b++) mask[b] = n == 1 ? false : (rng() & 1);
          if (n > 1 && std::all_of(mask.begin(), mask.end(), [](bool b) { return b; }))
            mask[0] = false;
        }
        apply(files[later[i].first], e, how == 2 && e.kind == Event::WRITE ? &mask : nullptr);
      }
      unlink((state + ext[kJnl]).c_str());
      for (int f = 0; f < kFiles; f++)
        if (exists[f] || f != kJnl) write_file(state + ext[f], files[f]);
      // Half the states are first opened for writing, half only read: a
      // reader recovers them too.
      if (s % 2 == 0) {
        vorb_handle *w = vorb_open(state.c_str(), O_RDWR, 0);
        if (w) vorb_close(w);
      }
      Verdict v = verify_store(state, model, keys, false);
      checked++;
      if (!v.error.empty()) {
        failed++;
        if (first_failure.empty())
          first_failure = "at event " + std::to_string(c) + " of " +
                          std::to_string(events.size()) + ": " + v.error;
      }
    }
  }
  vorb_sys = vorb_sys_default;
  durable_checkpoint_bytes = saved_limit;

  // Records of a split of two levels or more: more than one directory
  // block's and two pages' worth of bytes.
  long deep_records = 0;
  for (const Event &e : events)
    deep_records += e.kind == Event::WRITE && e.file == kJnl && e.bytes.size() > 6400 &&
                    e.bytes.compare(0, 8, "vorbjnl1") == 0;
  printf("%s: %zu operations (%ld journal records of deeper splits), %zu writes and syncs "
         "recorded; %ld crash states checked, %ld failed%s%s\n",
         mode.what, recs.size(), deep_records, events.size(), checked, failed,
         skipped ? (", " + std::to_string(skipped) + " points before the first sync").c_str() : "",
         first_failure.empty() ? "" : ("; first: " + first_failure).c_str());
  if (mode.promised) {
    EXPECT_EQ(0, failed) << first_failure;
  } else {
    printf("%s does not promise to survive a power cut: %ld of %ld states lose an "
           "acknowledged pair, keep a torn page or cannot be read\n",
           mode.what, failed, checked);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CrashState,
    ::testing::Values(Mode{"sync_option", VORB_OPT_SYNC, 0, true},
                      Mode{"vorb_sync_every_7", 0, 7, true},
                      Mode{"mapped_vorb_sync_every_3", VORB_OPT_MAPPED, 3, true},
                      Mode{"default_mode", 0, 0, false}),
    [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.what); });

}  // namespace

namespace {

// Counts the syncs the engine asks for, and passes them on.
long data_syncs = 0, full_syncs = 0;
int count_fdatasync(int fd) {
  data_syncs++;
  return vorb_sys_default.fdatasync(fd);
}
int count_fsync(int fd) {
  full_syncs++;
  return vorb_sys_default.fsync(fd);
}

class SyncCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    data_syncs = full_syncs = 0;
    vorb_sys.fdatasync = count_fdatasync;
    vorb_sys.fsync = count_fsync;
  }
  void TearDown() override { vorb_sys = vorb_sys_default; }
  long syncs() const { return data_syncs + full_syncs; }
  TempDir tmp;
};

// The same changes in every mode leave the same .dir and .pag, byte for
// byte, and a clean close leaves no journal.
TEST_F(SyncCalls, EveryModeWritesTheSameFiles) {
  std::vector<Op> ops = make_workload(5, 900, 120);
  QuietStderr quiet;
  struct Case {
    const char *name;
    uint32_t options;
    int sync_every;
  };
  std::string dir0, pag0;
  for (const Case &c : {Case{"plain", 0, 0}, Case{"sync", VORB_OPT_SYNC, 0},
                        Case{"every5", 0, 5}, Case{"mapped_sync", VORB_OPT_MAPPED | VORB_OPT_SYNC, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string name = tmp.file(c.name);
    data_syncs = full_syncs = 0;
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, c.options);
    ASSERT_NE(nullptr, db);
    int n = 0;
    for (const Op &op : ops) {
      if (op.kind == Op::STORE || op.kind == Op::INSERT)
        vorb_store(db, item(op.key), item(op.value), op.kind == Op::STORE ? VORB_REPLACE : VORB_INSERT);
      else if (op.kind == Op::DELETE)
        vorb_delete(db, item(op.key));
      if (c.sync_every && ++n % c.sync_every == 0) {
        ASSERT_EQ(0, vorb_sync(db));
      }
    }
    vorb_close(db);
    if (c.options == 0 && c.sync_every == 0) {
      dir0 = read_file(name + ".dir");
      pag0 = read_file(name + ".pag");
      EXPECT_EQ(0, syncs());
      EXPECT_FALSE(file_exists(name + ".jnl"));
    } else {
      EXPECT_EQ(dir0, read_file(name + ".dir"));
      EXPECT_EQ(pag0, read_file(name + ".pag"));
      EXPECT_FALSE(file_exists(name + ".jnl"));
      EXPECT_GT(syncs(), 0);
    }
  }
}

// One sync a change with VORB_OPT_SYNC; none for vorb_sync when nothing is
// new; one for vorb_sync after changes to blocks the journal holds; and a
// handle opened on a store that has been synced journals from its first
// change, as if it had called vorb_sync at once.
TEST_F(SyncCalls, SyncsOnlyWhatIsNew) {
  const std::string name = tmp.file("s");
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(2, full_syncs) << "the new files' folder once, and the page file with its new mark";
  data_syncs = full_syncs = 0;
  for (int i = 0; i < 20; i++) {
    std::string k = "k" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item("v"), VORB_REPLACE));
    EXPECT_EQ(1, syncs()) << "store " << i;
    data_syncs = full_syncs = 0;
  }
  EXPECT_EQ(0, vorb_sync(db));
  EXPECT_EQ(0, syncs()) << "every change is durable already";
  vorb_close(db);

  // A second change to a page the journal holds waits for vorb_sync.
  auto second_change_waits = [&](const char *key) {
    data_syncs = full_syncs = 0;
    ASSERT_EQ(0, vorb_store(db, item(key), item("again"), VORB_REPLACE));
    EXPECT_EQ(0, syncs());
    ASSERT_EQ(0, vorb_sync(db));
    EXPECT_EQ(1, syncs());
  };

  // The next handle has not synced, but the store has: its first change
  // syncs both files as they are, then its record (in a new journal, whose
  // folder is synced).
  db = vorb_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  data_syncs = full_syncs = 0;
  ASSERT_EQ(0, vorb_store(db, item("k1"), item("w"), VORB_REPLACE));
  EXPECT_EQ(3, data_syncs);
  EXPECT_EQ(1, full_syncs);
  second_change_waits("k1");
  vorb_close(db);

  // vorb_sync on a store never synced: the first starts the journal; then
  // only what is new.
  const std::string other = tmp.file("t");
  db = vorb_open(other.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("a"), item("1"), VORB_REPLACE));
  data_syncs = full_syncs = 0;
  ASSERT_EQ(0, vorb_sync(db));
  EXPECT_EQ(1, data_syncs) << "the directory file";
  EXPECT_EQ(2, full_syncs) << "the page file with its new mark, and the new files' folder";
  EXPECT_FALSE(file_exists(other + ".jnl")) << "no journal is made before a change needs it";
  data_syncs = full_syncs = 0;
  ASSERT_EQ(0, vorb_sync(db));
  EXPECT_EQ(0, syncs());
  // The page the store rewrites is one the journal does not hold yet: its
  // record is synced before the page is overwritten (after the new
  // journal's folder).
  ASSERT_EQ(0, vorb_store(db, item("a"), item("2"), VORB_REPLACE));
  EXPECT_EQ(1, data_syncs);
  EXPECT_EQ(1, full_syncs);
  second_change_waits("a");
  EXPECT_EQ("again", str(vorb_fetch(db, item("a"))));
  vorb_close(db);

  // A read-only handle has nothing to sync.
  db = vorb_open(name.c_str(), O_RDONLY, 0);
  data_syncs = full_syncs = 0;
  EXPECT_EQ(0, vorb_sync(db));
  EXPECT_EQ(0, syncs());
  vorb_close(db);
}

// One journal, one handle: a second handle that would journal on the same
// store, or write to it, is refused while the first is open.
TEST_F(SyncCalls, ASecondJournalingHandleIsRefused) {
  const std::string name = tmp.file("s");
  vorb_handle *a = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
  ASSERT_NE(nullptr, a);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SYNC));
  EXPECT_EQ(EWOULDBLOCK, errno);
  // Nor may another handle write beside it: after a crash, the replay of
  // its records would undo that handle's changes.  Readers may.
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(name.c_str(), O_RDWR, 0));
  EXPECT_EQ(EWOULDBLOCK, errno);
  vorb_handle *r = vorb_open(name.c_str(), O_RDONLY, 0);
  EXPECT_NE(nullptr, r);
  vorb_close(r);
  vorb_close(a);
  // A writer opened before it is not seen (both must then be used with
  // VORB_OPT_LOCK), but cannot journal beside it: once it has synced, its
  // next change, which needs the journal, is refused.
  vorb_handle *b = vorb_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, b);
  a = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SYNC);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, vorb_sync(b));
  EXPECT_EQ(-1, vorb_store(b, item("k"), item("v"), VORB_REPLACE));
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_EQ(VORB_ERR_IO, vorb_error(b, nullptr));
  vorb_close(b);
  vorb_close(a);
  b = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SYNC);
  EXPECT_NE(nullptr, b);
  vorb_close(b);
}

// The shared mode keeps no journal: VORB_OPT_SYNC is refused before any file
// is made, and vorb_sync syncs the files that changed.
TEST_F(SyncCalls, TheSharedModeSyncsItsFilesWithoutAJournal) {
  const std::string name = tmp.file("s");
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600,
                                    VORB_OPT_SHARED | VORB_OPT_SYNC));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(tmp.files().empty());
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  data_syncs = full_syncs = 0;
  ASSERT_EQ(0, vorb_sync(db));
  EXPECT_EQ(1, data_syncs) << "the page file alone changed";
  EXPECT_EQ(1, full_syncs) << "the new files' folder";
  data_syncs = full_syncs = 0;
  ASSERT_EQ(0, vorb_sync(db));
  EXPECT_EQ(0, syncs());
  vorb_close(db);
  EXPECT_FALSE(file_exists(name + ".jnl"));
}

// A process killed while it journals leaves records; another handle opened
// meanwhile leaves them alone (the journal's owner is alive), and the first
// open after the kill, a read-only one, replays them.
TEST(KilledWriter, TheNextOpenReplaysItsJournal) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  const int n = 300;
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
    if (db == nullptr) _exit(1);
    for (int i = 0; i < n; i++) {
      std::string k = "key" + std::to_string(i), v(i % 200, 'v');
      if (vorb_store(db, item(k), item(v), VORB_REPLACE) != 0) _exit(1);
    }
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(go[0], &c, 1) < 0) _exit(1);  // killed while waiting here
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  const std::string jnl = read_file(name + ".jnl");
  ASSERT_FALSE(jnl.empty());
  vorb_handle *other = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, other);
  vorb_close(other);
  EXPECT_EQ(jnl, read_file(name + ".jnl")) << "a live owner's journal was touched";

  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  // Every pair is found, through a replay that changed nothing the files
  // held (a killed process loses no write).
  std::map<std::string, Expect> model;
  std::set<std::string> keys;
  for (int i = 0; i < n; i++) {
    std::string k = "key" + std::to_string(i);
    model[k] = Expect{{std::string(i % 200, 'v')}, false};
    keys.insert(k);
  }
  EXPECT_EQ("", verify_store(name, model, keys, false).error);
  EXPECT_EQ("", read_file(name + ".jnl")) << "the replay empties the journal";
}

// A child stores k = v with VORB_OPT_SYNC and ends without vorb_close, so
// that its journal record stays beside the store.
void leave_journal(const std::string &name) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
    if (db == nullptr || vorb_store(db, item("k"), item("v"), VORB_REPLACE) != 0) _exit(1);
    _exit(0);  // without vorb_close: the record stays
  }
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A reader that finds a journal to replay and may not write the files fails
// with the errno of that refusal, rather than read a store a crash may have
// left torn; the journal stays for an opener that may.
int refuse_rdwr(const char *path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_RDWR && file_of_path(path) != kJnl) return (errno = EACCES, -1);
  return vorb_sys_default.open(path, flags, mode);
}

TEST(ReadOnly, AReaderThatMayNotReplayFails) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  ASSERT_NO_FATAL_FAILURE(leave_journal(name));
  const std::string jnl = read_file(name + ".jnl");
  ASSERT_FALSE(jnl.empty());
  vorb_sys.open = refuse_rdwr;
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(name.c_str(), O_RDONLY, 0));
  EXPECT_EQ(EACCES, errno);
  vorb_sys = vorb_sys_default;
  EXPECT_EQ(jnl, read_file(name + ".jnl"));
  vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
  vorb_close(db);
  EXPECT_EQ("", read_file(name + ".jnl"));
}

// Opening with O_TRUNC empties the store: a journal left beside it is of
// files that are gone, and is dropped rather than replayed.
TEST(Truncate, DropsALeftoverJournal) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  ASSERT_NO_FATAL_FAILURE(leave_journal(name));
  ASSERT_FALSE(read_file(name + ".jnl").empty());
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_TRUNC, 0);
  ASSERT_NE(nullptr, db);
  EXPECT_TRUE(is_null(vorb_fetch(db, item("k"))));
  vorb_close(db);
  EXPECT_EQ("", read_file(name + ".jnl"));
  EXPECT_EQ("", read_file(name + ".pag"));
}

}  // namespace
