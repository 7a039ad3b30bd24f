// The tool as a user meets it: arguments, messages, exit statuses, and what
// each subcommand does to a store.

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page.h"
#include "tool_runner.h"
#include "vorb.h"

namespace {

using Pairs = std::map<std::string, std::string>;

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every byte value, a newline, and the empty string: what escaping and the
// cdbmake format must carry unchanged.
Pairs awkward_pairs() {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  return {{"", "empty key"},
          {"empty value", ""},
          {"line\nbreak", "a\nb\n"},
          {std::string("nul\0key", 7), std::string("\0\0", 2)},
          {"all bytes", all},
          {"+1,1:x->y", "looks like a record\n\n"}};
}

Pairs generated(int n) {
  Pairs p;
  for (int i = 0; i < n; i++)
    p["key-" + std::to_string(i)] = "value " + std::to_string(i) + std::string(i % 50, '.');
  return p;
}

// A page image holding the pairs, in order.
std::string page_of(const std::vector<std::pair<std::string, std::string>> &pairs) {
  alignas(4) char page[PAGE_SIZE] = {};
  for (const auto &p : pairs) {
    vorb_item k{const_cast<char *>(p.first.data()), static_cast<int32_t>(p.first.size())};
    vorb_item v{const_cast<char *>(p.second.data()), static_cast<int32_t>(p.second.size())};
    page_put_pair(page, k, v);
  }
  return std::string(page, PAGE_SIZE);
}

// A store split once (directory bit 0 set): page 0 holds the keys of even
// hash, page 1 those of odd hash.  "a" (hash 97) belongs on page 1, "b"
// (98) on page 0.
void write_split_store(const std::string &base, const std::string &page0,
                       const std::string &page1) {
  std::string dir(DIR_BLOCK_SIZE, '\0');
  dir[0] = 1;
  write_file(base + ".dir", dir);
  write_file(base + ".pag", page0 + page1);
}

TEST(Usage, BadArgumentsAreUsageErrors) {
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
  };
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
                           "stats"}) {
    EXPECT_NE(overview.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    Outcome one = vorb({"help", name});
    EXPECT_EQ(one.status, 0) << name;
    EXPECT_EQ(one.out.rfind(std::string("usage: vorb ") + name + " ", 0), 0u) << one.out;
    EXPECT_EQ(vorb({name, "--help"}).out, one.out) << name;
  }
  EXPECT_EQ(vorb({"help"}).out, overview.out);
  Outcome v = vorb({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("vorb ") + VORB_VERSION + "\n");
}

TEST(MissingStore, ReadingCommandsFailAndCreateNothing) {
  TempDir s;
  std::vector<std::vector<std::string>> commands = {
      {"get", "st", "k"}, {"list", "st"},  {"count", "st"},  {"dump", "st"},
      {"stats", "st"},    {"check", "st"}, {"delete", "st", "k"}, {"check", "--repair", "st"}};
  for (const auto &c : commands) {
    Outcome r = vorb(c, "", s.path());
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.err, "vorb: st.pag: No such file or directory\n") << c[0];
    EXPECT_EQ(r.out, "") << c[0];
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{});

  // With only the page file there, the directory file is the one named.
  write_file(s.file("st.pag"), "");
  for (const auto &c : commands) {
    Outcome r = vorb(c, "", s.path());
    EXPECT_EQ(r.status, 1) << c[0];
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
  EXPECT_EQ(vorb({"put", st, "blob"}, blob).status, 0);
  EXPECT_EQ(vorb({"get", st, "blob"}).out, blob);

  // Replace by default; --insert keeps the old value and says so.
  EXPECT_EQ(vorb({"put", st, "name", "new"}).status, 0);
  Outcome kept = vorb({"put", "--insert", st, "name", "newer"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "vorb: 'name': already present, kept\n");
  EXPECT_EQ(vorb({"get", st, "name"}).out, "new");
  EXPECT_EQ(vorb({"put", "--insert", st, "fresh", "1"}).status, 0);

  // A key that starts with '-' comes after --.
  EXPECT_EQ(vorb({"put", st, "--", "-dash", "d"}).status, 0);
  EXPECT_EQ(vorb({"get", st, "--", "-dash"}).out, "d");

  EXPECT_EQ(vorb({"delete", st, "name"}).status, 0);
  for (const char *cmd : {"get", "delete"}) {
    Outcome gone = vorb({cmd, st, "name"});
    EXPECT_EQ(gone.status, 1) << cmd;
    EXPECT_EQ(gone.err, "vorb: 'name': not found\n") << cmd;
    EXPECT_EQ(gone.out, "");
  }
  EXPECT_EQ(vorb({"count", st}).out, "3\n");
}

TEST(SinglePairs, HexAndEscapedForms) {
  TempDir s;
  std::string st = s.file("st");
  std::string key("\x00\xff\n\\", 4), value("\x01\x7f" "A\t", 4);
  // Typed one way, read back every way.
  EXPECT_EQ(vorb({"put", "-x", st, "00FF0a5c", "017f4109"}).status, 0);
  EXPECT_EQ(vorb({"get", "--hex", st, "00ff0a5c"}).out, "017f4109\n");
  EXPECT_EQ(vorb({"get", "--escape", st, "\\0\\xff\\n\\\\"}).out, "\\x01\\x7fA\\t\n");
  EXPECT_EQ(vorb({"get", "-e", st, "\\x00\\xFF\\n\\\\"}).out, "\\x01\\x7fA\\t\n");
  EXPECT_EQ(vorb({"get", st, "x"}).status, 1);
  EXPECT_EQ(vorb({"dump", st}).out, "+4,4:" + key + "->" + value + "\n\n");
  EXPECT_EQ(vorb({"list", "-x", st}).out, hex(key) + "\n");
  EXPECT_EQ(vorb({"list", "-e", st}).out, "\\0\\xff\\n\\\\\n");

  // From standard input: hex ignores white space, escaped text loses one
  // final newline.
  EXPECT_EQ(vorb({"put", "-x", st, "6b"}, "01 02\n03\n").status, 0);
  EXPECT_EQ(vorb({"get", "-x", st, "6b"}).out, "010203\n");
  EXPECT_EQ(vorb({"put", "-e", st, "k"}, "tab\\there\n").status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out, "tab\there");
}

TEST(SinglePairs, PairTooLargeIsRefusedBeforeOpening) {
  TempDir s;
  std::string st = s.file("st");
  Outcome r = vorb({"put", st, "k", std::string(PAIR_MAX, 'v')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorb: key and value hold 1009 bytes together; at most 1008 fit\n");
  EXPECT_EQ(s.files(), std::vector<std::string>{});
  EXPECT_EQ(vorb({"put", st, "k", std::string(PAIR_MAX - 1, 'v')}).status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out.size(), static_cast<size_t>(PAIR_MAX - 1));
}

TEST(SinglePairs, PairThatNoSplitCanPlace) {
  TempDir s;
  std::string st = s.file("st");
  // Both keys hash to 0x472289df, and the two values cannot share a page.
  ASSERT_EQ(vorb({"put", st, "c60000", std::string(600, 'a')}).status, 0);
  Outcome r = vorb({"put", st, "c50501274", std::string(600, 'b')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorb: cannot insert after SPLTMAX attempts.\n") << "the engine's own words";
  EXPECT_EQ(vorb({"get", st, "c60000"}).out, std::string(600, 'a'));
  EXPECT_EQ(vorb({"get", st, "c50501274"}).status, 1);
}

TEST(WholeStore, ListCountDumpLoadAgree) {
  TempDir s;
  std::string st = s.file("st");
  Pairs pairs = generated(3000);
  for (const auto &p : awkward_pairs()) pairs.insert(p);
  Outcome load = vorb({"load", st}, cdb_text(pairs));
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.err, "") << "no progress bar when standard error is not a terminal";

  EXPECT_EQ(vorb({"count", st}).out, std::to_string(pairs.size()) + "\n");
  Outcome dump = vorb({"dump", st});
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(parse_cdb(dump.out), pairs);

  Outcome list = vorb({"list", "-x", st});
  std::vector<std::string> keys;
  for (size_t i = 0, j; (j = list.out.find('\n', i)) != std::string::npos; i = j + 1)
    keys.push_back(list.out.substr(i, j - i));
  std::vector<std::string> want;
  for (const auto &p : pairs) want.push_back(hex(p.first));
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);

  // A dump into a file loads into a new store unchanged.
  EXPECT_EQ(vorb({"dump", st, s.file("out.cdb")}).status, 0);
  EXPECT_EQ(read_file(s.file("out.cdb")), dump.out);
  EXPECT_EQ(vorb({"load", s.file("copy"), s.file("out.cdb")}).status, 0);
  EXPECT_EQ(parse_cdb(vorb({"dump", s.file("copy")}).out), pairs);
}

TEST(WholeStore, LoadInsertKeepsPresentKeys) {
  TempDir s;
  std::string st = s.file("st");
  EXPECT_EQ(vorb({"put", st, "old", "kept"}).status, 0);
  Pairs input = {{"old", "overwritten?"}, {"new", "added"}};
  EXPECT_EQ(vorb({"load", "--insert", st}, cdb_text(input)).status, 0);
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"old", "kept"}, {"new", "added"}}));
  EXPECT_EQ(vorb({"load", st}, cdb_text(input)).status, 0);
  EXPECT_EQ(vorb({"get", st, "old"}).out, "overwritten?");
}

TEST(WholeStore, EmptyStore) {
  TempDir s;
  std::string st = s.file("st");
  EXPECT_EQ(vorb({"load", st}, "\n").status, 0);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  EXPECT_EQ(vorb({"count", st}).out, "0\n");
  EXPECT_EQ(vorb({"list", st}).out, "");
  EXPECT_EQ(vorb({"dump", st}).out, "\n");
  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "0 pages, 0 pairs: no damage\n");
}

TEST(Load, MalformedInputIsRefusedWhereItGoesWrong) {
  struct Case {
    std::string input;
    std::string where;  // "line L, byte B: message"
    int stored;         // records before the error
  } cases[] = {
      {"", "line 1, byte 1: unexpected end of input: the records must end with a blank line",
       0},
      {"+1,1:a->b\n", "line 2, byte 1: unexpected end of input: the records must end", 1},
      {"x1,1:a->b\n\n", "line 1, byte 1: expected '+' at the start of a record", 0},
      {"+1,1:a->b\n+,1:c->d\n\n", "line 2, byte 2: expected a digit of the key length", 1},
      {"+1;1:a->b\n\n", "line 1, byte 3: expected ',' after the key length", 0},
      {"+1,1-a->b\n\n", "line 1, byte 5: expected ':' after the data length", 0},
      {"+1,1:a=>b\n\n", "line 1, byte 7: expected '->' after the key", 0},
      {"+1,1:a->bc\n\n", "line 1, byte 10: expected a newline after the data", 0},
      {"+3,3:a\nb->c\nd\n+1,1:x>y\n\n", "line 4, byte 7: expected '->' after the key", 1},
      {"+1,5:a->bc", "line 1, byte 11: unexpected end of input in the data", 0},
      {"+99999999999,1:", "line 1, byte 12: key length is too large", 0},
      {"+1000,9:", "line 1, byte 1: a record of 1009 bytes is larger than the 1008", 0},
      {"+1,1:a->b\n\nmore", "line 3, byte 1: unexpected data after the blank line", 1},
  };
  for (const Case &c : cases) {
    TempDir s;
    std::string st = s.file("st");
    Outcome r = vorb({"load", st}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err.rfind("vorb: standard input: " + c.where, 0), 0u) << r.err;
    if (c.stored == 1) {
      EXPECT_NE(r.err.find("the 1 record before it was stored"), std::string::npos) << r.err;
    }
    EXPECT_EQ(vorb({"count", st}).out, std::to_string(c.stored) + "\n") << c.input;
  }
}

TEST(Load, InputFileErrors) {
  TempDir s;
  Outcome r = vorb({"load", s.file("st"), s.file("absent.cdb")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorb: " + s.file("absent.cdb") + ": No such file or directory\n");
  EXPECT_EQ(s.files(), std::vector<std::string>{}) << "no store made for input that is not there";
  write_file(s.file("in.cdb"), "+1,1:a->b\n+1,1:c-");
  r = vorb({"load", s.file("st"), s.file("in.cdb")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vorb: " + s.file("in.cdb") +
                            ": line 2, byte 8: unexpected end of input after the key\n",
                        0),
            0u)
      << r.err;
}

TEST(Stats, FiguresOfAKnownStore) {
  TempDir s;
  std::string st = s.file("st");
  // "a" (hash 97) and "b" (hash 98) with 600-byte values split page 0 once.
  EXPECT_EQ(vorb({"put", st, "a", std::string(600, 'x')}).status, 0);
  EXPECT_EQ(vorb({"put", st, "b", std::string(600, 'y')}).status, 0);
  Outcome json = vorb({"stats", "--json", st});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"pairs\":2,\"pages\":2,\"empty_pages\":0,\"bytes_used\":1214,"
            "\"fill_factor\":0.5928,\"pair_bytes\":1202,"
            "\"largest_pair\":{\"bytes\":601,\"key_bytes\":1,\"value_bytes\":600},"
            "\"directory_bits\":1,\"directory_bit_capacity\":32768,\"depth\":1,"
            "\"pages_by_depth\":[{\"depth\":1,\"pages\":2}],\"stale_pairs\":0,"
            "\"damaged_pages\":0}\n");
  Outcome text = vorb({"stats", st});
  EXPECT_EQ(text.status, 0);
  for (const char *line : {"pairs           2\n", "pages           2 (0 empty)\n",
                           "largest pair    601 bytes (key 1, value 600)\n",
                           "directory bits  1 set of 32768\n", "tree depth      1\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
}

TEST(Stats, PagesByDepthAccountForEverySplit) {
  TempDir s;
  std::string st = s.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(5000))).status, 0);
  std::string out = vorb({"stats", "--json", st}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"pairs\":(\\d+)")));
  EXPECT_EQ(m[1], "5000");
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"directory_bits\":(\\d+)")));
  long splits = std::stol(m[1]);
  // A tree with k splits has k + 1 leaves, one page each.
  long leaves = 0;
  std::regex page_count("\"pages\":(\\d+)\\}");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), page_count);
       it != std::sregex_iterator(); ++it)
    leaves += std::stol((*it)[1]);
  EXPECT_EQ(leaves, splits + 1) << out;
  EXPECT_GT(splits, 100);
}

TEST(DamagedStore, EveryCommandSaysWhichPage) {
  TempDir s;
  std::string st = s.file("st");
  std::string bad(PAGE_SIZE, '\0');
  bad[0] = '\xff';  // entry count 32767: not a page
  bad[1] = '\x7f';
  write_split_store(st, page_of({{"b", "B"}}), bad);
  const std::string msg = "vorb: " + st + ".pag: page 1 is damaged (see 'vorb check')\n";

  EXPECT_EQ(vorb({"get", st, "b"}).out, "B") << "the intact page still answers";
  Outcome get = vorb({"get", st, "a"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.err, msg);
  Outcome list = vorb({"list", st});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "b\n");
  EXPECT_EQ(list.err, msg);
  EXPECT_EQ(vorb({"count", st}).err, msg);
  Outcome dump = vorb({"dump", st});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.out, "+1,1:b->B\n") << "a dump cut short lacks the closing blank line";
  Outcome put = vorb({"put", st, "a", "x"});
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.err, msg);
  Outcome del = vorb({"delete", st, "a"});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, msg);

  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("page 1: bad page"), std::string::npos) << check.out;
  EXPECT_NE(check.err.find("the store is damaged"), std::string::npos) << check.err;
  Outcome stats = vorb({"stats", st});
  EXPECT_EQ(stats.status, 1);
  EXPECT_NE(stats.out.find("damaged pages   1\n"), std::string::npos) << stats.out;
}

TEST(DamagedStore, StaleCopyIsHiddenAndRepaired) {
  TempDir s;
  std::string st = s.file("st");
  // "a" belongs on page 1; page 0 still holds an older copy.
  write_split_store(st, page_of({{"a", "old"}, {"b", "B"}}), page_of({{"a", "new"}}));

  EXPECT_EQ(vorb({"count", st}).out, "2\n");
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"a", "new"}, {"b", "B"}}));
  Outcome stats = vorb({"stats", "--json", st});
  EXPECT_NE(stats.out.find("\"pairs\":2,"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("\"stale_pairs\":1,"), std::string::npos) << stats.out;

  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 0) << "a stale copy misleads no lookup";
  EXPECT_NE(check.out.find("page 0: stale copy of key 'a', whose pair is on page 1\n"),
            std::string::npos)
      << check.out;
  std::string before = read_file(st + ".pag");
  Outcome repair = vorb({"check", "--repair", st});
  EXPECT_EQ(repair.status, 0);
  EXPECT_NE(repair.out.find("(removed)"), std::string::npos) << repair.out;
  EXPECT_NE(read_file(st + ".pag"), before);
  EXPECT_EQ(vorb({"check", st}).out, "2 pages, 2 pairs: no damage\n");
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"a", "new"}, {"b", "B"}}));
}

TEST(DamagedStore, LostPairIsDamageAndRepairKeepsIt) {
  TempDir s;
  std::string st = s.file("st");
  // The only copy of "a" lies on page 0, where no lookup of "a" goes.
  write_split_store(st, page_of({{"a", "only"}, {"b", "B"}}), page_of({}));
  EXPECT_EQ(vorb({"get", st, "a"}).status, 1);
  for (std::vector<std::string> args : {std::vector<std::string>{"check", st},
                                         std::vector<std::string>{"check", "--repair", st}}) {
    Outcome check = vorb(args);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("page 0: lost pair: key 'a' belongs on page 1"), std::string::npos)
        << check.out;
  }
  std::string page0 = read_file(st + ".pag").substr(0, PAGE_SIZE);
  EXPECT_EQ(page0, page_of({{"a", "only"}, {"b", "B"}})) << "repair never removes the only copy";
}

}  // namespace
