#include "commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fresh_store.h"
#include "page.h"
#include "progress.h"
#include "scan.h"
#include "tool_store.h"
#include "vorb.h"

void complain(const std::string &message) { fprintf(stderr, "vorb: %s\n", message.c_str()); }

namespace {

// Streams whose failure has been reported: a full disk fails every later
// write and the final flush too, and one message says it.
std::vector<FILE *> reported_streams;

bool reported(FILE *f) {
  return std::find(reported_streams.begin(), reported_streams.end(), f) !=
         reported_streams.end();
}

void report_stream(FILE *f, const std::string &name) {
  if (reported(f)) return;
  complain(sys_error(name));
  reported_streams.push_back(f);
}

}  // namespace

bool write_out(FILE *out, const std::string &name, const std::string &s) {
  if (fwrite(s.data(), 1, s.size(), out) == s.size()) return true;
  report_stream(out, name);
  return false;
}

bool close_out(FILE *out, const std::string &name) {
  bool ok = fclose(out) == 0;
  if (!ok) report_stream(out, name);
  reported_streams.erase(std::remove(reported_streams.begin(), reported_streams.end(), out),
                         reported_streams.end());
  return ok;
}

bool flush_stdout() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  report_stream(stdout, "standard output");
  return false;
}

namespace {

vorb_item item(const std::string &s) {
  return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

bool decode_operand(const Options &o, const std::string &text, const char *what,
                    std::string *out) {
  DecodeError e;
  if (decode(text, o.form, out, &e)) return true;
  complain(std::string("bad ") + what + ": " + describe(e));
  return false;
}

int64_t page_count(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  return (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE;
}

// Reports a failed single-key call, or the key's absence.
int key_failed(const ToolStore &s, const std::string &key) {
  Failure f = s.failure();
  if (f.kind == VORB_ERR_NONE) {
    complain(shown(key) + ": not found");
    return kNo;
  }
  s.report(f, &key);
  return ToolStore::status_of(f);
}

// Whether `key`, returned by a pass, is a later copy of a key held twice on
// its page (damage): lookups return the first copy, and so does the pass.
bool later_copy(const vorb_handle *db, const vorb_item &key) {
  const char *page = db->page_buf;
  if (key.ptr < page || key.ptr >= page + PAGE_SIZE) return false;
  int n = page_entry(page, 0);
  int i = page_find_key(page, n, key);
  return i != 0 && page + page_entry(page, i) != key.ptr;
}

// The value of `put` from standard input, read no further than a pair of
// `room` value bytes could need: a lower bound of the bytes the text stands
// for is kept as it is read (hex digits come two a byte, an escape is at
// most four characters), and reading stops once it is over.
bool read_value(const Options &o, size_t room, std::string *out, bool *too_large) {
  std::string text;
  size_t digits = 0;
  char buf[4096];
  *too_large = false;
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    text.append(buf, n);
    size_t least = text.size();
    if (o.form == Form::hex) {
      for (size_t i = 0; i < n; i++)
        if (buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\r') digits++;
      least = digits / 2;
    } else if (o.form == Form::escape) {
      least = text.size() / 4;
    }
    // White space around hex digits counts for nothing: cap the text too.
    if (least > room || text.size() > 64 * (room + 64)) {
      *too_large = true;
      return true;
    }
  }
  if (ferror(stdin)) {
    complain(sys_error("standard input"));
    return false;
  }
  if (o.form == Form::escape && !text.empty() && text.back() == '\n') text.pop_back();
  return decode_operand(o, text, "value", out);
}

}  // namespace

int each_pair(ToolStore &s, bool values, Progress *progress,
              const std::function<bool(const vorb_item &, const vorb_item &)> &fn) {
  vorb_handle *db = s.db();
  // The engine's pass returns exactly the pairs that lookups find, and
  // fetching a key of the page just read reads nothing, so the pass goes on
  // undisturbed.
  for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db)) {
    if (progress) progress->update(db->iter_page);
    if (later_copy(db, k)) continue;
    vorb_item v = nullitem;
    if (values) {
      v = vorb_fetch(db, k);
      if (v.ptr == nullptr) {
        Failure f = s.failure();
        // In the shared mode another process may have deleted the pair
        // since the pass took its key; otherwise the page holds it, and a
        // miss there is damage the check did not see.
        if (f.kind == VORB_ERR_NONE && vorb_generation(db) >= 0) continue;
        if (f.kind == VORB_ERR_NONE) f.kind = VORB_ERR_DAMAGED, f.file = VORB_FILE_PAG;
        s.report(f);
        return kFailed;
      }
    }
    if (!fn(k, v)) return kFailed;
  }
  // The end of the pass, or a page it could not read.
  Failure f = s.failure();
  if (f.kind == VORB_ERR_NONE) return kOk;
  s.report(f);
  return kFailed;
}

// The keys of `get --keys` and `delete --keys`: one a line of FILE (or
// standard input), typed in the form given.  A malformed line ends the
// command before the store is opened (exit status 4, as bad input to
// load).
bool read_keys(const Options &o, std::vector<std::string> *keys) {
  bool from_stdin = o.keys_file == "-";
  const std::string name = from_stdin ? "standard input" : o.keys_file;
  FILE *f = from_stdin ? stdin : fopen(o.keys_file.c_str(), "rbe");
  if (f == nullptr) {
    complain(sys_error(name));
    return false;
  }
  std::string line;
  int64_t n = 0;
  bool ok = true;
  for (int c;;) {
    c = getc(f);
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (c == EOF && line.empty()) break;
    n++;
    std::string key;
    DecodeError e;
    if (!decode(line, o.form, &key, &e)) {
      complain(name + ": line " + std::to_string(n) + ": bad key: " + describe(e));
      ok = false;
      break;
    }
    keys->push_back(key);
    line.clear();
    if (c == EOF) break;
  }
  if (ok && ferror(f)) {
    complain(sys_error(name));
    ok = false;
  }
  if (!from_stdin) fclose(f);
  return ok;
}

// `get --keys`: "key<TAB>value" lines, escaped (or in hex with --hex), for
// the keys found; the absent ones are named on standard error.
int get_many(const Options &o, const Args &a) {
  std::vector<std::string> keys;
  if (!read_keys(o, &keys)) return kFailed;
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
  int status = kOk;
  for (const std::string &key : keys) {
    vorb_item v = vorb_fetch(s.db(), item(key));
    if (v.ptr == nullptr) {
      int r = key_failed(s, key);
      if (r != kNo) return r;
      status = kNo;
      continue;
    }
    if (!write_out(stdout, "standard output",
                   format_record(Format::tsv, o.form, key.data(), static_cast<int32_t>(key.size()),
                                 v.ptr, v.size)))
      return kFailed;
  }
  return status;
}

int delete_many(const Options &o, const Args &a) {
  std::vector<std::string> keys;
  if (!read_keys(o, &keys)) return kFailed;
  ToolStore s(a[0]);
  if (!s.open(Access::write)) return s.status();
  int status = kOk;
  for (const std::string &key : keys) {
    if (vorb_delete(s.db(), item(key)) == 0) continue;
    int r = key_failed(s, key);
    if (r != kNo) return s.finish(r);
    status = kNo;
  }
  return s.finish(status);
}

bool keys_operands(const Options &o, const Args &a, const char *cmd) {
  if ((a.size() == 1) == o.has_keys) return true;
  complain(std::string(cmd) + ": " +
           (o.has_keys ? "--keys takes the keys from a file, not as an operand"
                       : "missing operand"));
  fprintf(stderr, "usage: vorb %s [OPTIONS] STORE KEY  or  vorb %s --keys FILE STORE\n", cmd, cmd);
  return false;
}

int cmd_get(const Options &o, const Args &a) {
  if (!keys_operands(o, a, "get")) return kUsage;
  if (o.has_keys) return get_many(o, a);
  std::string key;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
  errno = 0;
  vorb_item v = vorb_fetch(s.db(), item(key));
  if (v.ptr == nullptr) return key_failed(s, key);
  std::string value(v.ptr, v.size);
  write_out(stdout, "standard output", o.form == Form::raw ? value : encode(value, o.form) + "\n");
  return kOk;
}

int cmd_put(const Options &o, const Args &a) {
  std::string key, value;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  size_t room = key.size() < PAIR_MAX ? PAIR_MAX - key.size() : 0;
  if (a.size() > 2) {
    if (!decode_operand(o, a[2], "value", &value)) return kUsage;
  } else {
    // Someone at a terminal may not know that the tool waits for them.
    if (isatty(0)) complain("reading the value from standard input (end it with Ctrl-D)");
    bool too_large;
    if (!read_value(o, room, &value, &too_large)) return kFailed;
    if (too_large) {
      complain(shown(key) + ": pair of more than " + std::to_string(PAIR_MAX) +
               " bytes exceeds the " + std::to_string(PAIR_MAX) +
               "-byte limit (standard input was read no further)");
      return kFailed;
    }
  }
  if (key.size() + value.size() > PAIR_MAX) {
    complain(shown(key) + ": " +
             pair_too_large(static_cast<int64_t>(key.size() + value.size()), PAIR_MAX));
    return kFailed;
  }
  ToolStore s(a[0]);
  if (!s.open(Access::create)) return s.status();
  errno = 0;
  int32_t r = vorb_store(s.db(), item(key), item(value), o.insert ? VORB_INSERT : VORB_REPLACE);
  if (r == 1) {
    complain(shown(key) + ": already present, kept");
    return s.finish(kNo);
  }
  if (r < 0) return key_failed(s, key);
  return s.finish(kOk);
}

int cmd_create(const Options &, const Args &a) {
  std::string name;
  if (!resolve_store_name(a[0], &name)) return kFailed;
  if (store_exists(name)) {
    complain(name + ": already exists");
    return kNo;
  }
  ToolStore s(name);
  if (!s.open(Access::create)) return s.status();
  if (s.finish(kOk) != kOk) return kFailed;
  return sync_folder_of(name) ? kOk : (complain(sys_error(name)), kFailed);
}

int cmd_delete(const Options &o, const Args &a) {
  if (!keys_operands(o, a, "delete")) return kUsage;
  if (o.has_keys) return delete_many(o, a);
  std::string key;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  ToolStore s(a[0]);
  if (!s.open(Access::write)) return s.status();
  errno = 0;
  if (vorb_delete(s.db(), item(key)) == 0) return s.finish(kOk);
  return s.finish(key_failed(s, key));
}

int cmd_list(const Options &o, const Args &a) {
  std::string prefix;
  if (o.has_prefix && !decode_operand(o, o.prefix, "prefix", &prefix)) return kUsage;
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
  return each_pair(s, false, nullptr, [&](const vorb_item &k, const vorb_item &) {
    if (static_cast<size_t>(k.size) < prefix.size() ||
        memcmp(k.ptr, prefix.data(), prefix.size()) != 0)
      return true;
    return write_out(stdout, "standard output", encode(std::string(k.ptr, k.size), o.form) + "\n");
  });
}

int cmd_count(const Options &, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
  int64_t n = 0;
  int r = each_pair(s, false, nullptr, [&](const vorb_item &, const vorb_item &) {
    n++;
    return true;
  });
  if (r != kOk) return r;
  printf("%lld\n", static_cast<long long>(n));
  return kOk;
}

int cmd_dump(const Options &o, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(Access::read)) return s.status();
  bool to_stdout = a.size() < 2 || a[1] == "-";
  const std::string out_name = to_stdout ? "standard output" : a[1];
  // Writing the dump into one of the store's own files would empty it
  // before a byte of it is read: whatever path or link leads there.
  struct stat target, file;
  bool have_target = to_stdout ? fstat(1, &target) == 0 : stat(a[1].c_str(), &target) == 0;
  if (have_target) {
    const int fds[] = {s.db()->page_fd, s.db()->dir_fd};
    const char *exts[] = {".pag", ".dir"};
    for (int i = 0; i < 2; i++) {
      if (fstat(fds[i], &file) == 0 && file.st_dev == target.st_dev &&
          file.st_ino == target.st_ino) {
        complain(out_name + " is " + s.name() + exts[i] +
                 ", a file of the store being dumped: nothing was written (name another file)");
        return kUsage;
      }
    }
  }
  FILE *out = to_stdout ? stdout : fopen(a[1].c_str(), "wb");
  if (out == nullptr) {
    complain(sys_error(out_name));
    return kFailed;
  }
  Progress progress("dump", "pages", page_count(s.db()->page_fd));
  auto record = [&](const char *k, int32_t kn, const char *v, int32_t vn) {
    std::string why;
    if (!format_holds(o.format, k, kn, v, vn, &why)) {
      progress.finish();
      complain("the pair of key " + shown(std::string(k, kn)) + " cannot be written as raw TSV: " +
               why + "; use --format tsv, which escapes them");
      return false;
    }
    return write_out(out, out_name, format_record(o.format, o.form, k, kn, v, vn));
  };
  int r = kOk;
  std::vector<int64_t> skipped;
  if (!o.skip_damaged) {
    r = each_pair(s, true, &progress, [&](const vorb_item &k, const vorb_item &v) {
      return record(k.ptr, k.size, v.ptr, v.size);
    });
  } else {
    // Past the engine's pass, which stops at the first damaged page.
    Directory dir;
    bool wrote = true;
    if (!dir.load(s.db()->dir_fd)) {
      complain(sys_error(s.name() + ".dir"));
      r = kFailed;
    } else if (!read_pairs(
                   s.db()->page_fd, dir,
                   [&](int64_t, const char *k, int32_t kn, const char *v, int32_t vn) {
                     return wrote = record(k, kn, v, vn);
                   },
                   [&](int64_t page) {
                     progress.finish();
                     complain(s.name() + ".pag: page " + std::to_string(page) +
                              " is damaged: its pairs are left out");
                     skipped.push_back(page);
                   },
                   [&](int64_t done, int64_t) { progress.update(done); })) {
      complain(sys_error(s.name() + ".pag"));
      r = kFailed;
    } else if (!wrote) {
      r = kFailed;
    }
  }
  progress.finish();
  // A dump cut short lacks the cdb format's final blank line, so that no
  // reader takes it for a whole store; one that left out damaged pages on
  // request has it.
  if (r == kOk && !write_out(out, out_name, format_end(o.format))) r = kFailed;
  if (!to_stdout && !close_out(out, out_name)) r = kFailed;
  if (r == kOk && !skipped.empty()) {
    complain("left out " + std::to_string(skipped.size()) + " damaged page" +
             (skipped.size() == 1 ? "" : "s") +
             "; 'vorb check --repair' rewrites them with the pairs that can be read intact");
    r = kFailed;
  }
  return r;
}
