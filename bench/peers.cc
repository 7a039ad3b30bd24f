// The peers, each over its own C API and set up alike: every change is
// handed to the operating system when the call returns, nothing is ever
// fsynced, file locking is off where the store lets it be, and the table is
// a hash table where the store has one.  Only native APIs are used.  QDBM
// and Berkeley DB are not among them: their libraries carry a layer that
// imitates this store's own interface and files, and this work builds its
// store from its description alone, so it neither installs nor loads them.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench.h"

#ifdef HAVE_GDBM
#include <gdbm.h>
#endif
#ifdef HAVE_KYOTOCABINET
#include <kclangc.h>
#endif
#ifdef HAVE_TKRZW
#include <tkrzw_langc.h>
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

namespace {

#ifdef HAVE_GDBM
// Drives gdbm through its datum calls. The key and value blocks gdbm returns are malloc'd and
// belong to the caller, so get and pass free each one after adding its length. A null dptr means
// no such key or, while iterating, no more keys.
class Gdbm : public BenchStore {
 public:
  std::string settings() const override {
    return "gdbm_open with GDBM_NEWDB, GDBM_WRCREAT or GDBM_READER, GDBM_NOLOCK; no GDBM_SYNC; "
           "default block size, cache and memory mapping; extendible hash.  gdbm_close of a "
           "writer always syncs (msync and fsync): once after the load and once after the "
           "deletes";
  }
  std::vector<std::string> files(const std::string &b) const override { return {b + ".gdbm"}; }
  bool open(const std::string &b, Mode m) override {
    // GDBM_NEWDB starts an empty file even if an old one is there, while GDBM_WRCREAT keeps the
    // pairs, which the delete workload needs when it reopens the loaded store.
    int how = m == kCreate ? GDBM_NEWDB : m == kWrite ? GDBM_WRCREAT : GDBM_READER;
    // A block size of 0 leaves the choice to gdbm, and the null last argument installs no
    // fatal-error callback.
    db_ = gdbm_open((b + ".gdbm").c_str(), 0, how | GDBM_NOLOCK, 0644, nullptr);
    return db_ != nullptr;
  }
  void close() override { gdbm_close(db_); }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    return gdbm_store(db_, datum{const_cast<char *>(k), int(kn)},
                      datum{const_cast<char *>(v), int(vn)}, GDBM_REPLACE) == 0;
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    datum d = gdbm_fetch(db_, datum{const_cast<char *>(k), int(kn)});
    if (!d.dptr) return false;
    *sum += d.dsize;
    free(d.dptr);
    return true;
  }
  bool del(const char *k, size_t kn) override {
    return gdbm_delete(db_, datum{const_cast<char *>(k), int(kn)}) == 0;
  }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    // An empty store gives a null first key, so the body never runs and the count is 0.
    for (datum k = gdbm_firstkey(db_); k.dptr;) {
      datum v = gdbm_fetch(db_, k);
      if (v.dptr) {
        *sum += v.dsize;
        free(v.dptr);
        n++;
      }
      // gdbm finds the next key from the present one, so k may be freed only after this call; its
      // block is then replaced by next, which the loop test checks for the end.
      datum next = gdbm_nextkey(db_, k);
      free(k.dptr);
      k = next;
    }
    return n;
  }

 private:
  GDBM_FILE db_ = nullptr;
};
#endif

#ifdef HAVE_KYOTOCABINET
// Here the database object and the open file are separate things: each open makes a new object and
// each close deletes it, so the open-fetch-close workload pays for both.
class Kyoto : public BenchStore {
 public:
  std::string settings() const override {
    return "HashDB (.kch), KCOWRITER|KCOCREATE (+KCOTRUNCATE) or KCOREADER, KCONOLOCK; no "
           "KCOAUTOSYNC, no transactions; default tuning";
  }
  std::vector<std::string> files(const std::string &b) const override { return {b + ".kch"}; }
  bool open(const std::string &b, Mode m) override {
    db_ = kcdbnew();
    // The conditional binds more loosely than the | inside its branches, so kCreate gives
    // KCONOLOCK, KCOWRITER, KCOCREATE and KCOTRUNCATE, kWrite the same without KCOTRUNCATE, and
    // kRead just KCONOLOCK and KCOREADER.
    uint32_t mode = KCONOLOCK | (m == kRead ? KCOREADER : KCOWRITER | KCOCREATE) |
                    (m == kCreate ? KCOTRUNCATE : 0);
    if (kcdbopen(db_, (b + ".kch").c_str(), mode)) return true;
    // A failed open still leaves the object allocated. It is deleted here because run_store does
    // not call close after an open that returned false.
    kcdbdel(db_);
    return false;
  }
  void close() override {
    kcdbclose(db_);
    kcdbdel(db_);
  }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    return kcdbset(db_, k, kn, v, vn);
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    // Copies the value into the member buffer, so a hit needs no allocation to be freed by the
    // caller. The result is the value's length, or -1 when the key is absent.
    int32_t n = kcdbgetbuf(db_, k, kn, buf_, sizeof buf_);
    if (n < 0) return false;
    *sum += n;
    return true;
  }
  bool del(const char *k, size_t kn) override { return kcdbremove(db_, k, kn); }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    KCCUR *cur = kcdbcursor(db_);
    // A new cursor stands on no record; the jump puts it on the first one, and in an empty store
    // the first kccurget then returns null.
    kccurjump(cur);
    size_t ks, vs;
    const char *v;
    // The last argument, 1, moves the cursor on after reading, so the loop has no separate step.
    // Key and value come back in one allocation, with v pointing into it: kcfree(k) releases both,
    // and v must not be freed or used afterwards.
    while (char *k = kccurget(cur, &ks, &v, &vs, 1)) {
      *sum += vs;
      n++;
      kcfree(k);
    }
    kccurdel(cur);
    return n;
  }

 private:
  KCDB *db_ = nullptr;
  // The data set's values are 50 to 150 bytes long, so they fit with room to spare; larger values
  // in make_data would call for another look at this size.
  char buf_[1024];
};
#endif

#ifdef HAVE_TKRZW
class Tkrzw : public BenchStore {
 public:
  std::string settings() const override {
    return "HashDBM (.tkh), writable or read-only, no_lock=true (+truncate=true when new); default file class, "
           "update mode and buckets; no sync_hard, no Synchronize";
  }
  std::vector<std::string> files(const std::string &b) const override { return {b + ".tkh"}; }
  bool open(const std::string &b, Mode m) override {
    // The second argument asks for a writable database, true for kCreate and kWrite. Truncation is
    // asked for in the parameter string, and only for kCreate, so that a reopened store keeps its
    // pairs.
    db_ = tkrzw_dbm_open((b + ".tkh").c_str(), m != kRead,
                         m == kCreate ? "dbm=HashDBM,no_lock=true,truncate=true"
                                      : "dbm=HashDBM,no_lock=true");
    return db_ != nullptr;
  }
  void close() override { tkrzw_dbm_close(db_); }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    // The final true lets the call overwrite an existing key, which the overwrite workload relies
    // on; with false a present key would be refused.
    return tkrzw_dbm_set(db_, k, int32_t(kn), v, int32_t(vn), true);
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    int32_t n;
    // The value is a malloc'd copy that the caller frees. Its length n is read only after the null
    // check, since a miss gives no value to measure.
    char *v = tkrzw_dbm_get(db_, k, int32_t(kn), &n);
    if (!v) return false;
    *sum += n;
    free(v);
    return true;
  }
  bool del(const char *k, size_t kn) override { return tkrzw_dbm_remove(db_, k, int32_t(kn)); }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    TkrzwDBMIter *it = tkrzw_dbm_make_iterator(db_);
    tkrzw_dbm_iter_first(it);
    char *k, *v;
    int32_t ks, vs;
    // Reading does not advance the iterator, so tkrzw_dbm_iter_next must run in every round or the
    // same pair would be read for ever. Key and value are separate allocations, each freed on its
    // own.
    while (tkrzw_dbm_iter_get(it, &k, &ks, &v, &vs)) {
      *sum += vs;
      n++;
      free(k);
      free(v);
      tkrzw_dbm_iter_next(it);
    }
    tkrzw_dbm_iter_free(it);
    return n;
  }

 private:
  TkrzwDBM *db_ = nullptr;
};
#endif

#ifdef HAVE_TOKYOCABINET
class Tokyo : public BenchStore {
 public:
  std::string settings() const override {
    return "TCHDB (.tch), HDBOWRITER|HDBOCREAT (+HDBOTRUNC) or HDBOREADER, HDBONOLCK; no HDBOTSYNC, "
           "no tchdbsetmutex; default tuning";
  }
  std::vector<std::string> files(const std::string &b) const override { return {b + ".tch"}; }
  bool open(const std::string &b, Mode m) override {
    db_ = tchdbnew();
    int mode = HDBONOLCK | (m == kRead ? HDBOREADER : HDBOWRITER | HDBOCREAT) |
               (m == kCreate ? HDBOTRUNC : 0);
    if (tchdbopen(db_, (b + ".tch").c_str(), mode)) return true;
    tchdbdel(db_);
    return false;
  }
  void close() override {
    tchdbclose(db_);
    tchdbdel(db_);
  }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    return tchdbput(db_, k, int(kn), v, int(vn));
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    // Returns the number of bytes copied into buf_, or -1 for an absent key, so a value of length
    // 0 would still count as a hit.
    int n = tchdbget3(db_, k, int(kn), buf_, sizeof buf_);
    if (n < 0) return false;
    *sum += n;
    return true;
  }
  bool del(const char *k, size_t kn) override { return tchdbout(db_, k, int(kn)); }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    TCXSTR *k = tcxstrnew(), *v = tcxstrnew();
    tchdbiterinit(db_);
    // Each round overwrites the contents of the same two string objects, so they are made once
    // before the loop and deleted once after it, rather than per pair.
    while (tchdbiternext3(db_, k, v)) {
      *sum += tcxstrsize(v);
      n++;
    }
    tcxstrdel(k);
    tcxstrdel(v);
    return n;
  }

 private:
  TCHDB *db_ = nullptr;
  char buf_[1024];
};
#endif

#ifdef HAVE_LMDB
// One write transaction per change, committed before the call returns;
// reads reuse one reset read transaction, as LMDB recommends.  With
// MDB_WRITEMAP the changes are made in the writable mapping instead of by
// pwrite.
class Lmdb : public BenchStore {
 public:
  explicit Lmdb(bool writemap = false) : writemap_(writemap) {}
  std::string settings() const override {
    return std::string("one file (MDB_NOSUBDIR), MDB_NOSYNC|MDB_NOLOCK (+MDB_RDONLY for reading), map size 4 GiB, ") +
           (writemap_ ? "MDB_WRITEMAP" : "no MDB_WRITEMAP") + "; one "
           "write transaction per change; reads renew one read transaction; B+ tree (no hash "
           "table)";
  }
  std::vector<std::string> files(const std::string &b) const override { return {b + ".mdb"}; }
  bool open(const std::string &b, Mode m) override {
    // LMDB has no truncate flag for opening, so an old file is removed first; otherwise pairs of
    // an earlier run would still be there. A missing file just makes unlink fail, which does not
    // matter.
    if (m == kCreate) unlink((b + ".mdb").c_str());
    if (mdb_env_create(&env_) != 0) return false;
    // The map size caps how large the database can grow, and is set before the environment is
    // opened. The cast matters: 4 << 30 is 2^32, too large for a 32-bit int.
    mdb_env_set_mapsize(env_, size_t(4) << 30);
    unsigned ro = m == kRead ? MDB_RDONLY : 0;
    // The writable mapping is asked for only when the store can be written; a read-only open
    // leaves the flag out even for the lmdb-writemap peer.
    unsigned wm = writemap_ && !ro ? MDB_WRITEMAP : 0;
    if (mdb_env_open(env_, (b + ".mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOLOCK | ro | wm,
                     0644) != 0) {
      mdb_env_close(env_);
      return false;
    }
    MDB_txn *t;
    // The null name selects the main, unnamed database. Committing the transaction that opened
    // dbi_ makes the handle usable by the later ones, and only then is the long-lived read
    // transaction begun.
    if (mdb_txn_begin(env_, nullptr, ro, &t) != 0 || mdb_dbi_open(t, nullptr, 0, &dbi_) != 0 ||
        mdb_txn_commit(t) != 0 || mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rd_) != 0) {
      mdb_env_close(env_);
      return false;
    }
    // Parks the read transaction: it gives up its snapshot but keeps its handle for mdb_txn_renew.
    // With MDB_NOLOCK the caller must see to it that no reader holds an old snapshot while a
    // writer runs, so get and pass reset it again too.
    mdb_txn_reset(rd_);
    return true;
  }
  void close() override {
    // The read transaction has to end before its environment is closed.
    mdb_txn_abort(rd_);
    mdb_env_close(env_);
  }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    MDB_val key{kn, const_cast<char *>(k)}, val{vn, const_cast<char *>(v)};
    MDB_txn *t;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    if (mdb_put(t, dbi_, &key, &val, 0) != 0) {
      mdb_txn_abort(t);
      return false;
    }
    // The commit frees the transaction whether or not it succeeds, so an abort belongs only on the
    // path where mdb_put failed.
    return mdb_txn_commit(t) == 0;
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    MDB_val key{kn, const_cast<char *>(k)}, val;
    if (mdb_txn_renew(rd_) != 0) return false;
    bool hit = mdb_get(rd_, dbi_, &key, &val) == 0;
    // val points into the mapping and is valid only while the snapshot is held, so its size is
    // taken before the reset.
    if (hit) *sum += val.mv_size;
    mdb_txn_reset(rd_);
    return hit;
  }
  bool del(const char *k, size_t kn) override {
    MDB_val key{kn, const_cast<char *>(k)};
    MDB_txn *t;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    // An absent key makes mdb_del return an error code, so it ends in the abort and counts as not
    // deleted.
    if (mdb_del(t, dbi_, &key, nullptr) != 0) {
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    MDB_cursor *c;
    if (mdb_txn_renew(rd_) != 0) return 0;
    if (mdb_cursor_open(rd_, dbi_, &c) == 0) {
      MDB_val key, val;
      // The first round positions on the lowest key and later ones step in key order; an empty
      // database fails at MDB_FIRST and yields 0.
      for (int op = MDB_FIRST; mdb_cursor_get(c, &key, &val, MDB_cursor_op(op)) == 0;
           op = MDB_NEXT) {
        *sum += val.mv_size;
        n++;
      }
      mdb_cursor_close(c);
    }
    mdb_txn_reset(rd_);
    return n;
  }

 private:
  bool writemap_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *rd_ = nullptr;
};
#endif

#ifdef HAVE_SQLITE
// Every statement is its own transaction.  The "unix-none" file system
// takes no file locks; exclusive locking mode keeps the write-ahead log
// without its shared-memory index.
class Sqlite : public BenchStore {
 public:
  std::string settings() const override {
    return "VFS unix-none (no file locks), locking_mode=EXCLUSIVE, synchronous=OFF, "
           "journal_mode=WAL (kept in the file), SQLITE_OPEN_READONLY for reading, autocommit (one transaction per statement); table kv(k BLOB PRIMARY "
           "KEY, v BLOB) WITHOUT ROWID (B-tree, no hash table); statements prepared once per "
           "open";
  }
  std::vector<std::string> files(const std::string &b) const override {
    // The sizes after the load are taken with the store still open, when changes may still sit in
    // the log, so it is counted too. print_sizes skips a file that does not exist.
    return {b + ".sqlite", b + ".sqlite-wal"};
  }
  bool open(const std::string &b, Mode m) override {
    std::string path = b + ".sqlite";
    bool create = m == kCreate;
    if (create) {
      unlink(path.c_str());
      // The log goes with the database file, since a leftover one would not belong to the new
      // database.
      unlink((path + "-wal").c_str());
    }
    int how = m == kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, how, "unix-none") != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and it must be closed; closing
      // a null one does nothing.
      sqlite3_close(db_);
      return false;
    }
    // synchronous first: the switch to the log is a transaction of its own.
    if (!exec("PRAGMA locking_mode=EXCLUSIVE") || !exec("PRAGMA synchronous=OFF") ||
        (create && !exec("PRAGMA journal_mode=WAL")) ||
        (create && !exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID"))) {
      // No statement has been prepared yet, so the four pointers are null, which sqlite3_finalize
      // ignores.
      close();
      return false;
    }
    return true;
  }
  void close() override {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(del_);
    sqlite3_finalize(all_);
    // The same object is opened again by later workloads. Null pointers make put, get, del and
    // pass prepare afresh instead of using statements of the closed connection.
    put_ = get_ = del_ = all_ = nullptr;
    sqlite3_close(db_);
  }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    if (!put_ && !prep("INSERT OR REPLACE INTO kv VALUES(?1, ?2)", &put_)) return false;
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them. They must stay valid
    // through the step below; the next call binds new pointers before stepping again.
    sqlite3_bind_blob(put_, 1, k, int(kn), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, v, int(vn), SQLITE_STATIC);
    bool ok = sqlite3_step(put_) == SQLITE_DONE;
    sqlite3_reset(put_);
    return ok;
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    if (!get_ && !prep("SELECT v FROM kv WHERE k = ?1", &get_)) return false;
    sqlite3_bind_blob(get_, 1, k, int(kn), SQLITE_STATIC);
    bool hit = sqlite3_step(get_) == SQLITE_ROW;
    if (hit) {
      // Asking for the blob before its byte count is the order SQLite advises, as it settles the
      // form of the value that is then measured.
      sqlite3_column_blob(get_, 0);
      *sum += sqlite3_column_bytes(get_, 0);
    }
    // A SELECT that has returned a row is still running; the reset ends it, and with it the read
    // transaction, and readies the statement for the next key.
    sqlite3_reset(get_);
    return hit;
  }
  bool del(const char *k, size_t kn) override {
    if (!del_ && !prep("DELETE FROM kv WHERE k = ?1", &del_)) return false;
    sqlite3_bind_blob(del_, 1, k, int(kn), SQLITE_STATIC);
    // Deleting an absent key also ends in SQLITE_DONE, so the change count tells whether a row was
    // really removed.
    bool ok = sqlite3_step(del_) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    sqlite3_reset(del_);
    return ok;
  }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    if (!all_ && !prep("SELECT k, v FROM kv", &all_)) return 0;
    while (sqlite3_step(all_) == SQLITE_ROW) {
      sqlite3_column_blob(all_, 1);
      *sum += sqlite3_column_bytes(all_, 1);
      n++;
    }
    sqlite3_reset(all_);
    return n;
  }

 private:
  bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  bool prep(const char *sql, sqlite3_stmt **st) {
    // The -1 has the text read up to its terminating zero. On an error *st is set to null, so the
    // next call tries to prepare again.
    return sqlite3_prepare_v2(db_, sql, -1, st, nullptr) == SQLITE_OK;
  }
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *del_ = nullptr, *all_ = nullptr;
};
#endif

// Each instance is a plain function, so its address fits the make pointer of BenchStoreMaker. T
// must be constructible without arguments; for Lmdb that means no writable mapping.
template <class T>
std::unique_ptr<BenchStore> make() {
  return std::unique_ptr<BenchStore>(new T);
}

}  // namespace

// The name is what --store is matched against and also the base of the store's files: with --dir
// left at \".\", \"lmdb\" writes ./lmdb.mdb. The order here is the report order. A build with
// VORB_BENCH_ENGINE_ONLY defines this function itself, so it cannot link this one as well.
std::vector<BenchStoreMaker> peer_makers() {
  std::vector<BenchStoreMaker> m;
#ifdef HAVE_GDBM
  m.push_back({"gdbm", make<Gdbm>});
#endif
#ifdef HAVE_KYOTOCABINET
  m.push_back({"kyotocabinet", make<Kyoto>});
#endif
#ifdef HAVE_TKRZW
  m.push_back({"tkrzw", make<Tkrzw>});
#endif
#ifdef HAVE_TOKYOCABINET
  m.push_back({"tokyocabinet", make<Tokyo>});
#endif
#ifdef HAVE_LMDB
  m.push_back({"lmdb", make<Lmdb>});
  // make<Lmdb> can only use the default argument, so this variant needs its own maker; a lambda
  // without captures converts to the plain function pointer.
  m.push_back({"lmdb-writemap", [] { return std::unique_ptr<BenchStore>(new Lmdb(true)); }});
#endif
#ifdef HAVE_SQLITE
  m.push_back({"sqlite", make<Sqlite>});
#endif
  return m;
}
