// `stats` and `check`: whole-store inspection.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "progress.h"
#include "scan.h"
#include "tool_store.h"

namespace {

std::string shown(const char *key, int32_t size) {
  return "'" + encode(std::string(key, size), Form::escape) + "'";
}

std::string plural(int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_finding(const check_finding &f) {
  std::string line = "page " + std::to_string(f.page) + ": ";
  switch (f.kind) {
    case CHECK_BAD_PAGE:
      line += "bad page: not well formed, its pairs cannot be read";
      break;
    case CHECK_DUPLICATE:
      line += "duplicate key " + shown(f.key, f.key_size);
      break;
    case CHECK_LOST:
      line += "lost pair: key " + shown(f.key, f.key_size) + " belongs on page " +
              std::to_string(f.home) + ", which does not hold it";
      break;
    case CHECK_STALE:
      line += "stale copy of key " + shown(f.key, f.key_size) + ", whose pair is on page " +
              std::to_string(f.home) + (f.removed ? " (removed)" : "");
      break;
  }
  puts(line.c_str());
}

}  // namespace

int cmd_check(const Options &o, const Args &a) {
  {
    // Opened once only to name the file that is missing or unreadable.
    ToolStore s(a[0]);
    if (!s.open(o.repair, false)) return kFailed;
  }
  check_result r;
  errno = 0;
  if (check_store_named(a[0], o.repair, &r, print_finding) != 0) {
    complain(sys_error(a[0]));
    return kFailed;
  }
  std::string summary = plural(r.pages, "page", "pages") + ", " + plural(r.pairs, "pair", "pairs");
  if (r.clean()) {
    printf("%s: no damage\n", summary.c_str());
    return kOk;
  }
  std::vector<std::string> parts;
  if (r.bad_pages) parts.push_back(plural(r.bad_pages, "bad page", "bad pages"));
  if (r.duplicates) parts.push_back(plural(r.duplicates, "duplicate key", "duplicate keys"));
  if (r.lost) parts.push_back(plural(r.lost, "lost pair", "lost pairs"));
  if (r.stale) {
    std::string s = plural(r.stale, "stale copy", "stale copies");
    if (o.repair) s += " (" + std::to_string(r.removed) + " removed)";
    parts.push_back(s);
  }
  std::string list;
  for (size_t i = 0; i < parts.size(); i++) list += (i ? ", " : "") + parts[i];
  printf("%s: %s\n", summary.c_str(), list.c_str());
  if (r.stale > r.removed)
    printf("stale copies are harmless to lookups; 'vorb check --repair' removes them\n");
  if (r.damaged()) {
    complain(a[0] + ": the store is damaged");
    return kFailed;
  }
  return kOk;
}

int cmd_stats(const Options &o, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(false, false)) return kFailed;
  Directory dir;
  if (!dir.load(s.db()->dir_fd)) {
    complain(sys_error(a[0] + ".dir"));
    return kFailed;
  }
  std::vector<int64_t> leaves;
  int64_t splits = 0;
  if (!dir.depths(&leaves, &splits)) {
    complain(a[0] + ".dir: the directory tree is too large to walk: the file is damaged");
    return kFailed;
  }
  PageScan scan;
  struct stat st;
  int64_t pages = fstat(s.db()->page_fd, &st) == 0 ? (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE : 0;
  Progress progress("stats", "pages", pages);
  if (!scan_pages(s.db()->page_fd, dir, &scan,
                  [&](int64_t done, int64_t) { progress.update(done); })) {
    complain(sys_error(a[0] + ".pag"));
    return kFailed;
  }
  progress.finish();

  int64_t capacity = scan.pages * PAGE_SIZE;
  double fill = capacity > 0 ? static_cast<double>(scan.used_bytes) / capacity : 0.0;
  int depth = static_cast<int>(leaves.size()) - 1;
  bool have_largest = scan.largest_key >= 0;
  if (o.json) {
    printf("{\"pairs\":%lld,\"pages\":%lld,\"empty_pages\":%lld,\"bytes_used\":%lld,"
           "\"fill_factor\":%.4f,\"pair_bytes\":%lld,",
           (long long)scan.pairs, (long long)scan.pages, (long long)scan.empty_pages,
           (long long)scan.used_bytes, fill, (long long)scan.pair_bytes);
    if (have_largest)
      printf("\"largest_pair\":{\"bytes\":%d,\"key_bytes\":%d,\"value_bytes\":%d},",
             scan.largest_key + scan.largest_value, scan.largest_key, scan.largest_value);
    else
      printf("\"largest_pair\":null,");
    printf("\"directory_bits\":%lld,\"directory_bit_capacity\":%lld,\"depth\":%d,"
           "\"pages_by_depth\":[",
           (long long)splits, (long long)dir.bits(), depth);
    bool first = true;
    for (size_t d = 0; d < leaves.size(); d++) {
      if (leaves[d] == 0) continue;
      printf("%s{\"depth\":%zu,\"pages\":%lld}", first ? "" : ",", d, (long long)leaves[d]);
      first = false;
    }
    printf("],\"stale_pairs\":%lld,\"damaged_pages\":%zu}\n", (long long)scan.stale_pairs,
           scan.damaged.size());
  } else {
    printf("pairs           %lld\n", (long long)scan.pairs);
    printf("pages           %lld (%lld empty)\n", (long long)scan.pages,
           (long long)scan.empty_pages);
    printf("bytes used      %lld of %lld\n", (long long)scan.used_bytes, (long long)capacity);
    printf("fill factor     %.1f%%\n", fill * 100);
    printf("pair bytes      %lld (keys and values)\n", (long long)scan.pair_bytes);
    if (have_largest)
      printf("largest pair    %d bytes (key %d, value %d)\n",
             scan.largest_key + scan.largest_value, scan.largest_key, scan.largest_value);
    else
      printf("largest pair    none\n");
    printf("directory bits  %lld set of %lld\n", (long long)splits, (long long)dir.bits());
    printf("tree depth      %d\n", depth);
    printf("pages by depth\n");
    int64_t most = 0;
    for (int64_t n : leaves) most = n > most ? n : most;
    for (size_t d = 0; d < leaves.size(); d++) {
      if (leaves[d] == 0) continue;
      int bar = static_cast<int>((leaves[d] * 40 + most - 1) / most);
      printf("  %2zu %10lld  %s\n", d, (long long)leaves[d], std::string(bar, '#').c_str());
    }
    if (scan.stale_pairs) printf("stale copies    %lld\n", (long long)scan.stale_pairs);
    if (!scan.damaged.empty()) printf("damaged pages   %zu\n", scan.damaged.size());
  }
  if (!scan.damaged.empty()) {
    complain(a[0] + ".pag: page " + std::to_string(scan.damaged[0]) +
             " is damaged; the figures leave out its pairs (see 'vorb check')");
    return kFailed;
  }
  return kOk;
}
