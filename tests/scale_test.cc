// Large stores: many pairs, and a tree so deep that pages lie beyond 2 GiB
// in a sparse page file.  Both are reopened and verified in full.
// VORB_SCALE_PAIRS sets the number of pairs (scripts/scale-test runs a
// million), VORB_SCALE_DEPTH the depth of the deep branch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "check.h"
#include "test_util.h"

namespace {

long env(const char *name, long dflt) {
  const char *s = getenv(name);
  return s && atol(s) > 0 ? atol(s) : dflt;
}

std::string value_of(long i) { return "value " + std::to_string(i * 7919 % 100003); }

TEST(ScaleTest, ManyPairsSurviveReopening) {
  const long n = env("VORB_SCALE_PAIRS", 100000);
  TempDir tmp;
  std::string name = tmp.file("s");
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  for (long i = 0; i < n; i++)
    ASSERT_EQ(0, vorb_store(db, item("key " + std::to_string(i)), item(value_of(i)),
                            VORB_INSERT)) << i;
  // Every tenth replaced, every tenth (others) deleted.
  for (long i = 0; i < n; i += 10) {
    ASSERT_EQ(0, vorb_store(db, item("key " + std::to_string(i)), item("new"), VORB_REPLACE));
    ASSERT_EQ(0, vorb_delete(db, item("key " + std::to_string(i + 5))));
  }
  vorb_close(db);

  db = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, db);
  long present = 0;
  for (long i = 0; i < n; i++) {
    std::string got = str(vorb_fetch(db, item("key " + std::to_string(i))));
    std::string want = i % 10 == 0 ? "new" : i % 10 == 5 ? "<null>" : value_of(i);
    ASSERT_EQ(want, got) << i;
    present += want != "<null>";
  }
  ASSERT_EQ(0u, db->flags & FLAG_IOERR);
  std::map<std::string, int> seen;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) seen[str(k)]++;
  EXPECT_EQ(static_cast<size_t>(present), seen.size());
  for (auto &e : seen) ASSERT_EQ(1, e.second) << e.first;
  vorb_close(db);

  check_result res;
  ASSERT_EQ(0, check_store_named(name, false, &res));
  EXPECT_TRUE(res.clean());
  EXPECT_EQ(present, res.pairs);
  printf("%ld pairs stored, %ld kept, %lld pages read by the checker\n", n, present,
         static_cast<long long>(res.pages));
}

// Keys that agree with `target` in their low d bits and differ in bit d: a
// group of them fills the branch's page at depth d, so the next group
// splits it exactly once more.  Found by trying "deep<seed>" plus four
// bytes, hashed without building each string.
std::string key_at_depth(uint32_t target, int d, uint32_t seed) {
  const uint32_t m = 65587, mask = (UINT32_C(2) << d) - 1, want = (target ^ (1u << d)) & mask;
  std::string prefix = "deep" + std::to_string(seed) + "-";
  uint32_t h = hash_of(prefix) * m * m * m * m;
  for (uint32_t i = 0;; i++) {
    unsigned char b[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                          static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    uint32_t x = h + ((b[0] * m + b[1]) * m + b[2]) * m + b[3];
    if ((x & mask) == want) return prefix + std::string(reinterpret_cast<char *>(b), 4);
  }
}

TEST(ScaleTest, DeepBranchPutsPagesBeyondTwoGigabytes) {
  const int depth = static_cast<int>(env("VORB_SCALE_DEPTH", 23));
  const uint32_t target = 0xffffffffu;  // the branch of pages with every low bit set
  const std::string value(220, 'd');   // four pairs fill a page
  TempDir tmp;
  std::string name = tmp.file("s");
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  std::vector<std::string> keys;
  for (int d = 0; d < depth; d++)
    for (uint32_t j = 0; j < 4; j++) {
      keys.push_back(key_at_depth(target, d, j + 1));
      ASSERT_EQ(0, vorb_store(db, item(keys.back()), item(value), VORB_INSERT))
          << "depth " << d;
    }
  int32_t deepest = db->page_no;
  vorb_close(db);

  struct stat st;
  ASSERT_EQ(0, stat((name + ".pag").c_str(), &st));
  int64_t beyond = int64_t(1) << 31;
  EXPECT_GT(st.st_size, beyond);
  EXPECT_GT(int64_t(deepest) * PAGE_SIZE, beyond);
  EXPECT_LT(st.st_blocks * 512, int64_t(64) << 20) << "the page file should be sparse";

  db = vorb_open(name.c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, db);
  for (const std::string &k : keys) ASSERT_EQ(value, str(vorb_fetch(db, item(k))));
  ASSERT_EQ(0u, db->flags & FLAG_IOERR);
  std::vector<std::string> pass = all_keys(db);  // skips the holes
  EXPECT_EQ(keys.size(), pass.size());
  vorb_close(db);
  check_result res;
  ASSERT_EQ(0, check_store_named(name, false, &res));
  EXPECT_TRUE(res.clean());
  EXPECT_EQ(static_cast<int64_t>(keys.size()), res.pairs);
  printf("depth %d: deepest page %d at byte %lld of a %lld-byte page file\n", depth, deepest,
         static_cast<long long>(deepest) * PAGE_SIZE, static_cast<long long>(st.st_size));
}

}  // namespace
