// vorb_shared_bench: what the shared mode costs and how its readers scale.
//
//   vorb_shared_bench [--n N] [--seconds S] [--dir DIR] [--readers 1,2,4,8,16]
//
// Prints, one figure a line:
//   "lookup MODE NS"        ns per random lookup of a present key, one process
//   "write MODE NS"         ns per random overwrite, one process
//   "readers R WRITER LPS"  lookups per second summed over R reader processes
//                           (shared, mapped), beside no writer (0) or one (1)
//   "writer R STORES_PS"    the writer's stores per second beside R readers
//   "readers-unmapped R WRITER LPS", "writer-unmapped R STORES_PS"
//                           the same for shared handles that read with pread
//   "lmdb-readers R LPS"    the same lookups in R processes reading an LMDB
//                           environment of the same pairs (MDB_NOLOCK off,
//                           one read transaction renewed a lookup), where the
//                           library is built in
// MODE is mapped, shared-mapped, default or shared.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vorb.h"

#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Rng {
  uint64_t s;
  uint32_t below(uint32_t n) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(((s >> 32) * n) >> 32);
  }
};

std::string key_of(uint32_t i) { return "key-" + std::to_string(i * 2654435761u); }
std::string value_of(uint32_t i, uint32_t v) {
  std::string s = std::to_string(i) + "/" + std::to_string(v) + "/";
  s.resize(60 + (i + v) % 80, 'v');
  return s;
}

vorb_item item(const std::string &s) { return vorb_item{const_cast<char *>(s.data()), int32_t(s.size())}; }

void load(const std::string &name, uint32_t n) {
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (db == nullptr) {
    perror("vorb_open");
    exit(1);
  }
  for (uint32_t i = 0; i < n; i++) vorb_store(db, item(key_of(i)), item(value_of(i, 0)), VORB_REPLACE);
  vorb_close(db);
}

std::vector<std::string> all_keys(uint32_t n) {
  std::vector<std::string> keys(n);
  for (uint32_t i = 0; i < n; i++) keys[i] = key_of(i);
  return keys;
}

// ns per lookup over `rounds` random lookups.
double lookup_ns(const std::string &name, uint32_t options, const std::vector<std::string> &keys,
                 uint32_t rounds) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDONLY, 0, options);
  Rng rng{1};
  for (uint32_t i = 0; i < 1000; i++) vorb_fetch(db, item(keys[rng.below(uint32_t(keys.size()))]));
  double t0 = now_s();
  long found = 0;
  for (uint32_t i = 0; i < rounds; i++)
    found += vorb_fetch(db, item(keys[rng.below(uint32_t(keys.size()))])).ptr != nullptr;
  double t = now_s() - t0;
  vorb_close(db);
  if (found != rounds) fprintf(stderr, "lookup: %ld of %u found\n", found, rounds);
  return t * 1e9 / rounds;
}

double write_ns(const std::string &name, uint32_t options, uint32_t n, uint32_t rounds) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, options);
  Rng rng{2};
  double t0 = now_s();
  for (uint32_t i = 0; i < rounds; i++) {
    uint32_t k = rng.below(n);
    vorb_store(db, item(key_of(k)), item(value_of(k, i)), VORB_REPLACE);
  }
  double t = now_s() - t0;
  vorb_close(db);
  return t * 1e9 / rounds;
}

struct Board {
  volatile int go, stop;
  long lookups, stores;
};

// R reader processes (and a writer) for `seconds`, their handles opened
// with `options`.
void scale(const std::string &name, uint32_t n, int readers, bool writer, double seconds,
           uint32_t options, const char *label) {
  Board *b = static_cast<Board *>(
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  memset(b, 0, sizeof *b);
  std::vector<pid_t> pids;
  for (int r = 0; r < readers + (writer ? 1 : 0); r++) {
    pid_t pid = fork();
    if (pid == 0) {
      const bool is_writer = r == readers;
      vorb_handle *db = vorb_open_with(name.c_str(), is_writer ? O_RDWR : O_RDONLY, 0, options);
      if (db == nullptr) _exit(1);
      std::vector<std::string> keys = all_keys(n);
      Rng rng{uint64_t(r) + 7};
      while (!b->go) usleep(100);
      long count = 0;
      while (!b->stop) {
        for (int i = 0; i < 256; i++, count++) {
          uint32_t k = rng.below(n);
          if (is_writer)
            vorb_store(db, item(keys[k]), item(value_of(k, uint32_t(count))), VORB_REPLACE);
          else
            vorb_fetch(db, item(keys[k]));
        }
      }
      __atomic_add_fetch(is_writer ? &b->stores : &b->lookups, count, __ATOMIC_RELAXED);
      vorb_close(db);
      _exit(0);
    }
    pids.push_back(pid);
  }
  usleep(200000);
  b->go = 1;
  usleep(static_cast<useconds_t>(seconds * 1e6));
  b->stop = 1;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  printf("readers%s %d %d %.0f\n", label, readers, writer ? 1 : 0, b->lookups / seconds);
  if (writer) printf("writer%s %d %.0f\n", label, readers, b->stores / seconds);
  fflush(stdout);
  munmap(b, sizeof *b);
}

#ifdef HAVE_LMDB
// The same pairs in an LMDB environment, read by R processes.
void lmdb_scale(const std::string &name, uint32_t n, int readers, double seconds) {
  const std::string path = name + ".mdb";
  MDB_env *env;
  MDB_txn *t;
  MDB_dbi dbi;
  if (mdb_env_create(&env) != 0) return;
  mdb_env_set_mapsize(env, size_t(4) << 30);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) != 0) return;
  mdb_txn_begin(env, nullptr, 0, &t);
  mdb_dbi_open(t, nullptr, 0, &dbi);
  for (uint32_t i = 0; i < n; i++) {
    std::string k = key_of(i), v = value_of(i, 0);
    MDB_val key{k.size(), &k[0]}, val{v.size(), &v[0]};
    mdb_put(t, dbi, &key, &val, 0);
  }
  mdb_txn_commit(t);
  mdb_env_close(env);
  Board *b = static_cast<Board *>(
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  memset(b, 0, sizeof *b);
  std::vector<pid_t> pids;
  for (int r = 0; r < readers; r++) {
    pid_t pid = fork();
    if (pid == 0) {
      MDB_env *e;
      MDB_txn *rd;
      int rc = mdb_env_create(&e);
      if (rc == 0) rc = mdb_env_set_mapsize(e, size_t(4) << 30);
      if (rc == 0) rc = mdb_env_open(e, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644);
      if (rc == 0) rc = mdb_txn_begin(e, nullptr, MDB_RDONLY, &rd);
      MDB_dbi rdbi = 0;  // opened in this environment: a handle of another is not usable
      if (rc == 0) rc = mdb_dbi_open(rd, nullptr, 0, &rdbi);
      if (rc != 0) {
        fprintf(stderr, "lmdb reader: %s\n", mdb_strerror(rc));
        _exit(1);
      }
      mdb_txn_reset(rd);
      std::vector<std::string> keys = all_keys(n);
      Rng rng{uint64_t(r) + 7};
      while (!b->go) usleep(100);
      long count = 0;
      while (!b->stop) {
        for (int i = 0; i < 256; i++, count++) {
          std::string &k = keys[rng.below(n)];
          MDB_val key{k.size(), &k[0]}, val;
          int e2 = mdb_txn_renew(rd);
          if (e2 == 0) e2 = mdb_get(rd, rdbi, &key, &val);
          if (e2 != 0) {
            fprintf(stderr, "lmdb reader: %s\n", mdb_strerror(e2));
            _exit(1);
          }
          mdb_txn_reset(rd);
        }
      }
      __atomic_add_fetch(&b->lookups, count, __ATOMIC_RELAXED);
      mdb_txn_abort(rd);
      mdb_env_close(e);
      _exit(0);
    }
    pids.push_back(pid);
  }
  usleep(200000);
  b->go = 1;
  usleep(static_cast<useconds_t>(seconds * 1e6));
  b->stop = 1;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) fprintf(stderr, "lmdb reader: status %d\n", status);
  }
  printf("lmdb-readers %d %.0f\n", readers, b->lookups / seconds);
  fflush(stdout);
  munmap(b, sizeof *b);
  unlink(path.c_str());
  unlink((path + "-lock").c_str());
}
#endif

}  // namespace

int main(int argc, char **argv) {
  uint32_t n = 100000;
  double seconds = 1;
  std::string dir = "/tmp", counts = "1,2,4,8,16";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--n")) n = uint32_t(atol(argv[i + 1]));
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!strcmp(argv[i], "--readers")) counts = argv[i + 1];
  }
  std::string name = dir + "/vorb-shared-bench-" + std::to_string(getpid());
  load(name, n);
  std::vector<std::string> keys = all_keys(n);
  const uint32_t rounds = n * 5;
  struct {
    const char *mode;
    uint32_t options;
  } modes[] = {{"mapped", VORB_OPT_MAPPED},
               {"shared-mapped", VORB_OPT_SHARED | VORB_OPT_MAPPED},
               {"default", 0},
               {"shared", VORB_OPT_SHARED}};
  // Interleaved, best of three: the figures of one mode and the next are
  // taken under the same conditions.
  for (auto &m : modes) {
    double best = 1e30;
    for (int t = 0; t < 3; t++) {
      double ns = lookup_ns(name, m.options, keys, rounds);
      if (ns < best) best = ns;
    }
    printf("lookup %s %.1f\n", m.mode, best);
    fflush(stdout);
  }
  for (auto &m : modes) {
    double best = 1e30;
    for (int t = 0; t < 3; t++) {
      double ns = write_ns(name, m.options, n, n / 2);
      if (ns < best) best = ns;
    }
    printf("write %s %.1f\n", m.mode, best);
    fflush(stdout);
  }
  for (const char *p = counts.c_str(); *p;) {
    int r = atoi(p);
    scale(name, n, r, false, seconds, VORB_OPT_SHARED | VORB_OPT_MAPPED, "");
    scale(name, n, r, true, seconds, VORB_OPT_SHARED | VORB_OPT_MAPPED, "");
    scale(name, n, r, false, seconds, VORB_OPT_SHARED, "-unmapped");
    scale(name, n, r, true, seconds, VORB_OPT_SHARED, "-unmapped");
#ifdef HAVE_LMDB
    lmdb_scale(name, n, r, seconds);
#endif
    while (*p && *p != ',') p++;
    if (*p == ',') p++;
  }
  unlink((name + ".dir").c_str());
  unlink((name + ".pag").c_str());
  unlink((name + ".lck").c_str());
  return 0;
}
