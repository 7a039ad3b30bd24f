// Taking care of a store: stats, check and repair of hand-made damage,
// dumps around damaged pages, and rebuild.

#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

// Builds small stores in temporary directories, through the tool, through the library or page by
// page by hand, runs the tool on them and compares exit status, output and the files left behind.
// The hand-made layouts rest on one-byte keys: "a" hashes to 97 and "b" to 98, so after one split
// of page 0 the odd hashes belong on page 1 and the even ones stay on page 0. For damage, check
// answers 1, while commands that a bad page stops answer 4. The steps of a test share one store,
// so their order matters: a repair or rebuild changes what later steps read.
bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(Stats, FiguresOfAKnownStore) {
  TempDir s;
  std::string st = s.file("st");
  // "a" (hash 97) and "b" (hash 98) with 600-byte values split page 0 once.
  EXPECT_EQ(vorb({"put", st, "a", std::string(600, 'x')}).status, 0);
  // Two pairs of 601 bytes cannot share a 1024-byte page, so this put forces the split. The lowest
  // hash bit already tells 97 from 98, so one split is enough.
  EXPECT_EQ(vorb({"put", st, "b", std::string(600, 'y')}).status, 0);
  // Each page uses 6 bytes of table (the count and two offsets) and 601 of data, so 2 * 607 = 1214
  // bytes are used, and 1214 / 2048 gives the fill factor 0.5928. The 4096-byte directory holds
  // 32768 bits, of which only bit 0, the root's split, is set.
  Outcome json = vorb({"stats", "--json", st});
  EXPECT_EQ(json.status, 0);
  // Allocated sizes depend on the file system.
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex("\\{\"pairs\":2,\"pages\":2,\"empty_pages\":0,\"bytes_used\":1214,"
                 "\"fill_factor\":0.5928,\"file_fill_factor\":0.5928,\"pair_bytes\":1202,"
                 "\"largest_pair\":\\{\"bytes\":601,\"key_bytes\":1,\"value_bytes\":600\\},"
                 "\"directory_bits\":1,\"directory_bit_capacity\":32768,\"depth\":1,"
                 "\"pages_by_depth\":\\[\\{\"depth\":1,\"pages\":2\\}\\],\"stale_pairs\":0,"
                 "\"damaged_pages\":0,\"page_file\":\\{\"bytes\":2048,\"allocated\":\\d+\\},"
                 "\"dir_file\":\\{\"bytes\":4096,\"allocated\":\\d+\\}\\}\n")))
      << json.out;
  Outcome text = vorb({"stats", st});
  EXPECT_EQ(text.status, 0);
  for (const char *line : {"pairs           2\n", "pages           2 (0 empty)\n",
                           "largest pair    601 bytes (key 1, value 600)\n",
                           "directory bits  1 set of 32768\n", "tree depth      1\n",
                           "page file       2048 bytes (", "directory file  4096 bytes ("})
    EXPECT_TRUE(has(text.out, line)) << line << text.out;
}

TEST(Stats, PagesByDepthAccountForEverySplit) {
  TempDir s;
  std::string st = s.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(5000))).status, 0);
  // The output needs a name of its own: the smatch below keeps iterators into this string, so it
  // must outlive the matches.
  std::string out = vorb({"stats", "--json", st}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"pairs\":(\\d+)")));
  EXPECT_EQ(m[1], "5000");
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"directory_bits\":(\\d+)")));
  long splits = std::stol(m[1]);
  // A tree with k splits has k + 1 leaves, one page each.
  long leaves = 0;
  // The closing brace picks out the entries of pages_by_depth, where "pages" is the last member.
  // The store's own "pages" figure is followed by a comma and so is not added to the sum.
  std::regex page_count("\"pages\":(\\d+)\\}");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), page_count);
       it != std::sregex_iterator(); ++it)
    leaves += std::stol((*it)[1]);
  EXPECT_EQ(leaves, splits + 1) << out;
  // Guards against a trivial pass: with no splits at all, one leaf would satisfy the equation
  // above.
  EXPECT_GT(splits, 100);
}

// A sparse page file: both count the pages the file spans, holes included.
TEST(Stats, CheckAndStatsCountPagesAlike) {
  TempDir s;
  std::string st = s.file("st");
  // An empty directory file has no set bits, so each key leads to page 0, where the pair is
  // placed.
  write_file(st + ".dir", "");
  write_file(st + ".pag", page_of({{"a", "1"}}));
  // Extends the file without writing, so the pages after the first block are a hole. With
  // 4096-byte blocks the scan reads pages 1 to 3 as zeros and counts 3 empty pages, then skips
  // 4996 more in one step: 4999 in all.
  ASSERT_EQ(0, truncate((st + ".pag").c_str(), 5000 * PAGE_SIZE));
  Outcome stats = vorb({"stats", st});
  EXPECT_TRUE(has(stats.out, "pages           5000 (4999 empty)\n"));
  // The one pair takes 6 bytes of table and 2 of data: 8 / 1024 is 0.8%, while 8 bytes out of
  // 5120000 round to 0.0%.
  EXPECT_TRUE(has(stats.out, "fill factor     0.8% of the pages in use (0.0% of all the file's pages)\n"))
      << stats.out;
  EXPECT_TRUE(has(stats.out, "sparse: copy it with 'cp --sparse=always' or 'tar -S'\n")) << stats.out;
  EXPECT_EQ(vorb({"check", st}).out, "5000 pages, 1 pair: no damage\n");
}

TEST(DamagedStore, EveryCommandSaysWhichPage) {
  TempDir s;
  std::string st = s.file("st");
  std::string bad(PAGE_SIZE, '\0');
  bad[0] = '\xff';  // entry count 32767: not a page
  bad[1] = '\x7f';
  // "a" leads to page 1, the bad one, and "b" to page 0, so the commands below can be aimed at
  // either page.
  write_split_store(st, page_of({{"b", "B"}}), bad);
  const std::string msg = "vorb: " + st + ".pag: page 1 is damaged (see 'vorb check')\n";

  EXPECT_EQ(vorb({"get", st, "b"}).out, "B") << "the intact page still answers";
  Outcome get = vorb({"get", st, "a"});
  EXPECT_EQ(get.status, 4);
  EXPECT_EQ(get.err, msg);
  // Pages are read in order, so the key on page 0 is already printed when the walk stops at page
  // 1. The status is then the only sign on the command's side that the list is not whole.
  Outcome list = vorb({"list", st});
  EXPECT_EQ(list.status, 4);
  EXPECT_EQ(list.out, "b\n");
  EXPECT_EQ(list.err, msg);
  EXPECT_EQ(vorb({"count", st}).err, msg);
  Outcome dump = vorb({"dump", st});
  EXPECT_EQ(dump.status, 4);
  EXPECT_EQ(dump.out, "+1,1:b->B\n") << "a dump cut short lacks the closing blank line";
  Outcome put = vorb({"put", st, "a", "x"});
  EXPECT_EQ(put.status, 4);
  EXPECT_EQ(put.err, msg);
  Outcome del = vorb({"delete", st, "a"});
  EXPECT_EQ(del.status, 4);
  EXPECT_EQ(del.err, msg);
  Outcome rebuild = vorb({"rebuild", st});
  EXPECT_EQ(rebuild.status, 4);
  EXPECT_EQ(rebuild.err, "vorb: " + st + ": the store is damaged (see 'vorb check'): nothing was "
                         "replaced; 'vorb check --repair' mends it, keeping the old files\n");
  // The commands that failed above, rebuild among them, must leave neither new files nor copies of
  // the old ones.
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));

  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(has(check.out, "page 1: bad page")) << check.out;
  EXPECT_TRUE(has(check.err, "the store is damaged")) << check.err;
  // Stats does not stop at the bad page: it still prints its figures, with the page counted as
  // damaged, and reports the failure through its status.
  Outcome stats = vorb({"stats", st});
  EXPECT_EQ(stats.status, 4);
  EXPECT_TRUE(has(stats.out, "damaged pages   1\n")) << stats.out;
}

// Two bytes overwritten in a page's table stop every pass at that page;
// the skipping dump gets the rest out, and repair mends the page.
TEST(DamagedStore, SkippingDumpAndRepairGetPastADamagedPage) {
  TempDir s;
  std::string st = s.file("st");
  std::vector<std::pair<std::string, std::string>> odd;  // keys of odd hash: page 1
  for (const char *k : {"a", "c", "e", "g"}) odd.push_back({k, std::string(100, *k)});
  std::string page1 = page_of(odd);
  // The table holds 2-byte entries: the count at bytes 0-1, then key and value offsets in turn.
  // Entries 1 and 2 belong to "a", so the key offset of "c" is entry 3, at bytes 6 and 7. "c"
  // loses both its ends by this, but "e" starts where the value offset of "c" says, and that entry
  // is intact.
  page1[6] = page1[7] = '\xff';  // the key offset of "c"
  write_split_store(st, page_of({{"b", "B"}}), page1);
  EXPECT_EQ(vorb({"count", st}).status, 4);

  Outcome dump = vorb({"dump", "--skip-damaged", st});
  EXPECT_EQ(dump.status, 4);
  EXPECT_EQ(dump.out, "+1,1:b->B\n\n") << "what could be read, as a whole dump";
  EXPECT_EQ(dump.err, "vorb: " + st + ".pag: page 1 is damaged: its pairs are left out\n"
                      "vorb: left out 1 damaged page; 'vorb check --repair' rewrites them "
                      "with the pairs that can be read intact\n");

  Outcome check = vorb({"check", st});
  EXPECT_TRUE(has(check.out, "page 1: bad page: not well formed; 3 pairs can be read intact, "
                             "1 entry cannot\n"))
      << check.out;
  Outcome repair = vorb({"check", "--repair", st});
  EXPECT_EQ(repair.status, 1) << "the store was damaged";
  // The 4 pairs kept are "b" from page 0 and "a", "e" and "g" from the bad page; the entry not
  // kept is "c".
  EXPECT_TRUE(has(repair.out, "repaired: kept 4 pairs\n"
                              "not kept: 1 entry of a bad page that cannot be read\n"))
      << repair.out;
  EXPECT_EQ(read_file(st + ".before-repair.pag"), page_of({{"b", "B"}}) + page1)
      << "the old files are kept as they were";
  EXPECT_EQ(vorb({"check", st}).status, 0);
  Pairs left = {{"b", "B"}, {"a", std::string(100, 'a')}, {"e", std::string(100, 'e')},
                {"g", std::string(100, 'g')}};
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), left);
}

// Stale copies go, of the same pair and of another value (an interrupted
// split leaves the old value behind): repair and rebuild keep what lookups
// find, and repair keeps the old files.
TEST(DamagedStore, StaleCopiesAreHiddenAndRepairedOrRebuiltAway) {
  TempDir s;
  std::string st = s.file("st");
  // "a" belongs on page 1; page 0 still holds copies.
  write_split_store(st, page_of({{"a", "new"}, {"b", "B"}}), page_of({{"a", "new"}}));
  // The copy on page 0 is not counted, because the hash of "a" leads to page 1: the count is of
  // pairs that lookups reach, not of entries on pages.
  EXPECT_EQ(vorb({"count", st}).out, "2\n");
  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 0) << "a stale copy misleads no lookup";
  EXPECT_TRUE(has(check.out, "page 0: stale copy of key 'a', whose pair is on page 1\n"))
      << check.out;
  // This first repair sets aside files named .before-repair, which stay there. That is why the
  // second repair below has to use the name .before-repair-2.
  EXPECT_TRUE(has(vorb({"check", "--repair", st}).out, "repaired: kept 2 pairs\n"));
  EXPECT_TRUE(has(vorb({"check", st}).out, ", 2 pairs: no damage\n"));

  write_split_store(st, page_of({{"a", "old"}, {"b", "B"}}), page_of({{"a", "new"}}));
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"a", "new"}, {"b", "B"}}));
  Outcome stats = vorb({"stats", "--json", st});
  EXPECT_TRUE(has(stats.out, "\"pairs\":2,")) << stats.out;
  EXPECT_TRUE(has(stats.out, "\"stale_pairs\":1,")) << stats.out;
  std::string before = read_file(st + ".pag");
  Outcome repair = vorb({"check", "--repair", st});
  // Stale copies alone are not damage, so a repair that only drops them answers 0, unlike one that
  // found a bad page.
  EXPECT_EQ(repair.status, 0);
  EXPECT_TRUE(has(repair.out, "page 0: stale copy of key 'a', whose pair is on page 1, with "
                              "another value\n"))
      << repair.out;
  EXPECT_TRUE(has(repair.out, "not kept: 1 copy of a key whose lookups return another value\n"))
      << repair.out;
  EXPECT_EQ(read_file(st + ".before-repair-2.pag"), before) << "the other value is kept aside";
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"a", "new"}, {"b", "B"}}));
  // The repair has removed the stale copy, so the same layout is written again to give rebuild
  // something to drop.
  write_split_store(st, page_of({{"a", "old"}, {"b", "B"}}), page_of({{"a", "new"}}));

  Outcome rebuild = vorb({"rebuild", st});
  EXPECT_EQ(rebuild.status, 0) << rebuild.err;
  EXPECT_TRUE(has(rebuild.out, st + ": 2 pairs rewritten\n")) << rebuild.out;
  EXPECT_EQ(vorb({"check", st}).status, 0);
  EXPECT_TRUE(has(vorb({"check", st}).out, ": no damage\n"));
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"a", "new"}, {"b", "B"}}));
}

// A copy on the page a split kept, of a key the split moved on whose new
// page lacks it, is what a split leaves of a pair deleted since: repair
// does not bring it back, says so, and keeps it in the old files.
TEST(DamagedStore, LostPairWhereASplitLeavesCopiesLooksDeleted) {
  TempDir s;
  std::string st = s.file("st");
  write_split_store(st, page_of({{"a", "only"}, {"b", "B"}}), page_of({}));
  const std::string pag = read_file(st + ".pag");
  // The lookup goes to page 1, finds it empty and answers "not found": it does not fall back to
  // the copy on page 0.
  EXPECT_EQ(vorb({"get", st, "a"}).status, 1);
  // The plain check has to come first, since the repair replaces the files in which the lost pair
  // can be seen.
  for (std::vector<std::string> args : {std::vector<std::string>{"check", st},
                                         std::vector<std::string>{"check", "--repair", st}}) {
    Outcome check = vorb(args);
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(has(check.out, "page 0: lost pair: key 'a' belongs on page 1")) << check.out;
  }
  EXPECT_EQ(read_file(st + ".before-repair.pag"), pag);
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), (Pairs{{"b", "B"}}));
}

// The directory file cut to nothing: every key now leads to page 0, and the
// pages beyond are out of reach.  Damage, and repair puts every pair back
// where lookups find it.
TEST(DamagedStore, DirectoryCutToNothing) {
  TempDir s;
  std::string st = s.file("st");
  const Pairs pairs = generated(500);
  ASSERT_EQ(vorb({"load", st}, cdb_text(pairs)).status, 0);
  std::string pag = read_file(st + ".pag");
  // With no bits set the walk down the tree ends at its root, so leaf_page() gives 0 for any hash.
  write_file(st + ".dir", "");
  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(has(check.out, "unreachable page")) << check.out;
  // A dry run answers 1 as the real repair does, so the status tells of the damage and not of
  // whether anything was written.
  Outcome dry = vorb({"check", "--repair", "--dry-run", st});
  EXPECT_EQ(dry.status, 1);
  EXPECT_TRUE(has(dry.out, "nothing was changed (--dry-run)")) << dry.out;
  EXPECT_EQ(read_file(st + ".pag"), pag);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  Outcome repair = vorb({"check", "--repair", st});
  EXPECT_EQ(repair.status, 1);
  EXPECT_TRUE(has(repair.out, "repaired: kept 500 pairs (")) << repair.out;
  EXPECT_FALSE(has(repair.out, "not kept")) << repair.out;
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), pairs);
  EXPECT_EQ(vorb({"check", st}).status, 0);
  EXPECT_EQ(read_file(st + ".before-repair.pag"), pag);
  // Undo has to take the kept files away as it puts them back; otherwise the directory listing
  // below would show them, and the second undo would find something to restore.
  Outcome undo = vorb({"check", "--undo", st});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(read_file(st + ".pag"), pag) << "the old files are back";
  EXPECT_EQ(read_file(st + ".dir"), "");
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
  EXPECT_EQ(vorb({"check", "--undo", st}).status, 4) << "nothing more to put back";
  // 100 is not a multiple of 4096, which is what the message is about. Only that line of the
  // output is compared, as these bits no longer describe the page file.
  write_file(st + ".dir", std::string(100, '\xff'));
  Outcome cut = vorb({"check", st});
  EXPECT_TRUE(has(cut.out, "directory: " + st + ".dir is 100 bytes, not whole 4096-byte blocks\n"))
      << cut.out;
}

// After many deletes a rebuild gives back the room, and every pair stays.
TEST(Rebuild, ShrinksTheFilesAndKeepsEveryPair) {
  TempDir s;
  std::string st = s.file("st");
  // The store is made through the library so that the test sets its mode; 0640 can be told from
  // the mode of files that a rebuild would create with other defaults.
  vorb_handle *db = vorb_open(st.c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_NE(db, nullptr);
  Pairs kept;
  int i = 0;
  for (const auto &p : generated(4000)) {
    ASSERT_EQ(vorb_store(db, item(p.first), item(p.second), VORB_INSERT), 0);
    // Keeps one pair in twenty, 200 of the 4000.
    if (i++ % 20 == 0) kept.insert(p);
  }
  // Relies on generated() giving the same pairs on each call: a key that was never stored would
  // make the delete fail.
  for (const auto &p : generated(4000)) {
    if (kept.count(p.first) == 0) {
      ASSERT_EQ(vorb_delete(db, item(p.first)), 0);
    }
  }
  // Must come before the rebuild, which needs a write lease on the files, and the kernel grants
  // none while another descriptor has them open.
  vorb_close(db);
  long long before = static_cast<long long>(read_file(st + ".pag").size());

  Outcome r = vorb({"rebuild", st});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_cdb(vorb({"dump", st}).out), kept);
  EXPECT_EQ(vorb({"check", st}).status, 0);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"st.dir", "st.pag"})) << "no file left behind";
  long long after = static_cast<long long>(read_file(st + ".pag").size());
  // A twentieth of the pairs is left, so a quarter of the old size is a loose bound that does not
  // depend on exactly how the pages fill.
  EXPECT_LT(after * 4, before);
  EXPECT_TRUE(has(r.out, st + ".pag  " + std::to_string(before) + " bytes (")) << r.out;
  EXPECT_TRUE(has(r.out, " -> " + std::to_string(after) + " bytes (")) << r.out;
  struct stat sb;
  ASSERT_EQ(0, stat((st + ".pag").c_str(), &sb));
  EXPECT_EQ(sb.st_mode & 0777, 0640u) << "the files keep their permissions";
}

}  // namespace
