// The subcommands of `vorb`.  Each gets its operands (already counted) and
// the options, prints its own messages and returns the exit status.
#ifndef VORB_TOOLS_COMMANDS_H
#define VORB_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include "codec.h"

// Exit statuses.
enum { kOk = 0, kFailed = 1, kUsage = 2 };

struct Options {
  Form form = Form::raw;  // how keys and values are typed and printed
  bool insert = false;    // put, load: keep keys that are present
  bool json = false;      // stats
  bool repair = false;    // check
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

// "vorb: " + message, on standard error.
void complain(const std::string &message);

#endif  // VORB_TOOLS_COMMANDS_H
