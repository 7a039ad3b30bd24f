// What another local user can make the store do through the files beside it
// in a folder anyone may write to: the shared mode's NAME.lck, and the names
// of a store about to be made.  Run as root; the other user is uid 65534,
// in child processes (as_stranger).  Every planted file is refused, named,
// and left as it was, and no file outside the store's own is touched.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!is_root()) GTEST_SKIP() << "only root can act as another user"

struct stat stat_of(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

void make_store(const std::string &name, mode_t mode) {
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  vorb_close(db);
  ASSERT_EQ(0, chmod((name + ".pag").c_str(), mode));
  ASSERT_EQ(0, chmod((name + ".dir").c_str(), mode));
}

// Whether the stranger can open the .lck, and take its lock.
enum { kOpensIt = 1, kLocksIt = 2, kWritesIt = 4 };
int stranger_reach(const std::string &lck) {
  return as_stranger([&] {
    int got = 0;
    int fd = open(lck.c_str(), O_RDONLY);
    if (fd >= 0) {
      got |= kOpensIt;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) got |= kLocksIt;
      close(fd);
    }
    fd = open(lck.c_str(), O_RDWR);
    if (fd >= 0) {
      got |= kWritesIt;
      close(fd);
    }
    return got;
  });
}

// The .lck has the store's permissions: a stranger who may not read the
// store cannot open it, nor take its lock and stall the store's openers.
// One who may read the store may take the lock when no handle is open
// (openers then fail with EWOULDBLOCK after their wait), and none may write
// it.
TEST(LockTrust, TheLockFileKeepsOutWhoTheStoreKeepsOut) {
  SKIP_UNLESS_ROOT();
  struct Case {
    mode_t mode;
    int reach;
  } cases[] = {{0600, 0}, {0640, 0}, {0644, kOpensIt | kLocksIt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    const std::string name = shared_folder(tmp) + "/s";
    make_store(name, c.mode);
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
    ASSERT_NE(nullptr, db);
    struct stat st = stat_of(name + ".lck");
    EXPECT_EQ(c.mode, st.st_mode & 0777);
    EXPECT_EQ(0u, st.st_uid);
    vorb_close(db);  // while a handle is open, LOCK_EX cannot be had
    EXPECT_EQ(c.reach, stranger_reach(name + ".lck"));
  }
}

// Root opening another user's store makes the .lck for that user, as the
// store's other files are, so that the owner's own shared handles accept it
// and work beside root's.
TEST(LockTrust, RootMakesTheLockFileForTheStoresOwner) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const std::string name = shared_folder(tmp) + "/s";
  ASSERT_EQ(0, as_stranger([&] {
    vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0640);
    if (db == nullptr) return 1;
    vorb_close(db);
    return 0;
  }));
  vorb_handle *root = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, root);
  struct stat st = stat_of(name + ".lck");
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, vorb_store(root, item("by root"), item("1"), VORB_REPLACE));
  EXPECT_EQ(0, as_stranger([&] {
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
    if (db == nullptr) return 1;
    if (str(vorb_fetch(db, item("by root"))) != "1") return 2;
    if (vorb_store(db, item("by owner"), item("2"), VORB_REPLACE) != 0) return 3;
    vorb_close(db);
    return 0;
  }));
  EXPECT_EQ("2", str(vorb_fetch(root, item("by owner"))));
  vorb_close(root);
}

// A NAME.lck planted by the stranger before root's first shared open: a
// crafted lock page of the stranger's (its sequence odd, as if a change
// never ended), links to a file of root's and to nowhere, a FIFO.  Each is
// refused with the reason, nothing is read from or written to it or to what
// it leads to, and the store is as it was.
TEST(LockTrust, APlantedLockFileIsRefusedUntouched) {
  SKIP_UNLESS_ROOT();
  std::string crafted(4096, '\0');
  const uint32_t head[2] = {0x6b636c76, 1};
  memcpy(&crafted[0], head, sizeof head);
  crafted[8] = 1;  // the sequence: odd
  enum Plant { kCrafted, kLinkToVictim, kLinkToNowhere, kFifo };
  struct Case {
    const char *what;
    Plant plant;
    int want_errno;
  } cases[] = {{"the stranger's lock page", kCrafted, EPERM},
               {"a link to a file of root's", kLinkToVictim, ELOOP},
               {"a link to nowhere", kLinkToNowhere, ELOOP},
               {"a FIFO", kFifo, EINVAL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string name = shared_folder(tmp) + "/s";
    const std::string victim = tmp.file("victim"), nowhere = tmp.file("nowhere");
    write_file(victim, "root's own\n");
    chmod(victim.c_str(), 0600);
    make_store(name, 0644);
    const std::string lck = name + ".lck";
    ASSERT_EQ(0, as_stranger([&] {
      switch (c.plant) {
        case kCrafted:
          write_file(lck, crafted);
          return chmod(lck.c_str(), 0644);
        case kLinkToVictim:
          return symlink(victim.c_str(), lck.c_str());
        case kLinkToNowhere:
          return symlink(nowhere.c_str(), lck.c_str());
        case kFifo:
          return mkfifo(lck.c_str(), 0644);
      }
      return 1;
    }));
    const struct stat planted = stat_of(lck);
    for (int flags : {O_RDONLY, O_RDWR}) {
      errno = 0;
      EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), flags, 0, VORB_OPT_SHARED));
      EXPECT_EQ(c.want_errno, errno);
      EXPECT_NE(std::string::npos, std::string(vorb_refusal()).find(lck)) << vorb_refusal();
    }
    const struct stat after = stat_of(lck);
    EXPECT_EQ(planted.st_ino, after.st_ino);
    EXPECT_EQ(planted.st_uid, after.st_uid);
    EXPECT_EQ(planted.st_mode, after.st_mode);
    if (c.plant == kCrafted) {
      EXPECT_EQ(crafted, read_file(lck));
    }
    EXPECT_EQ("root's own\n", read_file(victim));
    EXPECT_EQ(0600u, stat_of(victim).st_mode & 0777);
    EXPECT_FALSE(file_exists(nowhere));
    vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
    EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
    vorb_close(db);
  }
}

// Links planted under the names of a store root is about to make, leading
// where the stranger wants root's files (here a folder only root may write),
// are refused: nothing is made there.
TEST(LockTrust, PlantedLinksForANewStoreAreNotFollowed) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const std::string folder = shared_folder(tmp);
  const std::string name = folder + "/s";
  const std::string away = tmp.file("root-only");
  ASSERT_EQ(0, mkdir(away.c_str(), 0755));
  ASSERT_EQ(0, as_stranger([&] {
    return symlink((away + "/made.pag").c_str(), (name + ".pag").c_str()) |
           symlink((away + "/made.dir").c_str(), (name + ".dir").c_str());
  }));
  for (uint32_t options : {0u, uint32_t{VORB_OPT_LOCK}, uint32_t{VORB_OPT_SHARED}}) {
    SCOPED_TRACE(options);
    errno = 0;
    EXPECT_EQ(nullptr, vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0644, options));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_NE(std::string::npos, std::string(vorb_refusal()).find(name + ".pag")) << vorb_refusal();
  }
  EXPECT_FALSE(file_exists(away + "/made.pag"));
  EXPECT_FALSE(file_exists(away + "/made.dir"));
}

// A mount of its own that a test fills, unmounted when the object goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const TempDir &tmp) : path_(tmp.file("fs")) {
    mkdir(path_.c_str(), 0700);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=128k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string &path() const { return path_; }
  // Writes a file until the file system is full.
  bool fill(const std::string &file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A store whose files are links to another file system keeps its side files
// beside the links: a second shared handle accepts the .lck the first made.
TEST(LockTrust, AStoreLinkedFromAnotherFileSystemStillOpensShared) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  SmallFileSystem fs(tmp);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  make_store(fs.path() + "/real", 0600);
  const std::string name = tmp.file("s");
  ASSERT_EQ(0, symlink((fs.path() + "/real.pag").c_str(), (name + ".pag").c_str()));
  ASSERT_EQ(0, symlink((fs.path() + "/real.dir").c_str(), (name + ".dir").c_str()));
  vorb_handle *first = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, first) << vorb_refusal();
  vorb_handle *second = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, second) << vorb_refusal();
  EXPECT_EQ("v", str(vorb_fetch(second, item("k"))));
  vorb_close(second);
  vorb_close(first);
}

// On a full file system the shared open fails with ENOSPC, and so does every
// open after it while the disk stays full (the .lck left has no bytes); once
// there is room the next opener sets it up.  In a child: an open that dies
// of SIGBUS is reported as such.
TEST(LockTrust, AFullFileSystemFailsTheSharedOpenWithENOSPC) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  SmallFileSystem fs(tmp);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string name = fs.path() + "/s";
  make_store(name, 0600);
  ASSERT_TRUE(fs.fill(fs.path() + "/filler"));
  pid_t pid = fork();
  if (pid == 0) {
    for (uint32_t mapped : {0u, uint32_t{VORB_OPT_MAPPED}}) {
      errno = 0;
      if (vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED | mapped) != nullptr) _exit(1);
      if (errno != ENOSPC) _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
  ASSERT_EQ(0, unlink((fs.path() + "/filler").c_str()));
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, db);
  EXPECT_EQ("v", str(vorb_fetch(db, item("k"))));
  EXPECT_EQ(0, vorb_store(db, item("k2"), item("w"), VORB_REPLACE));
  vorb_close(db);
}

}  // namespace
