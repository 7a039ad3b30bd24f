// What durability costs: microseconds and syncs per change for a load of N
// new keys, an overwrite of N/2 of them and a delete of all, each phase
// from open to close, for this store with VORB_OPT_SYNC and with vorb_sync
// every 100 changes, and for the peers set to sync every change (those
// compiled in).  N is modest (default 2000): every sync waits for the disk.
//
//   vorb_sync_bench [--n N] [--dir FOLDER]   (FOLDER: where the files go;
//                                             the same file system for all)
//
// Syncs are counted by this binary's own fsync, fdatasync, msync and
// sync_file_range, which stand in front of the C library's for every
// library loaded (the executable is linked with --export-dynamic), so the
// peers' syncs are counted the same way as this store's; each is passed
// on.  Prints a table in Markdown.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorb.h"

#ifdef HAVE_GDBM
#include <gdbm.h>
#endif
#ifdef HAVE_KYOTOCABINET
#include <kclangc.h>
#endif
#ifdef HAVE_TOKYOCABINET
#include <tchdb.h>
#include <tcutil.h>
#endif
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef HAVE_SQLITE
#include <sqlite3.h>
#endif

// The four replacements below add to this one counter, and run_phase reads it before open and
// after close. It is not reset between phases, so only differences mean anything: 5000 before and
// 9000 after a phase of 2000 changes gives 2.000 syncs per change.
static long g_syncs = 0;

// RTLD_NEXT asks for the definition that follows this executable in the loader's search order,
// normally the C library's. Calling fsync by name from the replacement would come back to the
// replacement and recurse without end. F must match the real signature, since nothing checks the
// cast from dlsym's void pointer.
template <typename F>
static F next_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// extern "C" keeps the name unmangled, so the loader can match it to the name a library calls;
// default visibility keeps the symbol exported even in a build that hides symbols. Without either,
// a library's syncs could go straight to the C library uncounted.
#define EXPORTED extern "C" __attribute__((visibility("default")))

// The static is filled at the first call, so dlsym runs once. The count goes up before the real
// call, which means that a sync that fails is counted too; the caller still gets the real result.
EXPORTED int fsync(int fd) {
  static auto real = next_fn<int (*)(int)>("fsync");
  g_syncs++;
  return real(fd);
}
EXPORTED int fdatasync(int fd) {
  static auto real = next_fn<int (*)(int)>("fdatasync");
  g_syncs++;
  return real(fd);
}
EXPORTED int msync(void *addr, size_t len, int flags) {
  static auto real = next_fn<int (*)(void *, size_t, int)>("msync");
  // A call with MS_ASYNC does not wait for the disk, so it is passed on without being counted.
  if (flags & MS_SYNC) g_syncs++;
  return real(addr, len, flags);
}
// Counted whatever its flags, unlike msync.
EXPORTED int sync_file_range(int fd, off64_t off, off64_t n, unsigned int flags) {
  static auto real = next_fn<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  g_syncs++;
  return real(fd, off, n, flags);
}

namespace {

// One object serves the load, overwrite and delete phases in turn, so open has to work again after
// close, and with create it has to start from an empty store whatever an earlier run or row left
// behind. run_phase calls close only after an open that returned true. The derived classes have no
// destructor that closes, so a handle's life ends in close and not with the object.
class Store {
 public:
  virtual ~Store() = default;
  virtual const char *name() const = 0;
  // What a power cut leaves, as the store documents its option.
  virtual const char *promise() const = 0;
  // Whether that option says each change is synced: the table then checks
  // it against the syncs counted.
  virtual bool claims_each() const { return false; }
  virtual bool open(const std::string &base, bool create) = 0;
  virtual void close() = 0;
  // A false from put, del or after_change ends the phase at once and turns its cells into
  // "failed".
  virtual bool put(const std::string &k, const std::string &v) = 0;
  virtual bool del(const std::string &k) = 0;
  // Called after each change (vorb_sync every 100 changes).
  virtual bool after_change() { return true; }
};

// The item borrows the string's bytes, so the string has to outlive the call it is passed to. The
// length travels with the pointer, which lets the random keys contain zero bytes. The const_cast
// is there because the item's pointer is not const.
vorb_item as_item(const std::string &s) {
  return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

// One class gives three rows: (true, 0) syncs through the open option, (false, 100) through
// after_change, and (false, 0) asks for no sync. every_ == 0 means that vorb_sync is not called
// from here.
class Vorb : public Store {
 public:
  Vorb(bool sync_each, int every) : sync_each_(sync_each), every_(every) {}
  const char *name() const override {
    return sync_each_ ? "vorb VORB_OPT_SYNC" : every_ ? "vorb, vorb_sync every 100" : "vorb (no sync)";
  }
  const char *promise() const override {
    return sync_each_ ? "every change that returned; none torn"
           : every_   ? "all before the last vorb_sync; none torn"
                      : "none (writes may be lost or torn)";
  }
  bool claims_each() const override { return sync_each_; }
  bool open(const std::string &b, bool create) override {
    if (create) {
      // The three rows share these file names, so the load of one row has to remove what the row
      // before it left. A failing unlink is ignored: on a first run there is nothing to remove.
      for (const char *ext : {".dir", ".pag", ".jnl"}) unlink((b + ext).c_str());
    }
    db_ = vorb_open_with(b.c_str(), O_RDWR | O_CREAT, 0644, sync_each_ ? VORB_OPT_SYNC : 0);
    // Counting restarts with each phase, so the vorb_sync calls fall at changes 100, 200 and so on
    // of that phase, not at a point carried over from the last one.
    n_ = 0;
    // The handle that syncs starts its journal at once.
    return db_ != nullptr && (!every_ || vorb_sync(db_) == 0);
  }
  void close() override { vorb_close(db_); }
  bool put(const std::string &k, const std::string &v) override {
    return vorb_store(db_, as_item(k), as_item(v), VORB_REPLACE) == 0;
  }
  bool del(const std::string &k) override { return vorb_delete(db_, as_item(k)) == 0; }
  // The test of every_ comes first and keeps the modulo from dividing by zero. For 2000 changes
  // vorb_sync runs 20 times here and once in open, 21 in all; for 2050 changes the last 50 have
  // only vorb_close after them.
  bool after_change() override { return !every_ || ++n_ % every_ != 0 || vorb_sync(db_) == 0; }

 private:
  bool sync_each_;
  int every_;
  long n_ = 0;
  vorb_handle *db_ = nullptr;
};

#ifdef HAVE_SQLITE
// No BEGIN is issued, so SQLite runs in autocommit and each put or del is a transaction of its
// own, committed when its step finishes. That is what makes the syncs per change comparable with
// the other rows.
class Sqlite : public Store {
 public:
  explicit Sqlite(bool wal) : wal_(wal) {}
  const char *name() const override {
    return wal_ ? "SQLite synchronous=FULL, WAL" : "SQLite synchronous=FULL, rollback journal";
  }
  const char *promise() const override { return "every committed change (one a statement)"; }
  bool claims_each() const override { return true; }
  bool open(const std::string &b, bool create) override {
    std::string path = b + (wal_ ? ".wal.sqlite" : ".sqlite");
    if (create) {
      // A -wal or -journal file left beside a new database could be taken for its own log, so the
      // side files go with the main one.
      for (const char *ext : {"", "-wal", "-shm", "-journal"}) unlink((path + ext).c_str());
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      return false;
    // The order matters: synchronous belongs to the connection and is set again at each open, and
    // the table has to exist before the two statements that name it can be prepared. WITHOUT ROWID
    // keeps the pairs in the primary key's own tree, so a change does not update a second index.
    return exec("PRAGMA synchronous=FULL") &&
           exec(wal_ ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE") &&
           (!create || exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")) &&
           prep("INSERT OR REPLACE INTO kv VALUES(?1, ?2)", &put_) &&
           prep("DELETE FROM kv WHERE k = ?1", &del_);
  }
  void close() override {
    // The statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
    // still prepared. Finalizing a null statement does nothing.
    sqlite3_finalize(put_);
    sqlite3_finalize(del_);
    put_ = del_ = nullptr;
    sqlite3_close(db_);
  }
  bool put(const std::string &k, const std::string &v) override {
    // SQLITE_STATIC tells SQLite not to copy the bytes, so k and v must stay alive through the
    // step; they are the caller's references and do. Parameters count from 1.
    sqlite3_bind_blob(put_, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, v.data(), int(v.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(put_) == SQLITE_DONE;
    // The result is taken before the reset, which makes the statement ready for new bindings.
    // Without the reset the next bind would be refused.
    sqlite3_reset(put_);
    return ok;
  }
  // Deleting an absent key also ends in SQLITE_DONE, so true here does not prove that the key was
  // there. The LMDB version does report a missing key.
  bool del(const std::string &k) override {
    sqlite3_bind_blob(del_, 1, k.data(), int(k.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(del_) == SQLITE_DONE;
    sqlite3_reset(del_);
    return ok;
  }

 private:
  bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  bool prep(const char *sql, sqlite3_stmt **st) {
    return sqlite3_prepare_v2(db_, sql, -1, st, nullptr) == SQLITE_OK;
  }
  bool wal_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *del_ = nullptr;
};
#endif

#ifdef HAVE_LMDB
// Each change opens and commits its own write transaction, so LMDB's default sync at commit falls
// on each change.
class Lmdb : public Store {
 public:
  const char *name() const override { return "LMDB, synchronous commits"; }
  const char *promise() const override { return "every committed change (one a transaction)"; }
  bool claims_each() const override { return true; }
  bool open(const std::string &b, bool create) override {
    std::string path = b + ".mdb";
    if (create) {
      unlink(path.c_str());
      unlink((path + "-lock").c_str());
    }
    if (mdb_env_create(&env_) != 0) return false;
    // The map size is the ceiling for the database, 1 GiB here. It has to be set before the
    // environment is opened, and a put that would outgrow it fails.
    mdb_env_set_mapsize(env_, size_t(1) << 30);
    // MDB_NOSUBDIR makes path the data file itself instead of a folder. MDB_NOLOCK leaves locking
    // to the caller, which suits one process with one handle. After a failed open the environment
    // still has to be closed to free it.
    if (mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644) != 0) {
      mdb_env_close(env_);
      return false;
    }
    MDB_txn *t;
    // The null name selects the unnamed main database. The handle dbi_ becomes usable by later
    // transactions once this one commits, so it is opened once and kept until close.
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0 || mdb_dbi_open(t, nullptr, 0, &dbi_) != 0 ||
        mdb_txn_commit(t) != 0) {
      mdb_env_close(env_);
      return false;
    }
    return true;
  }
  void close() override { mdb_env_close(env_); }
  bool put(const std::string &k, const std::string &v) override {
    MDB_val key{k.size(), const_cast<char *>(k.data())}, val{v.size(), const_cast<char *>(v.data())};
    MDB_txn *t;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    if (mdb_put(t, dbi_, &key, &val, 0) != 0) {
      // A failed put leaves the transaction open, so it is aborted here. A commit needs no such
      // step: mdb_txn_commit frees the transaction whether it succeeds or not.
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }
  bool del(const std::string &k) override {
    MDB_val key{k.size(), const_cast<char *>(k.data())};
    MDB_txn *t;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    // An absent key gives MDB_NOTFOUND, so the delete phase fails if a key loaded earlier is gone.
    if (mdb_del(t, dbi_, &key, nullptr) != 0) {
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }

 private:
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
};
#endif

#ifdef HAVE_GDBM
class Gdbm : public Store {
 public:
  const char *name() const override { return "GDBM, GDBM_SYNC"; }
  // GDBM_SYNC syncs when GDBM writes its own structures back, not at each
  // store, and guards nothing against a torn write.
  const char *promise() const override {
    return "documented as syncing its writes; no protection from torn writes";
  }
  bool claims_each() const override { return true; }
  bool open(const std::string &b, bool create) override {
    // GDBM_NEWDB empties an existing file, so no unlink is needed, while GDBM_WRCREAT keeps the
    // pairs for the later phases. A block size of 0 lets GDBM take the file system's.
    db_ = gdbm_open((b + ".gdbm").c_str(), 0,
                    (create ? GDBM_NEWDB : GDBM_WRCREAT) | GDBM_NOLOCK | GDBM_SYNC, 0644, nullptr);
    return db_ != nullptr;
  }
  void close() override { gdbm_close(db_); }
  bool put(const std::string &k, const std::string &v) override {
    return gdbm_store(db_, datum{const_cast<char *>(k.data()), int(k.size())},
                      datum{const_cast<char *>(v.data()), int(v.size())}, GDBM_REPLACE) == 0;
  }
  bool del(const std::string &k) override {
    return gdbm_delete(db_, datum{const_cast<char *>(k.data()), int(k.size())}) == 0;
  }

 private:
  GDBM_FILE db_ = nullptr;
};
#endif

#ifdef HAVE_KYOTOCABINET
class Kyoto : public Store {
 public:
  const char *name() const override { return "Kyoto Cabinet HashDB, KCOAUTOSYNC"; }
  const char *promise() const override { return "each change synced"; }
  bool claims_each() const override { return true; }
  bool open(const std::string &b, bool create) override {
    db_ = kcdbnew();
    // KCOTRUNCATE joins the mode for the load alone; with it in the later phases the keys to
    // overwrite and delete would be gone.
    uint32_t mode = KCONOLOCK | KCOWRITER | KCOCREATE | KCOAUTOSYNC | (create ? KCOTRUNCATE : 0);
    if (kcdbopen(db_, (b + ".kch").c_str(), mode)) return true;
    // The object from kcdbnew exists even when the open fails, and run_phase will not call close
    // then, so it is freed here.
    kcdbdel(db_);
    return false;
  }
  void close() override {
    kcdbclose(db_);
    kcdbdel(db_);
  }
  bool put(const std::string &k, const std::string &v) override {
    return kcdbset(db_, k.data(), k.size(), v.data(), v.size());
  }
  bool del(const std::string &k) override { return kcdbremove(db_, k.data(), k.size()); }

 private:
  KCDB *db_ = nullptr;
};
#endif

#ifdef HAVE_TOKYOCABINET
class Tokyo : public Store {
 public:
  const char *name() const override { return "Tokyo Cabinet TCHDB, HDBOTSYNC"; }
  // HDBOTSYNC syncs at the commit of a transaction (tchdbtrancommit); the
  // changes here are made outside one, as a plain store is used.
  const char *promise() const override {
    return "transactions synced at commit; these changes, made outside one, are not";
  }
  bool claims_each() const override { return true; }
  bool open(const std::string &b, bool create) override {
    db_ = tchdbnew();
    // As with Kyoto Cabinet, truncation belongs to the load phase, and the object is freed here if
    // the open fails.
    int mode = HDBONOLCK | HDBOWRITER | HDBOCREAT | HDBOTSYNC | (create ? HDBOTRUNC : 0);
    if (tchdbopen(db_, (b + ".tch").c_str(), mode)) return true;
    tchdbdel(db_);
    return false;
  }
  void close() override {
    tchdbclose(db_);
    tchdbdel(db_);
  }
  bool put(const std::string &k, const std::string &v) override {
    return tchdbput(db_, k.data(), int(k.size()), v.data(), int(v.size()));
  }
  bool del(const std::string &k) override { return tchdbout(db_, k.data(), int(k.size())); }

 private:
  TCHDB *db_ = nullptr;
};
#endif

struct Phase {
  double us = 0;
  double syncs = 0;
  bool ok = true;
};

// One phase, open to close: µs and syncs per change.
template <typename Fn>
Phase run_phase(Store &s, const std::string &base, bool create, size_t changes, Fn body) {
  Phase p;
  // Count and clock are taken before open and again after close, so work that a store puts off
  // until close is charged to the phase. The removal of old files in open falls inside the load
  // phase for the same reason.
  long before = g_syncs;
  auto t0 = std::chrono::steady_clock::now();
  if (!s.open(base, create)) {
    p.ok = false;
    return p;
  }
  p.ok = body();
  // Close runs even when body gave up early, so the next phase can open the files again.
  s.close();
  auto t1 = std::chrono::steady_clock::now();
  // The totals are spread over the changes: 5 seconds for 2000 changes is 2500 µs each.
  p.us = std::chrono::duration<double, std::micro>(t1 - t0).count() / changes;
  p.syncs = static_cast<double>(g_syncs - before) / changes;
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  size_t n = 2000;
  std::string dir = ".";
  // Arguments are read in pairs, so a last flag without a value is ignored, as is an unknown flag
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--n") == 0) n = strtoul(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  // The native benchmark's data: keys 8-24 random bytes, values 50-150.
  std::mt19937 rng(42);
  // The seed is fixed, so the same N gives the same pairs in each run, and the stores in the table
  // share one set.
  std::vector<std::string> keys, values;
  for (size_t i = 0; i < n; i++) {
    std::string k(8 + rng() % 17, '\0'), v(50 + rng() % 101, '\0');
    for (char &c : k) c = static_cast<char>(rng());
    for (char &c : v) c = static_cast<char>(rng());
    keys.push_back(k);
    values.push_back(v);
  }
  // A permutation of the indices, shuffled in place below. It stays a permutation, so the
  // overwrite meets N/2 different keys and the delete meets each key once; a repeated index would
  // make most stores report a missing key.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;

  std::vector<std::unique_ptr<Store>> stores;
  stores.emplace_back(new Vorb(true, 0));
  stores.emplace_back(new Vorb(false, 100));
  stores.emplace_back(new Vorb(false, 0));
#ifdef HAVE_SQLITE
  stores.emplace_back(new Sqlite(false));
  stores.emplace_back(new Sqlite(true));
#endif
#ifdef HAVE_LMDB
  stores.emplace_back(new Lmdb);
#endif
#ifdef HAVE_GDBM
  stores.emplace_back(new Gdbm);
#endif
#ifdef HAVE_KYOTOCABINET
  stores.emplace_back(new Kyoto);
#endif
#ifdef HAVE_TOKYOCABINET
  stores.emplace_back(new Tokyo);
#endif

  printf("N = %zu; files in %s; µs and syncs (fsync, fdatasync, msync with MS_SYNC, "
         "sync_file_range) per change, each phase from open to close\n\n",
         n, dir.c_str());
  printf("| store | after a power cut, as documented | what the count shows | load µs | load syncs | "
         "overwrite µs | overwrite syncs | delete µs | delete syncs |\n"
         "|---|---|---|---|---|---|---|---|---|\n");
  for (auto &s : stores) {
    const std::string base = dir + "/sync_bench";
    // The lambda captures by reference and is run inside run_phase, before the loop moves on to
    // the next store.
    Phase load = run_phase(*s, base, true, n, [&] {
      for (size_t i = 0; i < n; i++)
        if (!s->put(keys[i], values[i]) || !s->after_change()) return false;
      return true;
    });
    std::shuffle(order.begin(), order.end(), rng);
    Phase over = run_phase(*s, base, false, n / 2, [&] {
      // The key takes its neighbour's value, so the bytes written differ from those loaded. The
      // modulo wraps the end: with N = 2000, key 1999 takes value 0.
      for (size_t i = 0; i < n / 2; i++)
        if (!s->put(keys[order[i]], values[(order[i] + 1) % n]) || !s->after_change()) return false;
      return true;
    });
    std::shuffle(order.begin(), order.end(), rng);
    Phase del = run_phase(*s, base, false, n, [&] {
      for (size_t i = 0; i < n; i++)
        if (!s->del(keys[order[i]]) || !s->after_change()) return false;
      return true;
    });
    // The text holds two table cells with the bar between them. Three such texts and three single
    // cells fill the nine columns of the header.
    auto cell = [](const Phase &p, char *buf, size_t len) {
      if (!p.ok)
        snprintf(buf, len, "failed | -");
      else
        snprintf(buf, len, "%.1f | %.3f", p.us, p.syncs);
    };
    char a[64], b[64], c[64];
    cell(load, a, sizeof a);
    cell(over, b, sizeof b);
    cell(del, c, sizeof c);
    // A row whose option claims a sync for each change says whether it made
    // one: fewer syncs than changes leave some changes to a power cut.
    const char *shown = "—";
    if (s->claims_each() && load.ok && over.ok && del.ok) {
      // The worst phase decides, so a store that syncs its loads but not its deletes does not
      // pass.
      double least = std::min(load.syncs, std::min(over.syncs, del.syncs));
      // The limit lies just under 1: with 2000 changes, 1999 syncs give 0.9995 and pass, while
      // 1997 give 0.9985 and do not.
      shown = least >= 0.999 ? "a sync (or more) for every change"
              : least > 0    ? "fewer syncs than changes: not each change synced"
                             : "no sync for some or all phases: changes not synced";
    }
    printf("| %s | %s | %s | %s | %s | %s |\n", s->name(), s->promise(), shown, a, b, c);
    // A row can take long to measure, so it is pushed out as soon as it is done, even into a pipe
    // or file.
    fflush(stdout);
  }
  return 0;
}
