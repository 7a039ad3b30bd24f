// `stats` and `check`: whole-store inspection.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "progress.h"
#include "scan.h"
#include "tool_store.h"

namespace {

std::string key_of(const check_finding &f) { return shown(std::string(f.key, f.key_size)); }

std::string plural(int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_finding(const std::string &name, const check_finding &f) {
  std::string line = f.page >= 0 ? "page " + std::to_string(f.page) + ": " : "";
  std::string home = std::to_string(f.home);
  switch (f.kind) {
    case CHECK_DIR_LENGTH:
      line += "directory: " + name + ".dir is " + std::to_string(f.dir_bytes) +
              " bytes, not whole " + std::to_string(DIR_BLOCK_SIZE) + "-byte blocks" +
              (f.removed ? " (padded with clear bits)" : "");
      break;
    case CHECK_BAD_PAGE:
      line += "bad page: not well formed; " + plural(f.intact, "pair", "pairs") +
              " can be read intact, " + plural(f.unreadable, "entry", "entries") + " cannot" +
              (f.removed ? " (rewritten with the intact pairs)" : "");
      break;
    case CHECK_UNREACHABLE:
      line += "unreachable page: it holds pairs, and no walk of the directory leads here";
      break;
    case CHECK_DUPLICATE:
      line += "duplicate key " + key_of(f);
      break;
    case CHECK_LOST:
      line += "lost pair: key " + key_of(f) + " belongs on page " + home +
              ", which does not hold it";
      break;
    case CHECK_DIFFERS:
      line += "differing copy of key " + key_of(f) + ": its pair on page " + home +
              ", which lookups read, holds another value";
      break;
    case CHECK_STALE:
      line += "stale copy of key " + key_of(f) + ", whose pair is on page " + home +
              (f.other_value ? ", with another value (kept)" : f.removed ? " (removed)" : "");
      break;
  }
  puts(line.c_str());
}

}  // namespace

int cmd_check(const Options &o, const Args &a) {
  std::string name;
  {
    // Opened once only to name the file that is missing or unreadable.
    ToolStore s(a[0]);
    if (!s.open(o.repair ? Access::write : Access::read)) return kFailed;
    name = s.name();
  }
  check_result r;
  errno = 0;
  if (check_store_named(name, o.repair, &r,
                        [&](const check_finding &f) { print_finding(name, f); }) != 0) {
    complain(sys_error(name));
    return kFailed;
  }
  std::string summary = plural(r.pages, "page", "pages") + ", " + plural(r.pairs, "pair", "pairs");
  if (r.clean()) {
    printf("%s: no damage\n", summary.c_str());
    return kOk;
  }
  std::vector<std::string> parts;
  if (r.dir_length) parts.push_back("a directory file cut short");
  if (r.bad_pages) parts.push_back(plural(r.bad_pages, "bad page", "bad pages"));
  if (r.unreachable_pages)
    parts.push_back(plural(r.unreachable_pages, "unreachable page", "unreachable pages"));
  if (r.duplicates) parts.push_back(plural(r.duplicates, "duplicate key", "duplicate keys"));
  if (r.lost) parts.push_back(plural(r.lost, "lost pair", "lost pairs"));
  if (r.differing) parts.push_back(plural(r.differing, "differing copy", "differing copies"));
  if (r.stale) {
    std::string s = plural(r.stale, "stale copy", "stale copies");
    if (o.repair) s += " (" + std::to_string(r.removed) + " removed)";
    parts.push_back(s);
  }
  if (r.stale_kept)
    parts.push_back(plural(r.stale_kept, "stale copy", "stale copies") + " of other values");
  std::string list;
  for (size_t i = 0; i < parts.size(); i++) list += (i ? ", " : "") + parts[i];
  printf("%s: %s\n", summary.c_str(), list.c_str());

  // What to do next.
  if (r.salvaged_pages)
    printf("rewrote %s with %s; %s could not be read\n",
           plural(r.salvaged_pages, "bad page", "bad pages").c_str(),
           plural(r.salvaged_pairs, "intact pair", "intact pairs").c_str(),
           plural(r.salvage_lost, "entry", "entries").c_str());
  if (r.stale > r.removed)
    printf("stale copies are harmless to lookups; 'vorb check --repair' removes them\n");
  if ((r.bad_pages > r.salvaged_pages) || (r.dir_length && !o.repair))
    printf("'vorb check --repair' rewrites bad pages with the pairs that can be read intact "
           "and pads a directory file cut short\n");
  if (r.stale_kept || r.differing)
    printf("copies with other values are kept: lookups read the pair on its page, and "
           "'vorb rebuild' keeps only those\n");
  if (r.damaged()) {
    complain(name + (o.repair ? ": the store was damaged" : ": the store is damaged"));
    return kFailed;
  }
  return kOk;
}

int cmd_stats(const Options &o, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return kFailed;
  const std::string &name = s.name();
  Directory dir;
  if (!dir.load(s.db()->dir_fd)) {
    complain(sys_error(name + ".dir"));
    return kFailed;
  }
  std::vector<int64_t> leaves;
  int64_t splits = 0;
  if (!dir.depths(&leaves, &splits)) {
    complain(name + ".dir: the directory tree is too large to walk: the file is damaged");
    return kFailed;
  }
  // Apparent and allocated sizes: a page file grows sparse, by splits that
  // make pages far beyond its last one.
  struct stat pag, dir_st;
  if (fstat(s.db()->page_fd, &pag) < 0 || fstat(s.db()->dir_fd, &dir_st) < 0) {
    complain(sys_error(name));
    return kFailed;
  }
  PageScan scan;
  Progress progress("stats", "pages", (pag.st_size + PAGE_SIZE - 1) / PAGE_SIZE);
  if (!scan_pages(s.db()->page_fd, dir, &scan,
                  [&](int64_t done, int64_t) { progress.update(done); })) {
    complain(sys_error(name + ".pag"));
    return kFailed;
  }
  progress.finish();
  long long pag_bytes = pag.st_size, pag_alloc = static_cast<long long>(pag.st_blocks) * 512;
  long long dir_bytes = dir_st.st_size, dir_alloc = static_cast<long long>(dir_st.st_blocks) * 512;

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
    printf("],\"stale_pairs\":%lld,\"damaged_pages\":%zu,", (long long)scan.stale_pairs,
           scan.damaged.size());
    printf("\"page_file\":{\"bytes\":%lld,\"allocated\":%lld},"
           "\"dir_file\":{\"bytes\":%lld,\"allocated\":%lld}}\n",
           pag_bytes, pag_alloc, dir_bytes, dir_alloc);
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
    printf("page file       %lld bytes (%lld allocated)\n", pag_bytes, pag_alloc);
    printf("directory file  %lld bytes (%lld allocated)\n", dir_bytes, dir_alloc);
    if (scan.stale_pairs) printf("stale copies    %lld\n", (long long)scan.stale_pairs);
    if (!scan.damaged.empty()) printf("damaged pages   %zu\n", scan.damaged.size());
  }
  if (!scan.damaged.empty()) {
    complain(name + ".pag: page " + std::to_string(scan.damaged[0]) +
             " is damaged; the figures leave out its pairs (see 'vorb check')");
    return kFailed;
  }
  return kOk;
}
