// Transactions: commits per second for transactions of 1, 10, 100 and 1000
// changes (replaces of keys scattered over a store of N pairs), with and
// without a sync at each commit, for this store and the peers compiled in;
// then lookups per second of reader processes beside a writer committing
// transactions of 100 changes, this store's shared mode against LMDB.
//
//   vorb_txn_bench [--n N] [--seconds S] [--dir FOLDER]
//
// Prints Markdown tables.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorb.h"

#ifdef HAVE_KYOTOCABINET
#include <kclangc.h>
#endif
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef HAVE_TKRZW
#include <tkrzw_langc.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A store is used as open, then rounds of begin, some puts and commit, then close; load does this
// once with create, and commits_per_second does it again on the files that load left. The same
// object is reopened for each transaction size. get stands outside the rounds and is called by the
// reader processes, so only the stores that take part in that test override it.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string name() const = 0;
  virtual bool open(const std::string &base, bool create) = 0;
  virtual void close() = 0;
  virtual bool begin() = 0;
  virtual bool put(const std::string &k, const std::string &v) = 0;
  virtual bool commit() = 0;
  // For the readers: a lookup through a handle of its own process.
  virtual bool get(const std::string &) { return false; }
};

// The item points into the string and carries its length, so the string must outlive the call and
// may hold zero bytes.
vorb_item as_item(const std::string &s) {
  return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

// The options word decides both the behaviour and the row's name. VORB_OPT_SYNC is tested first,
// so it would give the name if both bits were set.
class Vorb : public Store {
 public:
  explicit Vorb(uint32_t options) : options_(options) {}
  std::string name() const override {
    return options_ & VORB_OPT_SYNC     ? "vorb VORB_OPT_SYNC"
           : options_ & VORB_OPT_SHARED ? "vorb VORB_OPT_SHARED"
                                        : "vorb";
  }
  bool open(const std::string &b, bool create) override {
    // Rows with different options use the same base name, so the journal, transaction and lock
    // files of the row before are removed with the data.
    if (create)
      for (const char *ext : {".dir", ".pag", ".jnl", ".txn", ".lck"}) unlink((b + ext).c_str());
    db_ = vorb_open_with(b.c_str(), O_RDWR | O_CREAT, 0644, options_);
    return db_ != nullptr;
  }
  void close() override { vorb_close(db_); }
  bool begin() override { return vorb_begin(db_) == 0; }
  bool put(const std::string &k, const std::string &v) override {
    return vorb_store(db_, as_item(k), as_item(v), VORB_REPLACE) == 0;
  }
  bool commit() override { return vorb_commit(db_) == 0; }
  // The pointer is compared with null and the value is not read, so the reader's figure is the
  // cost of finding a pair.
  bool get(const std::string &k) override { return vorb_fetch(db_, as_item(k)).ptr != nullptr; }

 private:
  uint32_t options_;
  vorb_handle *db_ = nullptr;
};

#ifdef HAVE_SQLITE
// Both forms use the write-ahead log. FULL syncs the log at each commit; NORMAL leaves syncing to
// checkpoints, which is why its row is marked as not synced at commit.
class Sqlite : public Store {
 public:
  explicit Sqlite(bool full) : full_(full) {}
  std::string name() const override {
    return full_ ? "SQLite WAL, synchronous=FULL" : "SQLite WAL, synchronous=NORMAL";
  }
  bool open(const std::string &b, bool create) override {
    std::string path = b + ".sqlite";
    if (create)
      for (const char *ext : {"", "-wal", "-shm"}) unlink((path + ext).c_str());
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      return false;
    // synchronous is set at each open because it belongs to the connection, not to the file. The
    // table must exist before the insert can be prepared.
    return exec(full_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") &&
           exec("PRAGMA journal_mode=WAL") &&
           (!create || exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")) &&
           sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES(?1, ?2)", -1, &put_, nullptr) ==
               SQLITE_OK;
  }
  void close() override {
    // The statement has to be finalized first, or sqlite3_close would refuse to close the
    // connection.
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  // IMMEDIATE takes the write lock now instead of at the first put. Inside the explicit
  // transaction the puts do not commit one by one, so the sync at COMMIT is shared among them.
  bool begin() override { return exec("BEGIN IMMEDIATE"); }
  bool put(const std::string &k, const std::string &v) override {
    // SQLite is told not to copy the bytes; they belong to Data and outlive the step.
    sqlite3_bind_blob(put_, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, v.data(), int(v.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(put_) == SQLITE_DONE;
    sqlite3_reset(put_);
    return ok;
  }
  bool commit() override { return exec("COMMIT"); }

 private:
  bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  bool full_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *put_ = nullptr;
};
#endif

#ifdef HAVE_LMDB
// txn_ is the write transaction between begin and commit, and the puts go into it. get does not
// use it but opens a read transaction of its own.
class Lmdb : public Store {
 public:
  explicit Lmdb(bool sync) : sync_(sync) {}
  std::string name() const override { return sync_ ? "LMDB" : "LMDB MDB_NOSYNC"; }
  bool open(const std::string &b, bool create) override {
    std::string path = b + ".mdb";
    if (create) {
      unlink(path.c_str());
      unlink((path + "-lock").c_str());
    }
    if (mdb_env_create(&env_) != 0) return false;
    mdb_env_set_mapsize(env_, size_t(1) << 30);
    // Unlike the durability benchmark, this one leaves LMDB's locking on, since reader processes
    // open the same file beside the writer. MDB_NOSYNC skips the flush at commit.
    if (mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | (sync_ ? 0 : MDB_NOSYNC), 0644) != 0) {
      mdb_env_close(env_);
      return false;
    }
    MDB_txn *t;
    // This is a write transaction, and LMDB admits one writer at a time, so a reader process that
    // opens while the writer is busy waits here for a gap between commits. The handle outlives the
    // transaction once it commits.
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0 || mdb_dbi_open(t, nullptr, 0, &dbi_) != 0 ||
        mdb_txn_commit(t) != 0) {
      mdb_env_close(env_);
      return false;
    }
    return true;
  }
  void close() override { mdb_env_close(env_); }
  bool begin() override { return mdb_txn_begin(env_, nullptr, 0, &txn_) == 0; }
  bool put(const std::string &k, const std::string &v) override {
    MDB_val key{k.size(), const_cast<char *>(k.data())}, val{v.size(), const_cast<char *>(v.data())};
    return mdb_put(txn_, dbi_, &key, &val, 0) == 0;
  }
  // The commit frees the transaction even when it fails, so txn_ must not be used again until
  // begin has set it.
  bool commit() override { return mdb_txn_commit(txn_) == 0; }
  bool get(const std::string &k) override {
    MDB_val key{k.size(), const_cast<char *>(k.data())}, val;
    MDB_txn *t;
    // Each lookup takes a fresh snapshot and so sees the writer's latest commit. Aborting is the
    // normal end of a read transaction; one left open would keep the writer from reusing old
    // pages.
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    bool found = mdb_get(t, dbi_, &key, &val) == 0;
    mdb_txn_abort(t);
    return found;
  }

 private:
  bool sync_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *txn_ = nullptr;
};
#endif

#ifdef HAVE_KYOTOCABINET
// hard_ is handed to kcdbbegintran, which then syncs physically with the device, so the choice
// between the two rows is made at begin and not at open or commit.
class Kyoto : public Store {
 public:
  explicit Kyoto(bool hard) : hard_(hard) {}
  std::string name() const override {
    return hard_ ? "Kyoto Cabinet HashDB, hard transactions" : "Kyoto Cabinet HashDB";
  }
  bool open(const std::string &b, bool create) override {
    db_ = kcdbnew();
    uint32_t mode = KCONOLOCK | KCOWRITER | KCOCREATE | (create ? KCOTRUNCATE : 0);
    if (kcdbopen(db_, (b + ".kch").c_str(), mode)) return true;
    kcdbdel(db_);
    return false;
  }
  void close() override {
    kcdbclose(db_);
    kcdbdel(db_);
  }
  bool begin() override { return kcdbbegintran(db_, hard_); }
  bool put(const std::string &k, const std::string &v) override {
    return kcdbset(db_, k.data(), k.size(), v.data(), v.size());
  }
  // The 1 asks for a commit; 0 would roll the changes back.
  bool commit() override { return kcdbendtran(db_, 1); }

 private:
  bool hard_;
  KCDB *db_ = nullptr;
};
#endif

#ifdef HAVE_TKRZW
// tkrzw's HashDBM has no transaction of many changes in its C interface:
// set_multi stores a batch under one lock, and a hard synchronize makes it
// durable.
class Tkrzw : public Store {
 public:
  explicit Tkrzw(bool sync) : sync_(sync) {}
  std::string name() const override {
    return sync_ ? "tkrzw HashDBM, set_multi + hard synchronize" : "tkrzw HashDBM, set_multi";
  }
  bool open(const std::string &b, bool create) override {
    std::string path = b + ".tkh";
    if (create) unlink(path.c_str());
    // The table gets 100000 buckets, five for each pair at the default N of 20000, so chains stay
    // short. A later open passes no parameters, as the file keeps its bucket count.
    db_ = tkrzw_dbm_open(path.c_str(), true, create ? "truncate=true,num_buckets=100000" : "");
    return db_ != nullptr;
  }
  void close() override { tkrzw_dbm_close(db_); }
  bool begin() override {
    batch_.clear();
    return true;
  }
  // Nothing reaches the store yet. The batch holds pointers into k and v, so those strings must
  // stay unchanged until commit; they are elements of Data, which lives through the whole run.
  bool put(const std::string &k, const std::string &v) override {
    batch_.push_back(TkrzwKeyValuePair{k.data(), int32_t(k.size()), v.data(), int32_t(v.size())});
    return true;
  }
  bool commit() override {
    // The last argument of set_multi allows overwriting; without it, replacing a present key would
    // be an error. The synchronize runs only after the batch was stored.
    return tkrzw_dbm_set_multi(db_, batch_.data(), int32_t(batch_.size()), true) &&
           (!sync_ || tkrzw_dbm_synchronize(db_, true, nullptr, nullptr, ""));
  }

 private:
  bool sync_;
  TkrzwDBM *db_ = nullptr;
  std::vector<TkrzwKeyValuePair> batch_;
};
#endif

struct Data {
  std::vector<std::string> keys, values;
};

// The seed is fixed, so the pairs are the same in each run with the same N. rng() % 17 is 0 to 16,
// giving keys of 8 to 24 bytes, and rng() % 101 gives values of 50 to 150.
Data make_data(size_t n) {
  std::mt19937 rng(42);
  Data d;
  for (size_t i = 0; i < n; i++) {
    std::string k(8 + rng() % 17, '\0'), v(50 + rng() % 101, '\0');
    for (char &c : k) c = static_cast<char>(rng());
    for (char &c : v) c = static_cast<char>(rng());
    d.keys.push_back(k);
    d.values.push_back(v);
  }
  return d;
}

// Fills an empty store and closes it again, so the measurements start from files at rest and,
// later, no handle is open when the readers are forked.
bool load(Store &s, const std::string &base, const Data &d) {
  if (!s.open(base, true)) return false;
  bool ok = true;
  // Pairs go in by transactions of up to 1000: N = 2500 makes three, of 1000, 1000 and 500. The
  // first failure stops both loops through ok.
  for (size_t i = 0; ok && i < d.keys.size(); i += 1000) {
    ok = s.begin();
    for (size_t j = i; ok && j < i + 1000 && j < d.keys.size(); j++) ok = s.put(d.keys[j], d.values[j]);
    ok = ok && s.commit();
  }
  s.close();
  return ok;
}

// Commits per second of transactions of `size` replaces at random keys, for
// about `seconds` (at least 3 commits).
double commits_per_second(Store &s, const std::string &base, const Data &d, int size, double seconds) {
  if (!s.open(base, false)) return -1;
  // The seed is the transaction size, so for a given size the stores are asked for the same
  // sequence of keys.
  std::mt19937 rng(size);
  const size_t n = d.keys.size();
  long commits = 0;
  // The clock starts after open and is last read before close, so neither is part of the rate.
  auto t0 = Clock::now();
  double elapsed = 0;
  // The time is checked between transactions, so the last one may run past the limit. The minimum
  // of 3 keeps a slow store from being judged on a single commit.
  while (commits < 3 || elapsed < seconds) {
    if (!s.begin()) return -1;
    for (int i = 0; i < size; i++) {
      size_t k = rng() % n;
      // The commit number shifts the choice of value, so a key drawn again in the next transaction
      // gets another one: key 5 takes value 6 in the first transaction and value 7 in the second.
      // A key can come up twice within one transaction.
      if (!s.put(d.keys[k], d.values[(k + commits + 1) % n])) return -1;
    }
    if (!s.commit()) return -1;
    commits++;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  s.close();
  return commits / elapsed;
}

// Readers in processes of their own, each with its own handle, looking up
// random keys for `seconds` while this process commits transactions of 100
// changes: lookups per second per reader, and the writer's commits per
// second.
void readers_beside_writer(Store &writer, std::unique_ptr<Store> (*make)(), const std::string &base,
                           const Data &d, double seconds) {
  const int kReaders = 2;
  // The page is shared, so the parent sees what the children write; private memory would be copied
  // at the fork. It starts as zeros, which later stands for a reader that reported nothing.
  long *counts = static_cast<long *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // The flag lies 64 longs into the page, clear of the two count slots, so the readers' polling
  // does not touch them. volatile makes the loop read it again at each turn.
  volatile int *stop = reinterpret_cast<volatile int *>(counts + 64);
  *stop = 0;
  std::vector<pid_t> pids;
  for (int r = 0; r < kReaders; r++) {
    pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<Store> s = make();
      // The child leaves by _exit here and below, so table text still buffered in stdout at the
      // fork is not printed a second time.
      if (!s->open(base, false)) _exit(1);
      // Seeds 7 and 8 give the two readers different key sequences.
      std::mt19937 rng(r + 7);
      long found = 0, n = 0;
      while (!*stop) {
        found += s->get(d.keys[rng() % d.keys.size()]);
        n++;
      }
      // The sign carries the verdict and the size carries the count: 50000 lookups with one miss
      // are stored as -50000.
      counts[r] = found == n ? n : -n;  // every key is present
      s->close();
      _exit(0);
    }
    pids.push_back(pid);
  }
  // The writer works in the parent, and its running time sets how long the readers run. It returns
  // -1 on failure instead of exiting, so the stop flag below is still raised and the readers end.
  double commits = commits_per_second(writer, base, d, 100, seconds);
  *stop = 1;
  long total = 0;
  bool all_found = true;
  for (int r = 0; r < kReaders; r++) {
    // A count is final once its process has ended, so the wait comes before the read. A slot still
    // at 0, as after a failed open, also clears all_found.
    waitpid(pids[r], nullptr, 0);
    all_found = all_found && counts[r] > 0;
    total += counts[r] > 0 ? counts[r] : -counts[r];
  }
  // The total is divided by the time and by the readers: 50000 and 40000 lookups in 2 seconds are
  // 90000 / 2 / 2 = 22500 per second for each.
  printf("| %s | %.0f | %.0f |%s\n", writer.name().c_str(), total / seconds / kReaders, commits,
         all_found ? "" : " (a lookup missed a present key)");
  munmap(counts, 4096);
}

// The readers need the option that the writer in main is built with, as both work on the same
// files at once.
std::unique_ptr<Store> shared_vorb() { return std::unique_ptr<Store>(new Vorb(VORB_OPT_SHARED)); }
#ifdef HAVE_LMDB
std::unique_ptr<Store> lmdb_nosync() { return std::unique_ptr<Store>(new Lmdb(false)); }
#endif

}  // namespace

int main(int argc, char **argv) {
  size_t n = 20000;
  double seconds = 1.0;
  std::string dir = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--n") == 0) n = strtoul(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const Data d = make_data(n);
  const std::string base = dir + "/txn_bench";

  // syncs only fills the "synced at commit" column. What a store really does comes from its
  // constructor argument, so the two have to be kept in step where the rows are added.
  struct Row {
    std::unique_ptr<Store> store;
    bool syncs;
  };
  std::vector<Row> rows;
  rows.push_back({std::unique_ptr<Store>(new Vorb(0)), false});
  rows.push_back({std::unique_ptr<Store>(new Vorb(VORB_OPT_SHARED)), false});
#ifdef HAVE_SQLITE
  rows.push_back({std::unique_ptr<Store>(new Sqlite(false)), false});
#endif
#ifdef HAVE_LMDB
  rows.push_back({std::unique_ptr<Store>(new Lmdb(false)), false});
#endif
#ifdef HAVE_KYOTOCABINET
  rows.push_back({std::unique_ptr<Store>(new Kyoto(false)), false});
#endif
#ifdef HAVE_TKRZW
  rows.push_back({std::unique_ptr<Store>(new Tkrzw(false)), false});
#endif
  // From here on come the rows that sync at commit, so the table compares like with like in two
  // blocks.
  rows.push_back({std::unique_ptr<Store>(new Vorb(VORB_OPT_SYNC)), true});
#ifdef HAVE_SQLITE
  rows.push_back({std::unique_ptr<Store>(new Sqlite(true)), true});
#endif
#ifdef HAVE_LMDB
  rows.push_back({std::unique_ptr<Store>(new Lmdb(true)), true});
#endif
#ifdef HAVE_KYOTOCABINET
  rows.push_back({std::unique_ptr<Store>(new Kyoto(true)), true});
#endif
#ifdef HAVE_TKRZW
  rows.push_back({std::unique_ptr<Store>(new Tkrzw(true)), true});
#endif

  printf("N = %zu pairs; each transaction replaces values of keys taken at random; files in %s;\n"
         "commits per second (changes per second = commits x size), about %.1f s a cell\n\n",
         n, dir.c_str(), seconds);
  printf("| store | synced at commit | 1 | 10 | 100 | 1000 |\n|---|---|---:|---:|---:|---:|\n");
  for (Row &r : rows) {
    // The store is filled once for its row. The four sizes then run on the same files, and as they
    // replace values of present keys, the number of pairs stays N throughout.
    if (!load(*r.store, base, d)) {
      printf("| %s | %s | failed | | | |\n", r.store->name().c_str(), r.syncs ? "yes" : "no");
      continue;
    }
    printf("| %s | %s |", r.store->name().c_str(), r.syncs ? "yes" : "no");
    for (int size : {1, 10, 100, 1000}) {
      double c = commits_per_second(*r.store, base, d, size, seconds);
      // A real rate is positive, so the negative value can only mean failure.
      if (c < 0)
        printf(" failed |");
      else
        printf(" %.0f |", c);
      // A cell takes about as long as --seconds says, so each is shown when ready.
      fflush(stdout);
    }
    printf("\n");
  }

  printf("\nReaders beside a writer: 2 reader processes look up random keys while the writer\n"
         "commits transactions of 100 changes (no sync)\n\n"
         "| store | lookups/s per reader | writer commits/s |\n|---|---:|---:|\n");
  {
    // The files are loaded afresh, since the rows above reused this base name with other options.
    // The run is twice as long as a cell of the first table.
    Vorb w(VORB_OPT_SHARED);
    if (load(w, base, d)) readers_beside_writer(w, shared_vorb, base, d, seconds * 2);
  }
#ifdef HAVE_LMDB
  {
    Lmdb w(false);
    if (load(w, base, d)) readers_beside_writer(w, lmdb_nosync, base, d, seconds * 2);
  }
#endif
  return 0;
}
