// The open options: reads through shared mappings must write the same files
// and give the same results as the default mode, and see other handles'
// writes at once; the lock must keep a second writer out.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "dir.h"
#include "harness.h"
#include "io.h"
#include "test_util.h"

namespace {

// Runs the same random workload on a default and a mapped handle, step by
// step, and compares every result and, at the end, both files byte for
// byte.  Reopens now and then; passes compare their whole order.
TEST(MappedMode, WritesTheSameFilesAndGivesTheSameResults) {
  QuietStderr quiet;  // pairs that no split can place print a line
  for (uint32_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir tmp;
    const std::string names[2] = {tmp.file("plain"), tmp.file("mapped")};
    const uint32_t options[2] = {0, VORB_OPT_MAPPED};
    vorb_handle *db[2];
    for (int m = 0; m < 2; m++)
      ASSERT_NE(nullptr,
                db[m] = vorb_open_with(names[m].c_str(), O_RDWR | O_CREAT, 0600, options[m]));
    std::mt19937 rng(seed);
    const int keys = 50 + static_cast<int>(rng() % 2000),
              max_value = 20 + static_cast<int>(rng() % 700);
    for (int i = 0; i < 6000; i++) {
      std::string k = "k" + std::to_string(rng() % keys);
      if (rng() % 5 == 0) k += std::string(rng() % 30, static_cast<char>(rng()));
      std::string v(rng() % max_value, static_cast<char>('a' + rng() % 26));
      unsigned op = rng() % 100;
      std::string got[2];
      for (int m = 0; m < 2; m++) {
        if (op < 45) {
          got[m] = std::to_string(
              vorb_store(db[m], item(k), item(v), op % 3 ? VORB_REPLACE : VORB_INSERT));
        } else if (op < 65) {
          got[m] = std::to_string(vorb_delete(db[m], item(k)));
        } else if (op < 98) {
          got[m] = str(vorb_fetch(db[m], item(k)));
        } else if (op < 99) {
          for (vorb_item key = vorb_firstkey(db[m]); key.ptr; key = vorb_nextkey(db[m]))
            got[m] += str(key) + "=" + str(vorb_fetch(db[m], key)) + ";";
        } else {
          vorb_close(db[m]);
          db[m] = vorb_open_with(names[m].c_str(), O_RDWR, 0, options[m]);
          ASSERT_NE(nullptr, db[m]);
        }
        got[m] += "/" + std::to_string(vorb_error(db[m], nullptr));
      }
      ASSERT_EQ(got[0], got[1]) << "operation " << i << " (" << op << ") on " << printable(k);
    }
    for (int m = 0; m < 2; m++) vorb_close(db[m]);
    for (const char *suffix : {".pag", ".dir"}) {
      EXPECT_EQ(read_file(names[0] + suffix), read_file(names[1] + suffix)) << suffix;
      // Stores through the mapping land only in blocks the disk has already:
      // the files are as sparse as the default mode's.
      struct stat st[2];
      for (int m = 0; m < 2; m++) ASSERT_EQ(0, stat((names[m] + suffix).c_str(), &st[m]));
      EXPECT_EQ(st[0].st_blocks, st[1].st_blocks) << suffix << " allocated";
    }
    EXPECT_EQ((std::vector<std::string>{"mapped.dir", "mapped.pag", "plain.dir", "plain.pag"}),
              tmp.files());
  }
}

// A mapped reader sees every write of another handle as soon as it is
// made, splits and a directory that grows across blocks included.
TEST(MappedMode, SeesAnotherHandlesWritesAtOnce) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *writer = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  vorb_handle *reader = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, writer);
  ASSERT_NE(nullptr, reader);
  // Half the keys below a branch 16 levels deep, so that the directory
  // grows past its first blocks while the reader is open.
  const uint32_t target = 0x2b5a;
  std::vector<Op> ops = deep_branch(target, 16);
  for (uint32_t j = 0; j < 2000; j++) {
    ops.push_back({Op::STORE, "key" + std::to_string(j), std::string(90, 'v')});
    ops.push_back({Op::STORE, key_with_low_bits("k", target, 0xffff, j), std::string(90, 'w')});
  }
  for (size_t i = 0; i < ops.size(); i++) {
    const Op &op = ops[i];
    ASSERT_EQ(0, vorb_store(writer, item(op.key), item(op.value), VORB_INSERT));
    ASSERT_EQ(op.value, str(vorb_fetch(reader, item(op.key)))) << i;
    if (i % 97 == 0) {  // and the keys stored before, moved by splits since
      for (size_t j = 0; j <= i; j += 7)
        ASSERT_EQ(ops[j].value, str(vorb_fetch(reader, item(ops[j].key)))) << j;
    }
  }
  ASSERT_GT(writer->dir_bits, 8 * DIR_BLOCK_SIZE) << "the directory should span blocks";
  EXPECT_EQ(ops.size(), all_keys(reader).size());
  for (size_t i = 0; i < ops.size(); i += 2) ASSERT_EQ(0, vorb_delete(writer, item(ops[i].key)));
  for (size_t i = 0; i < ops.size(); i++)
    EXPECT_EQ(i % 2 == 1, vorb_fetch(reader, item(ops[i].key)).ptr != nullptr) << i;
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(reader, nullptr));
  vorb_close(reader);
  vorb_close(writer);
}

// Two handles writing in turn never undo each other's pairs, mapped or not.
TEST(TwoHandles, WritesInTurnKeepEveryPair) {
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *a = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options);
    vorb_handle *b = vorb_open_with(name.c_str(), O_RDWR, 0, options);
    ASSERT_EQ(0, vorb_store(a, item("x"), item("1"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_store(b, item("y"), item("2"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_store(a, item("z"), item("3"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_delete(b, item("x")));
    ASSERT_EQ(0, vorb_store(a, item("w"), item("4"), VORB_REPLACE));
    vorb_close(a);
    vorb_close(b);
    vorb_handle *db = vorb_open(name.c_str(), O_RDONLY, 0);
    EXPECT_TRUE(is_null(vorb_fetch(db, item("x"))));
    EXPECT_EQ("2", str(vorb_fetch(db, item("y"))));
    EXPECT_EQ("3", str(vorb_fetch(db, item("z"))));
    EXPECT_EQ("4", str(vorb_fetch(db, item("w"))));
    vorb_close(db);
  }
}

// A mapped miss whose walk ends where the known directory ends looks at the
// file's length; when that look fails, the key is not reported absent.
int g_fstat_calls_left = -1;
int fstat_then_fail(int fd, struct stat *st) {
  if (g_fstat_calls_left == 0) return (errno = EIO, -1);
  if (g_fstat_calls_left > 0) g_fstat_calls_left--;
  return vorb_sys_default.fstat(fd, st);
}

TEST(MappedMode, AFailedLookAtTheDirectoryIsNoMiss) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  vorb_sys.fstat = fstat_then_fail;
  g_fstat_calls_left = 0;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("missing"))));
  vorb_error_info e;
  EXPECT_EQ(VORB_ERR_IO, vorb_error(db, &e));
  EXPECT_EQ(EIO, e.code);
  EXPECT_EQ(VORB_FILE_DIR, e.file);
  // A hit at the end of the directory the handle knows looks too: an
  // interrupted split may have left the pair found there behind.
  EXPECT_TRUE(is_null(vorb_fetch(db, item("k"))));
  EXPECT_EQ(VORB_ERR_IO, vorb_error(db, nullptr));
  vorb_sys = vorb_sys_default;
  EXPECT_TRUE(is_null(vorb_fetch(db, item("missing"))));
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
  vorb_close(db);
}

// A lookup on a damaged page reports the damage, mapped or not, also when
// the mapped handle searches the page where it lies instead of copying it.
TEST(MappedMode, AMissOnADamagedPageReportsIt) {
  for (uint32_t options : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    SCOPED_TRACE(options);
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, options);
    ASSERT_NE(nullptr, db);
    // Two pages: even hashes on page 0, odd ones on page 1.
    for (uint32_t i = 0; i < 4; i++)
      ASSERT_EQ(0, vorb_store(db, item(key_with_hash(i % 2, 1, i)), item(std::string(400, 'v')),
                              VORB_REPLACE));
    ASSERT_EQ(1u, db->hash_mask);
    const std::string odd = key_with_hash(1, 1, 1), absent_even = key_with_hash(0, 1, 99);
    // Enough lookups for the files to be mapped; page 1 stays held.
    for (int i = 0; i < 40; i++) ASSERT_FALSE(is_null(vorb_fetch(db, item(odd))));
    std::string pag = read_file(name + ".pag");
    for (const std::string &count : {std::string("\xff\x7f", 2), std::string("\x03\x00", 2)}) {
      pag.replace(0, 2, count);  // a count no page can have
      write_file(name + ".pag", pag);
      EXPECT_TRUE(is_null(vorb_fetch(db, item(absent_even))));
      EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, nullptr));
      EXPECT_FALSE(is_null(vorb_fetch(db, item(odd))));
    }
    vorb_close(db);
  }
}

// A mapped pass skips the pages no walk reaches, and empty ones, without
// copying them: it must still return what the default mode's pass returns,
// in the same order, over holes, pages past the tree's reach that hold
// leftover pairs, and an empty page that a walk does reach.
TEST(MappedMode, APassSkipsWhatNoWalkReachesAndReturnsTheSameKeys) {
  TempDir tmp;
  const std::string name = tmp.file("s");
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  // Enough pairs that some pages of the last level split once more.
  const int keys = 5000;
  for (int i = 0; i < keys; i++)
    ASSERT_EQ(0, vorb_store(db, item("key" + std::to_string(i)), item(std::string(100 + i % 50, 'v')),
                            VORB_REPLACE));
  for (int i = 0; i < keys; i += 3) ASSERT_EQ(0, vorb_delete(db, item("key" + std::to_string(i))));
  // Copies of a used page on pages no walk leads to, below the end of the
  // file and past it (the file grows over a hole).
  std::string pag = read_file(name + ".pag");
  const int64_t pages = static_cast<int64_t>(pag.size()) / VORB_PAGE_SIZE;
  std::string used;
  for (int64_t p = 0; p < pages && used.empty(); p++)
    if (pag[p * VORB_PAGE_SIZE] != 0) used = pag.substr(p * VORB_PAGE_SIZE, VORB_PAGE_SIZE);
  int copies = 0;
  for (int64_t p = 1; p < pages && copies < 20; p++) {
    int32_t bit;
    uint32_t mask;
    ASSERT_EQ(1, dir_walk(db, static_cast<uint32_t>(p), &bit, &mask));
    if ((static_cast<uint32_t>(p) & mask) != static_cast<uint32_t>(p) && pag[p * VORB_PAGE_SIZE] == 0) {
      pag.replace(p * VORB_PAGE_SIZE, VORB_PAGE_SIZE, used);
      copies++;
    }
  }
  vorb_close(db);
  write_file(name + ".pag", pag);
  ASSERT_EQ(20, copies);
  {
    // A hole of 20000 pages, then one more copy.
    int fd = open((name + ".pag").c_str(), O_WRONLY);
    ASSERT_EQ(VORB_PAGE_SIZE, pwrite(fd, used.data(), VORB_PAGE_SIZE, (pages + 20000) * VORB_PAGE_SIZE));
    close(fd);
  }

  auto pass = [&](uint32_t options) {
    vorb_handle *h = vorb_open_with(name.c_str(), O_RDONLY, 0, options);
    // Enough lookups for a mapped handle to map its files first.
    for (int i = 0; i < 40; i++) vorb_fetch(h, item("key" + std::to_string(i)));
    std::vector<std::string> got;
    for (int round = 0; round < 2; round++)
      for (vorb_item k = vorb_firstkey(h); k.ptr != nullptr; k = vorb_nextkey(h))
        got.push_back(str(k) + "=" + str(vorb_fetch(h, k)));
    EXPECT_EQ(VORB_ERR_NONE, vorb_error(h, nullptr));
    vorb_close(h);
    return got;
  };
  std::vector<std::string> plain = pass(0);
  EXPECT_EQ(2u * (keys - (keys + 2) / 3), plain.size());
  EXPECT_EQ(plain, pass(VORB_OPT_MAPPED));
}

// A mapped writer makes through its mapping only changes to pages that hold
// pairs (a page that does not may lie in a hole or past the end); the
// directory block and the new pages of a split, and everything on a file
// system that writes a changed block elsewhere, are written with pwrite.
// The files are the same as the default mode's either way.  Only the
// store's own files are counted (not the undo slot's first write).
long g_pwrites = 0;
int g_fds[2] = {-1, -1};
ssize_t counting_pwrite(int fd, const void *buf, size_t n, off_t off) {
  if (fd == g_fds[0] || fd == g_fds[1]) g_pwrites++;
  return vorb_sys_default.pwrite(fd, buf, n, off);
}
long g_fs_type = 0;
int faking_fstatfs(int fd, struct statfs *fs) {
  int rc = vorb_sys_default.fstatfs(fd, fs);
  if (rc == 0 && g_fs_type != 0) fs->f_type = g_fs_type;
  return rc;
}

TEST(MappedMode, WritesThroughTheMappingOnlyPagesThatHoldPairs) {
  struct Step {
    const char *what;
    char op;  // 's' store, 'd' delete
    const char *key;
    size_t value;
    long through_map, pwrite_only;  // pwrite calls with a writable mapping, and without
  };
  const Step steps[] = {
      {"a pair appended", 's', "b", 10, 0, 1},
      {"another", 's', "c", 10, 0, 1},
      {"a replace compacts the page", 's', "b", 20, 0, 1},
      {"the last pair dropped", 'd', "b", 0, 0, 1},
      {"a pair in the middle dropped", 'd', "a", 0, 0, 1},
      {"the last pair of the page dropped", 'd', "c", 0, 0, 1},
      {"a pair appended to an empty page", 's', "d", 10, 1, 1},
      // "e" (hash 101) goes to the new page 1, past the end of the file, as
      // does the directory's first block; page 0 keeps its number.
      {"a split", 's', "e", VORB_PAIR_MAX - 1, 2, 3},
      // "h" (104) and "d" (100) part at bit 2: two levels, pages 2 and 4
      // new (pwrite), page 0 written twice and bits 1 and 3 set in the
      // block on disk (through the mapping).
      {"a split of two levels", 's', "h", VORB_PAIR_MAX - 1, 2, 6},
  };
  for (long fs_type : {0L, 0x9123683eL /* btrfs */}) {
    SCOPED_TRACE(fs_type);
    TempDir tmp;
    const std::string name[2] = {tmp.file("mapped"), tmp.file("plain")};
    vorb_handle *db[2] = {
        vorb_open_with(name[0].c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_MAPPED),
        vorb_open(name[1].c_str(), O_RDWR | O_CREAT, 0600)};
    g_fs_type = fs_type;
    vorb_sys.fstatfs = faking_fstatfs;
    for (vorb_handle *h : db) {
      ASSERT_EQ(0, vorb_store(h, item("a"), item("1"), VORB_REPLACE));
      for (int i = 0; i < 40; i++) vorb_fetch(h, item("a"));  // the files are mapped now
    }
    for (const Step &st : steps) {
      for (int m = 0; m < 2; m++) {
        vorb_sys.pwrite = counting_pwrite;
        g_pwrites = 0;
        g_fds[0] = db[m]->page_fd;
        g_fds[1] = db[m]->dir_fd;
        std::string value(st.value, 'v');
        int rc = st.op == 's' ? vorb_store(db[m], item(st.key), item(value), VORB_REPLACE)
                              : vorb_delete(db[m], item(st.key));
        vorb_sys.pwrite = vorb_sys_default.pwrite;
        EXPECT_EQ(0, rc) << st.what;
        if (m == 0) {
          EXPECT_EQ(fs_type ? st.pwrite_only : st.through_map, g_pwrites) << st.what;
        }
      }
      EXPECT_EQ(read_file(name[1] + ".pag"), read_file(name[0] + ".pag")) << st.what;
      EXPECT_EQ(read_file(name[1] + ".dir"), read_file(name[0] + ".dir")) << st.what;
    }
    vorb_sys = vorb_sys_default;
    for (vorb_handle *h : db) vorb_close(h);
  }
}

TEST(OpenOptions, UnknownBitsAreRefused) {
  TempDir tmp;
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600, 0x100));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(tmp.files().empty());
}

// The lock: readers share, a writer excludes everyone, and a conflict
// fails at once with EWOULDBLOCK.
TEST(Lock, WriterExcludesAndReadersShare) {
  TempDir tmp;
  const std::string n = tmp.file("s");
  auto open = [&](int flags) { return vorb_open_with(n.c_str(), flags, 0600, VORB_OPT_LOCK); };
  vorb_handle *w = open(O_RDWR | O_CREAT);
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(0, vorb_store(w, item("k"), item("v"), VORB_REPLACE));
  for (int flags : {O_RDWR, O_RDONLY, O_RDWR | O_TRUNC}) {
    errno = 0;
    EXPECT_EQ(nullptr, open(flags)) << flags;
    EXPECT_EQ(EWOULDBLOCK, errno) << flags;
  }
  EXPECT_EQ("v", str(vorb_fetch(w, item("k")))) << "a refused O_TRUNC emptied the store";
  // Without the option nothing is checked: the default mode takes no lock.
  vorb_handle *unlocked = vorb_open(n.c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, unlocked);
  vorb_close(unlocked);
  vorb_close(w);

  vorb_handle *r1 = open(O_RDONLY), *r2 = open(O_RDONLY);
  ASSERT_NE(nullptr, r1);
  ASSERT_NE(nullptr, r2);
  errno = 0;
  EXPECT_EQ(nullptr, open(O_RDWR));
  EXPECT_EQ(EWOULDBLOCK, errno);
  vorb_close(r1);
  vorb_close(r2);
  vorb_handle *again = open(O_RDWR | O_TRUNC);
  ASSERT_NE(nullptr, again);
  EXPECT_TRUE(is_null(vorb_fetch(again, item("k"))));
  vorb_close(again);
}

// Another process holding the lock keeps this one out until it ends, also
// when it is killed without closing.
TEST(Lock, HeldAcrossProcessesAndReleasedByACrash) {
  TempDir tmp;
  const std::string n = tmp.file("s");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorb_handle *db = vorb_open_with(n.c_str(), O_RDWR | O_CREAT, 0600, VORB_OPT_LOCK);
    char c = db != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();  // killed while holding the handle
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  ASSERT_EQ('y', c);
  errno = 0;
  EXPECT_EQ(nullptr, vorb_open_with(n.c_str(), O_RDWR, 0, VORB_OPT_LOCK));
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_EQ(nullptr, vorb_open_with(n.c_str(), O_RDONLY, 0, VORB_OPT_LOCK));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  vorb_handle *db = vorb_open_with(n.c_str(), O_RDWR, 0, VORB_OPT_LOCK | VORB_OPT_MAPPED);
  ASSERT_NE(nullptr, db);
  vorb_close(db);
}

}  // namespace
