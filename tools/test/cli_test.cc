// The tool as a user meets it: arguments, messages, exit statuses, store
// names, and the commands on single pairs.

#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

// Runs the built tool as a child process with given arguments, standard input and working
// directory, then compares its exit status, output and error text with what a user should see. The
// statuses are told apart throughout: 0 for success, 1 for a pair not found or kept, 2 for bad
// arguments, 3 for a store in use, 4 for other failures. Tests that touch a store work in a
// temporary directory of their own, whose file list shows what a command created. Within a test
// the steps build on each other, so reordering them changes the expected values. The lock test
// also opens the store through the library, to be the other process the tool runs into.
TEST(Usage, BadArgumentsAreUsageErrors) {
  // Each row holds the arguments and a part of the expected message. Byte positions in the
  // messages count from 1: in a\qb the backslash is byte 2.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage: vorb COMMAND"},
      {{"frobnicate", "s"}, "vorb: unknown command 'frobnicate'"},
      {{"get", "--bogus", "s", "k"}, "vorb: unknown option '--bogus'"},
      {{"get", "s"}, "vorb: get: missing operand"},
      {{"get", "s", "k", "extra"}, "vorb: get: too many operands"},
      {{"count"}, "vorb: count: missing operand"},
      {{"get", "--json", "s", "k"}, "vorb: get: option --json does not apply"},
      {{"stats", "--repair", "s"}, "vorb: stats: option --repair does not apply"},
      {{"count", "--hex", "s"}, "vorb: count: option --hex/--escape does not apply"},
      {{"get", "--hex", "s", "abc"}, "vorb: bad key: odd number of hex digits"},
      {{"get", "--hex", "s", "zz"}, "vorb: bad key: not a hex digit at byte 1"},
      {{"put", "--escape", "s", "k", "a\\qb"}, "vorb: bad value: unknown escape at byte 2"},
      {{"get", "--escape", "s", "k\\"}, "vorb: bad key: backslash at the end"},
      {{"help", "nothing"}, "vorb: help: no command 'nothing'"},
      {{"get", "", "k"}, "vorb: get: empty store name"},
      {{"get", "--skip-invalid", "s", "k"}, "vorb: get: option --skip-invalid does not apply"},
      {{"load", "--skip-damaged", "s"}, "vorb: load: option --skip-damaged does not apply"},
      {{"dump", "--hex", "s"}, "vorb: dump: --hex/--escape apply to --format tsv only"},
      {{"dump", "--format", "xml", "s"}, "vorb: unknown format 'xml': use cdb, tsv or tsv-raw"},
      {{"load", "s", "--format"}, "vorb: option --format needs a value"},
      {{"rebuild", "s", "t"}, "vorb: rebuild: too many operands"},
  };
  // The directory stays empty, so the stores named in the rows do not exist. Opening one would
  // give status 4; status 2 shows that the arguments are judged first.
  TempDir s;
  for (const Case &c : cases) {
    Outcome r = vorb(c.args, "", s.path());
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{}) << "a refused command touched no store";
}

TEST(Usage, HelpAndVersion) {
  Outcome overview = vorb({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (const char *name : {"get", "put", "delete", "list", "count", "dump", "load", "check",
                           "stats", "rebuild"}) {
    // The two spaces before and the one after the name match its entry in the command list, not
    // the same word inside a sentence.
    EXPECT_NE(overview.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    Outcome one = vorb({"help", name});
    EXPECT_EQ(one.status, 0) << name;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(one.out.rfind(std::string("usage: vorb ") + name + " ", 0), 0u) << one.out;
    EXPECT_EQ(vorb({name, "--help"}).out, one.out) << name;
    // The options every command takes, and --no-sync where it syncs.
    EXPECT_NE(one.out.find("\n      --wait[=SECONDS]"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("\n      --no-lock"), std::string::npos) << one.out;
    // rebuild and check are not in this set, so their help must not offer --no-sync.
    bool writes = std::set<std::string>{"put", "delete", "load"}.count(name) == 1;
    // Comparing two truth values catches both mistakes: the option missing from a writing command,
    // and the option listed for another one.
    EXPECT_EQ(one.out.find("\n      --no-sync") != std::string::npos, writes) << one.out;
  }
  EXPECT_EQ(vorb({"help"}).out, overview.out);
  Outcome v = vorb({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("vorb ") + VORB_VERSION + "\n");
}

TEST(MissingStore, ReadingCommandsFailAndCreateNothing) {
  TempDir s;
  // delete, rebuild and check --repair are here too: they change a store but must not create one.
  std::vector<std::vector<std::string>> commands = {
      {"get", "st", "k"}, {"list", "st"},  {"count", "st"},        {"dump", "st"},
      {"stats", "st"},    {"check", "st"}, {"delete", "st", "k"}, {"check", "--repair", "st"},
      {"rebuild", "st"},  {"dump", "--skip-damaged", "st"}};
  for (const auto &c : commands) {
    Outcome r = vorb(c, "", s.path());
    EXPECT_EQ(r.status, 4) << c[0];
    EXPECT_EQ(r.err, "vorb: st.pag: No such file or directory\n") << c[0];
    EXPECT_EQ(r.out, "") << c[0];
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{});

  // With only the page file there, the directory file is the one named.
  write_file(s.file("st.pag"), "");
  // The same commands run again: with st.pag present, the message must move on to st.dir.
  for (const auto &c : commands) {
    Outcome r = vorb(c, "", s.path());
    EXPECT_EQ(r.status, 4) << c[0];
    EXPECT_EQ(r.err, "vorb: st.dir: No such file or directory\n") << c[0];
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{"st.pag"});
}

TEST(SinglePairs, PutGetDelete) {
  TempDir s;
  std::string st = s.file("st");
  EXPECT_EQ(vorb({"put", st, "name", "vorb"}).status, 0);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  Outcome got = vorb({"get", st, "name"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "vorb") << "raw values are printed as they are, without a newline";

  // Without a value operand, standard input is the value, byte for byte.
  std::string blob("two\nlines\0and a nul\n", 20);
  // The value was built with an explicit length of 20, since a plain literal would end at its nul
  // after 9 bytes. The nul and the final newline must both survive the round trip.
  EXPECT_EQ(vorb({"put", st, "blob"}, blob).status, 0);
  EXPECT_EQ(vorb({"get", st, "blob"}).out, blob);

  // Replace by default; --insert keeps the old value and says so.
  EXPECT_EQ(vorb({"put", st, "name", "new"}).status, 0);
  Outcome kept = vorb({"put", "--insert", st, "name", "newer"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "vorb: 'name': already present, kept\n");
  EXPECT_EQ(vorb({"get", st, "name"}).out, "new");
  // With the key absent, --insert stores the pair and exits 0 like a plain put.
  EXPECT_EQ(vorb({"put", "--insert", st, "fresh", "1"}).status, 0);

  // A key that starts with '-' comes after --.
  EXPECT_EQ(vorb({"put", st, "--", "-dash", "d"}).status, 0);
  EXPECT_EQ(vorb({"get", st, "--", "-dash"}).out, "d");

  EXPECT_EQ(vorb({"delete", st, "name"}).status, 0);
  // Deleting a key that is already gone is reported just as a failed get is, with status 1.
  for (const char *cmd : {"get", "delete"}) {
    Outcome gone = vorb({cmd, st, "name"});
    EXPECT_EQ(gone.status, 1) << cmd;
    EXPECT_EQ(gone.err, "vorb: 'name': not found\n") << cmd;
    EXPECT_EQ(gone.out, "");
  }
  // Four keys were stored and one deleted, which leaves blob, fresh and -dash. Replacing the value
  // of name added no pair.
  EXPECT_EQ(vorb({"count", st}).out, "3\n");
}

TEST(SinglePairs, HexAndEscapedForms) {
  TempDir s;
  std::string st = s.file("st");
  // The value literal is in two pieces because \x7f followed directly by A would be read as one
  // longer hex escape. The explicit lengths keep the nul that starts the key.
  std::string key("\x00\xff\n\\", 4), value("\x01\x7f" "A\t", 4);
  // Typed one way, read back every way.
  EXPECT_EQ(vorb({"put", "-x", st, "00FF0a5c", "017f4109"}).status, 0);
  // Hex digits are accepted in either case and printed in lower case. Unlike raw output, the
  // encoded forms end with a newline.
  EXPECT_EQ(vorb({"get", "--hex", st, "00ff0a5c"}).out, "017f4109\n");
  EXPECT_EQ(vorb({"get", "--escape", st, "\\0\\xff\\n\\\\"}).out, "\\x01\\x7fA\\t\n");
  EXPECT_EQ(vorb({"get", "-e", st, "\\x00\\xFF\\n\\\\"}).out, "\\x01\\x7fA\\t\n");
  EXPECT_EQ(vorb({"get", st, "x"}).status, 1);
  // The record gives both lengths in bytes, so the newline inside the key needs no escaping; the
  // empty line ends the dump. With a single pair, the order of pairs cannot matter.
  EXPECT_EQ(vorb({"dump", st}).out, "+4,4:" + key + "->" + value + "\n\n");
  EXPECT_EQ(vorb({"list", "-x", st}).out, hex(key) + "\n");
  EXPECT_EQ(vorb({"list", "-e", st}).out, "\\0\\xff\\n\\\\\n");

  // From standard input: hex ignores white space, escaped text loses one
  // final newline.
  EXPECT_EQ(vorb({"put", "-x", st, "6b"}, "01 02\n03\n").status, 0);
  EXPECT_EQ(vorb({"get", "-x", st, "6b"}).out, "010203\n");
  // The input holds a backslash and a t, which become one tab, and the newline at its end is
  // dropped before storing.
  EXPECT_EQ(vorb({"put", "-e", st, "k"}, "tab\\there\n").status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out, "tab\there");
}

TEST(SinglePairs, PairTooLargeIsRefusedBeforeOpening) {
  TempDir s;
  std::string st = s.file("st");
  // The limit covers key and value together: 1 key byte and 1008 value bytes make 1009, one too
  // many.
  Outcome r = vorb({"put", st, "k", std::string(PAIR_MAX, 'v')});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorb: 'k': pair of 1009 bytes exceeds the 1008-byte limit\n");
  // From standard input the exact size is not known, because reading stops once the limit is
  // passed; the message therefore says "more than".
  r = vorb({"put", st, "k"}, std::string(1511, 'v'));
  EXPECT_EQ(r.err, "vorb: 'k': pair of more than 1008 bytes exceeds the 1008-byte limit "
                   "(standard input was read no further)\n");
  EXPECT_EQ(s.files(), std::vector<std::string>{});
  // The largest pair that fits: 1 key byte and 1007 value bytes make exactly 1008.
  EXPECT_EQ(vorb({"put", st, "k", std::string(PAIR_MAX - 1, 'v')}).status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out.size(), static_cast<size_t>(PAIR_MAX - 1));
  // The limit applies to the decoded bytes: 2014 hex digits stand for 1007. The key 6b is k, so
  // this replaces the value stored above.
  EXPECT_EQ(vorb({"put", "-x", st, "6b"}, hex(std::string(PAIR_MAX - 1, 'w')) + "\n").status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out, std::string(PAIR_MAX - 1, 'w'));
}

// Standard input without end: a put that read it all would never finish.
TEST(SinglePairs, EndlessValueOnStandardInputIsCutShort) {
  TempDir s;
  // The last command sends only white space, which hex input ignores. Its value never grows, so a
  // limit on decoded bytes alone would not end the read.
  for (const char *cmd : {"yes | \"$0\" put st k", "yes 0a | \"$0\" put -x st 6b",
                          "yes '\\x0a' | \"$0\" put -e st k", "yes ' ' | \"$0\" put -x st 6b"}) {
    Outcome r = vorb_shell(cmd, s.path());
    // A pipeline's status is that of its last command, so this is the status of put and not of
    // yes.
    EXPECT_EQ(r.status, 4) << cmd;
    EXPECT_NE(r.err.find("exceeds the 1008-byte limit"), std::string::npos) << cmd << r.err;
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{});
}

TEST(SinglePairs, PairThatNoSplitCanPlace) {
  TempDir s;
  std::string st = s.file("st");
  // Both keys hash to 0x472289df, and the two values cannot share a page.
  ASSERT_EQ(vorb({"put", st, "c60000", std::string(600, 'a')}).status, 0);
  // Either pair fits on a page alone, but two values of 600 bytes exceed its 1024. A split
  // separates keys by their hash bits, and equal hashes end up on the same side each time.
  Outcome r = vorb({"put", st, "c50501274", std::string(600, 'b')});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,  // the tool's words only: the engine is asked to print nothing
            "vorb: key 'c50501274' shares its 32 low hash bits with a key already on its page "
            "(page 0): the store gave up after its 10 splits without making room for its pair\n");
  // The failed store must leave the earlier pair whole and no trace of the refused one.
  EXPECT_EQ(vorb({"get", st, "c60000"}).out, std::string(600, 'a'));
  EXPECT_EQ(vorb({"get", st, "c50501274"}).status, 1);
}

// A store is named without the suffix of its files, but a name with one
// (which tab completion offers) finds the store too, and never makes
// NAME.dir.pag.
TEST(StoreNames, AFileOfAStoreStandsForTheStore) {
  TempDir s;
  ASSERT_EQ(vorb({"put", "users", "alice", "admin"}, "", s.path()).status, 0);
  for (const char *name : {"users.dir", "users.pag"}) {
    EXPECT_EQ(vorb({"get", name, "alice"}, "", s.path()).out, "admin") << name;
    // Each round replaces bob with the name used, so the value read back through the plain name
    // must be the one from the last round, users.pag.
    EXPECT_EQ(vorb({"put", name, "bob", name}, "", s.path()).status, 0) << name;
  }
  EXPECT_EQ(vorb({"get", "users", "bob"}, "", s.path()).out, "users.pag");
  EXPECT_EQ(s.files(), (std::vector<std::string>{"users.dir", "users.pag"}));

  Outcome r = vorb({"put", "new.pag", "k", "v"}, "", s.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorb: 'new.pag' names a file of a store, not a store: a store is named "
                   "without .pag (STORE means the files STORE.dir and STORE.pag)\n");
  EXPECT_EQ(vorb({"load", "new.dir"}, "\n", s.path()).status, 4);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"users.dir", "users.pag"}));

  // A store that really has such a name is taken as it is.
  write_file(s.file("odd.dir.pag"), "");
  write_file(s.file("odd.dir.dir"), "");
  // Both files of a store called odd.dir exist, so the full name wins over reading it as a file of
  // a store called odd.
  EXPECT_EQ(vorb({"put", "odd.dir", "k", "v"}, "", s.path()).status, 0);
  EXPECT_EQ(vorb({"count", "odd.dir"}, "", s.path()).out, "1\n");
}

// A full disk fails every write after the first: one message says so.
TEST(Output, AFailedWriteIsReportedOnce) {
  TempDir s;
  ASSERT_EQ(vorb({"load", s.file("st")}, cdb_text(generated(2000))).status, 0);
  // /dev/full fails writes with "no space" on Linux. The commands cover standard output, an output
  // file given as operand, and both long output and a single short value.
  for (const std::string cmd : {"\"$0\" dump st >/dev/full", "\"$0\" list st >/dev/full",
                                "\"$0\" dump st /dev/full", "\"$0\" get st key-7 >/dev/full"}) {
    Outcome r = vorb_shell(cmd, s.path());
    EXPECT_EQ(r.status, 4) << cmd;
    EXPECT_EQ(lines(r.err).size(), 1u) << cmd << "\n" << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// Every command takes the store's lock: readers share it, a writer needs it
// alone, and a store in use fails at once; --no-lock opts out.
TEST(Lock, AStoreInUseFailsAtOnceWithAClearMessage) {
  TempDir d;
  const std::string st = d.file("users");
  ASSERT_EQ(vorb({"put", st, "k", "v"}).status, 0);
  const std::string busy = "vorb: " + st + ": in use by another process";

  // The test process holds the lock itself while the tool runs as another process; opening
  // read-only takes it shared.
  vorb_handle *reader = vorb_open_with(st.c_str(), O_RDONLY, 0, VORB_OPT_LOCK);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(vorb({"get", st, "k"}).out, "v") << "readers share the lock";
  EXPECT_EQ(vorb({"count", st}).out, "1\n");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"put", st, "k", "w"},
                                               {"delete", st, "k"}, {"load", st}}) {
    // The input is a valid dump for load's sake, so that only the lock can make it fail.
    Outcome r = vorb(args, "+1,1:a->b\n\n");
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
  }
  EXPECT_EQ(vorb({"--no-lock", "put", st, "k", "w"}).status, 0);
  // The reader has to be closed before the next open, since a writer's lock cannot be had beside
  // it.
  vorb_close(reader);

  vorb_handle *writer = vorb_open_with(st.c_str(), O_RDWR, 0, VORB_OPT_LOCK);
  ASSERT_NE(writer, nullptr);
  Outcome r = vorb({"get", st, "k"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(busy), std::string::npos) << r.err;
  // The value is w, written by the --no-lock put above, here read past the writer's lock. The
  // option works before the command name and after it.
  EXPECT_EQ(vorb({"get", "--no-lock", st, "k"}).out, "w");
  vorb_close(writer);
  EXPECT_EQ(vorb({"get", st, "k"}).out, "w");
}

}  // namespace
