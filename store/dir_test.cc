#include "dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

#include "handle.h"
#include "io.h"
#include "page.h"
#include "test_util.h"

namespace {

TEST(HashTest, KnownValues) {
  struct Case {
    std::string key;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 97},
      {"b", 98},
      {"abc", 655093106u},
      {"\xff", 255},
      {std::string("\0a", 2), 97},  // the hash starts from 0: leading NULs vanish
      {"ab", 97u * 65587u + 98u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.hash, static_cast<uint32_t>(vorb_hash(c.key.data(), c.key.size()))) << c.key;
  EXPECT_EQ(0, vorb_hash(nullptr, 0));
}

// The hash takes several bytes a step: it must give the byte-at-a-time sum
// for every length and every alignment of the key, high bytes included.
TEST(HashTest, SameAsTheByteLoop) {
  std::mt19937 rng(7);
  char buf[80];
  for (int round = 0; round < 200; round++) {
    for (char &c : buf) c = static_cast<char>(rng());
    if (round % 4 == 0) memset(buf, 0xff, sizeof buf);
    for (int off = 0; off < 4; off++)
      for (int len = 0; len <= 64; len++) {
        uint32_t h = 0;
        for (int i = 0; i < len; i++) h = static_cast<unsigned char>(buf[off + i]) + h * 65587u;
        ASSERT_EQ(h, static_cast<uint32_t>(vorb_hash(buf + off, len))) << off << " " << len;
      }
  }
}

// A store whose directory file holds `dir` and whose page file holds `pag`.
struct Store {
  TempDir tmp;
  vorb_handle *db = nullptr;
  Store(const std::string &dir, const std::string &pag) {
    write_file(tmp.file("s.dir"), dir);
    write_file(tmp.file("s.pag"), pag);
    db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
  }
  ~Store() {
    if (db) vorb_close(db);
  }
};

std::string with_bits(size_t bytes, std::initializer_list<int64_t> bits) {
  std::string dir(bytes, '\0');
  for (int64_t b : bits) dir[b / 8] = static_cast<char>(dir[b / 8] | (1 << (b % 8)));
  return dir;
}

// Two blocks of directory: every node of depths 0 to 14 set (bits 0 to
// 32766, block 0 but its last bit), nothing below, so that the walks of
// most keys stop at a depth-15 node in block 1.
std::string split_through_depth_14() {
  std::string dir(2 * 4096, '\0');
  std::fill(dir.begin(), dir.begin() + 4095, '\xff');
  dir[4095] = '\x7f';
  return dir;
}

// The directory nodes on the path of `hash` down to `depth`, all set.
std::string path_bits(size_t bytes, uint32_t hash, int depth) {
  std::string dir(bytes, '\0');
  int64_t b = 0;
  for (int d = 0; d < depth; d++) {
    dir[b / 8] = static_cast<char>(dir[b / 8] | (1 << (b % 8)));
    b = 2 * b + 1 + ((hash >> d) & 1);
  }
  return dir;
}

std::string key_with_low_bits(uint32_t want, int bits) {
  return key_with_hash(want, (1u << bits) - 1);
}

// The walk a key takes through `dir`, one bit at a time.
void reference_walk(const std::string &dir, uint32_t hash, int32_t *bit, uint32_t *mask) {
  int64_t b = 0, bits = static_cast<int64_t>(dir.size()) * 8;
  int d = 0;
  while (d < DIR_MAX_DEPTH && b < bits && ((static_cast<unsigned char>(dir[b / 8]) >> (b % 8)) & 1)) {
    b = 2 * b + 1 + ((hash >> d) & 1);
    d++;
  }
  *bit = static_cast<int32_t>(b);
  *mask = (UINT32_C(1) << d) - 1;
}

// The open learns how many leading directory bits are all set, a word at a
// time; walks then skip those levels.  A prefix one bit too long routes keys
// to pages that do not hold them, one too short only costs time: so the
// prefix must come out exact around every word, byte and block edge, read
// through blocks or through the mapping, and every walk must match.
TEST(LocateTest, SetPrefixAndWalksAroundWordEdges) {
  std::mt19937 rng(11);
  const int64_t lengths[] = {0,   1,   7,   8,    9,     63,    64,    65,    100,   127,  128,
                             129, 200, 511, 1000, 4095,  32767, 32768, 32769, 32831, 32832,
                             40000, 65535, 65536};
  for (bool mapped : {false, true}) {
    for (int64_t len : lengths) {
      std::string dir(2 * 4096, '\0');
      for (int64_t b = 0; b < len; b++) dir[b / 8] = static_cast<char>(dir[b / 8] | (1 << (b % 8)));
      // Noise past the first clear bit, which must not count.
      for (int64_t b = len + 1; b < 65536; b++)
        if (rng() % 2) dir[b / 8] = static_cast<char>(dir[b / 8] | (1 << (b % 8)));
      TempDir tmp;
      write_file(tmp.file("s.dir"), dir);
      write_file(tmp.file("s.pag"), "");
      vorb_handle *db =
          vorb_open_with(tmp.file("s").c_str(), O_RDONLY, 0, mapped ? VORB_OPT_MAPPED : 0);
      ASSERT_NE(nullptr, db);
      // A mapped handle maps the files after its first few page reads.
      for (int i = 0; mapped && i < 20; i++) ASSERT_EQ(1, locate_page(db, rng(), true));
      for (int i = 0; i < 3000; i++) {
        uint32_t h = rng();
        int32_t bit, want_bit;
        uint32_t mask, want_mask;
        ASSERT_EQ(1, dir_walk(db, h, &bit, &mask));
        reference_walk(dir, h, &want_bit, &want_mask);
        ASSERT_EQ(want_bit, bit) << len << " " << h;
        ASSERT_EQ(want_mask, mask) << len << " " << h;
        if (mapped) {  // the pass's walk, over the bits where they lie
          dir_walk_in_place(db, h, &bit, &mask);
          ASSERT_EQ(want_bit, bit) << len << " " << h;
          ASSERT_EQ(want_mask, mask) << len << " " << h;
        }
        ASSERT_LE(state_of(db)->set_prefix, len);
      }
      // Through the mapping the whole directory is scanned at once.
      if (mapped) {
        EXPECT_EQ(len, state_of(db)->set_prefix) << len;
      }
      vorb_close(db);
    }
  }
}

TEST(LocateTest, NewStoreUsesPageZeroWithoutReading) {
  Store s("", "");
  ASSERT_NE(nullptr, s.db);
  EXPECT_EQ(0, s.db->dir_bits);
  EXPECT_EQ(0, s.db->dir_block_no);
  ASSERT_EQ(1, locate_page(s.db, 0xdeadbeef));
  EXPECT_EQ(0, s.db->cur_bit);
  EXPECT_EQ(0u, s.db->hash_mask);
  EXPECT_EQ(0, s.db->page_no);
  EXPECT_EQ(0, page_entry(s.db->page_buf, 0));
}

TEST(LocateTest, WalkWithinOneBlock) {
  // Root split, and its odd child split again: depth 2 for odd hashes.
  Store s(with_bits(4096, {0, 2}), "");
  struct Case {
    uint32_t hash;
    int32_t cur_bit;
    uint32_t mask;
    int32_t page;
  };
  const Case cases[] = {
      {0b000, 1, 1, 0}, {0b110, 1, 1, 0}, {0b001, 5, 3, 1}, {0b011, 6, 3, 3}, {0b111, 6, 3, 3},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(1, locate_page(s.db, c.hash)) << c.hash;
    EXPECT_EQ(c.cur_bit, s.db->cur_bit) << c.hash;
    EXPECT_EQ(c.mask, s.db->hash_mask) << c.hash;
    EXPECT_EQ(c.page, s.db->page_no) << c.hash;
  }
}

TEST(LocateTest, ShortDirectoryFileCountsOnlyItsBits) {
  // 100 bytes, all set: 800 bits count.  The leftmost path passes node 511
  // and stops at 1023 (depth 10); the rightmost stops at node 1022 (depth 9),
  // since its parent 510 is the last node it can test below 800.
  Store s(std::string(100, '\xff'), "");
  EXPECT_EQ(800, s.db->dir_bits);
  EXPECT_EQ(-1, s.db->dir_block_no);
  ASSERT_EQ(1, locate_page(s.db, 0));
  EXPECT_EQ(1023, s.db->cur_bit);
  EXPECT_EQ(1023u, s.db->hash_mask);
  ASSERT_EQ(1, locate_page(s.db, 0x3ff));
  EXPECT_EQ(1022, s.db->cur_bit);
  EXPECT_EQ(511u, s.db->hash_mask);
  EXPECT_EQ(0x1ff, s.db->page_no);
}

TEST(LocateTest, WalkAcrossBlocksAndSplitIntoUnwrittenBlock) {
  // A node three quarters into block 1 (depth 15) whose even child lies in
  // block 3, which the two-block directory file does not have.
  const uint32_t low16 = (1u << 0) | (1u << 1) | (1u << 14);  // bit 15 clear
  Store s(path_bits(2 * 4096, low16, 16), "");
  ASSERT_EQ(65536, s.db->dir_bits);
  std::string k1 = key_with_low_bits(low16, 17);
  std::string k2 = key_with_low_bits(low16 | (1u << 16), 17);
  ASSERT_EQ(1, locate_page(s.db, vorb_hash(k1.data(), k1.size())));
  EXPECT_EQ(2 * 57344 + 1, s.db->cur_bit);
  EXPECT_EQ(0xffffu, s.db->hash_mask);
  EXPECT_EQ(static_cast<int32_t>(low16), s.db->page_no);

  // Two pairs too large to share a page split that page once.
  std::string big(600, 'v');
  ASSERT_EQ(0, vorb_store(s.db, item(k1), item(big), VORB_INSERT));
  ASSERT_EQ(0, vorb_store(s.db, item(k2), item(big), VORB_INSERT));
  EXPECT_EQ(131072, s.db->dir_bits);
  std::string dir = read_file(s.tmp.file("s.dir"));
  ASSERT_EQ(4u * 4096, dir.size());
  EXPECT_EQ(std::string(4096, '\0'), dir.substr(2 * 4096, 4096));
  EXPECT_EQ(with_bits(4096, {114689 - 3 * 32768}), dir.substr(3 * 4096));
  EXPECT_EQ(0, memcmp(dir.data(), path_bits(2 * 4096, low16, 16).data(), 2 * 4096));

  vorb_close(s.db);
  s.db = vorb_open(s.tmp.file("s").c_str(), O_RDONLY, 0);
  EXPECT_EQ(big, str(vorb_fetch(s.db, item(k1))));
  EXPECT_EQ(big, str(vorb_fetch(s.db, item(k2))));
  ASSERT_EQ(1, locate_page(s.db, vorb_hash(k2.data(), k2.size())));
  EXPECT_EQ(static_cast<int32_t>(low16 | (1u << 16)), s.db->page_no);
  EXPECT_EQ(0x1ffffu, s.db->hash_mask);
}

TEST(LocateTest, HeldPageIsTrustedAndBadPageIsRereadNextTime) {
  std::string page(1024, '\0');
  Store s("", page);
  ASSERT_EQ(1, locate_page(s.db, 7));
  // Someone else changes the file: the held copy is still used.
  std::string junk(1024, '\x7f');
  write_file(s.tmp.file("s.pag"), junk);
  ASSERT_EQ(1, locate_page(s.db, 7));
  EXPECT_EQ(0, page_entry(s.db->page_buf, 0));

  s.db->page_no = -1;
  EXPECT_EQ(0, locate_page(s.db, 7));
  EXPECT_EQ(-1, s.db->page_no);
  EXPECT_TRUE(is_null(vorb_fetch(s.db, item("x"))));
  EXPECT_TRUE(s.db->flags & VORB_FLAG_IOERR);
  write_file(s.tmp.file("s.pag"), page);
  EXPECT_EQ(1, locate_page(s.db, 7));
  EXPECT_EQ(0, s.db->page_no);
}

// The pass's page cursor says a page may be reached exactly when the node
// at depth k on its path (2^k <= page < 2^(k+1)) is set, page after page
// across every level and from any page it is put at; nodes past the bits
// known read as clear.
TEST(DirTest, PageCursorTestsTheNodeThatMakesEachPage) {
  std::mt19937 rng(3);
  std::string dir(4096, '\0');
  for (char &c : dir) c = static_cast<char>(rng());
  const int64_t known = 4096 * 8 - 5;
  auto want = [&](uint32_t p) {
    if (p == 0) return true;
    int64_t node = 0;
    for (int d = 0; d < 31 - __builtin_clz(p); d++) node = 2 * node + 1 + ((p >> d) & 1);
    return node < known && ((dir[node / 8] >> (node % 8)) & 1) != 0;
  };
  dir_page_cursor c(dir.data(), known, 0);
  for (uint32_t p = 0; p < 70000; p++, c.next()) {
    ASSERT_EQ(static_cast<int32_t>(p), c.p);
    ASSERT_EQ(want(p), c.may_be_reached()) << p;
  }
  for (uint32_t p : {1u, 2u, 3u, 4u, 1023u, 1024u, 20001u, 65535u, 65536u, 0x7fffffffu}) {
    c.at(static_cast<int32_t>(p));
    ASSERT_EQ(want(p), c.may_be_reached()) << p;
  }
}

TEST(DirTest, BitSetBeyondEndWritesOneBlock) {
  Store s("", "");
  ASSERT_EQ(0, dir_bit_set(s.db, 3 * 32768 + 9));
  EXPECT_EQ(4 * 32768, s.db->dir_bits);
  std::string dir = read_file(s.tmp.file("s.dir"));
  ASSERT_EQ(4u * 4096, dir.size());
  EXPECT_EQ(std::string(3 * 4096, '\0') + with_bits(4096, {9}), dir);
  EXPECT_EQ(1, dir_bit_test(s.db, 3 * 32768 + 9));
  EXPECT_EQ(0, dir_bit_test(s.db, 3 * 32768 + 8));
  EXPECT_EQ(0, dir_bit_test(s.db, 5));
  EXPECT_EQ(0, s.db->dir_block_no);
}

TEST(DirTest, PageOffsetsPastTwoGigabytes) {
  // A key on page 2^21 + 5 lies at byte 2^31 + 5 * 1024 of a sparse file.
  const uint32_t page = (1u << 21) + 5;
  Store s(path_bits(1 << 20, page, 22), "");
  std::string k = key_with_low_bits(page, 22);
  std::string v(100, 'p');
  ASSERT_EQ(0, vorb_store(s.db, item(k), item(v), VORB_INSERT));
  EXPECT_EQ(static_cast<int32_t>(page), s.db->page_no);
  std::string pag = s.tmp.file("s.pag");
  struct stat st;
  ASSERT_EQ(0, stat(pag.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(page + 1) * 1024, st.st_size);
  s.db->page_no = -1;
  EXPECT_EQ(v, str(vorb_fetch(s.db, item(k))));
  EXPECT_EQ(std::vector<std::string>{k}, all_keys(s.db));
}

// Counts reads of one descriptor.
struct ReadCounter {
  static int fd, reads;
  static ssize_t pread(int f, void *buf, size_t n, off_t off) {
    if (f == fd) reads++;
    return vorb_sys_default.pread(f, buf, n, off);
  }
};
int ReadCounter::fd, ReadCounter::reads;

TEST(LocateTest, KeysUnderTheLastLeafSkipTheWalk) {
  // A branch 20 levels deep: each walk below depth 14 meets a new block.
  const uint32_t low = 0x5a5a5;
  Store s(path_bits(1 << 19, low, 20), "");
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 4; i++) {
    keys.push_back(key_with_hash(low, 0xfffff, i));
    ASSERT_EQ(0, vorb_store(s.db, item(keys.back()), item("v"), VORB_INSERT));
  }
  vorb_close(s.db);
  s.db = vorb_open(s.tmp.file("s").c_str(), O_RDONLY, 0);
  ReadCounter::fd = s.db->dir_fd;
  ReadCounter::reads = 0;
  vorb_sys.pread = ReadCounter::pread;
  std::vector<std::string> seen;
  for (vorb_item k = vorb_firstkey(s.db); k.ptr; k = vorb_nextkey(s.db)) {
    EXPECT_EQ("v", str(vorb_fetch(s.db, k)));
    EXPECT_EQ(0xfffffu, s.db->hash_mask);
    EXPECT_EQ(static_cast<int32_t>(low), s.db->page_no);
    seen.push_back(str(k));
  }
  int walk = ReadCounter::reads;
  EXPECT_GT(walk, 1);  // the first fetch walked through several blocks
  for (const std::string &k : keys) EXPECT_EQ("v", str(vorb_fetch(s.db, item(k))));
  EXPECT_EQ(walk, ReadCounter::reads);  // the others, and these, read none
  vorb_sys = vorb_sys_default;
  EXPECT_EQ(keys.size(), seen.size());
}

TEST(LocateTest, LevelsSplitAllTheWayAcrossAreNotReadAgain) {
  // Block 0 has every node of depths 0 to 14 set; the depth-15 nodes that
  // most keys reach lie in block 1.
  const std::string dir = split_through_depth_14();
  Store s(dir, "");
  ReadCounter::fd = s.db->dir_fd;
  ReadCounter::reads = 0;
  vorb_sys.pread = ReadCounter::pread;
  std::string k1 = key_with_hash(0x4001, 0x7fff), k2 = key_with_hash(0x2003, 0x7fff);
  EXPECT_TRUE(is_null(vorb_fetch(s.db, item(k1))));
  EXPECT_EQ(2, ReadCounter::reads);  // block 0, then block 1
  EXPECT_EQ(0x7fffu, s.db->hash_mask);
  EXPECT_TRUE(is_null(vorb_fetch(s.db, item(k2))));
  EXPECT_EQ(2, ReadCounter::reads);  // straight to block 1, which is held
  EXPECT_EQ(0x2003, s.db->page_no);
  EXPECT_EQ(32767 + 0x6002, s.db->cur_bit);  // 0x2003 read backwards in 15 bits
  vorb_sys = vorb_sys_default;
}

// A default-mode handle keeps each block it has read: lookups whose walks
// end in different blocks, taken in turn, read no block again, so a lookup
// costs the read of its page alone.
TEST(LocateTest, EachBlockIsReadOnceWhateverOrderTheWalksTake) {
  // Block 0 has depths 0 to 14 split everywhere; of the depth-15 nodes the
  // walks stop at, the first lies in block 0 and the others in block 1.
  const std::string dir = split_through_depth_14();
  TempDir tmp;
  write_file(tmp.file("s.dir"), dir);
  write_file(tmp.file("s.pag"), "");
  vorb_handle *db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  // Low 15 bits clear: the walk stops at bit 32767, the first node of depth
  // 15, which block 0 holds.
  const std::string deep = key_with_hash(0x4001, 0x7fff), shallow = key_with_hash(0, 0x7fff);
  ASSERT_EQ(0, vorb_store(db, item(deep), item(std::string("d")), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(db, item(shallow), item(std::string("s")), VORB_REPLACE));
  ReadCounter::fd = db->dir_fd;
  ReadCounter::reads = 0;
  vorb_sys.pread = ReadCounter::pread;
  // The first few block reads keep no copy (a handle opened for one
  // lookup allocates nothing); from then on each block is read once.
  for (int i = 0; i < 3; i++) {
    vorb_fetch(db, item(deep));
    vorb_fetch(db, item(shallow));
  }
  EXPECT_LE(ReadCounter::reads, 4);
  ReadCounter::reads = 0;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ("d", str(vorb_fetch(db, item(deep))));
    EXPECT_EQ(32767 + 0x4001, db->cur_bit);
    EXPECT_EQ("s", str(vorb_fetch(db, item(shallow))));
    EXPECT_EQ(32767, db->cur_bit);
  }
  EXPECT_TRUE(is_null(vorb_fetch(db, item(key_with_hash(0x4001, 0x7fff, 9)))));
  EXPECT_EQ(0, ReadCounter::reads);
  vorb_sys = vorb_sys_default;
  vorb_close(db);
}

// A shared reader that reads with pread keeps its blocks only until
// another handle splits a page: then it drops them all, and finds the keys
// the split moved, whichever block the split's bit lies in.
TEST(LocateTest, ASharedReaderDropsItsBlocksAtASplitElsewhere) {
  const std::string dir = split_through_depth_14();
  TempDir tmp;
  write_file(tmp.file("s.dir"), dir);
  write_file(tmp.file("s.pag"), "");
  const std::string name = tmp.file("s");
  vorb_handle *writer = vorb_open_with(name.c_str(), O_RDWR, 0, VORB_OPT_SHARED);
  vorb_handle *reader = vorb_open_with(name.c_str(), O_RDONLY, 0, VORB_OPT_SHARED);
  ASSERT_NE(nullptr, writer);
  ASSERT_NE(nullptr, reader);
  // Page 0x4001's keys, whose walks stop in block 1, and one whose walk
  // stops in block 0 (bit 32767), looked up after them so that the
  // reader holds block 0 in dir_buf and block 1 as a copy.
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 12; i++) keys.push_back(key_with_hash(0x4001, 0x7fff, i));
  const std::string shallow = key_with_hash(0, 0x7fff), v(200, 'v');
  ASSERT_EQ(0, vorb_store(writer, item(keys[0]), item(v), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(writer, item(shallow), item(v), VORB_REPLACE));
  EXPECT_EQ(v, str(vorb_fetch(reader, item(keys[0]))));
  EXPECT_EQ(v, str(vorb_fetch(reader, item(shallow))));
  ASSERT_EQ(0, reader->dir_block_no);
  // Twelve pairs of 200 bytes do not fit one page: page 0x4001 splits.
  for (const std::string &k : keys) ASSERT_EQ(0, vorb_store(writer, item(k), item(v), VORB_REPLACE));
  for (const std::string &k : keys) EXPECT_EQ(v, str(vorb_fetch(reader, item(k)))) << k;
  vorb_close(reader);
  vorb_close(writer);
}

// The blocks a handle keeps and a transaction that splits: an abort leaves
// the handle walking the directory as the files have it, a commit as the
// transaction left it.
TEST(LocateTest, KeptBlocksFollowATransactionsSplits) {
  const std::string dir = split_through_depth_14();
  TempDir tmp;
  write_file(tmp.file("s.dir"), dir);
  write_file(tmp.file("s.pag"), "");
  vorb_handle *db = vorb_open(tmp.file("s").c_str(), O_RDWR, 0);
  ASSERT_NE(nullptr, db);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 12; i++) keys.push_back(key_with_hash(0x4001, 0x7fff, i));
  const std::string shallow = key_with_hash(0, 0x7fff), v(200, 'v'), w(200, 'w');
  ASSERT_EQ(0, vorb_store(db, item(keys[0]), item(v), VORB_REPLACE));
  ASSERT_EQ(0, vorb_store(db, item(shallow), item(v), VORB_REPLACE));
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    ASSERT_EQ(v, str(vorb_fetch(db, item(keys[0]))));  // both blocks held
    ASSERT_EQ(v, str(vorb_fetch(db, item(shallow))));
    ASSERT_EQ(0, vorb_begin(db));
    for (const std::string &k : keys) ASSERT_EQ(0, vorb_store(db, item(k), item(w), VORB_REPLACE));
    ASSERT_EQ(v, str(vorb_fetch(db, item(shallow))));  // block 0 last read
    if (commit) {
      ASSERT_EQ(0, vorb_commit(db));
    } else {
      vorb_abort(db);
    }
    for (size_t i = 0; i < keys.size(); i++) {
      std::string want = commit ? w : i == 0 ? v : "<null>";
      EXPECT_EQ(want, str(vorb_fetch(db, item(keys[i])))) << i;
    }
    EXPECT_EQ(v, str(vorb_fetch(db, item(shallow))));
  }
  vorb_close(db);
}

TEST(LocateTest, KnownSplitLevelsGrowAcrossBlocks) {
  // Blocks 0 and 1 all set (depths 0 to 15 split everywhere), blocks 2 and
  // 3 clear: once a walk has read both, others start at depth 16.
  Store s(std::string(2 * 4096, '\xff') + std::string(2 * 4096, '\0'), "");
  ReadCounter::fd = s.db->dir_fd;
  ReadCounter::reads = 0;
  vorb_sys.pread = ReadCounter::pread;
  // The depth-16 nodes of both keys lie in block 2.
  std::string k1 = key_with_hash(0x0001, 0xffff), k2 = key_with_hash(0x0002, 0xffff);
  EXPECT_TRUE(is_null(vorb_fetch(s.db, item(k1))));
  EXPECT_EQ(3, ReadCounter::reads);  // blocks 0, 1 and 2
  EXPECT_EQ(0xffffu, s.db->hash_mask);
  EXPECT_TRUE(is_null(vorb_fetch(s.db, item(k2))));
  EXPECT_EQ(3, ReadCounter::reads);
  EXPECT_EQ(0xffffu, s.db->hash_mask);
  EXPECT_EQ(65535 + 0x4000, s.db->cur_bit);
  vorb_sys = vorb_sys_default;
}

TEST(LocateTest, ASplitForgetsTheLastLeaf) {
  // "a" and "b" share page 0 until the root splits; afterwards a fetch of
  // "a" must walk again and find page 1.
  Store s("", "");
  std::string v(600, 'v');
  ASSERT_EQ(0, vorb_store(s.db, item("b"), item(v), VORB_INSERT));
  EXPECT_EQ(v, str(vorb_fetch(s.db, item("b"))));
  ASSERT_EQ(0, vorb_store(s.db, item("a"), item(v), VORB_INSERT));
  EXPECT_EQ(v, str(vorb_fetch(s.db, item("b"))));
  EXPECT_EQ(0, s.db->page_no);
  EXPECT_EQ(v, str(vorb_fetch(s.db, item("a"))));
  EXPECT_EQ(1, s.db->page_no);
  EXPECT_EQ(2, s.db->cur_bit);
}

// A write re-checks, in the file, the node its walk stopped at; a node past
// the file's end reads as clear there, and the bits counted stay those the
// file holds.  Here a path set down to depth 16 (the directory's third
// block) leaves its keys' pages at depth 17, whose nodes lie three blocks
// past the end.
TEST(LocateTest, LookPastTheEndCountsOnlyTheFilesBits) {
  Store s(path_bits(3 * 4096, 1, 17), "");
  ASSERT_EQ(3 * 4096 * 8, s.db->dir_bits);
  for (uint32_t high : {0u, 1u << 16}) {
    SCOPED_TRACE(high);
    std::string k = key_with_low_bits(1 | high, 17);
    ASSERT_EQ(0, vorb_store(s.db, item(k), item("v"), VORB_INSERT));
    EXPECT_EQ("v", str(vorb_fetch(s.db, item(k))));
    EXPECT_EQ(-1, vorb_delete(s.db, item(k + "x")));
    EXPECT_EQ(3 * 4096 * 8, s.db->dir_bits);
    EXPECT_EQ(3u * 4096, read_file(s.tmp.file("s.dir")).size());
  }
}

}  // namespace
