// `load`: reads the whole input once to check it, then stores it.  A new
// store is built under a temporary name and appears only when complete.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "commands.h"
#include "fresh_store.h"
#include "progress.h"
#include "records.h"
#include "tool_store.h"
#include "vorb.h"

namespace {

// Messages for the first few skipped records; a count for the rest.
const int kSkipsShown = 10;

struct Input {
  std::string name;  // for messages
  FILE *file = nullptr;
  bool owned = false;
  int64_t bytes = 0;  // 0 when not known
  ~Input() {
    if (owned) fclose(file);
  }
};

// Opens the input so that it can be read twice: a regular file as it is,
// anything else (a pipe, a terminal) copied first into an unlinked file
// beside the store, where a large load finds room as the store itself does.
bool open_input(const Args &a, const std::string &store, Input *in) {
  bool from_stdin = a.size() < 2 || a[1] == "-";
  in->name = from_stdin ? "standard input" : a[1];
  FILE *f = from_stdin ? stdin : fopen(a[1].c_str(), "rb");
  if (f == nullptr) {
    complain(sys_error(in->name));
    return false;
  }
  in->file = f;
  in->owned = !from_stdin;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && lseek(fileno(f), 0, SEEK_CUR) >= 0) {
    in->bytes = st.st_size;
    return true;
  }
  std::string spool = store + ".input-XXXXXX";
  size_t slash = store.rfind('/');
  spool.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  int fd = mkstemp(&spool[0]);
  if (fd < 0) {
    complain(sys_error(spool));
    return false;
  }
  unlink(spool.c_str());
  FILE *copy = fdopen(fd, "w+b");
  if (copy == nullptr) {
    close(fd);
    complain(sys_error(spool));
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (fwrite(buf, 1, n, copy) != n) {
      complain(sys_error("a copy of " + in->name + " beside " + store));
      fclose(copy);
      return false;
    }
    in->bytes += static_cast<int64_t>(n);
  }
  if (ferror(f)) {
    complain(sys_error(in->name));
    fclose(copy);
    return false;
  }
  if (in->owned) fclose(f);
  in->file = copy;
  in->owned = true;
  return true;
}

// The records of the input, in order, with the bad ones left out when
// skipping them.  One walk for the check and one for the load, so that both
// see the same records.
class Records {
 public:
  // With `report`, each skipped record is named (the first few of them).
  Records(const Options &o, Input *in, const char *label, bool report)
      : o_(o), in_(in), report_(report), progress_(label, "bytes", in->bytes) {
    rewind(in->file);
    reader_ = make_reader(o.format, o.form, in->file, PAIR_MAX);
  }

  // kRecord, kEnd, or kError for a bad record (read failures included)
  // that the options do not let it skip.
  RecordReader::Result next(std::string *key, std::string *data) {
    for (;;) {
      RecordReader::Result r = reader_->next(key, data);
      progress_.update(reader_->offset());
      if (r != RecordReader::kError) return r;
      progress_.finish();
      if (!o_.skip_invalid || reader_->read_failed()) return r;
      if (report_ && skipped_ < kSkipsShown) complain(where() + " (skipped)");
      skipped_++;
      if (reader_->too_large()) {
        too_large_++;
        continue;
      }
      malformed_++;
      if (!reader_->resync()) return reader_->read_failed() ? RecordReader::kError : RecordReader::kEnd;
    }
  }

  // "NAME: line L, byte B: what went wrong".
  std::string where() const {
    if (reader_->read_failed()) return sys_error(in_->name);
    return in_->name + ": line " + std::to_string(reader_->line()) + ", byte " +
           std::to_string(reader_->column()) + ": " + reader_->error();
  }
  const RecordReader &reader() const { return *reader_; }
  int64_t skipped() const { return skipped_; }
  int64_t too_large() const { return too_large_; }
  int64_t malformed() const { return malformed_; }
  void finish() {
    progress_.finish();
    if (report_ && skipped_ > kSkipsShown)
      complain("... and " + std::to_string(skipped_ - kSkipsShown) + " more skipped");
    report_ = false;
  }

 private:
  const Options &o_;
  Input *in_;
  bool report_;
  Progress progress_;
  std::unique_ptr<RecordReader> reader_;
  int64_t skipped_ = 0, too_large_ = 0, malformed_ = 0;
};

vorb_item item(const std::string &s) {
  return vorb_item{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

std::string records(int64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

int cmd_load(const Options &o, const Args &a) {
  std::string name;
  if (!resolve_store_name(a[0], &name)) return kFailed;
  Input in;
  if (!open_input(a, name, &in)) return kFailed;

  // The check: nothing is stored unless the whole input can be.
  {
    Records check(o, &in, "check", true);
    std::string key, data;
    RecordReader::Result r;
    while ((r = check.next(&key, &data)) == RecordReader::kRecord) {
    }
    check.finish();
    if (r == RecordReader::kError) {
      complain(check.where());
      complain("nothing was stored");
      return kFailed;
    }
  }

  // The load, into a temporary store when the store is new.
  std::unique_ptr<FreshStore> fresh;
  if (!store_exists(name)) fresh.reset(new FreshStore(name, "load"));
  ToolStore s(name);
  if (!s.open_as(fresh ? fresh->temp_name() : name, Access::create)) return kFailed;
  Records load(o, &in, "load", false);
  std::string key, data;
  int64_t stored = 0, unplaced = 0;
  for (;;) {
    RecordReader::Result r = load.next(&key, &data);
    if (r == RecordReader::kEnd) break;
    if (r == RecordReader::kError) {  // the input changed since the check
      complain(load.where());
    } else {
      errno = 0;
      int32_t rc =
          vorb_store(s.db(), item(key), item(data), o.insert ? VORB_INSERT : VORB_REPLACE);
      if (rc >= 0) {
        stored++;
        continue;
      }
      load.finish();
      Failure f = s.failure();
      bool unplaceable = f.kind == VORB_ERR_NOROOM || f.kind == VORB_ERR_TOODEEP;
      s.report(f, &key);
      std::string at = in.name + ": line " + std::to_string(load.reader().record_line()) + ": ";
      if (unplaceable && o.skip_invalid) {
        complain(at + "the pair of key " + shown(key) + " was skipped");
        unplaced++;
        continue;
      }
      complain(at + "the pair of key " + shown(key) + " was not stored");
    }
    if (fresh) {
      complain("nothing was stored");
    } else if (stored > 0) {
      complain("the " + records(stored) + " before it " + (stored == 1 ? "was" : "were") +
               " stored");
    }
    return kFailed;
  }
  load.finish();
  s.close();
  if (fresh && !fresh->commit(false)) return kFailed;

  int64_t skipped = load.skipped() + unplaced;
  if (skipped > 0) {
    std::string why;
    auto add = [&](int64_t n, const std::string &what) {
      if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(load.malformed(), "malformed");
    add(load.too_large(), "over the " + std::to_string(PAIR_MAX) + "-byte limit");
    add(unplaced, "that no split could place");
    complain("stored " + records(stored) + ", skipped " + records(skipped) + " (" + why + ")");
  }
  return kOk;
}
