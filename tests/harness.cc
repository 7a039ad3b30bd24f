/*
 * Drives a store with random operations while one chosen system call goes wrong, and decides
 * whether what the store says and holds is still acceptable. The fault functions take the engine's
 * place for system calls through vorb_sys and share static state, so one fault is armed at a time
 * in a process. Runner keeps a model beside the store and compares each result with it, widening
 * what a key may hold when its operation failed through the fault. Callers remove the fault and
 * close the Runner before verify_store, which reads the files through a new handle and applies the
 * same model.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "check.h"
#include "io.h"

// Draws come straight from mt19937 with a remainder, not from a library distribution, so a seed
// gives the same list with any standard library. Adding, dropping or reordering a draw changes
// every operation after it, and with it the call numbers at which faults land.
std::vector<Op> make_workload(uint32_t seed, int n, int keys) {
  std::mt19937 rng(seed);
  auto bytes = [&](size_t len) {
    std::string s(len, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
  };
  std::vector<std::string> pool;
  std::set<std::string> seen;
  while (static_cast<int>(pool.size()) < keys) {
    // About one key in seven has 0 to 2 bytes, so the empty key can occur; the rest have 1 to 30.
    // Short keys repeat easily, so the loop counts distinct keys, not draws.
    std::string k = bytes(rng() % 7 == 0 ? rng() % 3 : 1 + rng() % 30);
    if (seen.insert(k).second) pool.push_back(k);
  }
  std::vector<Op> ops;
  for (int i = 0; i < n; i++) {
    Op op;
    unsigned r = rng() % 100;
    // The bounds are cumulative: 55% STORE, 10% INSERT, 15% DELETE, 16% FETCH, 2% PASS and 2%
    // REOPEN. For example r = 79 is a DELETE and r = 80 a FETCH.
    op.kind = r < 55   ? Op::STORE
              : r < 65 ? Op::INSERT
              : r < 80 ? Op::DELETE
              : r < 96 ? Op::FETCH
              : r < 98 ? Op::PASS
                       : Op::REOPEN;
    op.key = pool[rng() % pool.size()];
    // Values up to 450 bytes: pages split often, and any two pairs share a
    // page, so no store runs out of splits.
    size_t len = rng() % 4 == 0 ? rng() % 451 : rng() % 160;
    if (op.kind == Op::STORE || op.kind == Op::INSERT) op.value = bytes(len);
    ops.push_back(op);
  }
  return ops;
}

// Keys that are only fetched or deleted, or were drawn for a PASS or REOPEN, are in the set too,
// so verify_store also looks for keys that must be absent.
std::set<std::string> workload_keys(const std::vector<Op> &ops) {
  std::set<std::string> keys;
  for (const Op &op : ops) keys.insert(op.key);
  return keys;
}

/* ------------------------------------------------------------- faults */

Fault::Mode Fault::mode = Fault::NONE;
long Fault::at, Fault::calls, Fault::writes;
int Fault::err;
bool Fault::fired, Fault::torn_overwrite, Fault::on_undo_slot;
char Fault::fired_call;
int64_t Fault::torn_offset;

namespace {

// Counts a call and tells whether it is the one to spoil. Once the fault has fired nothing more is
// counted, so `calls` stays at `at`. With `at` = -1 the count never matches, which is how a clean
// run measures its total.
bool hit(char call) {
  if (Fault::mode == Fault::NONE || Fault::mode == Fault::EXIT_AFTER || Fault::fired) return false;
  if (Fault::mode != Fault::FAIL && call != 'w') return false;  // short writes count writes
  if (++Fault::calls != Fault::at) return false;
  Fault::fired = true;
  Fault::fired_call = call;
  return true;
}

// Whether fd is a mapped writer's undo slot, whose failures the writer
// answers by writing with pwrite instead: no call fails for them.
bool is_undo_slot(int fd) {
  // readlink writes no terminator, hence the byte kept back for it. If the link cannot be read,
  // the descriptor counts as an ordinary file.
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return n > 5 && strcmp(path + n - 5, ".undo") == 0;
}

// The name is looked up only for the call that is hit, so the other calls pay nothing for it.
bool hit_fd(char call, int fd) {
  if (!hit(call)) return false;
  Fault::on_undo_slot = is_undo_slot(fd);
  return true;
}

int f_open(const char *path, int flags, mode_t mode) {
  if (hit('o')) return (errno = Fault::err, -1);
  return vorb_sys_default.open(path, flags, mode);
}
int f_fstat(int fd, struct stat *st) {
  if (hit('s')) return (errno = Fault::err, -1);
  return vorb_sys_default.fstat(fd, st);
}
ssize_t f_pread(int fd, void *buf, size_t n, off_t off) {
  // errno is set after hit_fd, whose readlink could otherwise overwrite it.
  if (hit_fd('r', fd)) return (errno = Fault::err, -1);
  return vorb_sys_default.pread(fd, buf, n, off);
}
// Syncs do not reach the disk: what these tests show (failed calls, killed
// processes) does not depend on them, and each would cost milliseconds.
// crash_state_test models what a sync makes durable.
int f_fdatasync(int) {
  if (hit('y')) return (errno = Fault::err, -1);
  return 0;
}
// Neither counted nor made to fail, unlike fdatasync.
int f_fsync(int) { return 0; }
int f_ftruncate(int fd, off_t len) {
  if (hit_fd('t', fd)) return (errno = Fault::err, -1);
  return vorb_sys_default.ftruncate(fd, len);
}
off_t f_lseek(int fd, off_t off, int whence) {
  if (hit('l')) return (errno = Fault::err, -1);
  return vorb_sys_default.lseek(fd, off, whence);
}
ssize_t f_pwrite(int fd, const void *buf, size_t n, off_t off) {
  // The write is done before the process ends, so the file holds exactly the first `at` writes.
  // _exit runs no destructors and closes no handle in an orderly way, much like a kill.
  if (Fault::mode == Fault::EXIT_AFTER) {
    ssize_t r = vorb_sys_default.pwrite(fd, buf, n, off);
    if (++Fault::writes == Fault::at) _exit(0);
    return r;
  }
  if (!hit_fd('w', fd)) return vorb_sys_default.pwrite(fd, buf, n, off);
  switch (Fault::mode) {
    case Fault::FAIL:
      return (errno = Fault::err, -1);
    case Fault::SHORT_ZERO:
      return 0;
    default: {
      // Cutting short a write over bytes that held nothing (a hole, the end
      // of the file, an empty page) cannot lose a pair.
      std::string before(n, '\0');
      // Bytes the read does not reach stay zero in `before`, so the part of the write beyond the
      // end of the file counts as empty.
      ssize_t got = vorb_sys_default.pread(fd, &before[0], n, off);
      Fault::torn_overwrite = got > 0 && before.find_first_not_of('\0') != std::string::npos;
      Fault::torn_offset = off;
      // A write of 1024 bytes puts down the first 512 and returns 512; the rest of the range keeps
      // its old bytes.
      return vorb_sys_default.pwrite(fd, buf, n / 2, off);
    }
  }
}

}  // namespace

// Clears the counters and results of the previous fault. Installing after the store is opened
// leaves the calls of that open out of the count.
void Fault::install(Mode m, long at_call, int errno_value) {
  mode = m;
  at = at_call;
  err = errno_value;
  calls = writes = 0;
  fired = torn_overwrite = on_undo_slot = false;
  fired_call = 0;
  torn_offset = -1;
  vorb_sys.open = f_open;
  vorb_sys.fstat = f_fstat;
  vorb_sys.pread = f_pread;
  vorb_sys.pwrite = f_pwrite;
  vorb_sys.lseek = f_lseek;
  vorb_sys.fdatasync = f_fdatasync;
  vorb_sys.fsync = f_fsync;
  vorb_sys.ftruncate = f_ftruncate;
}

// Leaves `fired`, `calls` and the other results in place, as callers read them after removal.
void Fault::remove() {
  mode = NONE;
  vorb_sys = vorb_sys_default;
}

/* ------------------------------------------------------------- runner */

std::string printable(const std::string &bytes) {
  // Space and backslash are escaped as well, so different keys never print alike: a space gives
  // \x20 and a backslash \x5c.
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    if (c >= 0x21 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The item points into the string without copying, so the string must outlive every use of the
// item.
static vorb_item as_item(const std::string &s) {
  vorb_item it = {const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
  return it;
}

// A failed open is not reported here: db stays null and the next run() tries again.
Runner::Runner(const std::string &n, uint32_t opts) : name(n), options(opts) { open(); }
Runner::~Runner() { close(); }

bool Runner::open() {
  db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options);
  return db != nullptr;
}

// Clearing db makes a second call harmless, as when the destructor follows an explicit close().
void Runner::close() {
  if (db) vorb_close(db);
  db = nullptr;
}

// Keeps only the first error, since later ones may merely follow from it. Operations are numbered
// from 1.
void Runner::check(bool ok, const std::string &what) {
  if (!ok && error.empty()) error = "operation " + std::to_string(ops_run) + ": " + what;
}

bool Runner::run(const Op &op) {
  ops_run++;
  // db is null here after a failed REOPEN or constructor. A REOPEN's fault is then already spent,
  // so this open has to succeed.
  if (db == nullptr && !open()) {
    check(false, "cannot open the store");
    return false;
  }
  // `fired` stays set for the rest of the run; comparing it with its earlier value ties the fault
  // to the call in which it struck.
  bool before = Fault::fired;
  if (sync_every > 0 && ops_run % sync_every == 0) {
    // A sync fails only through the fault; it changes no pair either way.
    if (vorb_sync(db) < 0) {
      check(!before && Fault::fired, "vorb_sync failed without a fault");
      failed_ops++;
    }
    // Taken again so that a fault spent in the sync does not excuse a failure of the operation
    // below.
    before = Fault::fired;
  }
  db->flags &= ~static_cast<uint32_t>(FLAG_IOERR);  // to see what this call sets
  const std::string k = printable(op.key);
  auto faulted = [&] { return !before && Fault::fired; };
  // Faults that the operation must report as a failure. After one in open, fstat or lseek, or on
  // the undo slot, either outcome is accepted.
  auto io_faulted = [&] {
    return faulted() && !Fault::on_undo_slot && (Fault::fired_call == 'r' || Fault::fired_call == 'w' ||
                         Fault::fired_call == 'y' || Fault::fired_call == 't');
  };
  auto ioerr = [&] { return (db->flags & FLAG_IOERR) != 0; };
  auto it = model.find(op.key);
  // A key is in one of three states: surely present, surely absent (not in the model), or
  // uncertain, when both flags are false and either answer is accepted.
  bool present = it != model.end() && !it->second.absent_ok;
  bool absent = it == model.end();
  // What the key may hold after a call that failed part way.
  auto uncertain = [&](const std::string *new_value, bool may_vanish) {
    // Starts from what was allowed before. If the key surely held "a", a failed store of "b"
    // allows "a" or "b" but not absence, and a failed delete allows "a" or nothing. A failed store
    // of "b" to an absent key allows "b" or nothing.
    Expect e;
    if (it != model.end())
      e = it->second;
    else
      e.absent_ok = true;
    if (new_value) e.values.insert(*new_value);
    if (may_vanish) e.absent_ok = true;
    model[op.key] = e;
  };

  switch (op.kind) {
    case Op::STORE:
    case Op::INSERT: {
      int mode = op.kind == Op::STORE ? VORB_REPLACE : VORB_INSERT;
      int32_t r = vorb_store(db, as_item(op.key), as_item(op.value), mode);
      if (r == -1) {
        check(faulted() && ioerr(), "store of " + k + " failed without a fault");
        failed_ops++;
        uncertain(&op.value, false);
        return false;
      }
      check(!io_faulted(), "store of " + k + " reported success through a failed call");
      // The refused insert proves the key is present but not with which value, so only absent_ok
      // is cleared.
      if (r == 1) {
        check(mode == VORB_INSERT && !absent, "insert of " + k + " found a key that is absent");
        if (it != model.end()) it->second.absent_ok = false;
      } else {
        check(r == 0, "store returned " + std::to_string(r));
        check(mode == VORB_REPLACE || !present, "insert of " + k + " missed the present key");
        // An acknowledged store ends all doubt: just this value is allowed from here on.
        model[op.key] = Expect{{op.value}, false};
      }
      return true;
    }
    case Op::DELETE: {
      int32_t r = vorb_delete(db, as_item(op.key));
      // -1 also means that the key was not found; the flag, cleared before the call, tells the two
      // apart.
      if (r == -1 && ioerr()) {
        check(faulted(), "delete of " + k + " failed without a fault");
        failed_ops++;
        uncertain(nullptr, true);
        return false;
      }
      check(!io_faulted(), "delete of " + k + " reported a result through a failed call");
      if (r == 0)
        check(!absent, "delete of " + k + " removed a key that is absent");
      else
        check(!present, "delete of " + k + " missed the present key");
      // Whether the delete removed the key or missed it, the key is now surely absent.
      model.erase(op.key);
      return true;
    }
    case Op::FETCH: {
      vorb_item v = vorb_fetch(db, as_item(op.key));
      // A null ptr without the flag means the key is absent, so a stored empty value must come
      // back with a ptr that is not null. A failed fetch changes nothing in the store, and the
      // model stays as it was.
      if (v.ptr == nullptr && ioerr()) {
        check(faulted(), "fetch of " + k + " failed without a fault");
        failed_ops++;
        return false;
      }
      check(!io_faulted(), "fetch of " + k + " reported a result through a failed call");
      if (v.ptr == nullptr) {
        check(!present, "fetch of " + k + " missed the present key");
        // Finding nothing settles an uncertain key as absent, so if it turns up later that is an
        // error.
        model.erase(op.key);
      } else {
        std::string got(v.ptr, v.size);
        check(!absent && it->second.values.count(got), "fetch of " + k + " gave a wrong value");
        model[op.key] = Expect{{got}, false};  // the file holds this now
      }
      return true;
    }
    case Op::PASS: {
      std::set<std::string> seen;
      for (vorb_item key = vorb_firstkey(db); key.ptr; key = vorb_nextkey(db))
        seen.insert(std::string(key.ptr, key.size));
      if (faulted()) return false;  // a pass ends early at a failed read
      for (auto &e : model)
        if (!e.second.absent_ok) check(seen.count(e.first), "a pass missed " + printable(e.first));
      return true;
    }
    case Op::REOPEN:
      close();
      if (!open()) {
        check(faulted(), "reopening failed without a fault");
        return false;
      }
      return true;
  }
  return true;
}

/* ------------------------------------------------------------- verify */

Verdict verify_store(const std::string &name, const std::map<std::string, Expect> &model,
                     const std::set<std::string> &keys, bool repair) {
  // The order matters: lookups first, then a check that changes nothing and counts the stale
  // copies, and only then the repair, whose result is held against that count.
  Verdict out;
  auto fail = [&](const std::string &what) {
    if (out.error.empty()) out.error = what;
  };
  auto lookups = [&](const char *when) {
    vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
    if (db == nullptr) return fail(std::string("cannot reopen ") + when);
    for (const std::string &key : keys) {
      vorb_item v = vorb_fetch(db, as_item(key));
      if (db->flags & FLAG_IOERR) fail(std::string("a page cannot be read ") + when);
      auto it = model.find(key);
      std::string k = printable(key) + " " + when;
      if (it == model.end()) {
        if (v.ptr) fail("deleted or never stored key found: " + k);
      } else if (v.ptr == nullptr) {
        if (!it->second.absent_ok) fail("acknowledged pair lost: " + k);
      } else if (!it->second.values.count(std::string(v.ptr, v.size))) {
        fail("wrong value for " + k);
      }
    }
    // A pass returns exactly what lookups find, each key once.
    std::set<std::string> seen;
    for (vorb_item key = vorb_firstkey(db); key.ptr; key = vorb_nextkey(db)) {
      // Copied because the fetch below uses the same handle in the middle of the pass; the pass
      // has to carry on correctly after it.
      std::string k(key.ptr, key.size);
      if (!seen.insert(k).second) fail("a pass returns " + printable(k) + " twice " + when);
      if (!vorb_fetch(db, as_item(k)).ptr)
        fail(std::string("a pass returns a key lookups miss ") + when);
    }
    // A null key ends the loop both at the end of the store and on a failure; vorb_error tells
    // which it was.
    if (vorb_error(db, nullptr) != VORB_ERR_NONE) fail(std::string("a pass failed ") + when);
    for (auto &e : model)
      if (!e.second.absent_ok && !seen.count(e.first))
        fail("a pass misses " + printable(e.first) + " " + when);
    vorb_close(db);
  };

  lookups("after reopening");
  check_result res;
  std::string finding;
  // Stale copies are no finding here; they are counted in res.stale. More than one allowed value
  // marks a key whose replacement failed, so a lost pair of that key is accepted.
  auto report = [&](const check_finding &f) {
    if (f.kind == CHECK_STALE) return;
    std::string key = f.key ? std::string(f.key, f.key_size) : "";
    // A lost pair of a key the store does not hold is the leftover of a
    // failed store or of a key deleted since; any other is damage.
    if (f.kind == CHECK_LOST && keys.count(key) &&
        (model.find(key) == model.end() || model.at(key).absent_ok ||
         model.at(key).values.size() > 1))
      return;
    if (finding.empty())
      finding = std::string(check_kind_name(f.kind)) + " on page " + std::to_string(f.page) +
                (f.key ? " key " + printable(key) : "");
  };
  if (check_store_named(name, false, &res, report) < 0) fail("the checker cannot read the store");
  if (!finding.empty()) fail("checker: " + finding);
  out.stale = res.stale;
  if (!repair || res.stale == 0) return out;

  if (check_store_named(name, true, &res, report) < 0) fail("repair failed");
  if (res.removed != out.stale) fail("repair removed a different number of copies");
  // A fresh count, so that the repair's own report is not taken as proof.
  check_store_named(name, false, &res);
  if (res.stale != 0) fail("stale copies remain after repair");
  lookups("after repair");
  return out;
}

// Works on descriptor 2 itself, so it silences output however it is written. The flush sends text
// buffered earlier to the real standard error. Nested objects must be destroyed in reverse order,
// or the wrong target is restored.
QuietStderr::QuietStderr() {
  fflush(stderr);
  saved_ = dup(2);
  int fd = ::open("/dev/null", O_WRONLY);
  dup2(fd, 2);
  ::close(fd);
}

QuietStderr::~QuietStderr() {
  dup2(saved_, 2);
  ::close(saved_);
}

std::string key_with_low_bits(const std::string &tag, uint32_t want, uint32_t mask,
                              uint32_t seed) {
  // This must be the engine's own hash, or the keys miss the pages the tests aim at. Each byte
  // does h = c + h * m modulo 2^32, so four more bytes multiply the prefix's hash by m four times;
  // doing that once leaves only the last bytes to compute per candidate.
  const uint32_t m = 65587;
  std::string prefix = tag + std::to_string(seed) + "-";
  uint32_t h = 0;
  for (unsigned char c : prefix) h = c + h * m;
  h *= m * m * m * m;
  // There is no upper bound: a mask of 16 bits takes some 65,536 tries on average. The four bytes
  // may include zeros, so the key is built with an explicit length.
  for (uint32_t i = 0;; i++) {
    unsigned char b[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                          static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    if (((h + ((b[0] * m + b[1]) * m + b[2]) * m + b[3]) & mask) == (want & mask))
      return prefix + std::string(reinterpret_cast<char *>(b), 4);
  }
}

// Keys of level d agree with `target` in the bits below d and differ in bit d. With a target
// ending in binary 10, level 0 wants a last bit of 1 and level 1 wants 00. Deeper keys share bit d
// with the target, so a split on that bit parts them from these four and the branch grows on the
// target's side. At d = 31 the mask wraps round to all ones, as it should.
std::vector<Op> deep_branch(uint32_t target, int depth) {
  std::vector<Op> build;
  for (int d = 0; d < depth; d++)
    for (uint32_t j = 0; j < 4; j++)
      build.push_back({Op::STORE, key_with_low_bits("b", target ^ (1u << d), (2u << d) - 1, j + 1),
                       std::string(220, 'b')});
  return build;
}
