#include "commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cdbmake.h"
#include "progress.h"
#include "scan.h"
#include "tool_store.h"
#include "vorb.h"

void complain(const std::string &message) { fprintf(stderr, "vorb: %s\n", message.c_str()); }

namespace {

vorb_item item(const std::string &s) {
  return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

// A key as it appears in messages.
std::string shown(const std::string &key) { return "'" + encode(key, Form::escape) + "'"; }

bool decode_operand(const Options &o, const std::string &text, const char *what,
                    std::string *out) {
  std::string err;
  if (decode(text, o.form, out, &err)) return true;
  complain(std::string("bad ") + what + ": " + err);
  return false;
}

bool write_out(FILE *out, const std::string &s) {
  return fwrite(s.data(), 1, s.size(), out) == s.size();
}

int64_t page_count(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return -1;
  return (st.st_size + PAGE_SIZE - 1) / PAGE_SIZE;
}

// Runs one pass of the engine's iteration and calls `fn` with each pair that
// lookups reach.  A pass also returns pairs that a failed split left on a
// page the directory no longer leads to; those are skipped, since a lookup
// would give another value or none.  Fetching a key of the page just read
// reads nothing, so the pass goes on undisturbed.  Returns kFailed, with a
// message, when the pass stopped before the end of the page file.
int each_pair(ToolStore &s, bool values, Progress *progress,
              const std::function<bool(const vorb_item &, const vorb_item &)> &fn) {
  vorb_handle *db = s.db();
  Directory dir;
  if (!dir.load(db->dir_fd)) {
    complain(sys_error(s.name() + ".dir"));
    return kFailed;
  }
  int64_t pages = page_count(db->page_fd);
  errno = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr != nullptr; k = vorb_nextkey(db)) {
    if (progress) progress->update(db->iter_page);
    uint32_t h = static_cast<uint32_t>(vorb_hash(k.ptr, k.size));
    if (dir.leaf_page(h) != db->page_no) continue;
    vorb_item v = nullitem;
    if (values) {
      v = vorb_fetch(db, k);
      if (v.ptr == nullptr) {  // cannot happen on an intact page; say so if it does
        s.report_failure(db->page_no);
        return kFailed;
      }
    }
    if (!fn(k, v)) return kFailed;
    errno = 0;
  }
  // A pass that ends at the end of the file has gone past its last page;
  // one that stopped sooner met a failed read (errno) or a damaged page.
  if (db->iter_page < pages) {
    s.report_failure(db->iter_page);
    return kFailed;
  }
  return kOk;
}

}  // namespace

int cmd_get(const Options &o, const Args &a) {
  std::string key;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  ToolStore s(a[0]);
  if (!s.open(false, false)) return kFailed;
  errno = 0;
  vorb_item v = vorb_fetch(s.db(), item(key));
  if (v.ptr == nullptr) {
    if (s.db()->flags & FLAG_IOERR) {
      s.report_failure(s.located_page(key));
    } else {
      complain(shown(key) + ": not found");
    }
    return kFailed;
  }
  std::string value(v.ptr, v.size);
  if (!write_out(stdout, o.form == Form::raw ? value : encode(value, o.form) + "\n"))
    return kFailed;
  return kOk;
}

// The value of `put` from standard input.
bool read_stdin(const Options &o, std::string *out) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  if (ferror(stdin)) {
    complain(sys_error("standard input"));
    return false;
  }
  if (o.form == Form::escape && !text.empty() && text.back() == '\n') text.pop_back();
  return decode_operand(o, text, "value", out);
}

int cmd_put(const Options &o, const Args &a) {
  std::string key, value;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  if (a.size() > 2) {
    if (!decode_operand(o, a[2], "value", &value)) return kUsage;
  } else if (!read_stdin(o, &value)) {
    return kFailed;
  }
  if (key.size() + value.size() > PAIR_MAX) {
    complain("key and value hold " + std::to_string(key.size() + value.size()) +
             " bytes together; at most " + std::to_string(PAIR_MAX) + " fit");
    return kFailed;
  }
  ToolStore s(a[0]);
  if (!s.open(true, true)) return kFailed;
  errno = 0;
  int32_t r = vorb_store(s.db(), item(key), item(value), o.insert ? VORB_INSERT : VORB_REPLACE);
  if (r == 1) {
    complain(shown(key) + ": already present, kept");
    return kFailed;
  }
  if (r < 0) {
    // With the page read and no errno, the engine has said why already:
    // no number of splits made room.
    if (errno != 0 || s.db()->page_no == -1) s.report_failure(s.located_page(key));
    return kFailed;
  }
  return kOk;
}

int cmd_delete(const Options &o, const Args &a) {
  std::string key;
  if (!decode_operand(o, a[1], "key", &key)) return kUsage;
  ToolStore s(a[0]);
  if (!s.open(true, false)) return kFailed;
  errno = 0;
  if (vorb_delete(s.db(), item(key)) == 0) return kOk;
  if (s.db()->flags & FLAG_IOERR) {
    s.report_failure(s.located_page(key));
  } else {
    complain(shown(key) + ": not found");
  }
  return kFailed;
}

int cmd_list(const Options &o, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(false, false)) return kFailed;
  return each_pair(s, false, nullptr, [&](const vorb_item &k, const vorb_item &) {
    std::string line = encode(std::string(k.ptr, k.size), o.form) + "\n";
    return write_out(stdout, line);
  });
}

int cmd_count(const Options &, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(false, false)) return kFailed;
  int64_t n = 0;
  int r = each_pair(s, false, nullptr, [&](const vorb_item &, const vorb_item &) {
    n++;
    return true;
  });
  if (r != kOk) return r;
  printf("%lld\n", static_cast<long long>(n));
  return kOk;
}

int cmd_dump(const Options &, const Args &a) {
  ToolStore s(a[0]);
  if (!s.open(false, false)) return kFailed;
  bool to_stdout = a.size() < 2 || a[1] == "-";
  const std::string out_name = to_stdout ? "standard output" : a[1];
  FILE *out = to_stdout ? stdout : fopen(a[1].c_str(), "wb");
  if (out == nullptr) {
    complain(sys_error(out_name));
    return kFailed;
  }
  Progress progress("dump", "pages", page_count(s.db()->page_fd));
  int r = each_pair(s, true, &progress, [&](const vorb_item &k, const vorb_item &v) {
    if (write_out(out, cdb_record(k.ptr, k.size, v.ptr, v.size))) return true;
    complain(sys_error(out_name));
    return false;
  });
  progress.finish();
  // A dump cut short lacks the final blank line, so that no reader takes it
  // for a whole store.
  if (r == kOk && !write_out(out, cdb_end())) {
    complain(sys_error(out_name));
    r = kFailed;
  }
  if (!to_stdout && fclose(out) != 0 && r == kOk) {
    complain(sys_error(out_name));
    r = kFailed;
  }
  return r;
}

int cmd_load(const Options &o, const Args &a) {
  bool from_stdin = a.size() < 2 || a[1] == "-";
  const std::string in_name = from_stdin ? "standard input" : a[1];
  FILE *in = from_stdin ? stdin : fopen(a[1].c_str(), "rb");
  if (in == nullptr) {
    complain(sys_error(in_name));
    return kFailed;
  }
  struct InputCloser {
    FILE *f;
    ~InputCloser() {
      if (f != stdin) fclose(f);
    }
  } closer{in};
  struct stat st;
  int64_t total = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;

  ToolStore s(a[0]);
  if (!s.open(true, true)) return kFailed;
  CdbReader reader(in, PAIR_MAX);
  Progress progress("load", total > 0 ? "bytes" : "records", total);
  std::string key, data;
  int64_t stored = 0;
  for (;;) {
    CdbReader::Result r = reader.next(&key, &data);
    if (r == CdbReader::kEnd) return kOk;
    if (r == CdbReader::kError) {
      progress.finish();
      if (reader.read_failed()) {
        complain(sys_error(in_name));
      } else {
        complain(in_name + ": line " + std::to_string(reader.line()) + ", byte " +
                 std::to_string(reader.column()) + ": " + reader.error());
      }
      if (stored == 1) complain("the 1 record before it was stored");
      if (stored > 1) complain("the " + std::to_string(stored) + " records before it were stored");
      return kFailed;
    }
    errno = 0;
    int32_t rc = vorb_store(s.db(), item(key), item(data), o.insert ? VORB_INSERT : VORB_REPLACE);
    if (rc < 0) {
      progress.finish();
      if (errno != 0 || s.db()->page_no == -1) s.report_failure(s.located_page(key));
      complain(in_name + ": line " + std::to_string(reader.record_line()) + ": the pair of key " +
               shown(key) + " was not stored");
      return kFailed;
    }
    stored++;
    progress.update(total > 0 ? reader.offset() : stored);
  }
}
