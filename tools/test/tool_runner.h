// Runs the `vorb` binary in a child process and collects what it did.
#ifndef VORB_TOOLS_TEST_TOOL_RUNNER_H
#define VORB_TOOLS_TEST_TOOL_RUNNER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"  // TempDir, read_file, write_file

struct Outcome {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

// `vorb ARGS...` with `input` on standard input, in directory `cwd`.
Outcome vorb(const std::vector<std::string> &args, const std::string &input = "",
         const std::string &cwd = ".");
// A shell command line in which "$0" is the `vorb` binary, for pipes and
// redirections.
Outcome vorb_shell(const std::string &script, const std::string &cwd = ".");
// Any program, found on PATH.
Outcome run_program(const std::vector<std::string> &argv, const std::string &input = "",
                const std::string &cwd = ".");
bool have_program(const std::string &name);

using Pairs = std::map<std::string, std::string>;

// A cdbmake text for the pairs, in their order, with the closing blank line.
std::string cdb_text(const Pairs &pairs);
// The pairs of a well-formed cdbmake text (the test's own reader, so that
// the tool's is not checked against itself).  Fails the test on bad input.
Pairs parse_cdb(const std::string &text);

// Something held by a child process (a lock, a change in progress) until
// release() ends the child.
struct Held {
  pid_t pid = -1;
  int release_fd = -1;
  void release();
};
// Runs `take` in a child, and once it returned true there (else aborts),
// returns with the child holding what it took; `give_back` runs in the
// child at release.
Held hold_in_child(const std::function<bool()> &take,
                   const std::function<void()> &give_back = [] {});

// The pairs `vorb dump` prints for the store (the dump must succeed).
Pairs dump_of(const std::string &st);
// Rounds of the races: `fallback`, or VORB_TOOL_RACE_ROUNDS for longer runs.
int rounds(int fallback);

std::string hex(const std::string &bytes);
// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string &text);
// Every byte value, a newline, and the empty string: what escaping and the
// text formats must carry unchanged.
Pairs awkward_pairs();
// `n` pairs of plain keys and values of varied lengths.
Pairs generated(int n);
// A page image holding the pairs, in order.
std::string page_of(const std::vector<std::pair<std::string, std::string>> &pairs);
// A store split once (directory bit 0 set): page 0 holds the keys of even
// hash, page 1 those of odd hash.  "a" (hash 97) belongs on page 1, "b"
// (98) on page 0.
void write_split_store(const std::string &base, const std::string &page0,
                       const std::string &page1);

#endif  // VORB_TOOLS_TEST_TOOL_RUNNER_H
