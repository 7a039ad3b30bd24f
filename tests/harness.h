// What the reliability tests share: a deterministic workload of mixed
// operations, a fault injector on the engine's system-call table, a model of
// what the store must hold, and the verification of a store after a fault
// or a crash.
#ifndef VORB_TESTS_HARNESS_H
#define VORB_TESTS_HARNESS_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorb.h"

struct Op {
  enum Kind { STORE, INSERT, DELETE, FETCH, PASS, REOPEN } kind;
  std::string key, value;
};

// `n` operations over a pool of `keys` keys of arbitrary bytes, with values
// large enough that the store splits many pages.  Same seed, same list.
std::vector<Op> make_workload(uint32_t seed, int n, int keys);
// Every key the workload uses.
std::set<std::string> workload_keys(const std::vector<Op> &ops);

// Replaces entries of vorb_sys.  One fault per run: the `at`-th counted
// call (1-based) fails or is cut short.  FAIL counts open, fstat, pread,
// pwrite, lseek, fdatasync and ftruncate; the other modes count writes
// alone.
struct Fault {
  enum Mode {
    NONE,
    FAIL,        // the call returns -1 with `err`
    SHORT_ZERO,  // a write transfers nothing and returns 0
    TORN,        // a write transfers the first half of its bytes
    EXIT_AFTER,  // _exit(0) right after the `at`-th write (writes counted alone)
  };
  static Mode mode;
  static long at;
  static int err;
  static long calls, writes;
  static bool fired;
  static char fired_call;      // 'o' open, 's' fstat, 'r' pread, 'w' pwrite, 'l' lseek,
                               // 'y' fdatasync, 't' ftruncate
  static bool torn_overwrite;  // the torn write cut short a write over bytes in use
  static bool on_undo_slot;    // the fault hit a read or write of NAME.undo
  static int64_t torn_offset;

  static void install(Mode m, long at_call, int errno_value = 0);
  static void remove();
};

// What a key may hold: one of `values`, or nothing when `absent_ok`.
struct Expect {
  std::set<std::string> values;
  bool absent_ok = false;
};

// Runs operations on a store against the model.  The result of every
// operation that saw no fault must match the model exactly.
class Runner {
 public:
  // `options` are vorb_open_with's, for every open of the store.
  explicit Runner(const std::string &name, uint32_t options = 0);
  ~Runner();
  // False when the operation failed because of the injected fault (its key
  // then becomes uncertain).  Sets `error` on a result that is wrong.
  bool run(const Op &op);
  void close();

  std::string name;
  vorb_handle *db = nullptr;
  std::map<std::string, Expect> model;  // keys absent for sure are left out
  std::string error;                    // first wrong result seen
  long ops_run = 0, failed_ops = 0;
  uint32_t options = 0;
  // vorb_sync before every this many operations (0: never).
  int sync_every = 0;

 private:
  bool open();
  void check(bool ok, const std::string &what);
};

struct Verdict {
  std::string error;  // empty when the store holds what it must
  int64_t stale = 0;  // stale copies the checker saw
};

// Opens the store afresh and checks it against the model: every key that
// must be present is found with an allowed value, every other key of `keys`
// is absent, a full pass returns exactly the present keys, and the checker
// finds no bad page and no duplicate, and no lost pair but of an uncertain
// key.  With `repair`, then removes the stale copies and checks again.
Verdict verify_store(const std::string &name, const std::map<std::string, Expect> &model,
                     const std::set<std::string> &keys, bool repair);

// Silences standard error (the split message) for the life of the object.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();

 private:
  int saved_;
};

std::string printable(const std::string &bytes);

// A key "<tag><seed>-" plus four bytes whose hash has `want` in the bits of
// `mask`, found without building each candidate.
std::string key_with_low_bits(const std::string &tag, uint32_t want, uint32_t mask,
                              uint32_t seed);

// Stores that split one branch of the tree down to `depth` levels below
// the hash bits `target`, so that walks to it read blocks of the directory
// past the first.
std::vector<Op> deep_branch(uint32_t target, int depth);

#endif  // VORB_TESTS_HARNESS_H
