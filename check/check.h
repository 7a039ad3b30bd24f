// The consistency checker: reads a store's two files and reports what a
// lookup would not see or would see wrongly.  Shared by the command-line
// tool, the tests and the fuzzers; internal to the project (libvorb does not
// carry it).
//
// A pair is reachable when it lies on the page its key's hash leads to
// through the directory, the page a fetch reads.  Findings come in two
// groups:
//   damage  - a directory file that is not whole blocks; a page that is not
//             well formed; a page holding pairs that no walk of the
//             directory reaches; a key held twice on its own page; a pair
//             off its page whose key is not found where it belongs (a lookup
//             misses it), or is found there with other bytes (the checker
//             cannot tell which of the two values is the current one);
//   stale   - a pair off its page whose key is found where it belongs with
//             the same value: a leftover of an interrupted split.  Lookups
//             never reach it and nothing is lost without it.  Also, kept by
//             repair, a copy with another value where an interrupted split
//             leaves one: on the page a split keeps, of a key the split
//             moved on (the page keeps every pair until its own rewrite, the
//             split's last write), or on the page a leaf's next split makes
//             (written before the directory bit that leads there).
// For the same reason the one page a leaf's next split would create may hold
// copies no walk reaches; that page alone is not called unreachable.  When
// it shares no key with its leaf, and the leaf holds no key that split
// would move there, it is no copy of the leaf: a split that finished made
// it and its directory bit was lost (or every pair copied there was deleted
// since, which the files cannot tell apart), and its pairs are lost pairs
// that the tool's repair puts back rather than copies a split left.
//
// Repair removes stale copies, pads a directory file to whole blocks (the
// bits added read as clear, as the missing ones did) and rewrites a page
// that is not well formed with the pairs that can be read from it intact.
// It never removes the only copy of a value: a copy that differs from the
// reachable one is reported and left where it is (`vorb rebuild` keeps only
// the reachable pairs).
#ifndef VORB_CHECK_H
#define VORB_CHECK_H

#include <stdint.h>

#include <functional>
#include <string>

enum check_kind {
  CHECK_DIR_LENGTH,   // damage: the directory file is not whole blocks (page -1)
  CHECK_BAD_PAGE,     // damage: the page fails the page check
  CHECK_UNREACHABLE,  // damage: the page holds pairs, and no walk leads to it
  CHECK_DUPLICATE,    // damage: a second copy of a key on the page it belongs to
  CHECK_LOST,         // damage: off its page, and its page does not hold the key
  CHECK_DIFFERS,      // damage: off its page, and its page holds another value
  CHECK_STALE,        // stale: off its page, and its page holds the same pair
                      //   (or, `other_value`, another value a split left)
};

// A short name for a kind: "directory length", "bad page", "unreachable
// page", "duplicate key", "lost pair", "differing copy", "stale copy".
const char *check_kind_name(check_kind kind);

struct check_finding {
  check_kind kind;
  int64_t page;       // the page where it was found; -1 for CHECK_DIR_LENGTH
  int64_t home;       // the page the key's hash leads to; -1 without a key
  const char *key;    // the key's bytes (valid during the callback); null for
  int32_t key_size;   //   the kinds about a file or a page
  bool removed;       // repair removed this stale copy, rewrote this bad page,
                      //   or padded the directory file
  bool other_value;   // CHECK_STALE: the copy holds another value (repair keeps it)
  // CHECK_BAD_PAGE: the pairs that can be read intact and lie on their page
  // (the ones a rewrite keeps), and the entries that cannot (lost by it;
  // an intact pair that only duplicates its reachable copy is not counted).
  // `elsewhere`: intact pairs whose key leads to another page (each is also
  // reported as a finding of its own: a stale copy, a differing copy or a
  // lost pair; counted in `unreadable` too when a rewrite loses it).
  int32_t intact;
  int32_t unreadable;
  int32_t elsewhere;
  int64_t dir_bytes;  // CHECK_DIR_LENGTH: the directory file's length
  // CHECK_LOST: a copy where an interrupted split leaves one, of a pair
  // deleted since (see check_pair's split_copy and next_split_page, which
  // says which of the two this is).
  bool deleted_since;
  bool next_split_page;
};

// Called once per finding, in file order.
using check_callback = std::function<void(const check_finding &)>;

// Every pair the checker reads intact, for a repair that builds a fresh
// store from them: the pairs of well-formed pages and the intact pairs of
// pages that fail the page check.
enum check_pair_kind {
  PAIR_FOUND,        // on the page its key leads to: what a lookup returns
  PAIR_DUPLICATE,    // a later copy of a key on its own page: lookups return the first
  PAIR_STALE,        // off its page; the page it leads to holds the same pair
  PAIR_STALE_OTHER,  // off its page with another value, where an interrupted split leaves one
  PAIR_DIFFERS,      // off its page; the page it leads to holds another value
  PAIR_LOST,         // off its page; the page it leads to lacks the key
};

struct check_pair {
  check_pair_kind kind;
  int64_t page;      // where it lies
  int64_t home;      // the page its key leads to
  const char *key;   // valid during the callback
  int32_t key_size;
  const char *value;
  int32_t value_size;
  bool bad_page;     // read from a page that fails the page check
  // PAIR_LOST: where a finished split leaves a copy on the page it kept, of
  // a key it moved on (so the pair the split moved was deleted since, or
  // its write was lost); or on the page the next split of its leaf would
  // make, which that split writes before it sets the directory bit.
  bool split_copy;
  bool next_split_page;
};

using check_pair_callback = std::function<void(const check_pair &)>;

struct check_result {
  int64_t pages = 0;       // pages the page file spans, holes included
  int64_t pages_read = 0;  // of those, pages read (holes are skipped)
  int64_t pairs = 0;       // pairs on pages that passed the page check
  int64_t reachable = 0;   // pairs on the page their hash leads to (duplicates included)
  bool dir_length = false;
  int64_t bad_pages = 0;
  int64_t unreachable_pages = 0;
  int64_t duplicates = 0;
  int64_t lost = 0;
  int64_t differing = 0;
  int64_t stale = 0;           // stale copies of the same bytes (repair removes them)
  int64_t stale_kept = 0;      // stale copies of other values (repair keeps them)
  int64_t removed = 0;         // stale copies removed by repair
  int64_t salvaged_pages = 0;  // bad pages repair rewrote
  int64_t salvaged_pairs = 0;  // intact pairs those pages kept
  int64_t salvage_lost = 0;    // entries of those pages that could not be kept

  bool damaged() const {
    return dir_length || bad_pages != 0 || unreachable_pages != 0 || duplicates != 0 ||
           lost != 0 || differing != 0;
  }
  bool clean() const { return !damaged() && stale == 0 && stale_kept == 0; }
};

// The checker proper, with a plain callback (`report` may be null).  The
// library holds no standard-library template code, so the calls below,
// which take a std::function, are made inline in the caller.
int check_store_raw(const char *dir_name, const char *page_name, bool repair,
                    check_result *result, void (*report)(void *ctx, const check_finding &),
                    void *ctx);

// The checker on two open files (read only; the caller keeps them open and
// may hold a lock on them meanwhile), also calling `pair` (may be null)
// with every pair read intact.
int check_store_fds_raw(int dir_fd, int page_fd, check_result *result,
                        void (*report)(void *ctx, const check_finding &),
                        void (*pair)(void *ctx, const check_pair &), void *ctx);

inline int check_store_fds(int dir_fd, int page_fd, check_result *result,
                           const check_callback &report = check_callback(),
                           const check_pair_callback &pair = check_pair_callback()) {
  struct Both {
    const check_callback *report;
    const check_pair_callback *pair;
  } both = {&report, &pair};
  auto on_finding = [](void *ctx, const check_finding &f) {
    (*static_cast<Both *>(ctx)->report)(f);
  };
  auto on_pair = [](void *ctx, const check_pair &p) { (*static_cast<Both *>(ctx)->pair)(p); };
  return check_store_fds_raw(dir_fd, page_fd, result, report ? +on_finding : nullptr,
                             pair ? +on_pair : nullptr, &both);
}

// Checks the store made of `dir_name` and `page_name`, opened read only
// (with `repair`, both are opened for writing and repaired as said above,
// each changed page written back once).  Fills `*result` and calls `report`
// (which may be empty) for every finding.  Returns 0 when both files could
// be read to the end, whatever they hold; -1 with errno when a file cannot
// be opened or read (or, with `repair`, written), or when the directory
// file is 2^28 bytes or more (EFBIG), as the engine refuses it too.
// `*result` then holds what was found up to there.
inline int check_store(const char *dir_name, const char *page_name, bool repair,
                       check_result *result, const check_callback &report = check_callback()) {
  auto call = [](void *ctx, const check_finding &f) {
    (*static_cast<const check_callback *>(ctx))(f);
  };
  return check_store_raw(dir_name, page_name, repair, result, report ? +call : nullptr,
                         const_cast<check_callback *>(&report));
}

// The same for the store with base name `name` (name.dir and name.pag).
inline int check_store_named(const std::string &name, bool repair, check_result *result,
                             const check_callback &report = check_callback()) {
  return check_store((name + ".dir").c_str(), (name + ".pag").c_str(), repair, result, report);
}

#endif  // VORB_CHECK_H
