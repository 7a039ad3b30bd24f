// Runs the `vorb` binary in a child process and collects what it did.
#ifndef VORB_TOOLS_TEST_TOOL_RUNNER_H
#define VORB_TOOLS_TEST_TOOL_RUNNER_H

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
// Any program, found on PATH.
Outcome run_program(const std::vector<std::string> &argv, const std::string &input = "",
                const std::string &cwd = ".");
bool have_program(const std::string &name);

// A cdbmake text for the pairs, in their order, with the closing blank line.
std::string cdb_text(const std::map<std::string, std::string> &pairs);
// The pairs of a well-formed cdbmake text (the test's own reader, so that
// the tool's is not checked against itself).  Fails the test on bad input.
std::map<std::string, std::string> parse_cdb(const std::string &text);

#endif  // VORB_TOOLS_TEST_TOOL_RUNNER_H
