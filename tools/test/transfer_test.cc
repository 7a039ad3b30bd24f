// Moving data in and out: dump and load in both text formats, a load that
// checks its whole input before it stores anything, and one that skips
// what it cannot store.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

// Works on its own copy, for comparing lists whose order does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WholeStore, ListCountDumpLoadAgree) {
  TempDir s;
  std::string st = s.file("st");
  Pairs pairs = generated(3000);
  // The awkward keys do not occur among the generated ones, so the store gets 3000 + 7 pairs.
  for (const auto &p : awkward_pairs()) pairs.insert(p);
  Outcome load = vorb({"load", st}, cdb_text(pairs));
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.err, "") << "no progress bar when standard error is not a terminal";
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"})) << "no file left behind";

  EXPECT_EQ(vorb({"count", st}).out, std::to_string(pairs.size()) + "\n");
  Outcome dump = vorb({"dump", st});
  EXPECT_EQ(dump.status, 0);
  // Both sides are maps, so the order of the dump plays no part; parse_cdb itself fails the test
  // if a key is dumped twice.
  EXPECT_EQ(parse_cdb(dump.out), pairs);

  std::vector<std::string> want;
  // In hex each key takes exactly one line, even the one with a newline in it, and the empty key
  // is an empty line, which lines() keeps.
  for (const auto &p : pairs) want.push_back(hex(p.first));
  EXPECT_EQ(sorted(lines(vorb({"list", "-x", st}).out)), sorted(want));

  // A dump into a file loads into a new store unchanged.
  EXPECT_EQ(vorb({"dump", st, s.file("out.cdb")}).status, 0);
  EXPECT_EQ(read_file(s.file("out.cdb")), dump.out);
  EXPECT_EQ(vorb({"load", s.file("copy"), s.file("out.cdb")}).status, 0);
  EXPECT_EQ(parse_cdb(vorb({"dump", s.file("copy")}).out), pairs);
}

// Tab-separated text, escaped or in hex, carries every byte both ways.
TEST(WholeStore, TsvDumpLoadsBackUnchanged) {
  TempDir s;
  std::string st = s.file("st");
  Pairs pairs = awkward_pairs();
  ASSERT_EQ(vorb({"load", st}, cdb_text(pairs)).status, 0);
  Outcome esc = vorb({"dump", "--format", "tsv", st});
  EXPECT_EQ(esc.status, 0);
  // Were a newline inside a key or value written as it is, there would be more lines than pairs.
  EXPECT_EQ(lines(esc.out).size(), pairs.size()) << "one line a pair:\n" << esc.out;
  // The value is a tab, a backslash and a "t". It comes out as \t\\t, so the real tab and the
  // backslash before a "t" stay distinct; the only raw tab in the line is the separator.
  EXPECT_NE(esc.out.find("tab\\there\t\\t\\\\t\n"), std::string::npos) << esc.out;
  Outcome hx = vorb({"dump", "--format=tsv", "-x", st});
  // An empty value leaves the line ending right after its tab.
  EXPECT_NE(hx.out.find(hex("empty value") + "\t\n"), std::string::npos) << hx.out;

  EXPECT_EQ(vorb({"load", "--format", "tsv", s.file("a")}, esc.out).status, 0);
  EXPECT_EQ(vorb({"load", "--format", "tsv", "--hex", s.file("b")}, hx.out).status, 0);
  for (const char *copy : {"a", "b"})
    EXPECT_EQ(parse_cdb(vorb({"dump", s.file(copy)}).out), pairs) << copy;
  // The last line may lack its newline.
  EXPECT_EQ(vorb({"load", "--format", "tsv", s.file("c")}, "k\tv").status, 0);
  EXPECT_EQ(vorb({"get", s.file("c"), "k"}).out, "v");
}

TEST(WholeStore, LoadInsertKeepsPresentKeys) {
  TempDir s;
  std::string st = s.file("st");
  EXPECT_EQ(vorb({"put", st, "old", "kept"}).status, 0);
  Pairs input = {{"old", "overwritten?"}, {"new", "added"}};
  // A key already present does not make the load fail, unlike a single "put --insert", which
  // answers 1.
  EXPECT_EQ(vorb({"load", "--insert", st}, cdb_text(input)).status, 0);
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"old", "kept"}, {"new", "added"}}));
  // The same input without --insert replaces the old value.
  EXPECT_EQ(vorb({"load", st}, cdb_text(input)).status, 0);
  EXPECT_EQ(vorb({"get", st, "old"}).out, "overwritten?");
}

TEST(WholeStore, EmptyStore) {
  TempDir s;
  std::string st = s.file("st");
  // The closing blank line alone is the shortest complete dump. The load makes both files, and the
  // dump gives the same single newline back.
  EXPECT_EQ(vorb({"load", st}, "\n").status, 0);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  EXPECT_EQ(vorb({"count", st}).out, "0\n");
  EXPECT_EQ(vorb({"list", st}).out, "");
  EXPECT_EQ(vorb({"dump", st}).out, "\n");
  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "0 pages, 0 pairs: no damage\n");
}

// Whatever is wrong and wherever it is, nothing is stored: a new store is
// not made, a present one keeps what it held.
TEST(Load, BadInputAnywhereStoresNothing) {
  // 1000 + 9 = 1009 bytes of key and data, one over the limit, in a record that is otherwise well
  // formed.
  const std::string big = "+1000,9:" + std::string(1000, 'k') + "->" + std::string(9, 'v') + "\n";
  struct Case {
    const char *format;
    std::string input;
    std::string where;  // "line L, byte B: message"
  } cases[] = {
      {"cdb", "", "line 1, byte 1: unexpected end of input: the records must end with a blank line"},
      {"cdb", "+1,1:a->b\n", "line 2, byte 1: unexpected end of input: the records must end"},
      {"cdb", "x1,1:a->b\n\n", "line 1, byte 1: expected '+' at the start of a record"},
      {"cdb", "+1,1:a->b\n+,1:c->d\n\n", "line 2, byte 2: expected a digit of the key length"},
      {"cdb", "+1;1:a->b\n\n", "line 1, byte 3: expected ',' after the key length"},
      {"cdb", "+1,1-a->b\n\n", "line 1, byte 5: expected ':' after the data length"},
      {"cdb", "+1,1:a=>b\n\n", "line 1, byte 7: expected '->' after the key"},
      {"cdb", "+1,1:a->bc\n\n", "line 1, byte 10: expected a newline after the data"},
      {"cdb", "+3,3:a\nb->c\nd\n+1,1:x>y\n\n", "line 4, byte 7: expected '->' after the key"},
      {"cdb", "+1,5:a->bc", "line 1, byte 11: unexpected end of input in the data"},
      {"cdb", "+99999999999,1:", "line 1, byte 12: key length is too large"},
      {"cdb", "+1,1:a->b\n" + big + "+1,1:c->d\n\n",
       "line 2, byte 1: pair of 1009 bytes exceeds the 1008-byte limit"},
      {"cdb", "+1,1:a->b\n\nmore", "line 3, byte 1: unexpected data after the blank line"},
      {"tsv", "a\tb\nno tab here\n", "line 2, byte 12: expected a tab between the key and the value"},
      {"tsv", "a\tb\tc\n", "line 1, byte 4: a second tab: write a tab in a key or value as \\t"},
      {"tsv", "k\\q\tv\n", "line 1, byte 2: bad key: unknown escape (use"},
      {"tsv", "k\tv\\x4\n", "line 1, byte 4: bad value: \\x needs two hex digits"},
      {"tsv", "k\t" + std::string(1008, 'v') + "\n",
       "line 1, byte 1: pair of 1009 bytes exceeds the 1008-byte limit"},
  };
  for (const Case &c : cases) {
    // Only the start of the input, as some cases are over 1000 bytes long.
    SCOPED_TRACE(c.input.substr(0, 40));
    TempDir s;
    Outcome r = vorb({"load", "--format", c.format, "st"}, c.input, s.path());
    EXPECT_EQ(r.status, 4);
    // rfind with position 0 matches only at the very start, so the place must be the first thing
    // reported.
    EXPECT_EQ(r.err.rfind("vorb: standard input: " + c.where, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("vorb: nothing was stored\n"), std::string::npos) << r.err;
    EXPECT_EQ(s.files(), std::vector<std::string>{}) << "no store, no temporary files";

    // Second round, same input, but now with a store to lose. Comparing the raw bytes of the page
    // file is stricter than reading the pair back: it also shows a change that a lookup would
    // miss.
    ASSERT_EQ(vorb({"put", "st", "present", "1"}, "", s.path()).status, 0);
    std::string before = read_file(s.file("st.pag"));
    EXPECT_EQ(vorb({"load", "--format", c.format, "st"}, c.input, s.path()).status, 4);
    EXPECT_EQ(read_file(s.file("st.pag")), before);
  }
}

// A pair that no split can place shows up only while storing: into a new
// store that stores nothing, into a present one it says what got in.
TEST(Load, PairThatNoSplitCanPlace) {
  // Both keys hash to 0x472289df, and the two values cannot share a page.
  const Pairs clash = {{"c60000", std::string(600, 'a')}, {"c50501274", std::string(600, 'b')}};
  const std::string input = cdb_text(clash);  // "c50501274" on line 1, "c60000" on line 2
  TempDir s;
  Outcome r = vorb({"load", "st"}, input, s.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("vorb: key 'c60000' shares its 32 low hash bits with a key already on "
                       "its page (page 0): no split the directory can record makes room for its "
                       "pair\n"
                       "vorb: standard input: line 2: the pair of key 'c60000' was not stored\n"
                       "vorb: nothing was stored\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(s.files(), std::vector<std::string>{});

  ASSERT_EQ(vorb({"put", "st", "other", "x"}, "", s.path()).status, 0);
  r = vorb({"load", "st"}, input, s.path());
  EXPECT_EQ(r.status, 4);
  // Into a store that exists the load is one transaction: none of it.
  EXPECT_NE(r.err.find("vorb: nothing was stored\n"), std::string::npos) << r.err;
  EXPECT_EQ(vorb({"count", "st"}, "", s.path()).out, "1\n");

  r = vorb({"load", "--skip-invalid", "new"}, input, s.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the pair of key 'c60000' was skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vorb: stored 1 record, skipped 1 record (1 that no split could place)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vorb({"get", "new", "c50501274"}, "", s.path()).out, std::string(600, 'b'));
}

// A record refused for want of room is held back and tried again after the
// rest, which may make room for it; a later record of the same key replaces
// a held one (or, with --insert, gives way to it), as in input order.
TEST(Load, RefusedRecordIsTriedAgainAfterTheRest) {
  // "c60000" and "c50501274" hash alike: their pairs never share a page,
  // unless the small value of line 3 replaces the big one of line 1.
  auto rec = [](const std::string &k, const std::string &v) {
    return "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v +
           "\n";
  };
  const std::string a(600, 'a'), b(600, 'b');
  const std::string input =
      rec("c60000", a) + rec("c50501274", b) + rec("c60000", "small") + rec("c50501274", b) + "\n";
  TempDir s;
  Outcome r = vorb({"load", "st"}, input, s.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vorb({"get", "st", "c60000"}, "", s.path()).out, "small");
  EXPECT_EQ(vorb({"get", "st", "c50501274"}, "", s.path()).out, b);

  // With --insert the first record of a key wins: "c50501274" stays held
  // behind line 1's big value, and the load fails whole.
  r = vorb({"load", "--insert", "new"}, input, s.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("line 2: the pair of key 'c50501274' was not stored\n"
                       "vorb: nothing was stored\n"),
            std::string::npos)
      << r.err;
}

TEST(Load, SkipInvalidStoresWhatItCanAndSaysWhatItSkipped) {
  const std::string big = "+1000,9:" + std::string(1000, 'k') + "->" + std::string(9, 'v') + "\n";
  struct Case {
    const char *format;
    std::string input;
    Pairs stored;
    std::vector<std::string> said;
  } cases[] = {
      {"cdb", "+1,1:a->1\n+1,1:b=>2\n" + big + "+1,1:c->3\n+x\n+1,1:d->4\n\n",
       {{"a", "1"}, {"c", "3"}, {"d", "4"}},
       {"line 2, byte 7: expected '->' after the key (skipped)",
        "line 3, byte 1: pair of 1009 bytes exceeds the 1008-byte limit (skipped)",
        "line 5, byte 2: expected a digit of the key length (skipped)",
        "stored 3 records, skipped 3 records (2 malformed, 1 over the 1008-byte limit)"}},
      // A bad record with a newline in it: the records after it are found.
      {"cdb", "+3,1:x\nyz->1\n+1,1:a->1\n\n", {{"a", "1"}},
       {"line 2, byte 2: expected '->' after the key (skipped)"}},
      {"tsv", "a\t1\nbad\nb\t\\z\nc\t3\n", {{"a", "1"}, {"c", "3"}},
       {"line 2, byte 4: expected a tab", "line 3, byte 3: bad value: unknown escape",
        "stored 2 records, skipped 2 records (2 malformed)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    TempDir s;
    Outcome r = vorb({"load", "--skip-invalid", "--format", c.format, "st"}, c.input, s.path());
    // Skipped records do not count as a failure; a script learns of them only from the messages.
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &line : c.said)
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    // Compares the whole store, so a skipped record that got in anyway would show as well.
    EXPECT_EQ(parse_cdb(vorb({"dump", "st"}, "", s.path()).out), c.stored);
  }
}

TEST(Load, InputFileErrors) {
  TempDir s;
  // The input file is missing, and the store must not be created before that is noticed.
  Outcome r = vorb({"load", s.file("st"), s.file("absent.cdb")});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorb: " + s.file("absent.cdb") + ": No such file or directory\n");
  EXPECT_EQ(s.files(), std::vector<std::string>{}) << "no store made for input that is not there";
  // The second line stops after 7 bytes, halfway through the arrow, so the end of input is
  // reported at byte 8. The place follows the name of the file, where input from a pipe has
  // "standard input".
  write_file(s.file("in.cdb"), "+1,1:a->b\n+1,1:c-");
  r = vorb({"load", s.file("st"), s.file("in.cdb")});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("vorb: " + s.file("in.cdb") +
                            ": line 2, byte 8: unexpected end of input after the key\n",
                        0),
            0u)
      << r.err;
}

}  // namespace

namespace {

// A load into a new store that another process makes meanwhile (here a
// put, while the load stores its pairs under the temporary name) stores
// nothing and leaves the other process's store alone, rather than moving
// its own files over it.
TEST(Load, StoreMadeMeanwhileIsNotReplaced) {
  TempDir d;
  std::string big;
  for (int i = 0; i < 200000; i++) {
    std::string k = "key" + std::to_string(i);
    big += "+" + std::to_string(k.size()) + ",1:" + k + "->v\n";
  }
  write_file(d.file("big.cdb"), big + "\n");
  Outcome r = vorb_shell(
      "VORB_TOOL_PAUSE_AT=copying:go \"$0\" load st big.cdb & "
      "n=0; while [ ! -e go ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done; "
      "\"$0\" put st k v; rm go; wait $!",
      d.path());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("another process made this store meanwhile"), std::string::npos) << r.err;
  EXPECT_EQ(vorb({"get", "st", "k"}, "", d.path()).out, "v");
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "1\n");
  EXPECT_EQ(d.files(), (std::vector<std::string>{"big.cdb", "st.dir", "st.pag"}));
}

}  // namespace
