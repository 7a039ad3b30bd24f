// The journal (NAME.jnl) and the undo slot (NAME.undo) trust no file by its
// name: a link, another user's file, a file that is not such a file at all,
// or the journal of a store since deleted is refused with a message that
// names it, and nothing in it or behind it is read, written, truncated or
// removed.  The cases of another local user run as root, the stranger's
// steps in a child that has become uid 65534, in a sticky folder anyone may
// write to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "undo.h"

namespace {

// A store of n pairs k0 = v0 ... made and closed by this process.
void make_store(const std::string &name, int n, mode_t mode = 0600) {
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, mode);
  ASSERT_NE(nullptr, db);
  for (int i = 0; i < n; i++) {
    const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item(v), VORB_REPLACE));
  }
  vorb_close(db);
}

std::string store_bytes(const std::string &name) {
  return read_file(name + ".dir") + "|" + read_file(name + ".pag");
}

struct FileState {
  bool exists;
  std::string bytes;
  mode_t mode;
  off_t size;
  uid_t uid;
  bool operator==(const FileState &o) const {
    return exists == o.exists && bytes == o.bytes && mode == o.mode && size == o.size && uid == o.uid;
  }
};

// What lstat and a read say of path: a link and its target are told apart.
FileState state_of(const std::string &path, bool read_bytes = true) {
  struct stat st;
  if (lstat(path.c_str(), &st) < 0) return FileState{false, "", 0, 0, 0};
  return FileState{true, read_bytes && S_ISREG(st.st_mode) ? read_file(path) : "", st.st_mode,
                   st.st_size, st.st_uid};
}

bool refusal_names(const std::string &path, const char *why) {
  const std::string r = vorb_refusal();
  return r.find(path) != std::string::npos && r.find(why) != std::string::npos;
}

// The last call failed with errno `code` because side file `file` was
// refused: recorded so, with a message naming `path`.
void expect_refused(vorb_handle *db, int file, int code, const std::string &path, const char *why) {
  EXPECT_EQ(code, errno);
  vorb_error_info info;
  EXPECT_EQ(VORB_ERR_FOREIGN, vorb_error(db, &info));
  EXPECT_EQ(file, info.file);
  EXPECT_EQ(code, info.code);
  EXPECT_TRUE(refusal_names(path, why)) << vorb_refusal();
}

// A child opens `name` with VORB_OPT_SYNC, stores n pairs, and is killed
// while its journal holds them: the journal a crash leaves.
void kill_journaling_writer(const std::string &name, int n, const std::string &prefix = "old") {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
    if (db == nullptr) _exit(1);
    for (int i = 0; i < n; i++) {
      const std::string k = prefix + std::to_string(i);
      if (vorb_store(db, item(k), item(std::string(40, 'o')), VORB_REPLACE) != 0) _exit(1);
    }
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // killed here
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(read_file(name + ".jnl").empty());
}

int count_pairs(const std::string &name) {
  vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
  if (db == nullptr) return -1;
  int n = static_cast<int>(all_keys(db).size());
  vorb_close(db);
  return n;
}

/* --------------------------------------------------------- the journal */

// A link named as the journal, planted before the store is opened or after
// its vorb_sync, is never followed: the open, or the change that would make
// the journal, fails naming it, and the file behind it keeps every byte.
TEST(JournalTrust, ALinkNamedAsTheJournalIsNeverFollowed) {
  TempDir tmp;
  const std::string name = tmp.file("s"), jnl = name + ".jnl", victim = tmp.file("secret");
  ASSERT_NO_FATAL_FAILURE(make_store(name, 30));
  write_file(victim, "nineteen bytes here");
  chmod(victim.c_str(), 0600);
  const FileState victim_before = state_of(victim);
  const std::string store_before = store_bytes(name);

  // Before the open: a reader and a writer are both refused.
  ASSERT_EQ(0, symlink(victim.c_str(), jnl.c_str()));
  for (int flags : {O_RDONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(name.c_str(), flags, 0)) << flags;
    EXPECT_EQ(ELOOP, errno);
    EXPECT_TRUE(refusal_names(jnl, "symbolic link")) << vorb_refusal();
  }
  EXPECT_EQ(victim_before, state_of(victim));
  ASSERT_EQ(0, unlink(jnl.c_str()));

  // After vorb_sync, before the change that makes the journal.
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_sync(db));
  ASSERT_EQ(0, symlink(victim.c_str(), jnl.c_str()));
  errno = 0;
  EXPECT_EQ(-1, vorb_store(db, item("k1"), item("changed"), VORB_REPLACE));
  expect_refused(db, VORB_FILE_JNL, ELOOP, jnl, "symbolic link");
  EXPECT_EQ("v1", str(vorb_fetch(db, item("k1"))));
  vorb_close(db);
  EXPECT_EQ(victim_before, state_of(victim));
  EXPECT_EQ(store_before, store_bytes(name)) << "the refused change touched the store";
  EXPECT_TRUE(state_of(jnl, false).exists) << "the link was removed";

  ASSERT_EQ(0, unlink(jnl.c_str()));
  EXPECT_EQ(30, count_pairs(name));
}

// A file put in the journal's place while its writer holds it (in a folder
// others may write) is not the journal: the writer's clean close leaves it.
TEST(JournalTrust, ACloseRemovesOnlyItsOwnJournal) {
  TempDir tmp;
  const std::string name = tmp.file("s"), jnl = name + ".jnl";
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  ASSERT_EQ(0, rename(jnl.c_str(), tmp.file("moved").c_str()));
  write_file(jnl, "someone else's");
  vorb_close(db);
  EXPECT_EQ("someone else's", read_file(jnl));
}

// Files named as the journal that are no journal of this engine: a user's
// text file, a journal of the earlier format, a huge sparse file.  Every
// opener refuses it, saying why; it keeps its bytes, size and mode, and the
// store is as it was.
TEST(JournalTrust, AFileThatIsNoJournalIsRefusedUntouched) {
  struct Case {
    const char *what;
    void (*make)(const std::string &path);
    const char *why;
  };
  const Case cases[] = {
      {"a text file",
       [](const std::string &p) {
         write_file(p, "call the plumber\nbuy milk\n");
         chmod(p.c_str(), 0444);
       },
       "not a vorb journal"},
      {"a file that begins with a zero sector",
       [](const std::string &p) { write_file(p, std::string(512, '\0') + "then some text\n"); },
       "not a vorb journal"},
      {"a journal of the earlier format",
       [](const std::string &p) {
         // Its first record's head as that format began it, from offset 0.
         std::string r("vorbjnl1", 8);
         r.append(4096, '\0');
         write_file(p, r);
       },
       "older vorb"},
      {"a 64 GiB sparse file",
       [](const std::string &p) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(0, ftruncate(fd, off_t{64} << 30));
         close(fd);
       },
       "more than any journal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string name = tmp.file("notes"), jnl = name + ".jnl";
    ASSERT_NO_FATAL_FAILURE(make_store(name, 40));
    c.make(jnl);
    const FileState before = state_of(jnl, std::string(c.what) != "a 64 GiB sparse file");
    const std::string store_before = store_bytes(name);
    for (int flags : {O_RDONLY, O_RDWR}) {
      errno = 0;
      EXPECT_EQ(nullptr, vorb_open(name.c_str(), flags, 0)) << flags;
      EXPECT_EQ(EBADMSG, errno);
      EXPECT_TRUE(refusal_names(jnl, c.why)) << vorb_refusal();
    }
    EXPECT_EQ(before, state_of(jnl, std::string(c.what) != "a 64 GiB sparse file"));
    EXPECT_EQ(store_before, store_bytes(name));
  }
}

// A sync writer is killed; the user removes the store and makes a new one
// of the same name.  The old journal is not replayed into the new store
// (whose files may even have the old inode numbers) and not removed: the
// open fails, naming it, until the user removes it.
TEST(JournalTrust, TheJournalOfADeletedStoreIsNotReplayedIntoANewOne) {
  TempDir tmp;
  const std::string name = tmp.file("s"), jnl = name + ".jnl";
  ASSERT_NO_FATAL_FAILURE(kill_journaling_writer(name, 201));
  const std::string left = read_file(jnl);
  ASSERT_EQ(0, unlink((name + ".dir").c_str()));
  ASSERT_EQ(0, unlink((name + ".pag").c_str()));

  errno = 0;
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_EQ(nullptr, db);
  EXPECT_EQ(ESTALE, errno);
  EXPECT_TRUE(refusal_names(jnl, "another store")) << vorb_refusal();
  if (db) vorb_close(db);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(name.c_str(), O_RDONLY, 0));
  EXPECT_EQ(ESTALE, errno);
  EXPECT_EQ(left, read_file(jnl)) << "the old journal was changed";

  ASSERT_EQ(0, unlink(jnl.c_str()));
  db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("new"), item("1"), VORB_REPLACE));
  vorb_close(db);
  EXPECT_EQ(1, count_pairs(name)) << "the deleted store's pairs came back";
}

// Under a file size limit (ulimit -f) smaller than the journal's usual
// step, a sync writer grows its journal in steps that fit, and the change
// that would pass the limit fails with EFBIG named on the journal, losing
// nothing stored before it.
TEST(JournalLimits, TheJournalGrowsWithinTheFileSizeLimit) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {40 << 10, 40 << 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_SYNC);
    if (db == nullptr) _exit(11);
    int stored = 0;
    for (;; stored++) {
      const std::string k = "k" + std::to_string(stored);
      if (vorb_store(db, item(k), item(std::string(20, 'v')), VORB_REPLACE) != 0) break;
    }
    vorb_error_info info;
    const int err = errno;
    vorb_error(db, &info);
    if (stored < 5) _exit(12);  // the first 64 KiB step did not fit
    if (err != EFBIG || info.code != EFBIG) _exit(13);
    if (info.file != VORB_FILE_JNL) _exit(14);
    vorb_close(db);
    FILE *f = fopen((name + ".count").c_str(), "w");
    if (f == nullptr) _exit(15);
    fprintf(f, "%d", stored);
    fclose(f);
    _exit(0);
  }
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << "10 setrlimit, 11 open, 12 too few stored, 13 not EFBIG, "
                                       "14 not named on the journal";
  const int stored = std::stoi(read_file(name + ".count"));
  EXPECT_EQ(stored, count_pairs(name));
}

/* -------------------------------------------------------- the undo slot */

// Five pairs on a page and a mapped writer that has mapped it: its next
// replace compacts the page in place, which needs the undo slot.
vorb_handle *mapped_writer(const std::string &name) {
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED);
  if (db == nullptr) return nullptr;
  for (int i = 0; i < 5; i++)
    vorb_store(db, item("k" + std::to_string(i)), item(std::string(50, 'x')), VORB_REPLACE);
  for (int i = 0; i < 20; i++) vorb_fetch(db, item("absent"));
  return db;
}

// The slot the writer makes is readable by no one the page file is not.
TEST(UndoTrust, TheSlotHasThePageFilesPermissions) {
  for (mode_t mode : {0600, 0640, 0644}) {
    TempDir tmp;
    const std::string name = tmp.file("s");
    mode_t old_mask = umask(0);
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, mode, VORB_OPT_MAPPED);
    umask(old_mask);
    ASSERT_NE(nullptr, db);
    for (int i = 0; i < 5; i++)
      ASSERT_EQ(0, vorb_store(db, item("k" + std::to_string(i)), item(std::string(50, 'x')), VORB_REPLACE));
    for (int i = 0; i < 20; i++) vorb_fetch(db, item("absent"));
    ASSERT_EQ(0, vorb_store(db, item("k1"), item("new"), VORB_REPLACE));
    const FileState slot = state_of(name + ".undo", false);
    ASSERT_TRUE(slot.exists) << "no rewrite in place";
    EXPECT_EQ(mode, slot.mode & 0777);
    vorb_close(db);
  }
}

// A link planted as the slot after the writer opened: the change that needs
// the slot fails, naming it, and writes nothing anywhere.  A file that is no
// slot is refused at the next open, untouched.
TEST(UndoTrust, ALinkOrAForeignFileNamedAsTheSlotIsRefused) {
  TempDir tmp;
  const std::string name = tmp.file("s"), slot = name + ".undo", victim = tmp.file("secret");
  write_file(victim, std::string(4096, 'S'));
  const FileState victim_before = state_of(victim);
  vorb_handle *db = mapped_writer(name);
  ASSERT_NE(nullptr, db);
  const std::string store_before = store_bytes(name);
  ASSERT_EQ(0, symlink(victim.c_str(), slot.c_str()));
  errno = 0;
  EXPECT_EQ(-1, vorb_store(db, item("k1"), item("new"), VORB_REPLACE));
  expect_refused(db, VORB_FILE_UNDO, ELOOP, slot, "symbolic link");
  EXPECT_EQ(std::string(50, 'x'), str(vorb_fetch(db, item("k1"))));
  vorb_close(db);
  EXPECT_EQ(victim_before, state_of(victim));
  EXPECT_EQ(store_before, store_bytes(name));
  ASSERT_EQ(0, unlink(slot.c_str()));

  write_file(slot, "not a slot at all");
  const FileState junk = state_of(slot);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open(name.c_str(), O_RDWR, 0));
  EXPECT_EQ(EBADMSG, errno);
  EXPECT_TRUE(refusal_names(slot, "not a vorb undo slot")) << vorb_refusal();
  EXPECT_EQ(junk, state_of(slot));
  EXPECT_EQ(store_before, store_bytes(name));
}

/* ------------------------------------------------- another local user */

// Root's store in a folder anyone may write to; the stranger plants files
// beside it.
class StrangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root to act as another user";
    folder_ = shared_folder(tmp_);
    name_ = folder_ + "/s";
  }
  // Runs fn as uid 65534 and expects it to succeed.
  void as_them(const std::function<bool()> &fn) { ASSERT_EQ(0, as_stranger([&] { return fn() ? 0 : 1; })); }
  TempDir tmp_;
  std::string folder_, name_;
};

// A journal the stranger made (here, byte for byte a journal of this very
// store, which a replay would apply) is not replayed by any opener of
// root's store, nor touched.
TEST_F(StrangerTest, AStrangersJournalIsNotReplayed) {
  ASSERT_NO_FATAL_FAILURE(make_store(name_, 300));
  // A real journal for these files: 300 pairs would become others.
  const std::string jnl = name_ + ".jnl";
  ASSERT_NO_FATAL_FAILURE(kill_journaling_writer(name_, 1, "admin"));
  const std::string crafted = read_file(jnl);
  vorb_handle *db = vorb_open(name_.c_str(), O_RDWR, 0);  // replays it: this one is root's
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_delete(db, item("admin0")));
  vorb_close(db);
  ASSERT_FALSE(file_exists(jnl));
  const std::string store_before = store_bytes(name_);

  as_them([&] {
    write_file(jnl, crafted);
    return chmod(jnl.c_str(), 0644) == 0 && read_file(jnl) == crafted;
  });
  const FileState planted = state_of(jnl);
  for (int flags : {O_RDONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(name_.c_str(), flags, 0)) << flags;
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(refusal_names(jnl, "owned by uid 65534")) << vorb_refusal();
  }
  EXPECT_EQ(planted, state_of(jnl));
  EXPECT_EQ(store_before, store_bytes(name_));
}

// The stranger's symlink, made after root's vorb_sync, at root's next
// change: refused, and root's file behind it is untouched.
TEST_F(StrangerTest, AStrangersLinkAfterSyncIsNotFollowed) {
  const std::string victim = tmp_.file("root-only");
  write_file(victim, "root's secret");
  chmod(victim.c_str(), 0600);
  const FileState victim_before = state_of(victim);
  ASSERT_NO_FATAL_FAILURE(make_store(name_, 30));
  vorb_handle *db = vorb_open(name_.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_sync(db));
  const std::string jnl = name_ + ".jnl";
  as_them([&] { return symlink(victim.c_str(), jnl.c_str()) == 0; });
  errno = 0;
  EXPECT_EQ(-1, vorb_store(db, item("k2"), item("changed"), VORB_REPLACE));
  expect_refused(db, VORB_FILE_JNL, ELOOP, jnl, "symbolic link");
  vorb_close(db);
  EXPECT_EQ(victim_before, state_of(victim));
  EXPECT_TRUE(state_of(jnl, false).exists);
}

// The undo slot: the stranger's world-writable file, planted before root's
// mapped writer opens or after, never receives a page image of root's 0600
// store; and a slot armed with an old page of the store, copied by the
// stranger, is not written back.
TEST_F(StrangerTest, AStrangersUndoSlotIsRefused) {
  const std::string slot = name_ + ".undo";
  auto plant_empty = [&] {
    as_them([&] {
      int fd = open(slot.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return false;
      fchmod(fd, 0666);
      close(fd);
      return true;
    });
  };
  vorb_handle *db = mapped_writer(name_);
  ASSERT_NE(nullptr, db);
  // After the open: the change that needs the slot fails.
  ASSERT_NO_FATAL_FAILURE(plant_empty());
  errno = 0;
  EXPECT_EQ(-1, vorb_store(db, item("k1"), item("new"), VORB_REPLACE));
  expect_refused(db, VORB_FILE_UNDO, EPERM, slot, "owned by uid 65534");
  vorb_close(db);
  EXPECT_EQ(0, state_of(slot).size) << "a page image reached the stranger's file";
  // Before the open: the open fails.
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(name_.c_str(), O_RDWR, 0, VORB_OPT_MAPPED));
  EXPECT_EQ(EPERM, errno);
  EXPECT_TRUE(refusal_names(slot, "uid 65534")) << vorb_refusal();
  ASSERT_EQ(0, unlink(slot.c_str()));

  // A genuine armed slot, left by root's writer killed half way through a
  // rewrite; root's next open puts it back and removes it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *w = mapped_writer(name_);
    if (w == nullptr) _exit(2);
    undo_half_way_hook = [] { raise(SIGKILL); };
    vorb_store(w, item("k2"), item("rewritten"), VORB_REPLACE);
    _exit(0);
  }
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "no page was rewritten in place";
  const std::string armed = read_file(slot);
  ASSERT_EQ(4096u, armed.size());
  db = vorb_open(name_.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("k2"), item("later"), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(db, item("k9"), item("later"), VORB_REPLACE));
  vorb_close(db);
  const std::string store_before = store_bytes(name_);
  // The stranger's copy of it would take the page back.
  as_them([&] {
    write_file(slot, armed);
    return read_file(slot) == armed;
  });
  for (int flags : {O_RDONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open(name_.c_str(), flags, 0)) << flags;
    EXPECT_EQ(EPERM, errno);
  }
  EXPECT_EQ(store_before, store_bytes(name_));
  EXPECT_EQ(armed, read_file(slot));
}

}  // namespace
