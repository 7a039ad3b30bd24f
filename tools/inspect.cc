// `stats` and `check`: whole-store inspection.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <memory>

#include "check.h"
#include "fresh_store.h"
#include "replace.h"
#include "commands.h"
#include "progress.h"
#include "scan.h"
#include "sidefile.h"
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
      line += "bad page: not well formed; " + plural(f.intact + f.elsewhere, "pair", "pairs") +
              " can be read intact" +
              (f.elsewhere ? " (" + std::to_string(f.elsewhere) + " of them of keys that lead "
                             "to other pages)" : std::string()) +
              ", " + plural(f.unreadable, "entry", "entries") + " cannot";
      break;
    case CHECK_UNREACHABLE:
      line += "unreachable page: it holds pairs, and no walk of the directory leads here";
      break;
    case CHECK_DUPLICATE:
      line += "duplicate key " + key_of(f);
      break;
    case CHECK_LOST:
      line += "lost pair: key " + key_of(f) + " belongs on page " + home +
              ", which does not hold it" +
              (!f.deleted_since ? " (its bytes are intact: a repair puts it back)"
               : f.next_split_page
                   ? ": a copy an interrupted split left, so it was deleted since, unless the "
                     "directory lost bits (a repair brings it back only then)"
                   : ": a copy an interrupted split left, so it was deleted since (a repair "
                     "does not bring it back)");
      break;
    case CHECK_DIFFERS:
      line += "differing copy of key " + key_of(f) + ": its pair on page " + home +
              ", which lookups read, holds another value";
      break;
    case CHECK_STALE:
      line += "stale copy of key " + key_of(f) + ", whose pair is on page " + home +
              (f.other_value ? ", with another value" : "");
      break;
  }
  puts(line.c_str());
}

}  // namespace

namespace {

// What a repair did with the pairs it read.
struct Salvage {
  int64_t kept = 0;          // pairs in the new store
  int64_t restored = 0;      // of those, put back where lookups find them
  int64_t other_values = 0;  // copies of keys whose lookups return another value
  int64_t deleted = 0;       // copies a split left behind of pairs deleted since
  int64_t unplaced = 0;      // pairs no split could place
};

bool same_files(const std::string &a, const std::string &b) {
  for (const char *ext : {".pag", ".dir"}) {
    struct stat x, y;
    if (lstat((a + ext).c_str(), &x) < 0 || lstat((b + ext).c_str(), &y) < 0 ||
        x.st_dev != y.st_dev || x.st_ino != y.st_ino)
      return false;
  }
  return true;
}

// A free name for the old files, or the name they already have beside the
// store (a repair killed before its move left them linked there).
std::string backup_name(const std::string &name, bool *linked) {
  std::string b = name + ".before-repair";
  *linked = false;
  struct stat st;
  for (int i = 2; lstat((b + ".pag").c_str(), &st) == 0 || lstat((b + ".dir").c_str(), &st) == 0;
       i++) {
    if ((*linked = same_files(name, b))) return b;
    b = name + ".before-repair-" + std::to_string(i);
  }
  return b;
}

}  // namespace

// A page file whose directory file is gone, opened and locked as the
// engine would, for a repair that puts its pairs back where lookups find
// them; the directory reads as empty.
class LonePageFile {
 public:
  ~LonePageFile() {
    if (page_fd >= 0) close(page_fd);
    if (dir_fd >= 0) close(dir_fd);
  }
  int open(const std::string &name, bool write) {
    const std::string pag = name + ".pag";
    for (int tries = 0; tries < 100; tries++) {
      page_fd = ::open(pag.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
      struct stat st, now;
      if (page_fd < 0 || fstat(page_fd, &st) < 0) {
        complain(sys_error(pag));
        return kFailed;
      }
      if (!S_ISREG(st.st_mode)) {
        complain(pag + ": not a regular file");
        return kFailed;
      }
      if (open_rules.lock && !lock_waiting(page_fd, write ? LOCK_EX : LOCK_SH)) {
        if (errno == EWOULDBLOCK) {
          complain(in_use(name));
          return kInUse;
        }
        complain(sys_error(pag));
        return kFailed;
      }
      if (stat(pag.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
        dir_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return dir_fd >= 0 ? kOk : (complain(sys_error("/dev/null")), kFailed);
      }
      close(page_fd);  // replaced meanwhile: the new one is the store's
      page_fd = -1;
    }
    complain(name + ": its files keep being replaced; try again");
    return kInUse;
  }
  int page_fd = -1, dir_fd = -1;
};

// The moment a file last changed, for messages.
std::string changed_at(const struct timespec &t) {
  char buf[64];
  struct tm tm;
  time_t secs = t.tv_sec;
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", localtime_r(&secs, &tm));
  return buf;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// After a repair, each file kept of before it gets as its modification time
// the change time of the file that replaced it: `--undo` compares them, and
// a store written since (any write changes a file's change time, which no
// one can set) is not silently put back over.
void stamp_backup(int old_fd, const struct stat &now_in_place) {
  if (old_fd < 0) return;
  struct timespec times[2] = {{0, UTIME_OMIT}, now_in_place.st_ctim};
  futimens(old_fd, times);
}

// `check --undo`: puts back the files a repair kept, the newest first.
// Each must pass the checks of a side file against the store's page file;
// the store must not have been written since the repair, unless --force.
int undo_repair(const Options &o, const std::string &name, Lease &lease) {
  std::string backup;
  for (int i = 1; store_exists(name + ".before-repair" + (i == 1 ? "" : "-" + std::to_string(i)));
       i++)
    backup = name + ".before-repair" + (i == 1 ? "" : "-" + std::to_string(i));
  if (backup.empty()) {
    complain(name + ": no files of before a repair (" + name + ".before-repair.pag) to put back");
    return kFailed;
  }
  ToolStore s(name);
  if (!s.open(Access::write)) return s.status();
  struct stat pag_now, dir_now;
  if (fstat(s.db()->page_fd, &pag_now) < 0 || fstat(s.db()->dir_fd, &dir_now) < 0) {
    complain(sys_error(name));
    return kFailed;
  }
  // Held as a mover holds its new page file, so that no other command
  // takes the move for an interrupted one.
  int fds[2] = {-1, -1};
  const char *exts[] = {".pag", ".dir"};
  bool made_dir = false;
  auto give_up = [&](int status) {
    for (int f : fds)
      if (f >= 0) close(f);
    if (made_dir) unlink((backup + ".dir").c_str());
    return status;
  };
  for (int i = 0; i < 2; i++) {
    const std::string path = backup + exts[i];
    side_clear_refusal();
    int got = side_open(path.c_str(), O_RDONLY, &pag_now, &fds[i]);
    if (got == 0 && i == 1) {
      // A repair of a page file without a directory kept no directory
      // file: the store goes back to one that records no split.
      fds[1] = side_create(path.c_str(), O_RDONLY, pag_now.st_mode & 0666, &pag_now);
      made_dir = fds[1] >= 0;
      if (made_dir) continue;
    }
    if (got != 1) {
      complain(side_refusal()[0] != '\0' ? std::string(side_refusal()) : sys_error(path));
      complain(name + ": the files of before the repair were not put back; nothing was changed");
      return give_up(kFailed);
    }
  }
  struct stat kept[2];
  if (fstat(fds[0], &kept[0]) < 0 || fstat(fds[1], &kept[1]) < 0) {
    complain(sys_error(backup));
    return give_up(kFailed);
  }
  const struct stat *now[2] = {&pag_now, &dir_now};
  for (int i = 0; i < 2 && !o.force; i++) {
    if (i == 1 && made_dir) continue;  // nothing was kept to compare with
    if (same_time(kept[i].st_mtim, now[i]->st_ctim)) continue;
    complain(name + exts[i] + " was changed at " + changed_at(now[i]->st_ctim) + ", after the "
             "repair that kept " + backup + exts[i] + " (or by it, if it was made by an older "
             "vorb): putting the old files back would lose that change; nothing was changed "
             "('vorb check --undo --force' puts them back anyway)");
    return give_up(kNo);
  }
  int r = lease.take(name, s.db()->page_fd, s.db()->dir_fd);
  if (r != kOk) return give_up(r);
  if (open_rules.lock && flock(fds[0], LOCK_EX | LOCK_NB) < 0) {
    complain(sys_error(backup + ".pag"));
    return give_up(kFailed);
  }
  size_t slash = backup.rfind('/');
  FreshStore back(name, slash == std::string::npos ? backup : backup.substr(slash + 1));
  r = back.commit(true);
  made_dir = made_dir && r != kOk && access((name + ".swap").c_str(), F_OK) != 0;
  give_up(r);
  if (r != kOk) return r;
  printf("%s: the files of before the repair are back in place (they were %s.dir and .pag)\n",
         name.c_str(), backup.c_str());
  return kOk;
}

namespace {

int check_once(const Options &o, const std::string &name, Lease &lease, int attempt);

}  // namespace

int cmd_check(const Options &o, const Args &a) {
  std::string name;
  if (!resolve_store_name(a[0], &name)) return kFailed;
  int attempt = 0;
  if (o.undo)
    return retry_while_in_use(name, [&](Lease &lease) { return undo_repair(o, name, lease); });
  if (!o.repair || o.dry_run) {
    Lease none;
    return check_once(o, name, none, 0);
  }
  return retry_while_in_use(name, [&](Lease &lease) { return check_once(o, name, lease, attempt++); });
}

namespace {

int check_once(const Options &o, const std::string &name, Lease &lease, int attempt) {
  if (attempt > 0)
    printf("another process opened the store meanwhile: checking it again\n");
  int pending = finish_pending_swap(name);
  if (pending != kOk) return pending;
  const bool rewrite = o.repair && !o.dry_run;
  // The whole check runs under the store's lock, on the files the lock is
  // on: shared for a check, exclusive for a repair, which then holds it
  // until the repaired files are in place.
  ToolStore s(name);
  LonePageFile lone;
  struct stat st;
  int page_fd, dir_fd;
  // (A page file of one page needs no directory: the store is complete.)
  const bool no_dir = o.repair && stat((name + ".pag").c_str(), &st) == 0 &&
                      st.st_size > PAGE_SIZE && stat((name + ".dir").c_str(), &st) < 0 &&
                      errno == ENOENT;
  if (no_dir) {
    int r = lone.open(name, rewrite);
    if (r != kOk) return r;
    page_fd = lone.page_fd;
    dir_fd = lone.dir_fd;
    printf("directory: %s.dir is missing: every pair is put back from the page file\n",
           name.c_str());
  } else {
    if (!s.open_as(name, rewrite ? Access::write : Access::read)) return s.status();
    page_fd = s.db()->page_fd;
    dir_fd = s.db()->dir_fd;
  }
  for (const std::string &f : leftover_files(name))
    printf("leftover file %s of an interrupted load, rebuild or repair (the next load or "
           "rebuild removes it)\n", f.c_str());
  if (rewrite) {
    int r = lease.take(name, page_fd, no_dir ? -1 : dir_fd);
    if (r != kOk) return r;
  }

  // A repair copies the pairs into a new store as the checker reads them:
  // the pairs lookups find (replacing any copy put back before them), then
  // the lost pairs whose bytes are intact, where no pair of their key is.
  std::unique_ptr<FreshStore> fresh;
  ToolStore copy(name);
  if (rewrite) {
    fresh.reset(new FreshStore(name, "repair"));
    if (!fresh->open(&copy)) return kFailed;
    if (!fresh->copy_owner_and_modes_from(name)) return kFailed;
    test_pause_point("copying", lease_signalled);
  }
  Salvage sv;
  std::vector<std::pair<std::string, std::string>> next_split;  // decided at the end
  bool store_failed = false;
  // 0 stored, 1 the key is there already (the copy stored before is kept),
  // 2 not stored.
  auto put = [&](const char *k, int32_t kn, const char *v, int32_t vn, int32_t mode) {
    if (store_failed) return 2;
    if (!rewrite) return 0;
    vorb_item key = {const_cast<char *>(k), kn}, value = {const_cast<char *>(v), vn};
    int32_t rc = vorb_store(copy.db(), key, value, mode);
    if (rc >= 0) return static_cast<int>(rc);
    Failure f = copy.failure();
    std::string ks(k, kn);
    copy.report(f, &ks);
    if (f.kind == VORB_ERR_NOROOM || f.kind == VORB_ERR_TOODEEP)
      sv.unplaced++;
    else
      store_failed = true;
    return 2;
  };
  // A lost pair goes back unless a pair of its key is already there.
  auto restore = [&](const char *k, int32_t kn, const char *v, int32_t vn) {
    int r = put(k, kn, v, vn, VORB_INSERT);
    if (r == 0) {
      sv.kept++;
      sv.restored++;
    } else if (r == 1) {
      sv.other_values++;
    }
  };
  check_result r;
  int64_t bad_entries = 0;  // entries of bad pages that cannot be read
  int64_t no_pairs = 0;     // bad pages without one pair that can be read
  errno = 0;
  int rc = check_store_fds(
      dir_fd, page_fd, &r,
      [&](const check_finding &f) {
        if (f.kind == CHECK_BAD_PAGE) bad_entries += f.unreadable;
        if (f.kind == CHECK_BAD_PAGE && f.intact + f.elsewhere == 0) no_pairs++;
        print_finding(name, f);
      },
      [&](const check_pair &p) {
        switch (p.kind) {
          case PAIR_FOUND:
            if (put(p.key, p.key_size, p.value, p.value_size, VORB_REPLACE) == 0) sv.kept++;
            break;
          case PAIR_LOST:
            if (p.split_copy) {
              sv.deleted++;
            } else if (p.next_split_page) {
              next_split.push_back({std::string(p.key, p.key_size),
                                    std::string(p.value, p.value_size)});
            } else {
              restore(p.key, p.key_size, p.value, p.value_size);
            }
            break;
          case PAIR_DIFFERS:
          case PAIR_STALE_OTHER:
          case PAIR_DUPLICATE:
            sv.other_values++;
            break;
          case PAIR_STALE:
            break;
        }
      });
  if (rc != 0) {
    complain(sys_error(name));
    return kFailed;
  }
  // The page the next split of a leaf makes is written before its
  // directory bit: a pair there that its leaf lacks is what a split left
  // of a pair deleted since, unless the directory has lost bits.
  bool lost_bits = r.dir_length || r.unreachable_pages > 0 || no_dir;
  for (const auto &p : next_split) {
    if (!lost_bits) {
      sv.deleted++;
    } else {
      restore(p.first.data(), static_cast<int32_t>(p.first.size()), p.second.data(),
              static_cast<int32_t>(p.second.size()));
    }
  }

  std::string summary = plural(r.pages, "page", "pages") + ", " + plural(r.pairs, "pair", "pairs");
  if (r.clean() && !no_dir) {
    printf("%s: no damage\n", summary.c_str());
    return kOk;
  }
  std::vector<std::string> parts;
  if (no_dir) parts.push_back("no directory file");
  if (r.dir_length) parts.push_back("a directory file cut short");
  if (r.bad_pages) parts.push_back(plural(r.bad_pages, "bad page", "bad pages"));
  if (r.unreachable_pages)
    parts.push_back(plural(r.unreachable_pages, "unreachable page", "unreachable pages"));
  if (r.duplicates) parts.push_back(plural(r.duplicates, "duplicate key", "duplicate keys"));
  if (r.lost) parts.push_back(plural(r.lost, "lost pair", "lost pairs"));
  if (r.differing) parts.push_back(plural(r.differing, "differing copy", "differing copies"));
  if (r.stale) parts.push_back(plural(r.stale, "stale copy", "stale copies"));
  if (r.stale_kept)
    parts.push_back(plural(r.stale_kept, "stale copy", "stale copies") + " of other values");
  std::string list;
  for (size_t i = 0; i < parts.size(); i++) list += (i ? ", " : "") + parts[i];
  printf("%s: %s\n", summary.c_str(), list.c_str());

  if (!o.repair) {
    if (!r.damaged()) {
      printf("stale copies are harmless to lookups; 'vorb check --repair' removes them\n");
      return kOk;
    }
    printf("'vorb check --repair' rewrites the store with every pair that can be read intact, "
           "putting lost pairs back where lookups find them, and keeps the old files\n");
    complain(name + ": the store is damaged");
    return kNo;
  }
  // A file most of whose pages are no pages and hold nothing that reads as
  // a pair is likely no store at all.
  if (no_pairs * 2 > r.pages_read && !o.force) {
    complain(name + ".pag: " + std::to_string(no_pairs) + " of the " +
             std::to_string(r.pages_read) + " pages read fail the page check and hold no pair "
             "that can be read: it may not be a store at all; nothing was changed ('vorb check "
             "--repair --force' repairs it anyway)");
    return kFailed;
  }
  if (store_failed) {
    complain(name + ": not repaired; nothing was changed");
    return kFailed;
  }
  std::string not_kept;
  auto add = [&](int64_t n, const std::string &what) {
    if (n > 0) not_kept += std::string(not_kept.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(bad_entries, bad_entries == 1 ? "entry of a bad page that cannot be read"
                                          : "entries of bad pages that cannot be read");
  add(sv.other_values, sv.other_values == 1 ? "copy of a key whose lookups return another value"
                                            : "copies of keys whose lookups return another value");
  add(sv.deleted, sv.deleted == 1 ? "copy a split left of a pair deleted since"
                                  : "copies a split left of pairs deleted since");
  add(sv.unplaced, sv.unplaced == 1 ? "pair no split could place" : "pairs no split could place");
  if (o.dry_run) {
    printf("a repair would keep the pairs that lookups find");
    if (r.lost) printf(" and put back the lost ones whose bytes are intact");
    printf("%s%s; nothing was changed (--dry-run)\n", not_kept.empty() ? "" : "; it would not keep ",
           not_kept.c_str());
    return r.damaged() ? kNo : kOk;
  }
  // The old files stay, under another name, as they were.
  bool linked;
  const std::string backup = backup_name(name, &linked);
  for (const char *ext : {".pag", ".dir"}) {
    if (no_dir && std::string(ext) == ".dir") continue;
    if (!linked && link((name + ext).c_str(), (backup + ext).c_str()) < 0) {
      complain(sys_error("keeping " + name + ext + " as " + backup + ext));
      unlink((backup + ".pag").c_str());
      complain(name + ": not repaired; nothing was changed");
      return kFailed;
    }
  }
  if ((rc = lease.refuse_if_broken(name)) != kOk || (rc = fresh->commit(true)) != kOk) {
    if (rc != kOk && store_exists(backup) && access((name + ".swap").c_str(), F_OK) != 0) {
      unlink((backup + ".pag").c_str());
      unlink((backup + ".dir").c_str());
    }
    return rc;
  }
  struct stat new_pag, new_dir;
  if (fresh->new_files(&new_pag, &new_dir)) {
    stamp_backup(page_fd, new_pag);
    if (!no_dir) stamp_backup(dir_fd, new_dir);
  }
  copy.close();
  s.close();
  lease.release();
  printf("repaired: kept %s", plural(sv.kept, "pair", "pairs").c_str());
  if (sv.restored) printf(" (%lld put back where lookups find them)", (long long)sv.restored);
  printf("\n");
  if (!not_kept.empty()) printf("not kept: %s\n", not_kept.c_str());
  if (no_dir)
    printf("the old page file is kept as %s.pag; 'vorb check --undo %s' puts it back\n",
           backup.c_str(), name.c_str());
  else
    printf("the old files are kept as %s.dir and %s.pag; 'vorb check --undo %s' puts them "
           "back\n", backup.c_str(), backup.c_str(), name.c_str());
  if (r.damaged() || no_dir) {
    complain(name + ": the store was damaged");
    return kNo;
  }
  return kOk;
}

}  // namespace

int cmd_stats(const Options &o, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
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

  // A sparse page file spans many pages that no split has written: the
  // fill of the pages in use says how full the store is, that of all the
  // pages what the file's length costs.
  int64_t capacity = scan.pages * PAGE_SIZE;
  int64_t in_use = scan.pages - scan.empty_pages;
  double file_fill = capacity > 0 ? static_cast<double>(scan.used_bytes) / capacity : 0.0;
  double fill = in_use > 0 ? static_cast<double>(scan.used_bytes) / (in_use * PAGE_SIZE) : 0.0;
  bool sparse = pag_alloc * 2 < pag_bytes;
  int depth = static_cast<int>(leaves.size()) - 1;
  bool have_largest = scan.largest_key >= 0;
  if (o.json) {
    printf("{\"pairs\":%lld,\"pages\":%lld,\"empty_pages\":%lld,\"bytes_used\":%lld,"
           "\"fill_factor\":%.4f,\"file_fill_factor\":%.4f,\"pair_bytes\":%lld,",
           (long long)scan.pairs, (long long)scan.pages, (long long)scan.empty_pages,
           (long long)scan.used_bytes, fill, file_fill, (long long)scan.pair_bytes);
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
    printf("fill factor     %.1f%% of the pages in use (%.1f%% of all the file's pages)\n",
           fill * 100, file_fill * 100);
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
    if (sparse)
      printf("                sparse: copy it with 'cp --sparse=always' or 'tar -S'\n");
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
