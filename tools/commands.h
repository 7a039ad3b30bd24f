// The subcommands of `vorb`.  Each gets its operands (already counted) and
// the options, prints its own messages and returns the exit status.
#ifndef VORB_TOOLS_COMMANDS_H
#define VORB_TOOLS_COMMANDS_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "codec.h"
#include "records.h"
#include "vorb.h"

// Exit statuses, as grep and the cdb tools use them: 0 done, 1 "no" (an
// absent key, a present one kept, damage found), 2 usage; and two of our
// own, so that a script can tell a store someone else is using (try again
// later, or --wait) from one that cannot be read or written.
enum { kOk = 0, kNo = 1, kUsage = 2, kInUse = 3, kFailed = 4 };

struct Options {
  Form form = Form::raw;        // how keys and values are typed and printed
  Format format = Format::cdb;  // dump, load
  bool insert = false;          // put, load: keep keys that are present
  bool json = false;            // stats
  bool repair = false;          // check
  bool skip_invalid = false;    // load
  int64_t batch = 0;            // load: commit every `batch` records (0: all as one)
  bool skip_damaged = false;    // dump
  bool has_prefix = false;      // list: only keys that start with `prefix`
  std::string prefix;
  bool dry_run = false;         // check --repair: say what would be done
  bool force = false;           // check --repair: also a file that looks like no store
  bool undo = false;            // check: put back the files of before a repair
  bool has_keys = false;        // get, delete: the keys are the lines of `keys_file`
  std::string keys_file;        // "-" for standard input
};

using Args = std::vector<std::string>;

int cmd_get(const Options &o, const Args &a);
int cmd_put(const Options &o, const Args &a);
int cmd_delete(const Options &o, const Args &a);
int cmd_list(const Options &o, const Args &a);
int cmd_count(const Options &o, const Args &a);
int cmd_dump(const Options &o, const Args &a);
int cmd_load(const Options &o, const Args &a);
int cmd_check(const Options &o, const Args &a);
int cmd_stats(const Options &o, const Args &a);
int cmd_rebuild(const Options &o, const Args &a);
int cmd_create(const Options &o, const Args &a);

// "vorb: " + message, on standard error.
void complain(const std::string &message);

// Writes `s` to `out`, named `name` in messages.  A failure is reported
// once per stream, however many writes and the final flush fail after it.
bool write_out(FILE *out, const std::string &name, const std::string &s);
// Closes a file written with write_out, reporting a failure not reported yet.
bool close_out(FILE *out, const std::string &name);
// Flushes standard output at the end of a command: false after reporting a
// failure not reported yet.
bool flush_stdout();

class Progress;
class ToolStore;
// One pass of the engine's iteration over `s`, calling `fn` with each pair
// that lookups reach (with the value when `values`); `fn` returns false to
// stop.  Returns kOk, or kFailed after saying why the pass stopped early.
int each_pair(ToolStore &s, bool values, Progress *progress,
              const std::function<bool(const vorb_item &key, const vorb_item &value)> &fn);

#endif  // VORB_TOOLS_COMMANDS_H
