// The dump format confirmed by an outside program: the `cdb` tool of
// tinycdb builds a database from a dump, finds every value in it, and its
// own dump loads back into a store unchanged.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

TEST(Tinycdb, ReadsOurDumpAndWeReadItsDump) {
  if (!have_program("cdb")) GTEST_SKIP() << "tinycdb's cdb is not installed";
  TempDir s;
  std::map<std::string, std::string> pairs;
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  pairs["all bytes"] = all;
  pairs[std::string("key\0with nul", 12)] = "v";
  pairs["two\nlines"] = "value\nwith newline\n";
  pairs["empty"] = "";
  pairs[""] = "empty key";
  for (int i = 0; i < 400; i++) pairs["k" + std::to_string(i)] = std::string(i % 300, 'a' + i % 26);
  ASSERT_EQ(vorb({"load", s.file("st")}, cdb_text(pairs)).status, 0);

  ASSERT_EQ(vorb({"dump", s.file("st"), s.file("dump.txt")}).status, 0);
  Outcome make = run_program({"cdb", "-c", "-e", s.file("t.cdb"), s.file("dump.txt")});
  ASSERT_EQ(make.status, 0) << make.err;
  for (const auto &p : pairs) {
    if (p.first.find('\0') != std::string::npos) continue;  // cannot be an argument
    Outcome q = run_program({"cdb", "-q", s.file("t.cdb"), p.first});
    EXPECT_EQ(q.status, 0) << p.first;
    EXPECT_EQ(q.out, p.second) << p.first;
  }

  Outcome theirs = run_program({"cdb", "-d", s.file("t.cdb")});
  ASSERT_EQ(theirs.status, 0);
  ASSERT_EQ(vorb({"load", s.file("back")}, theirs.out).status, 0);
  EXPECT_EQ(parse_cdb(vorb({"dump", s.file("back")}).out), pairs);
}

}  // namespace
