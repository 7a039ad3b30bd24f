// The consistency checker: reads a store's two files and reports what a
// lookup would not see or would see wrongly.  Shared by the tests and the
// command-line tool; internal to the project (not exported by libvorb).
//
// A pair is reachable when it lies on the page its key's hash leads to
// through the directory, the page a fetch reads.  Findings come in two
// groups:
//   damage  - a page that is not well formed, a key held twice on its own
//             page, or a pair off its page whose key is not found on the
//             page where it belongs (a lookup would miss it);
//   stale   - a pair off its page whose key IS found where it belongs, the
//             leftover of an interrupted split.  Lookups never reach it, but
//             a pass over the page file returns its key a second time.
// Only stale copies can be repaired: repair removes them, and never touches
// a page's reachable pairs, so the only copy of a pair is never removed.
#ifndef VORB_CHECK_H
#define VORB_CHECK_H

#include <stdint.h>

#include <functional>
#include <string>

enum check_kind {
  CHECK_BAD_PAGE,   // damage: the page fails the page check; its pairs are not read
  CHECK_DUPLICATE,  // damage: a second copy of a key on the page it belongs to
  CHECK_LOST,       // damage: off its page, and its page does not hold the key
  CHECK_STALE,      // stale: off its page, and its page holds the key
};

// A short name for a kind: "bad page", "duplicate key", "lost pair",
// "stale copy".
const char *check_kind_name(check_kind kind);

struct check_finding {
  check_kind kind;
  int64_t page;       // the page where it was found
  int64_t home;       // the page the key's hash leads to; -1 for CHECK_BAD_PAGE
  const char *key;    // the key's bytes (valid during the callback); null for
  int32_t key_size;   //   CHECK_BAD_PAGE
  bool removed;       // repair removed this stale copy from `page`
};

// Called once per finding, in page order.
using check_callback = std::function<void(const check_finding &)>;

struct check_result {
  int64_t pages = 0;       // pages read (holes in a sparse page file are skipped)
  int64_t pairs = 0;       // pairs on pages that passed the page check
  int64_t reachable = 0;   // pairs on the page their hash leads to (duplicates included)
  int64_t bad_pages = 0;
  int64_t duplicates = 0;
  int64_t lost = 0;
  int64_t stale = 0;
  int64_t removed = 0;     // stale copies removed by repair

  bool damaged() const { return bad_pages != 0 || duplicates != 0 || lost != 0; }
  bool clean() const { return !damaged() && stale == 0; }
};

// The checker proper, with a plain callback (`report` may be null).  The
// library holds no standard-library template code, so the calls below,
// which take a std::function, are made inline in the caller.
int check_store_raw(const char *dir_name, const char *page_name, bool repair,
                    check_result *result, void (*report)(void *ctx, const check_finding &),
                    void *ctx);

// Checks the store made of `dir_name` and `page_name`, opened read only
// (with `repair`, the page file is opened for writing and every stale copy
// is removed from its page, each changed page written back once).  Fills
// `*result` and calls `report` (which may be empty) for every finding.
// Returns 0 when both files could be read to the end, whatever they hold;
// -1 with errno when a file cannot be opened or read (or, with `repair`,
// written), or when the directory file is 2^28 bytes or more (EFBIG), as the
// engine refuses it too.  `*result` then holds what was found up to there.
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
