// `load`: reads the whole input once to check it, then stores it.  A new
// store is built under a temporary name and appears only when complete.

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "fresh_store.h"
#include "progress.h"
#include "records.h"
#include "tool_store.h"
#include "vorb.h"

namespace {

// Messages for the first few skipped records; a count for the rest.
const int kSkipsShown = 10;

struct Tee;

struct Input {
  std::string name;  // for messages
  FILE *file = nullptr;
  bool owned = false;
  int64_t bytes = 0;  // 0 when not known
  // A pipe is read through a Tee from `source` into `spool`.
  FILE *source = nullptr, *spool = nullptr;
  std::string spool_name;
  std::unique_ptr<Tee> tee;
  ~Input();
};

// A stream that copies what is read from `from` into `to` as it goes, so
// that a pipe is checked as it arrives and can still be read a second time.
struct Tee {
  FILE *from, *to;
  bool write_failed;
};

ssize_t tee_read(void *cookie, char *buf, size_t n) {
  Tee *t = static_cast<Tee *>(cookie);
  size_t got = fread(buf, 1, n, t->from);
  if (got == 0 && ferror(t->from)) return -1;
  if (got > 0 && fwrite(buf, 1, got, t->to) != got) {
    t->write_failed = true;
    errno = errno ? errno : ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

Input::~Input() {
  if (spool != nullptr) {
    fclose(file);
    fclose(spool);
    if (source != nullptr && source != stdin) fclose(source);
  } else if (owned) {
    fclose(file);
  }
}

// Opens the input so that it can be read twice: a regular file as it is,
// anything else (a pipe, a terminal) through a Tee into an unlinked file
// beside the store, where a large load finds room as the store itself does.
bool open_input(const Args &a, const std::string &store, Input *in) {
  bool from_stdin = a.size() < 2 || a[1] == "-";
  in->name = from_stdin ? "standard input" : a[1];
  FILE *f = from_stdin ? stdin : fopen(a[1].c_str(), "rbe");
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
  // A file with no name (O_TMPFILE), so that a killed load leaves none;
  // where the file system makes none, a name no one can guess, removed at
  // once.
  size_t slash = store.rfind('/');
  std::string folder = slash == std::string::npos ? "." : store.substr(0, slash + 1);
  std::string spool = store + ".input-XXXXXX";
  spool.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    complain(sys_error(folder));
    return false;
  }
  if (fd < 0) {
    fd = mkostemp(&spool[0], O_CLOEXEC);
    if (fd < 0) {
      complain(sys_error(spool));
      return false;
    }
    unlink(spool.c_str());
  }
  FILE *copy = fdopen(fd, "w+b");
  if (copy == nullptr) {
    close(fd);
    complain(sys_error(spool));
    return false;
  }
  in->source = f;
  in->spool = copy;
  in->spool_name = "a copy of " + in->name + " beside " + store;
  in->tee.reset(new Tee{f, copy, false});
  cookie_io_functions_t io = {tee_read, nullptr, nullptr, nullptr};
  in->file = fopencookie(in->tee.get(), "r", io);
  in->owned = false;
  if (in->file == nullptr) {
    complain(sys_error(in->name));
    return false;
  }
  return true;
}

// After the first read: reads the spool from now on.
bool reread_from_spool(Input *in) {
  if (in->spool == nullptr) return true;
  fclose(in->file);
  if (fflush(in->spool) != 0) {
    complain(sys_error(in->spool_name));
    return false;
  }
  in->file = in->spool;
  in->spool = nullptr;
  in->owned = true;
  if (in->source != stdin) fclose(in->source);
  in->source = nullptr;
  return true;
}

// A cdb database (not its dump) starts with a table of 256 positions and
// lengths, the positions ascending from 2048: say so instead of "expected
// '+'".
bool looks_like_cdb_database(Input *in) {
  int fd = in->spool != nullptr ? fileno(in->spool) : fileno(in->file);
  if (in->spool != nullptr) fflush(in->spool);
  unsigned char head[2048 + 8];
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got < 2048) return false;
  auto word = [&](int at) {
    const unsigned char *p = head + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  uint32_t prev = 2048;
  for (int i = 0; i < 256; i++) {
    uint32_t pos = word(8 * i);
    if (pos < prev) return false;
    prev = pos;
  }
  // The records lie between the table and the first hash table: the first
  // one fits there.
  uint32_t end = word(0);
  if (end == 2048) return true;
  if (got < static_cast<ssize_t>(sizeof head)) return false;
  return 2048 + 8 + static_cast<uint64_t>(word(2048)) + word(2052) <= end;
}

// "157 569", as the people who count pairs read it.
std::string grouped(int64_t n) {
  std::string d = std::to_string(n), out;
  for (size_t i = 0; i < d.size(); i++) {
    if (i > 0 && (d.size() - i) % 3 == 0) out += ' ';
    out += d[i];
  }
  return out;
}

volatile sig_atomic_t g_stop = 0;
void on_stop(int sig) { g_stop = sig; }

}  // namespace

namespace {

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
  int pending = finish_pending_swap(name);
  if (pending != kOk) return pending;
  Input in;
  if (!open_input(a, name, &in)) return kFailed;

  // The check: nothing is stored unless the whole input can be.  A pipe is
  // checked as it arrives, and copied aside for the load.
  {
    Records check(o, &in, "check", true);
    std::string key, data;
    RecordReader::Result r;
    while ((r = check.next(&key, &data)) == RecordReader::kRecord) {
    }
    check.finish();
    if (r == RecordReader::kError) {
      if (in.tee && in.tee->write_failed) {
        complain(sys_error(in.spool_name));
      } else if (check.reader().line() == 1 && check.reader().column() == 1 &&
                 o.format == Format::cdb && looks_like_cdb_database(&in)) {
        complain(in.name + " is a cdb database, not a dump of one: convert it with "
                 "'cdb -d " + (a.size() < 2 || a[1] == "-" ? std::string("FILE") : a[1]) +
                 " | vorb load " + name + "'");
      } else {
        complain(check.where());
      }
      complain("nothing was stored");
      return kFailed;
    }
  }
  if (!reread_from_spool(&in)) return kFailed;

  // The load, into a temporary store when the store is new.
  std::unique_ptr<FreshStore> fresh;
  if (!store_exists(name)) {
    fresh.reset(new FreshStore(name, "load"));
  } else {
    // Stopped, the load says how far it got.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      signal(sig, on_stop);
    }
  }
  ToolStore s(name);
  s.split_deep();
  if (!(fresh ? fresh->open(&s) : s.open(Access::write)))
    return s.status();
  Records load(o, &in, "load", false);
  if (fresh) test_pause_point("copying", nullptr);
  std::string key, data;
  int64_t stored = 0, unplaced = 0;
  const int32_t mode = o.insert ? VORB_INSERT : VORB_REPLACE;
  // A record the store refuses for want of room is tried again after the
  // rest: the pairs stored meanwhile split its page further.  A later
  // record of the same key takes its place (replace) or gives way to it
  // (insert), as it would have in input order.
  struct Held {
    std::string key, data;
    int64_t line;
    Failure why;
  };
  std::vector<Held> held;
  std::unordered_set<std::string> held_keys;
  auto unplaceable = [&](const Failure &f) {
    return f.kind == VORB_ERR_NOROOM || f.kind == VORB_ERR_TOODEEP;
  };
  auto not_stored = [&](int64_t line, const std::string &k) {
    complain(in.name + ": line " + std::to_string(line) + ": the pair of key " + shown(k) +
             " was not stored");
  };
  // Into a store that exists, the load is one transaction: all its pairs
  // or none, for other processes and through a crash; with --batch, one
  // every that many records.  (A new store is moved into place whole.)
  const bool txn = !fresh;
  int64_t batches = 0, in_batch = 0, committed = 0;
  auto begin = [&]() {
    if (!txn || vorb_begin(s.db()) == 0) return true;
    load.finish();
    s.report(s.failure());
    return false;
  };
  auto commit = [&]() {
    if (!txn) return true;
    if (vorb_commit(s.db()) < 0) {
      load.finish();
      s.report(s.failure());
      return false;
    }
    batches++;
    committed = stored;
    in_batch = 0;
    return true;
  };
  auto stored_before = [&]() {
    return committed == 0 ? std::string("nothing was stored")
                          : "the " + records(committed) + " of the " +
                                (batches == 1 ? std::string("batch") : std::to_string(batches) + " batches") +
                                " committed before it " + (committed == 1 ? "was" : "were") + " stored";
  };
  if (!begin()) {
    complain("nothing was stored");
    return kFailed;
  }
  bool failed = false;
  int status = kFailed;  // when it failed
  for (;;) {
    if (g_stop) {
      load.finish();
      // Only a load into a store that exists can be stopped so.
      vorb_abort(s.db());
      complain("interrupted: " + stored_before());
      s.finish(kOk);
      return 128 + g_stop;  // as the shell reports a command a signal ended
    }
    if (txn && o.batch > 0 && in_batch == o.batch && (!commit() || !begin())) {
      failed = true;
      break;
    }
    RecordReader::Result r = load.next(&key, &data);
    if (r == RecordReader::kEnd) break;
    failed = true;
    if (r == RecordReader::kError) {  // the input changed since the check
      load.finish();
      complain(load.where());
      break;
    }
    if (held_keys.count(key) != 0) {
      if (o.insert) {
        failed = false;
        continue;
      }
      held_keys.erase(key);
      for (size_t i = 0; i < held.size(); i++)
        if (held[i].key == key) held.erase(held.begin() + static_cast<ptrdiff_t>(i));
    }
    errno = 0;
    in_batch++;
    if (vorb_store(s.db(), item(key), item(data), mode) >= 0) {
      stored++;
      failed = false;
      continue;
    }
    Failure f = s.failure();
    if (f.kind == VORB_ERR_TXNFULL) {
      load.finish();
      const std::string why =
          f.code == ENOMEM ? std::string("the load's transaction found no memory")
                           : "the load is larger than one transaction holds (" +
                                 std::to_string(VORB_TXN_MAX_BYTES >> 20) + " MiB of changed pages)";
      complain(why + ": load it with --batch N to commit every N records");
      break;
    }
    if (unplaceable(f)) {
      held.push_back(Held{key, data, load.reader().record_line(), f});
      held_keys.insert(key);
      failed = false;
      continue;
    }
    load.finish();
    s.report(f, &key);
    not_stored(load.reader().record_line(), key);
    status = ToolStore::status_of(f);
    break;
  }
  // The held records, again and again while any of them gets in.
  for (bool progress = !failed; progress && !held.empty();) {
    progress = false;
    for (size_t i = 0; i < held.size() && !failed;) {
      if (vorb_store(s.db(), item(held[i].key), item(held[i].data), mode) >= 0) {
        stored++;
        held.erase(held.begin() + static_cast<ptrdiff_t>(i));
        progress = true;
        continue;
      }
      held[i].why = s.failure();
      if (!unplaceable(held[i].why)) {
        load.finish();
        s.report(held[i].why, &held[i].key);
        not_stored(held[i].line, held[i].key);
        status = ToolStore::status_of(held[i].why);
        failed = true;
      }
      i++;
    }
  }
  load.finish();
  for (size_t i = 0; i < held.size() && !failed; i++) {
    s.report(held[i].why, &held[i].key);
    if (!o.skip_invalid) {
      not_stored(held[i].line, held[i].key);
      failed = true;
    } else {
      complain(in.name + ": line " + std::to_string(held[i].line) + ": the pair of key " +
               shown(held[i].key) + " was skipped");
      unplaced++;
    }
  }
  if (!failed && !commit()) failed = true;
  if (failed) {
    if (fresh) {
      complain("nothing was stored");
    } else {
      if (vorb_in_transaction(s.db()) == 1) vorb_abort(s.db());
      complain(stored_before());
      s.finish(kOk);
    }
    return status;
  }
  load.finish();
  status = kOk;
  if (fresh) {
    // The temporary store stays open, and so locked, until it is in place.
    status = fresh->commit(false);
  } else {
    status = s.finish(kOk);
  }
  s.close();
  if (status != kOk) return status;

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
  } else if (isatty(2)) {
    std::string how;
    if (txn)
      how = batches == 1 ? " in one transaction" : " in " + std::to_string(batches) + " transactions";
    complain(name + ": " + grouped(stored) + (stored == 1 ? " pair" : " pairs") + " stored" + how);
  }
  return kOk;
}
