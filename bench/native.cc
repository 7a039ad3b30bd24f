// vorb_bench: runs the native workloads once over one store, in this
// process, and prints one line per figure for bench/report.rb to collect.
//
//   vorb_bench --store NAME [--n N] [--cycles C] [--dir DIR] [--count]
//   vorb_bench --store floor [...]   the system calls the design must make
//   vorb_bench --store vorb-mapped [...]  this store opened with VORB_OPT_MAPPED
//                                (vorb-shared, vorb-shared-mapped, vorb-sync, ...:
//                                the other modes, see kOwnModes)
//   vorb_bench --list            names and settings of the stores built in
//   vorb_bench --dump FILE [--n N]  the data set, for the Ruby workloads
//
// Output lines: "time WORKLOAD OPS NANOSECONDS", "sys WORKLOAD CALLS PREAD
// PWRITE OTHER", "check WORKLOAD EXPECTED GOT", "faults WORKLOAD MINOR" (page
// faults during the workload), "size PHASE APPARENT
// ALLOCATED", "mem BASELINE_KB PEAK_KB", "rss ANON_KB FILE_KB ANON_PEAK_KB
// FILE_PEAK_KB" (RssAnon and RssFile before the store is opened, and the
// highest seen at the end of a workload), with --count "sys pass-fetch ..."
// (the calls the fetches inside the pass made), and for vorb "pages PAGES USED
// DIRBYTES" after the load: pages in the page file, pages holding a pair,
// bytes of the directory file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench.h"
#include "io.h"
#include "vorb.h"

// Under callgrind (bench/callgrind) each workload is one dump of its own.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

namespace {

/* ------------------------------------------------------------- data set */

struct Rng {
  uint64_t s;
  uint64_t next() {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
};

struct Bytes {
  uint32_t off;
  uint32_t len;
};

// N present keys with their values, N absent keys, N/2 new values for the
// overwrite, and the random orders of the workloads.  Keys are distinct.
struct DataSet {
  std::vector<char> arena;
  std::vector<Bytes> keys, values, absent, new_values;
  std::vector<uint32_t> fetch_order, overwrite_order, delete_order, cycle_keys;
  const char *at(Bytes b) const { return arena.data() + b.off; }
};

uint64_t hash64(const char *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h | 1;  // 0 marks an empty slot
}

std::vector<uint32_t> shuffled(size_t n, Rng &rng) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint32_t(i);
  for (size_t i = n; i > 1; i--) std::swap(v[i - 1], v[rng.below(uint32_t(i))]);
  return v;
}

DataSet make_data(size_t n, size_t cycles, uint64_t seed) {
  DataSet d;
  Rng rng{seed};
  d.arena.reserve(n * (16 + 100) + n * 16 + n / 2 * 100 + 4096);
  auto bytes = [&](uint32_t lo, uint32_t hi) {
    Bytes b{uint32_t(d.arena.size()), lo + rng.below(hi - lo + 1)};
    for (uint32_t i = 0; i < b.len; i++) d.arena.push_back(char(rng.next() >> 56));
    return b;
  };
  // Distinct keys: an open-addressed set of key hashes; a key whose hash is
  // taken already is drawn again.
  size_t cap = 1;
  while (cap < 4 * n) cap <<= 1;
  std::vector<uint64_t> seen(cap, 0);
  auto fresh = [&](Bytes b) {
    uint64_t h = hash64(d.at(b), b.len);
    for (size_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
      if (seen[i] == h) return false;
      if (seen[i] == 0) {
        seen[i] = h;
        return true;
      }
    }
  };
  auto key = [&]() {
    for (;;) {
      Bytes b = bytes(8, 24);
      if (fresh(b)) return b;
      d.arena.resize(b.off);
    }
  };
  for (size_t i = 0; i < n; i++) {
    d.keys.push_back(key());
    d.values.push_back(bytes(50, 150));
  }
  for (size_t i = 0; i < n; i++) d.absent.push_back(key());
  for (size_t i = 0; i < n / 2; i++) d.new_values.push_back(bytes(50, 150));
  d.fetch_order = shuffled(n, rng);
  d.overwrite_order = shuffled(n, rng);
  d.overwrite_order.resize(n / 2);
  d.delete_order = shuffled(n, rng);
  for (size_t i = 0; i < cycles; i++) d.cycle_keys.push_back(rng.below(uint32_t(n)));
  return d;
}

// For the Ruby workloads: N, then each pair as key length, value length
// (one byte each), key, value; then the N absent keys the same way with
// value length 0.
int dump_data(const DataSet &d, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return perror(path), 1;
  uint32_t n = uint32_t(d.keys.size());
  fwrite(&n, 4, 1, f);
  auto put = [&](Bytes k, const Bytes *v) {
    uint8_t len[2] = {uint8_t(k.len), uint8_t(v ? v->len : 0)};
    fwrite(len, 2, 1, f);
    fwrite(d.at(k), 1, k.len, f);
    if (v) fwrite(d.at(*v), 1, v->len, f);
  };
  for (size_t i = 0; i < n; i++) put(d.keys[i], &d.values[i]);
  for (size_t i = 0; i < n; i++) put(d.absent[i], nullptr);
  return fclose(f) == 0 ? 0 : (perror(path), 1);
}

/* --------------------------------------------------- system call counts */

struct Calls {
  uint64_t pread = 0, pwrite = 0, other = 0;
  uint64_t total() const { return pread + pwrite + other; }
};
Calls calls;
bool counting = false;
Calls in_pass_fetch;  // the part of a pass's calls made by its fetches

int c_open(const char *p, int f, mode_t m) { return calls.other++, vorb_sys_default.open(p, f, m); }
int c_close(int fd) { return calls.other++, vorb_sys_default.close(fd); }
int c_fstat(int fd, struct stat *st) { return calls.other++, vorb_sys_default.fstat(fd, st); }
ssize_t c_pread(int fd, void *b, size_t n, off_t o) {
  return calls.pread++, vorb_sys_default.pread(fd, b, n, o);
}
ssize_t c_pwrite(int fd, const void *b, size_t n, off_t o) {
  return calls.pwrite++, vorb_sys_default.pwrite(fd, b, n, o);
}
off_t c_lseek(int fd, off_t o, int w) { return calls.other++, vorb_sys_default.lseek(fd, o, w); }
#ifdef VORB_OPT_MAPPED
int c_fcntl(int fd, int cmd, int a) { return calls.other++, vorb_sys_default.fcntl(fd, cmd, a); }
int c_flock(int fd, int op) { return calls.other++, vorb_sys_default.flock(fd, op); }
int c_ftruncate(int fd, off_t n) { return calls.other++, vorb_sys_default.ftruncate(fd, n); }
void *c_mmap(void *a, size_t n, int prot, int f, int fd, off_t o) {
  return calls.other++, vorb_sys_default.mmap(a, n, prot, f, fd, o);
}
int c_munmap(void *a, size_t n) { return calls.other++, vorb_sys_default.munmap(a, n); }
void *c_mremap(void *a, size_t n, size_t m, int f) {
  return calls.other++, vorb_sys_default.mremap(a, n, m, f);
}
#endif
#ifdef VORB_OPT_SYNC
int c_fsync(int fd) { return calls.other++, vorb_sys_default.fsync(fd); }
int c_fdatasync(int fd) { return calls.other++, vorb_sys_default.fdatasync(fd); }
#endif

// Every call through the engine's table counted; a table of an engine that
// has more calls than these keeps the plain ones for the rest.
void count_calls() {
  vorb_sys_table t = vorb_sys_default;
  t.open = c_open;
  t.close = c_close;
  t.fstat = c_fstat;
  t.pread = c_pread;
  t.pwrite = c_pwrite;
  t.lseek = c_lseek;
#ifdef VORB_OPT_MAPPED
  t.fcntl = c_fcntl;
  t.flock = c_flock;
  t.ftruncate = c_ftruncate;
  t.mmap = c_mmap;
  t.munmap = c_munmap;
  t.mremap = c_mremap;
#endif
#ifdef VORB_OPT_SYNC
  t.fsync = c_fsync;
  t.fdatasync = c_fdatasync;
#endif
  vorb_sys = t;
}

/* ------------------------------------------------------------ this store */

// This store's modes: a row each, named vorb-<words> by the option bits, in
// the order of this table.  A row whose options the engine refuses (an
// older engine, or a mode not built yet) is left out of --list.
struct OwnMode {
  const char *name;
  uint32_t options;
  const char *flag_names;
};
const OwnMode kOwnModes[] = {
    {"vorb", 0, ""},
#ifdef VORB_OPT_MAPPED
    {"vorb-mapped", VORB_OPT_MAPPED, "VORB_OPT_MAPPED"},
#endif
#ifdef VORB_OPT_SHARED
    {"vorb-shared", VORB_OPT_SHARED, "VORB_OPT_SHARED"},
    {"vorb-shared-mapped", VORB_OPT_SHARED | VORB_OPT_MAPPED, "VORB_OPT_SHARED|VORB_OPT_MAPPED"},
#endif
#ifdef VORB_OPT_SYNC
    {"vorb-sync", VORB_OPT_SYNC, "VORB_OPT_SYNC"},
    {"vorb-sync-mapped", VORB_OPT_SYNC | VORB_OPT_MAPPED, "VORB_OPT_SYNC|VORB_OPT_MAPPED"},
#endif
};

const OwnMode *own_mode(const std::string &name) {
  for (const OwnMode &m : kOwnModes)
    if (name == m.name) return &m;
  return nullptr;
}

// Opened with vorb_open, or with vorb_open_with and `options`.
class Vorb : public BenchStore {
 public:
  explicit Vorb(const OwnMode &mode = kOwnModes[0]) : options_(mode.options), flags_(mode.flag_names) {}
  std::string settings() const override {
    std::string open = options_ ? "vorb_open_with(name, O_RDWR|O_CREAT (+O_TRUNC when new) or O_RDONLY, 0644, " +
                                      std::string(flags_) + ")"
                                : "vorb_open(name, O_RDWR|O_CREAT (+O_TRUNC when new) or O_RDONLY, 0644)";
    return open + "; VORB_REPLACE; a pass is vorb_firstkey/vorb_nextkey with one vorb_fetch per key";
  }
  // Whether the engine takes these options (it refuses unknown bits with
  // EINVAL before it touches a file).
  bool available() {
    if (options_ == 0) return true;
    char dir[] = "/tmp/vorb-probe-XXXXXX";
    if (!mkdtemp(dir)) return false;
    std::string base = std::string(dir) + "/s";
    bool ok = open(base, kCreate);
    if (ok) close();
    for (const std::string &f : files(base)) unlink(f.c_str());
    unlink((base + ".lck").c_str());
    rmdir(dir);
    return ok;
  }
  std::vector<std::string> files(const std::string &b) const override {
    return {b + ".dir", b + ".pag"};
  }
  bool open(const std::string &b, Mode m) override {
    int how = m == kRead ? O_RDONLY : O_RDWR | O_CREAT | (m == kCreate ? O_TRUNC : 0);
#ifdef VORB_OPT_MAPPED
    db_ = options_ ? vorb_open_with(b.c_str(), how, 0644, options_) : vorb_open(b.c_str(), how, 0644);
#else
    db_ = vorb_open(b.c_str(), how, 0644);
#endif
    return db_ != nullptr;
  }
  void close() override { vorb_close(db_); }
  bool put(const char *k, size_t kn, const char *v, size_t vn) override {
    return vorb_store(db_, item(k, kn), item(v, vn), VORB_REPLACE) == 0;
  }
  bool get(const char *k, size_t kn, uint64_t *sum) override {
    vorb_item v = vorb_fetch(db_, item(k, kn));
    if (!v.ptr) return false;
    *sum += uint64_t(v.size);
    return true;
  }
  bool del(const char *k, size_t kn) override { return vorb_delete(db_, item(k, kn)) == 0; }
  size_t pass(uint64_t *sum) override {
    size_t n = 0;
    for (vorb_item k = vorb_firstkey(db_); k.ptr; k = vorb_nextkey(db_)) {
      Calls before = calls;
      vorb_item v = vorb_fetch(db_, k);
      if (counting) {
        in_pass_fetch.pread += calls.pread - before.pread;
        in_pass_fetch.other += calls.other - before.other;
      }
      if (v.ptr) {
        *sum += uint64_t(v.size);
        n++;
      }
    }
    return n;
  }

 private:
  static vorb_item item(const char *p, size_t n) {
    return vorb_item{const_cast<char *>(p), int32_t(n)};
  }
  uint32_t options_;
  const char *flags_;
  vorb_handle *db_ = nullptr;
};

/* ------------------------------------------------------------- reporting */

double now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

long status_kb(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0) kb = atol(line + n + 1);
  fclose(f);
  return kb;
}

// RssAnon (the process's own memory) and RssFile (pages of mapped files,
// the program's own included), sampled at the end of each workload: the
// kernel keeps no peak of either.
struct Rss {
  long anon0 = 0, file0 = 0, anon = 0, file = 0;
  void start() {
    anon0 = anon = status_kb("RssAnon:");
    file0 = file = status_kb("RssFile:");
  }
  void sample() {
    long a = status_kb("RssAnon:"), f = status_kb("RssFile:");
    if (a > anon) anon = a;
    if (f > file) file = f;
  }
  void print() const { printf("rss %ld %ld %ld %ld\n", anon0, file0, anon, file); }
};
Rss rss;

// Resets the peak resident size to the present one, so that the peak read
// at the end is that of the store's work alone, not of making the data.
void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (write(fd, "5", 1) < 0) perror("clear_refs");
  close(fd);
}

// Bytes of the file in the page cache (mincore over a mapping of it, which
// faults nothing in).
long long cached_bytes(const std::string &f, off_t size) {
  if (size <= 0) return 0;
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  void *p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 0;
  const long mem_page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((size_t(size) + mem_page - 1) / mem_page);
  long long n = 0;
  if (mincore(p, size_t(size), in.data()) == 0)
    for (unsigned char c : in) n += c & 1;
  munmap(p, size_t(size));
  return n * mem_page;
}

// Apparent, allocated and cached bytes of the store's files.
void print_sizes(const char *phase, const std::vector<std::string> &files) {
  long long apparent = 0, allocated = 0, cached = 0;
  for (const std::string &f : files) {
    struct stat st;
    if (stat(f.c_str(), &st) == 0) {
      apparent += st.st_size;
      allocated += (long long)st.st_blocks * 512;
      if (S_ISREG(st.st_mode)) cached += cached_bytes(f, st.st_size);
    }
  }
  printf("size %s %lld %lld %lld\n", phase, apparent, allocated, cached);
}

// Times one workload and prints its figures; `count` says whether the
// system calls were counted.
struct Phase {
  const char *name;
  size_t ops;
  bool count;
  double start;
  Calls before;
  long faults_before;
  static long minor_faults() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
  }
  Phase(const char *n, size_t o, bool c) : name(n), ops(o), count(c), before(calls) {
    CALLGRIND_ZERO_STATS;
    faults_before = minor_faults();
    start = now_ns();
  }
  void done(size_t expected, size_t got) {
    double ns = now_ns() - start;
    CALLGRIND_DUMP_STATS_AT(name);
    printf("time %s %zu %.0f\n", name, ops, ns);
    if (count)
      printf("sys %s %llu %llu %llu %llu\n", name,
             (unsigned long long)(calls.total() - before.total()),
             (unsigned long long)(calls.pread - before.pread),
             (unsigned long long)(calls.pwrite - before.pwrite),
             (unsigned long long)(calls.other - before.other));
    printf("check %s %zu %zu\n", name, expected, got);
    printf("faults %s %ld\n", name, minor_faults() - faults_before);
    fflush(stdout);
    rss.sample();
  }
};

// After the load, for the report: how many pages the page file has, how
// many of them hold pairs, and the size of the directory.
void print_pages(const std::string &base) {
  int fd = open((base + ".pag").c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0) return;
  if (fstat(fd, &st) < 0) return (void)close(fd);
  char buf[4 * PAGE_SIZE];  // small: the peak resident size is being measured
  long long used = 0;
  for (off_t o = 0; o < st.st_size; o += sizeof buf) {
    ssize_t got = pread(fd, buf, sizeof buf, o);
    for (ssize_t p = 0; p + 2 <= got; p += PAGE_SIZE) used += buf[p] != 0 || buf[p + 1] != 0;
  }
  close(fd);
  struct stat dst;
  long long dir = stat((base + ".dir").c_str(), &dst) == 0 ? dst.st_size : 0;
  printf("pages %lld %lld %lld\n", (long long)st.st_size / PAGE_SIZE, used, dir);
}

int run_store(BenchStore &s, const DataSet &d, const std::string &base, bool count,
              bool own_pages = false) {
  size_t n = d.keys.size();
  uint64_t sum = 0;
  reset_peak();
  long baseline = status_kb("VmRSS:");
  rss.start();
  if (!s.open(base, BenchStore::kCreate)) return perror("open"), 1;
  {
    Phase p("load", n, count);
    size_t ok = 0;
    for (size_t i = 0; i < n; i++)
      ok += s.put(d.at(d.keys[i]), d.keys[i].len, d.at(d.values[i]), d.values[i].len);
    p.done(n, ok);
  }
  print_sizes("load", s.files(base));
  if (own_pages) print_pages(base);
  {
    Phase p("fetch", n, count);
    size_t hit = 0;
    for (uint32_t i : d.fetch_order) hit += s.get(d.at(d.keys[i]), d.keys[i].len, &sum);
    p.done(n, hit);
  }
  {
    Phase p("miss", n, count);
    size_t hit = 0;
    for (const Bytes &k : d.absent) hit += s.get(d.at(k), k.len, &sum);
    p.done(0, hit);
  }
  {
    Phase p("pass", n, count);
    p.done(n, s.pass(&sum));
  }
  // One key fetched N times, then one absent key: the page wanted is the
  // page held, so what remains is the cost of the call itself.
  {
    const Bytes &k = d.keys[d.fetch_order[0]];
    Phase p("hotfetch", n, count);
    size_t hit = 0;
    for (size_t i = 0; i < n; i++) hit += s.get(d.at(k), k.len, &sum);
    p.done(n, hit);
  }
  {
    const Bytes &k = d.absent[0];
    Phase p("hotmiss", n, count);
    size_t hit = 0;
    for (size_t i = 0; i < n; i++) hit += s.get(d.at(k), k.len, &sum);
    p.done(0, hit);
  }
  {
    Phase p("overwrite", d.overwrite_order.size(), count);
    size_t ok = 0;
    for (size_t j = 0; j < d.overwrite_order.size(); j++) {
      const Bytes &k = d.keys[d.overwrite_order[j]];
      ok += s.put(d.at(k), k.len, d.at(d.new_values[j]), d.new_values[j].len);
    }
    p.done(d.overwrite_order.size(), ok);
  }
  s.close();
  {
    Phase p("ofc", d.cycle_keys.size(), count);
    size_t hit = 0;
    for (uint32_t i : d.cycle_keys) {
      if (!s.open(base, BenchStore::kRead)) break;
      hit += s.get(d.at(d.keys[i]), d.keys[i].len, &sum);
      s.close();
    }
    p.done(d.cycle_keys.size(), hit);
  }
  if (!s.open(base, BenchStore::kWrite)) return perror("open"), 1;
  {
    Phase p("delete", n, count);
    size_t ok = 0;
    for (uint32_t i : d.delete_order) ok += s.del(d.at(d.keys[i]), d.keys[i].len);
    p.done(n, ok);
  }
  s.close();
  print_sizes("delete", s.files(base));
  printf("mem %ld %ld\n", baseline, status_kb("VmHWM:"));
  rss.print();
  printf("sum %llu\n", (unsigned long long)sum);
  return 0;
}

/* ------------------------------------------------------------- the floor */

// The page a key lives on, walking the directory bitmap held whole in memory.
uint32_t page_of(const std::vector<unsigned char> &dir, const char *k, size_t n) {
  uint32_t h = uint32_t(vorb_hash(k, int32_t(n)));
  uint64_t bits = uint64_t(dir.size()) * 8, b = 0;
  int depth = 0;
  while (b < bits && depth < 31 && (dir[b / 8] >> (b % 8) & 1)) {
    b = 2 * b + 1 + (h >> depth & 1);
    depth++;
  }
  return h & uint32_t((uint64_t(1) << depth) - 1);
}

// The system calls the design cannot do without, made on the very files
// this store makes from the data set: one read of the key's page per fetch,
// hit or miss; one read and one write of it per store or delete; one read
// per page that holds pairs in a pass; for open-fetch-close, opening both
// files, one fstat, one read of the first directory block, one page read
// and two closes.  The files are made (untimed) by loading the data set.
int run_floor(const DataSet &d, const std::string &base) {
  size_t n = d.keys.size();
  std::string pag = base + ".pag", dir = base + ".dir";
  {
    Vorb v;
    if (!v.open(base, BenchStore::kCreate)) return perror("floor"), 1;
    for (size_t i = 0; i < n; i++)
      v.put(d.at(d.keys[i]), d.keys[i].len, d.at(d.values[i]), d.values[i].len);
    v.close();
  }
  std::vector<unsigned char> bitmap;
  {
    FILE *f = fopen(dir.c_str(), "rb");
    if (!f) return perror("floor"), 1;
    int c;
    while ((c = getc(f)) != EOF) bitmap.push_back(uint8_t(c));
    fclose(f);
  }
  auto offset = [&](const Bytes &k) { return off_t(page_of(bitmap, d.at(k), k.len)) * PAGE_SIZE; };
  std::vector<off_t> load_at, fetch_at, miss_at, over_at, delete_at, cycle_at, used;
  for (const Bytes &k : d.keys) load_at.push_back(offset(k));
  for (uint32_t i : d.fetch_order) fetch_at.push_back(offset(d.keys[i]));
  for (const Bytes &k : d.absent) miss_at.push_back(offset(k));
  for (uint32_t i : d.overwrite_order) over_at.push_back(offset(d.keys[i]));
  for (uint32_t i : d.delete_order) delete_at.push_back(offset(d.keys[i]));
  for (uint32_t i : d.cycle_keys) cycle_at.push_back(offset(d.keys[i]));
  int pfd = open(pag.c_str(), O_RDWR);
  if (pfd < 0) return perror("floor"), 1;
  static char page[PAGE_SIZE], block[DIR_BLOCK_SIZE];
  {
    struct stat st;
    fstat(pfd, &st);
    for (off_t o = 0; o < st.st_size; o += PAGE_SIZE)
      if (pread(pfd, page, 2, o) == 2 && (page[0] || page[1])) used.push_back(o);
  }
  reset_peak();
  long baseline = status_kb("VmRSS:");
  rss.start();
  auto read_write = [&](const char *name, const std::vector<off_t> &at) {
    Phase p(name, at.size(), true);
    size_t ok = 0;
    for (off_t o : at)
      ok += pread(pfd, page, PAGE_SIZE, o) == PAGE_SIZE && pwrite(pfd, page, PAGE_SIZE, o) == PAGE_SIZE;
    calls.pread += at.size();
    calls.pwrite += at.size();
    p.done(at.size(), ok);
  };
  // Counts the pages read that hold pairs: every one, for the pages of
  // present keys, which checks the walk above.
  auto reads = [&](const char *name, const std::vector<off_t> &at, size_t ops, bool held) {
    Phase p(name, ops, true);
    size_t ok = 0;
    for (off_t o : at) ok += pread(pfd, page, PAGE_SIZE, o) == PAGE_SIZE && (page[0] || page[1]);
    calls.pread += at.size();
    p.done(held ? at.size() : ok, ok);
  };
  read_write("load", load_at);
  print_sizes("load", {dir, pag});
  reads("fetch", fetch_at, n, true);
  reads("miss", miss_at, n, false);
  reads("pass", used, n, true);
  reads("hotfetch", std::vector<off_t>(n, fetch_at[0]), n, true);
  reads("hotmiss", std::vector<off_t>(n, miss_at[0]), n, false);
  read_write("overwrite", over_at);
  close(pfd);
  {
    Phase p("ofc", cycle_at.size(), true);
    size_t ok = 0;
    for (off_t o : cycle_at) {
      int pf = open(pag.c_str(), O_RDONLY), df = open(dir.c_str(), O_RDONLY);
      struct stat st;
      fstat(df, &st);
      if (st.st_size > 0) pread(df, block, DIR_BLOCK_SIZE, 0), calls.pread++;
      ok += pread(pf, page, PAGE_SIZE, o) == PAGE_SIZE;
      close(df);
      close(pf);
      calls.pread++;
      calls.other += 5;
    }
    p.done(cycle_at.size(), ok);
  }
  pfd = open(pag.c_str(), O_RDWR);
  read_write("delete", delete_at);
  close(pfd);
  print_sizes("delete", {dir, pag});
  printf("mem %ld %ld\n", baseline, status_kb("VmHWM:"));
  rss.print();
  return 0;
}

const char *arg(int argc, char **argv, const char *name, const char *dflt) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return dflt;
}
bool flag(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

#ifdef VORB_BENCH_ENGINE_ONLY
// A binary of this store alone (an older engine, say): no peers.
std::vector<BenchStoreMaker> peer_makers() { return {}; }
#endif

int main(int argc, char **argv) {
  size_t n = strtoul(arg(argc, argv, "--n", "200000"), nullptr, 10);
  size_t cycles = strtoul(arg(argc, argv, "--cycles", "20000"), nullptr, 10);
  uint64_t seed = strtoull(arg(argc, argv, "--seed", "20260101"), nullptr, 10);
  std::string dir = arg(argc, argv, "--dir", ".");
  std::string name = arg(argc, argv, "--store", "");

  if (flag(argc, argv, "--list")) {
    for (const OwnMode &m : kOwnModes) {
      Vorb v(m);
      if (v.available()) printf("%s\t%s\n", m.name, v.settings().c_str());
    }
    for (const BenchStoreMaker &m : peer_makers()) printf("%s\t%s\n", m.name, m.make()->settings().c_str());
    return 0;
  }
  if (const char *path = arg(argc, argv, "--dump", nullptr))
    return dump_data(make_data(n, 0, seed), path);

  DataSet d = make_data(n, cycles, seed);
  std::string base = dir + "/" + (name.empty() ? "store" : name);
  if (name == "floor")
    return run_floor(d, base);
  if (const OwnMode *mode = own_mode(name)) {
    bool count = flag(argc, argv, "--count");
    if (count) count_calls();
    counting = count;
    Vorb s(*mode);
    int rc = run_store(s, d, base, count, true);
    if (count)
      printf("sys pass-fetch %llu %llu 0 %llu\n", (unsigned long long)in_pass_fetch.total(),
             (unsigned long long)in_pass_fetch.pread, (unsigned long long)in_pass_fetch.other);
    return rc;
  }
  for (const BenchStoreMaker &m : peer_makers())
    if (name == m.name) {
      std::unique_ptr<BenchStore> s = m.make();
      return run_store(*s, d, base, false);
    }
  fprintf(stderr, "vorb_bench: unknown store \"%s\" (see --list)\n", name.c_str());
  return 2;
}
