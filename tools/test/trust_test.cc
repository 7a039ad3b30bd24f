// What another local user can make root's `vorb` do through the files the
// tool keeps beside a store in a shared folder: announcements of a move,
// temporary stores, files of before a repair.  The stranger (uid 65534)
// plants files and symbolic links in a sticky folder anyone may write to;
// root's commands must refuse them with a message that names them, leave
// them as they are, touch no file outside the store's own and lose nothing.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

Pairs dump_of(const std::string &st) {
  Outcome d = vorb({"dump", st});
  EXPECT_EQ(d.status, 0) << d.err;
  return parse_cdb(d.out);
}

struct Snapshot {
  std::string bytes;
  struct stat st;
};

Snapshot snapshot(const std::string &path) {
  Snapshot s{read_file(path), {}};
  EXPECT_EQ(0, lstat(path.c_str(), &s.st)) << path;
  return s;
}

// The file is as it was: bytes, owner, mode.
void expect_untouched(const std::string &path, const Snapshot &before) {
  Snapshot now = snapshot(path);
  EXPECT_EQ(now.bytes, before.bytes) << path;
  EXPECT_EQ(now.st.st_uid, before.st.st_uid) << path;
  EXPECT_EQ(now.st.st_mode, before.st.st_mode) << path;
  EXPECT_EQ(now.st.st_ino, before.st.st_ino) << path;
}

// The pids the next processes are likely to get: a stranger cannot know
// the tool's pid, so it sprays names for a range of them.
std::vector<long> likely_pids() {
  long last = atol(read_file("/proc/sys/kernel/ns_last_pid").c_str());
  std::vector<long> out;
  for (long p = last + 1; p < last + 400; p++) out.push_back(p);
  return out;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root, to be the victim of another user";
    folder_ = shared_folder(dir_);
    st_ = folder_ + "/st";
    ASSERT_EQ(vorb({"load", st_}, cdb_text(pairs_)).status, 0);
    // A secret of root's elsewhere, the target of the stranger's links.
    secret_ = dir_.file("secret");
    write_file(secret_, "root's own secret\n");
    ASSERT_EQ(0, chmod(secret_.c_str(), 0600));
    secret_before_ = snapshot(secret_);
  }

  // Runs `fn` as the stranger and expects it to succeed.
  void plant(const std::function<int()> &fn) { ASSERT_EQ(as_stranger(fn), 0); }

  void expect_store_whole() {
    EXPECT_EQ(dump_of(st_), pairs_);
    struct stat sb;
    ASSERT_EQ(0, stat((st_ + ".pag").c_str(), &sb));
    EXPECT_EQ(sb.st_uid, 0u) << "the store stays root's";
    expect_untouched(secret_, secret_before_);
  }

  TempDir dir_;
  std::string folder_, st_, secret_;
  Snapshot secret_before_;
  const Pairs pairs_ = generated(300);
};

// A planted announcement of a move is never acted on: not when it is the
// stranger's, not when it is a link, not when it names the stranger's files,
// files outside the folder, or another store.
TEST_F(Trust, APlantedSwapIsRefusedNamedAndLeftAsItIs) {
  // The stranger's own store, ready to be moved over root's.
  const std::string theirs = folder_ + "/.st.rebuild-1.AbCdEf";
  plant([&] { return vorb({"load", theirs}, "+5,3:admin->yes\n\n").status; });
  const std::string victim = folder_ + "/other";
  ASSERT_EQ(vorb({"load", victim}, "+1,1:k->v\n\n").status, 0);
  struct Case {
    const char *what;
    std::function<int()> plant;  // as the stranger
    bool as_root;                // planted by root itself (a file root made)
    std::string says;
  } cases[] = {
      {"the stranger's announcement",
       [&] { write_file(st_ + ".swap", "vorb swap\nreplace\n.st.rebuild-1.AbCdEf\n"); return 0; },
       false, "st.swap: owned by uid 65534, not by the store's owner (uid 0)"},
      {"a link to an announcement",
       [&] {
         write_file(folder_ + "/fake", "vorb swap\nreplace\n.st.rebuild-1.AbCdEf\n");
         return symlink("fake", (st_ + ".swap").c_str());
       },
       false, "st.swap: a symbolic link, so not the store's own"},
      {"root's announcement naming the stranger's files",
       [&] { write_file(st_ + ".swap", "vorb swap\nreplace\n.st.rebuild-1.AbCdEf\n"); return 0; },
       true, ".st.rebuild-1.AbCdEf.pag: owned by uid 65534"},
      {"an announcement naming another store",
       [&] { write_file(st_ + ".swap", "vorb swap\nreplace\nother\n"); return 0; }, true,
       "st.swap: names files that are not temporary files of this store"},
      {"an announcement naming files elsewhere",
       [&] { write_file(st_ + ".swap", "vorb swap\nreplace\n../secret\n"); return 0; }, true,
       "st.swap: names files that are not temporary files of this store"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_root)
      ASSERT_EQ(c.plant(), 0);
    else
      plant(c.plant);
    const Snapshot swap = snapshot(st_ + ".swap");
    const Snapshot their_pag = snapshot(theirs + ".pag");
    for (std::vector<std::string> args : {std::vector<std::string>{"get", st_, "key-1"},
                                          std::vector<std::string>{"rebuild", st_},
                                          std::vector<std::string>{"check", st_}}) {
      Outcome r = vorb(args);
      EXPECT_EQ(r.status, 4) << args[0] << ": " << r.err;
      EXPECT_TRUE(has(r.err, c.says)) << args[0] << ": " << r.err;
      EXPECT_TRUE(has(r.err, "st.swap: it was not acted on and is left as it is") ||
                  has(r.err, "the move it announces was not finished, and nothing was changed"))
          << r.err;
    }
    expect_untouched(st_ + ".swap", swap);
    expect_untouched(theirs + ".pag", their_pag);
    ASSERT_EQ(0, unlink((st_ + ".swap").c_str()));
    unlink((folder_ + "/fake").c_str());
    expect_store_whole();
    EXPECT_EQ(vorb({"get", victim, "k"}).out, "v");
  }
}

// Names a rebuild or a repair might use, sprayed as links to root's secret
// before it runs: nothing is written, truncated, chmodded or chowned
// through them, and they stay.
TEST_F(Trust, SprayedTemporaryNamesAreNeverFollowed) {
  // Root rebuilds a user's store: the new files go to that user, and
  // nothing else does.
  for (const char *ext : {".pag", ".dir"}) {
    ASSERT_EQ(0, chown((st_ + ext).c_str(), 4242, 4242));
    ASSERT_EQ(0, chmod((st_ + ext).c_str(), 0644));
  }
  std::vector<std::string> names;
  for (long pid : likely_pids()) {
    const std::string p = std::to_string(pid);
    for (const char *why : {"rebuild", "repair"})
      for (const char *ext : {".pag", ".dir"}) names.push_back(folder_ + "/.st." + why + "-" + p + ext);
    names.push_back(folder_ + "/.st.swap-" + p);
  }
  plant([&] {
    for (const std::string &n : names)
      if (symlink(secret_.c_str(), n.c_str()) != 0) return 1;
    return 0;
  });
  Outcome r = vorb({"rebuild", st_});
  EXPECT_EQ(r.status, 0) << r.err;
  write_file(st_ + ".dir", std::string(100, '\0'));  // damage for a repair to mend
  r = vorb({"check", "--repair", st_});
  EXPECT_EQ(r.status, 1) << r.err;
  expect_untouched(secret_, secret_before_);
  for (const std::string &n : names) {
    struct stat sb;
    EXPECT_EQ(0, lstat(n.c_str(), &sb)) << n << " is the stranger's, left as it is";
  }
  EXPECT_EQ(dump_of(st_), pairs_);
  struct stat sb;
  ASSERT_EQ(0, stat((st_ + ".pag").c_str(), &sb));
  EXPECT_EQ(sb.st_uid, 4242u);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

// Files of before a repair that the stranger planted (its own store, or a
// link) are not put back by root's `check --undo`.
TEST_F(Trust, APlantedBeforeRepairCopyIsNotInstalled) {
  write_file(st_ + ".dir", "");  // damage, for a real repair
  ASSERT_EQ(vorb({"check", "--repair", st_}).status, 1);
  const Pairs repaired = dump_of(st_);
  ASSERT_EQ(repaired, pairs_);
  struct Case {
    const char *what;
    std::function<int()> plant;
    std::string says;
  } cases[] = {
      {"the stranger's store",
       [&] { return vorb({"load", st_ + ".before-repair-2"}, "+5,3:admin->yes\n\n").status; },
       "st.before-repair-2.pag: owned by uid 65534, not by the store's owner (uid 0)"},
      {"links to root's secret",
       [&] {
         return symlink(secret_.c_str(), (st_ + ".before-repair-2.pag").c_str()) |
                symlink(secret_.c_str(), (st_ + ".before-repair-2.dir").c_str());
       },
       "st.before-repair-2.pag: a symbolic link, so not the store's own"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.plant);
    const Snapshot pag = snapshot(st_ + ".pag");
    Outcome r = vorb({"check", "--undo", st_});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_TRUE(has(r.err, "the files of before the repair were not put back; nothing was "
                           "changed"))
        << r.err;
    expect_untouched(st_ + ".pag", pag);
    expect_untouched(secret_, secret_before_);
    EXPECT_EQ(dump_of(st_), repaired);
    for (const char *ext : {".pag", ".dir"}) unlink((st_ + ".before-repair-2" + ext).c_str());
  }
  // The real copy still goes back.
  EXPECT_EQ(vorb({"check", "--undo", st_}).status, 0);
}

// What root makes beside another user's store is that user's: a rebuild
// by root killed half way is finished by the user's own next command.
TEST_F(Trust, RootsFilesBesideAUsersStoreAreThatUsers) {
  for (const char *ext : {".pag", ".dir"}) {
    ASSERT_EQ(0, chown((st_ + ext).c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod((st_ + ext).c_str(), 0600));
  }
  Outcome killed = vorb_shell("VORB_TOOL_STOP_AFTER=pag exec \"$0\" rebuild " + st_);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  struct stat sb;
  ASSERT_EQ(0, lstat((st_ + ".swap").c_str(), &sb));
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "as readable as the store, no more";
  plant([&] {
    Outcome r = vorb({"count", st_});
    return r.status == 0 && r.out == "300\n" && has(r.err, "finished moving the new files") ? 0 : 1;
  });
  EXPECT_FALSE(file_exists(st_ + ".swap"));
  ASSERT_EQ(0, stat((st_ + ".dir").c_str(), &sb));
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(dump_of(st_), pairs_);
}

}  // namespace
