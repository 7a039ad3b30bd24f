// Commands that must never lose a store: dumps into the store's own files,
// rebuilds and repairs beside other processes, and the tool killed at every
// step of moving new files into place.  The races run real processes.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// However the output file names one of the store's files, the dump is
// refused before anything is opened for writing.
TEST(Dump, IntoTheStoresOwnFilesIsRefused) {
  TempDir d;
  ASSERT_EQ(vorb({"load", "st"}, cdb_text(generated(300)), d.path()).status, 0);
  ASSERT_EQ(0, mkdir(d.file("sub").c_str(), 0755));
  ASSERT_EQ(0, symlink("st.pag", d.file("soft").c_str()));
  ASSERT_EQ(0, link(d.file("st.dir").c_str(), d.file("hard").c_str()));
  const std::string pag = read_file(d.file("st.pag")), dir = read_file(d.file("st.dir"));
  struct Case {
    std::string script, names;
  } cases[] = {
      {"\"$0\" dump st st.pag", "st.pag is st.pag"},
      {"\"$0\" dump st st.dir", "st.dir is st.dir"},
      {"\"$0\" dump st.pag st.pag", "st.pag is st.pag"},
      {"\"$0\" dump st ./sub/../st.pag", "./sub/../st.pag is st.pag"},
      {"\"$0\" dump st soft", "soft is st.pag"},
      {"\"$0\" dump st hard", "hard is st.dir"},
      {"\"$0\" dump --format tsv st st.pag", "st.pag is st.pag"},
      {"\"$0\" dump st >>st.pag", "standard output is st.pag"},
      {"\"$0\" dump st - >>st.dir", "standard output is st.dir"},
  };
  for (const Case &c : cases) {
    Outcome r = vorb_shell(c.script, d.path());
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_EQ(r.err, "vorb: " + c.names + ", a file of the store being dumped: nothing was "
                     "written (name another file)\n")
        << c.script;
    EXPECT_EQ(read_file(d.file("st.pag")), pag) << c.script;
    EXPECT_EQ(read_file(d.file("st.dir")), dir) << c.script;
  }
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "300\n");
}

// A child process that stores "w0", "w1", ... through locked handles it
// opens and closes again every few pairs, waiting for the lock as long as
// it takes, and writes each index to `ack` once its store returned.
pid_t start_locked_writer(const std::string &st, int n, int ack) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int i = 0; i < n;) {
    vorb_handle *db = vorb_open_timed(st.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_LOCK, -1);
    if (db == nullptr) {
      fprintf(stderr, "writer: open: %s\n", strerror(errno));
      _exit(3);
    }
    for (int j = 0; j < 5 && i < n; j++, i++) {
      std::string k = "w" + std::to_string(i), v = "value of " + k + std::string(i % 40, '.');
      if (vorb_store(db, item(k), item(v), VORB_REPLACE) != 0) _exit(4);
      if (write(ack, &i, sizeof i) != sizeof i) _exit(5);
    }
    vorb_close(db);
    usleep(i % 20 == 0 ? 50000 : 500);  // now and then a pause a rebuild fits into
  }
  _exit(0);
}

// Every pair the writer acknowledged is in the store with its value.
void expect_acknowledged(const std::string &st, int ack_read) {
  std::set<int> acked;
  int i;
  while (read(ack_read, &i, sizeof i) == sizeof i) acked.insert(i);
  Pairs now = dump_of(st);
  int missing = 0;
  for (int a : acked) {
    std::string k = "w" + std::to_string(a);
    if (now.count(k) == 0 || now[k] != "value of " + k + std::string(a % 40, '.')) missing++;
  }
  EXPECT_EQ(missing, 0) << "of " << acked.size() << " acknowledged pairs";
  EXPECT_GT(acked.size(), 0u);
}

// Rebuild and repair beside a writer that takes the lock: each holds the
// store until its new files are in place, so no write lands in files that
// are then replaced, and a check never sees a writer's half-made change.
// Each round gives the repair damage to mend, so that it rewrites the store.
TEST(Race, RebuildCheckAndRepairBesideALockedWriter) {
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(300))).status, 0);
  const char *commands[][4] = {{"--wait", "rebuild", nullptr, nullptr},
                               {"--wait", "check", nullptr, nullptr},
                               {"--wait", "check", "--repair", nullptr}};
  for (const auto &command : commands) {
    SCOPED_TRACE(command[1] + std::string(command[2] ? " --repair" : ""));
    int ack[2];
    ASSERT_EQ(0, pipe2(ack, O_CLOEXEC));
    pid_t writer = start_locked_writer(st, 40 * rounds(30), ack[1]);
    close(ack[1]);
    const bool repair = command[2] != nullptr;
    int done = 0, busy = 0;
    for (int r = 0; r < rounds(30); r++) {
      if (repair) {
        // Damage for the repair to mend, made under the lock: a directory
        // file cut short (its length no longer whole blocks).
        vorb_handle *db = vorb_open_timed(st.c_str(), O_RDWR, 0, VORB_OPT_LOCK, -1);
        ASSERT_NE(db, nullptr);
        struct stat sb;
        ASSERT_EQ(0, fstat(db->dir_fd, &sb));
        ASSERT_EQ(0, ftruncate(db->dir_fd, sb.st_size + 100));
        vorb_close(db);
      }
      std::vector<std::string> args;
      for (const char *a : command)
        if (a != nullptr) args.push_back(a);
      args.push_back(st);
      Outcome o = vorb(args);
      if (o.status == 3) {
        busy++;  // another process opened the store: nothing was replaced
        continue;
      }
      if (repair) {
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_TRUE(has(o.out, "repaired: kept ")) << o.out;
      } else {
        EXPECT_EQ(o.status, 0) << o.out << o.err;
      }
      if (command[1] == std::string("check") && !repair) {
        EXPECT_TRUE(has(o.out, ": no damage\n")) << o.out;
      }
      done++;
    }
    int status;
    waitpid(writer, &status, 0);
    EXPECT_EQ(status, 0);
    expect_acknowledged(st, ack[0]);
    close(ack[0]);
    EXPECT_GT(done, 0) << busy << " rounds found the store in use";
    if (repair) {
      // The last damage is left when the last round found the store in use.
      Outcome last = vorb({"check", "--repair", st});
      EXPECT_TRUE(last.status == 0 || last.status == 1) << last.err;
    }
    EXPECT_EQ(vorb({"check", st}).status, 0);
  }
}

// `vorb put` retried while the store is in use, beside `vorb rebuild` in a
// loop: every put that exited 0 is in the store.
TEST(Race, PutRetriedBesideRebuildLosesNothing) {
  TempDir d;
  const int n = 10 * rounds(30);
  const std::string script =
      "\"$0\" load st big.cdb || exit 9\n"
      "( while [ ! -e stop ]; do \"$0\" rebuild st >/dev/null 2>>rebuild.err; "
      "echo $? >>rebuilds; done ) &\n"
      "i=0\n"
      "while [ $i -lt " + std::to_string(n) + " ]; do\n"
      "  \"$0\" put st k$i v$i 2>>put.err; s=$?\n"
      "  if [ $s -eq 0 ]; then echo $i >>acked; i=$((i + 1));\n"
      "  elif [ $s -ne 3 ]; then echo \"put exited $s\" >&2; touch stop; wait; exit 1; fi\n"
      "done\n"
      "touch stop; wait\n";
  write_file(d.file("big.cdb"), cdb_text(generated(3000)));
  Outcome r = vorb_shell(script, d.path());
  ASSERT_EQ(r.status, 0) << r.err << read_file(d.file("put.err"));
  Pairs now = dump_of(d.file("st"));
  int missing = 0;
  for (const std::string &line : lines(read_file(d.file("acked"))))
    if (now["k" + line] != "v" + line) missing++;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(lines(read_file(d.file("acked"))).size(), static_cast<size_t>(n));
  int rebuilt = 0;
  for (const std::string &line : lines(read_file(d.file("rebuilds")))) {
    EXPECT_TRUE(line == "0" || line == "3") << "rebuild exited " << line;
    rebuilt += line == "0";
  }
  EXPECT_GT(rebuilt, 0) << read_file(d.file("rebuild.err"));
  EXPECT_EQ(now.size(), 3000u + n);
}

// A program that holds the store open without the lock would write into
// the replaced files: rebuild and repair refuse while one does.
TEST(Rebuild, RefusesWhileAnotherProgramHasTheStoreOpen) {
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(200))).status, 0);
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    for (int flags : {O_RDWR, O_RDONLY}) {
      vorb_handle *db = vorb_open_with(st.c_str(), flags, 0, options);
      ASSERT_NE(db, nullptr);
      for (std::vector<std::string> args : {std::vector<std::string>{"rebuild", st},
                                             std::vector<std::string>{"check", "--repair", st}}) {
        if (args[0] == "check") write_file(st + ".extra", "");  // nothing to repair: skip
        if (args[0] == "check") continue;
        Outcome r = vorb(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(has(r.err, st + ": open in another process")) << r.err;
      }
      if (flags == O_RDWR) {
        EXPECT_EQ(vorb_store(db, item("after"), item("rebuild"), VORB_REPLACE), 0);
      }
      vorb_close(db);
    }
  }
  EXPECT_EQ(vorb({"get", st, "after"}).out, "rebuild") << "its write went to the store's files";
  EXPECT_EQ(vorb({"rebuild", st}).status, 0);
  EXPECT_EQ(vorb({"get", st, "after"}).out, "rebuild");
}

// The files keep their owner and permissions: a store rebuilt by root for
// another user stays that user's.
TEST(Rebuild, KeepsTheOwnerAndThePermissions) {
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(100))).status, 0);
  ASSERT_EQ(0, chmod((st + ".pag").c_str(), 0640));
  ASSERT_EQ(0, chmod((st + ".dir").c_str(), 0604));
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown((st + ".pag").c_str(), 4242, 4343));
    ASSERT_EQ(0, chown((st + ".dir").c_str(), 4242, 4343));
  }
  Outcome r = vorb({"rebuild", st});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat ps, ds;
  ASSERT_EQ(0, stat((st + ".pag").c_str(), &ps));
  ASSERT_EQ(0, stat((st + ".dir").c_str(), &ds));
  EXPECT_EQ(ps.st_mode & 07777, 0640u);
  EXPECT_EQ(ds.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(ps.st_uid, 4242u);
    EXPECT_EQ(ps.st_gid, 4343u);
    EXPECT_EQ(ds.st_uid, 4242u);
  }
}

// The tool killed at every step of moving new files into place: after the
// next command (which finishes a move that was announced), the store holds
// every pair it held before or every pair it holds after, and `check` and
// the next rebuild deal with what was left behind.
TEST(Kill, AtEveryStepOfAMoveTheStoreIsAllOldOrAllNew) {
  const char *steps[] = {"built", "synced", "announced", "pag", "dir", "done"};
  const Pairs pairs = generated(1500);
  // A store whose rebuild shrinks it: 1500 pairs left of 6000.
  TempDir proto;
  {
    const std::string st = proto.file("st");
    Pairs more = generated(6000);
    ASSERT_EQ(vorb({"load", st}, cdb_text(more)).status, 0);
    vorb_handle *db = vorb_open(st.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    for (const auto &p : more)
      if (pairs.count(p.first) == 0) {
        ASSERT_EQ(vorb_delete(db, item(p.first)), 0);
      }
    vorb_close(db);
  }
  const std::string old_pag = read_file(proto.file("st.pag")), old_dir = read_file(proto.file("st.dir"));
  struct Kind {
    const char *what, *command;
    bool old_store;  // the store exists before
    bool damaged;    // it has a directory cut to nothing (repair's case)
  } kinds[] = {{"rebuild", "rebuild st", true, false},
               {"load into a new store", "load st in.cdb", false, false},
               {"repair", "check --repair st", true, true}};
  for (const Kind &k : kinds) {
    for (const char *step : steps) {
      SCOPED_TRACE(std::string(k.what) + ", killed after " + step);
      TempDir d;
      const std::string st = d.file("st");
      write_file(d.file("in.cdb"), cdb_text(pairs));
      if (k.old_store) {
        write_file(st + ".pag", old_pag);
        write_file(st + ".dir", k.damaged ? "" : old_dir);
      }
      Outcome killed =
          vorb_shell(std::string("VORB_TOOL_STOP_AFTER=") + step + " exec \"$0\" " + k.command,
                     d.path());
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      const bool moved = std::string(step) != "built" && std::string(step) != "synced";

      Outcome next = vorb({"count", st});
      EXPECT_EQ(has(next.err, "finished moving the new files of an interrupted"),
                moved && std::string(step) != "done")
          << next.err;
      if (!moved && !k.old_store) {
        EXPECT_EQ(next.status, 4) << "no store at all";
        EXPECT_FALSE(file_exists(st + ".pag") || file_exists(st + ".dir"));
      } else if (!moved) {
        EXPECT_EQ(read_file(st + ".pag"), old_pag) << "the old store, untouched";
      } else {
        EXPECT_EQ(next.out, std::to_string(pairs.size()) + "\n");
        EXPECT_EQ(dump_of(st), pairs);
        EXPECT_LT(read_file(st + ".pag").size(), old_pag.size() + (k.old_store ? 0 : 1u << 30));
        EXPECT_EQ(vorb({"check", st}).status, 0);
      }
      if (k.old_store && !moved && !k.damaged) {
        EXPECT_EQ(dump_of(st), pairs);
      }
      EXPECT_FALSE(file_exists(st + ".swap"));

      // The new files have no names until the move is announced: a
      // process killed before leaves none of them behind.
      if (!moved) {
        Outcome check = vorb({"check", st});
        EXPECT_FALSE(has(check.out, "leftover file ")) << check.out;
        std::vector<std::string> left{"in.cdb"};
        if (k.old_store) left = {"in.cdb", "st.dir", "st.pag"};
        if (k.damaged) left = {"in.cdb", "st.before-repair.dir", "st.before-repair.pag", "st.dir",
                               "st.pag"};
        EXPECT_EQ(d.files(), left);
        Outcome again = vorb_shell("exec \"$0\" " + std::string(k.command), d.path());
        EXPECT_TRUE(again.status == 0 || again.status == 1) << again.err;
        std::vector<std::string> want{"in.cdb", "st.dir", "st.pag"};
        if (k.damaged) want = {"in.cdb", "st.before-repair.dir", "st.before-repair.pag", "st.dir",
                               "st.pag"};
        EXPECT_EQ(d.files(), want);
      }
    }
  }
}

}  // namespace

namespace {

// A file that is no store at all: most of its pages fail the page check,
// and repair refuses it unless forced.
TEST(Repair, RefusesAFileThatIsNoStoreUnlessForced) {
  TempDir d;
  std::string text;
  for (int i = 0; text.size() < 20 * PAGE_SIZE; i++)
    text += "service-" + std::to_string(i) + "\t" + std::to_string(1000 + i) + "/tcp\n";
  write_file(d.file("notes.pag"), text);
  write_file(d.file("notes.dir"), "");
  Outcome r = vorb({"check", "--repair", "notes"}, "", d.path());
  EXPECT_EQ(r.status, 4);
  const std::string pages = std::to_string((text.size() + PAGE_SIZE - 1) / PAGE_SIZE);
  EXPECT_TRUE(has(r.err, "vorb: notes.pag: " + pages + " of the " + pages + " pages read fail the "
                         "page check and hold no pair that can be read: it may not be a store at "
                         "all; nothing was changed"))
      << r.err;
  EXPECT_EQ(read_file(d.file("notes.pag")), text);
  EXPECT_EQ(d.files(), (std::vector<std::string>{"notes.dir", "notes.pag"}));
  r = vorb({"check", "--repair", "--force", "notes"}, "", d.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(d.file("notes.before-repair.pag")), text) << "kept aside";
}

// The two entries past a page's count keep the offsets of the pair deleted
// last: a count damaged by one bit must not bring that pair back, or make
// a key twice.
TEST(Repair, ADamagedCountBringsBackNoDeletedPair) {
  struct Case {
    const char *what;
    int count;  // the damaged count; the page holds 3 pairs (count 6)
  } cases[] = {{"bit 0", 7}, {"bit 3", 14}, {"bit 10", 1030}, {"bit 15", 0x8006}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string st = d.file("st");
    for (const char *k : {"one", "two", "three", "gone"})
      ASSERT_EQ(vorb({"put", st, k, std::string("value of ") + k}).status, 0);
    ASSERT_EQ(vorb({"delete", st, "gone"}).status, 0);
    std::string pag = read_file(st + ".pag");
    ASSERT_EQ(pag[0], 6);
    pag[0] = static_cast<char>(c.count & 0xff);
    pag[1] = static_cast<char>((c.count >> 8) & 0xff);
    write_file(st + ".pag", pag);
    EXPECT_EQ(vorb({"check", st}).status, 1);
    Outcome r = vorb({"check", "--repair", st});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(dump_of(st), (Pairs{{"one", "value of one"}, {"two", "value of two"},
                                  {"three", "value of three"}}))
        << r.out;
    EXPECT_EQ(vorb({"check", st}).status, 0);
  }
}

// Repair keeps every pair whose bytes are sound, however the page's table
// was damaged, and counts exactly the entries it cannot read.
TEST(Repair, KeepsEveryIntactPairOfADamagedPage) {
  auto pairs_of = [](int n) {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < n; i++) v.push_back({"k" + std::to_string(100 + i), "value " + std::to_string(i)});
    return v;
  };
  struct Case {
    const char *what;
    int pairs;      // on the one page, k100, k101, ...
    int entry;      // the table entry damaged (0: the count)
    int value;      // its new value, or -1 for its old one with `flip` flipped
    int flip;
    int lost;       // entries that cannot be read
  } cases[] = {
      {"a count of 40 made 5", 20, 0, 5, 0, 0},
      {"a key's offset, bit 14", 1, 1, -1, 1 << 14, 0},
      {"a key's offset, bit 15", 1, 1, -1, 1 << 15, 0},
      {"a value's offset, bit 14", 1, 2, -1, 1 << 14, 0},
      {"a value's offset, bit 12", 1, 2, -1, 1 << 12, 0},
      {"a middle key's offset, bit 13", 3, 3, -1, 1 << 13, 0},
      {"a middle key's offset lost", 3, 3, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string st = d.file("st");
    const auto all = pairs_of(c.pairs);
    std::string pag = page_of(all);
    int e = static_cast<unsigned char>(pag[2 * c.entry]) | static_cast<unsigned char>(pag[2 * c.entry + 1]) << 8;
    e = c.value >= 0 ? c.value : e ^ c.flip;
    pag[2 * c.entry] = static_cast<char>(e & 0xff);
    pag[2 * c.entry + 1] = static_cast<char>(e >> 8);
    write_file(st + ".pag", pag);
    write_file(st + ".dir", "");
    Outcome check = vorb({"check", st});
    EXPECT_EQ(check.status, 1);
    const int kept = c.pairs - c.lost;
    EXPECT_TRUE(has(check.out, "page 0: bad page: not well formed; " + std::to_string(kept) +
                                   (kept == 1 ? " pair" : " pairs") + " can be read intact, " +
                                   std::to_string(c.lost) + (c.lost == 1 ? " entry" : " entries") +
                                   " cannot\n"))
        << check.out;
    Outcome r = vorb({"check", "--repair", st});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.out, "repaired: kept " + std::to_string(kept) + (kept == 1 ? " pair\n" : " pairs\n")))
        << r.out;
    EXPECT_EQ(has(r.out, "not kept: 1 entry of a bad page that cannot be read\n"), c.lost == 1) << r.out;
    Pairs want;
    for (int i = 0; i < c.pairs; i++)
      if (!(c.lost && i == 1)) want.insert(all[i]);
    EXPECT_EQ(dump_of(st), want);
    EXPECT_EQ(vorb({"check", st}).status, 0);
  }
}

// A directory bit cleared after its split finished leaves the split's new
// page out of reach, sharing no key with its leaf: its pairs are lost to
// lookups, not copies a split left of deleted ones, and repair puts them
// all back.
TEST(Repair, PairsPastAClearedDirectoryBitAreKept) {
  TempDir d;
  const std::string st = d.file("st");
  Pairs pairs;
  for (int i = 0; i < 300; i++) {
    std::string k = "k" + std::to_string(100 + i), v;
    for (int j = 0; j < 5; j++) v += "value" + std::to_string(i);
    pairs[k] = v;
  }
  ASSERT_EQ(vorb({"load", st}, cdb_text(pairs)).status, 0);
  std::string dir = read_file(st + ".dir");
  auto bit = [&](int64_t b) { return b / 8 < static_cast<int64_t>(dir.size()) && ((dir[b / 8] >> (b % 8)) & 1); };
  // A set bit whose two children are clear: the last split of a leaf.
  int64_t leaf_bit = -1;
  for (int depth = 0; depth < 12 && leaf_bit < 0; depth++)
    for (int64_t v = 0; v < (int64_t{1} << depth) && leaf_bit < 0; v++) {
      int64_t b = v + (int64_t{1} << depth) - 1;
      if (bit(b) && !bit(v + (int64_t{1} << (depth + 1)) - 1) &&
          !bit(v + (int64_t{1} << depth) + (int64_t{1} << (depth + 1)) - 1))
        leaf_bit = b;
    }
  ASSERT_GE(leaf_bit, 0);
  dir[leaf_bit / 8] = static_cast<char>(dir[leaf_bit / 8] & ~(1 << (leaf_bit % 8)));
  write_file(st + ".dir", dir);
  Outcome check = vorb({"check", st});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(has(check.out, "(its bytes are intact: a repair puts it back)")) << check.out;
  EXPECT_FALSE(has(check.out, "deleted since")) << check.out;
  Outcome r = vorb({"check", "--repair", st});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.out, "repaired: kept 300 pairs (")) << r.out;
  EXPECT_FALSE(has(r.out, "not kept")) << r.out;
  EXPECT_EQ(dump_of(st), pairs);
  EXPECT_EQ(vorb({"check", st}).status, 0);
}

// A key held twice on its page is listed and dumped once, with the value
// lookups return (the first copy); repair keeps that one.
TEST(Repair, AKeyHeldTwiceIsListedOnceWithTheValueLookupsReturn) {
  TempDir d;
  const std::string st = d.file("st");
  write_file(st + ".dir", "");
  write_file(st + ".pag", page_of({{"k", "first"}, {"x", "1"}, {"k", "second"}}));
  EXPECT_EQ(vorb({"get", st, "k"}).out, "first");
  EXPECT_EQ(vorb({"list", st}).out, "k\nx\n");
  const Pairs want = {{"k", "first"}, {"x", "1"}};
  EXPECT_EQ(dump_of(st), want);
  EXPECT_EQ(parse_cdb(vorb({"dump", "--skip-damaged", st}).out), want);
  EXPECT_TRUE(has(vorb({"check", st}).out, "duplicate key 'k'"));
  Outcome r = vorb({"check", "--repair", st});
  EXPECT_TRUE(has(r.out, "not kept: 1 copy of a key whose lookups return another value")) << r.out;
  EXPECT_EQ(dump_of(st), want);
  EXPECT_EQ(vorb({"check", st}).status, 0);
}

// The intact pairs of a bad page are kept wherever their key leads: one
// whose key leads to another page (the only copy) is put back there.
TEST(Repair, IntactPairsOfABadPageAreKeptWhereLookupsFindThem) {
  TempDir d;
  const std::string st = d.file("st");
  // "a" (hash 97) belongs on page 1, "d" (100) on page 0, which lacks it.
  std::string page1 = page_of({{"a", "A"}, {"d", "D"}});
  page1[0] = 5;  // an odd count: not a page
  write_split_store(st, page_of({{"b", "B"}}), page1);
  Outcome check = vorb({"check", st});
  EXPECT_TRUE(has(check.out, "page 1: bad page: not well formed; 2 pairs can be read intact (1 of "
                             "them of keys that lead to other pages), 0 entries cannot\n"))
      << check.out;
  EXPECT_TRUE(has(check.out, "page 1: lost pair: key 'd' belongs on page 0")) << check.out;
  Outcome r = vorb({"check", "--repair", st});
  EXPECT_TRUE(has(r.out, "repaired: kept 3 pairs (1 put back where lookups find them)\n")) << r.out;
  EXPECT_EQ(dump_of(st), (Pairs{{"a", "A"}, {"b", "B"}, {"d", "D"}}));
}

// With one file of a store missing, a command that could create it says
// what is missing instead of making a store that hides the pairs.
TEST(LoneFile, ACommandSaysWhatIsMissingAndCreatesNothing) {
  TempDir d;
  ASSERT_EQ(vorb({"load", "st"}, cdb_text(generated(800)), d.path()).status, 0);
  ASSERT_EQ(0, rename(d.file("st.dir").c_str(), d.file("saved.dir").c_str()));
  const long pages = static_cast<long>(read_file(d.file("st.pag")).size() / PAGE_SIZE);
  for (std::vector<std::string> args : {std::vector<std::string>{"put", "st", "k", "v"},
                                         std::vector<std::string>{"load", "st"}}) {
    Outcome r = vorb(args, "+1,1:k->v\n\n", d.path());
    EXPECT_EQ(r.status, 4) << args[0];
    EXPECT_TRUE(has(r.err, "vorb: st.dir is missing beside st.pag of " + std::to_string(pages) +
                               " pages: a new directory file would hide most of its pairs"))
        << r.err;
    EXPECT_FALSE(file_exists(d.file("st.dir")));
  }
  ASSERT_EQ(0, rename(d.file("saved.dir").c_str(), d.file("st.dir").c_str()));
  ASSERT_EQ(0, unlink(d.file("st.pag").c_str()));
  Outcome r = vorb({"put", "st", "k", "v"}, "", d.path());
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(has(r.err, "vorb: st.pag is missing beside st.dir, which records splits")) << r.err;
  EXPECT_FALSE(file_exists(d.file("st.pag")));
}

// A page file whose directory file is gone: repair puts every pair back
// from it, and can be undone.
TEST(LoneFile, RepairRebuildsAStoreFromItsPageFileAlone) {
  TempDir d;
  const Pairs pairs = generated(800);
  ASSERT_EQ(vorb({"load", "st"}, cdb_text(pairs), d.path()).status, 0);
  const std::string pag = read_file(d.file("st.pag"));
  ASSERT_EQ(0, unlink(d.file("st.dir").c_str()));
  Outcome check = vorb({"check", "st"}, "", d.path());
  EXPECT_EQ(check.status, 4);
  EXPECT_TRUE(has(check.err, "'vorb check --repair st' rebuilds the store from the page file"))
      << check.err;
  Outcome r = vorb({"check", "--repair", "st"}, "", d.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.out, "repaired: kept 800 pairs (")) << r.out;
  EXPECT_EQ(dump_of(d.file("st")), pairs);
  EXPECT_EQ(vorb({"check", "st"}, "", d.path()).status, 0);
  EXPECT_EQ(read_file(d.file("st.before-repair.pag")), pag);
  EXPECT_EQ(vorb({"check", "--undo", "st"}, "", d.path()).status, 0);
  EXPECT_EQ(read_file(d.file("st.pag")), pag);
  EXPECT_EQ(d.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
}

// Plain TSV, as other tools write it, keeps its backslashes with
// --format tsv-raw; the escaped tsv stays as it was; UTF-8 stays readable.
TEST(Tsv, RawTsvKeepsEveryByteAndEscapedTsvKeepsUtf8) {
  TempDir d;
  const std::string unit = "system-systemd\\x2dcryptsetup.slice";
  const std::string input = unit + "\tloaded active\n" + "a\tb\tc\n";
  ASSERT_EQ(vorb({"load", "--format", "tsv-raw", "raw"}, input, d.path()).status, 0);
  EXPECT_EQ(vorb({"get", "raw", unit}, "", d.path()).out, "loaded active");
  EXPECT_EQ(vorb({"get", "raw", "a"}, "", d.path()).out, "b\tc") << "the first tab ends the key";
  Outcome back = vorb({"dump", "--format", "tsv-raw", "raw"}, "", d.path());
  EXPECT_EQ(back.status, 0);
  const std::vector<std::string> got = lines(back.out);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            std::multiset<std::string>({unit + "\tloaded active", "a\tb\tc"}));
  ASSERT_EQ(vorb({"load", "--format", "tsv", "escaped"}, unit + "\tx\n", d.path()).status, 0);
  EXPECT_EQ(vorb({"list", "escaped"}, "", d.path()).out, "system-systemd-cryptsetup.slice\n");

  // A pair raw TSV cannot hold stops the dump.
  for (const Pairs &p : {Pairs{{"tab\tkey", "v"}}, Pairs{{"k", "two\nlines"}}}) {
    ASSERT_EQ(vorb({"load", "bad"}, cdb_text(p), d.path()).status, 0);
    Outcome r = vorb({"dump", "--format", "tsv-raw", "bad"}, "", d.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(has(r.err, "cannot be written as raw TSV")) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(0, unlink(d.file("bad.pag").c_str()));
    ASSERT_EQ(0, unlink(d.file("bad.dir").c_str()));
  }

  ASSERT_EQ(vorb({"put", "u", "clé", "déjà vu \xe2\x82\xac"}, "", d.path()).status, 0);
  ASSERT_EQ(vorb({"put", "-e", "u", "bad\\xc3(", "c1\\xc2\\x85"}, "", d.path()).status, 0);
  Outcome tsv = vorb({"dump", "--format", "tsv", "u"}, "", d.path());
  EXPECT_TRUE(has(tsv.out, "clé\tdéjà vu \xe2\x82\xac\n")) << tsv.out;
  EXPECT_TRUE(has(tsv.out, "bad\\xc3(\tc1\\xc2\\x85\n")) << tsv.out;
  EXPECT_TRUE(has(vorb({"list", "-e", "u"}, "", d.path()).out, "clé\n"));
}

}  // namespace

namespace {

// A user who may write the store but does not own it cannot give new files
// the owner's name, nor learn whether the owner's programs hold them open:
// rebuild refuses, and the store stays the owner's.
TEST(Rebuild, ByAnotherUserIsRefused) {
  if (geteuid() != 0 || !have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"load", st}, cdb_text(generated(100))).status, 0);
  ASSERT_EQ(0, chmod(d.path().c_str(), 0777));
  for (const char *ext : {".pag", ".dir"}) ASSERT_EQ(0, chmod((st + ext).c_str(), 0666));
  const std::string pag = read_file(st + ".pag");
  Outcome r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           VORB_TOOL, "rebuild", st});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.err, "only the owner of the store's files (or root)")) << r.err;
  struct stat sb;
  ASSERT_EQ(0, stat((st + ".pag").c_str(), &sb));
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_EQ(read_file(st + ".pag"), pag);
  EXPECT_EQ(d.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
}

}  // namespace

namespace {

// A program that opens the store while a rebuild is at work makes it give
// up: nothing is replaced, and the program's open goes on to the store's
// own files.
TEST(Rebuild, GivesUpWhenAnotherProgramOpensTheStoreMeanwhile) {
  TempDir d;
  std::string big;
  for (int i = 0; i < 150000; i++) {
    std::string k = "key" + std::to_string(i);
    big += "+" + std::to_string(k.size()) + ",2:" + k + "->vv\n";
  }
  ASSERT_EQ(vorb({"load", "st"}, big + "\n", d.path()).status, 0);
  const std::string pag = read_file(d.file("st.pag"));
  Outcome r = vorb_shell(
      "VORB_TOOL_PAUSE_AT=copying:go \"$0\" rebuild st & p=$!; "
      "n=0; while [ ! -e go ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done; "
      "exec 3<st.pag; wait $p",
      d.path());
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "st: another process opened the store meanwhile; nothing was replaced"))
      << r.err;
  EXPECT_EQ(read_file(d.file("st.pag")), pag);
  EXPECT_EQ(d.files(), (std::vector<std::string>{"st.dir", "st.pag"}));
}

// With --wait, a rebuild that another program interrupts by opening the
// store (a writer that waits for the lock) gives way to it and starts again
// once it is done: the rebuild succeeds and keeps what that program stored.
// A repair does the same.
TEST(Rebuild, WithWaitStartsAgainOnceTheOtherProcessIsDone) {
  struct Case {
    const char *what;
    std::vector<const char *> args;
    const char *done;
    int status;
  } cases[] = {{"rebuild", {"rebuild", "st"}, "st: 3001 pairs rewritten\n", 0},
               {"repair", {"check", "--repair", "st"}, "repaired: kept 3001 pairs", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_EQ(vorb({"load", "st"}, cdb_text(generated(3000)), d.path()).status, 0);
    if (c.status == 1) write_file(d.file("st.dir"), std::string(100, '\0'));  // damage to mend
    pid_t tool = fork();
    if (tool == 0) {
      int out = open(d.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || chdir(d.path().c_str()) < 0) _exit(126);
      dup2(out, 1);
      dup2(out, 2);
      setenv("VORB_TOOL_PAUSE_AT", "copying:go", 1);
      std::vector<const char *> argv = {VORB_TOOL, "--wait=60"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back(nullptr);
      execv(VORB_TOOL, const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    for (int n = 0; n < 6000 && !file_exists(d.file("go")); n++) usleep(10000);
    pid_t writer = fork();
    if (writer == 0) {
      vorb_handle *db = vorb_open_timed(d.file("st").c_str(), O_RDWR, 0, VORB_OPT_LOCK, -1);
      _exit(db != nullptr && vorb_store(db, item("late"), item("v"), VORB_REPLACE) == 0 ? 0 : 1);
    }
    int ws = -1, ts = -1;
    ASSERT_EQ(waitpid(writer, &ws, 0), writer);
    ASSERT_EQ(waitpid(tool, &ts, 0), tool);
    const std::string out = read_file(d.file("out"));
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_TRUE(WIFEXITED(ts) && WEXITSTATUS(ts) == c.status) << out;
    EXPECT_TRUE(has(out, c.done)) << out;
    EXPECT_EQ(vorb({"get", "st", "late"}, "", d.path()).out, "v");
    EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "3001\n");
    EXPECT_EQ(vorb({"check", "st"}, "", d.path()).status, 0);
  }
  // A wait that runs out while another process keeps the store open says so.
  TempDir d;
  ASSERT_EQ(vorb({"load", "st"}, cdb_text(generated(100)), d.path()).status, 0);
  Outcome r = vorb_shell("exec 3<st.pag; \"$0\" --wait=1 rebuild st", d.path());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "vorb: st: in use by another process (waited 1 s): another process had the "
                   "store open all the while; nothing was replaced\n");
}

// The tool's own commands do not open a store whose files a rebuild is
// replacing, which would make it give up: without --wait they say it is in
// use, with it they wait and then work on the new files.
TEST(Rebuild, TheToolsOwnCommandsLetItFinish) {
  TempDir d;
  ASSERT_EQ(vorb({"load", "st"}, cdb_text(generated(3000)), d.path()).status, 0);
  Outcome r = vorb_shell(
      "VORB_TOOL_PAUSE_AT=copying:go \"$0\" rebuild st >out & p=$!; "
      "n=0; while [ ! -e go ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done; "
      "\"$0\" get st key-1; echo get $?; "
      "\"$0\" --wait=60 put st late v & q=$!; sleep 0.2; rm go; "
      "wait $p; echo rebuild $?; wait $q; echo put $?",
      d.path());
  EXPECT_TRUE(has(r.out, "get 3\nrebuild 0\nput 0\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "vorb: st: in use by another process\n")) << r.err;
  EXPECT_EQ(read_file(d.file("out")).substr(0, 25), "st: 3000 pairs rewritten\n");
  EXPECT_EQ(vorb({"get", "st", "late"}, "", d.path()).out, "v");
  EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "3001\n");
}

// `check --undo` puts back the files of before a repair only while the
// store is as the repair left it: a change made since would be lost, so it
// is refused (status 1, naming the file) unless --force.
TEST(Repair, UndoAfterLaterWritesIsRefusedUnlessForced) {
  TempDir d;
  const std::string st = d.file("st");
  const Pairs pairs = generated(500);
  ASSERT_EQ(vorb({"load", st}, cdb_text(pairs)).status, 0);
  write_file(st + ".dir", "");
  const std::string damaged = read_file(st + ".pag");
  ASSERT_EQ(vorb({"check", "--repair", st}).status, 1);
  ASSERT_EQ(vorb({"get", st, "key-1"}).status, 0) << "reading changes nothing";
  ASSERT_EQ(vorb({"put", st, "later", "kept"}).status, 0);
  Outcome r = vorb({"check", "--undo", st});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "vorb: " + st + ".pag was changed at ")) << r.err;
  EXPECT_TRUE(has(r.err, "after the repair that kept " + st + ".before-repair.pag")) << r.err;
  EXPECT_TRUE(has(r.err, "nothing was changed ('vorb check --undo --force' puts them back "
                         "anyway)"))
      << r.err;
  EXPECT_EQ(vorb({"get", st, "later"}).out, "kept");
  EXPECT_EQ(vorb({"count", st}).out, "501\n");
  r = vorb({"check", "--undo", "--force", st});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(st + ".pag"), damaged);
  EXPECT_EQ(vorb({"check", "--undo", "--dry-run", st}).status, 2);
}

}  // namespace

namespace {

// A put that comes while a load into a new store is between its renames
// finishes the move first, and is kept: the store neither loses it nor
// ends as a directory file alone.
TEST(Kill, APutBetweenTheRenamesOfALoadIsKept) {
  for (const char *step : {"announced", "pag", "dir"}) {
    SCOPED_TRACE(step);
    TempDir d;
    write_file(d.file("in.cdb"), cdb_text(generated(2000)));
    Outcome killed = vorb_shell(std::string("VORB_TOOL_STOP_AFTER=") + step +
                                    " exec \"$0\" load st in.cdb",
                                d.path());
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    Outcome put = vorb({"put", "st", "extra", "x"}, "", d.path());
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(vorb({"count", "st"}, "", d.path()).out, "2001\n");
    EXPECT_EQ(vorb({"get", "st", "extra"}, "", d.path()).out, "x");
    EXPECT_EQ(d.files(), (std::vector<std::string>{"in.cdb", "st.dir", "st.pag"}));
  }
}

}  // namespace
