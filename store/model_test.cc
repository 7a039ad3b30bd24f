// Drives the engine and an in-memory map through the same long random
// sequence of operations and compares every result.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "test_util.h"

namespace {

class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng_() & 0xff);
    return s;
  }
  // Mostly small pairs, sometimes anything up to the pair limit.
  std::pair<std::string, std::string> random_pair() {
    unsigned kind = rng_() % 10;
    std::string key = pick_key(kind == 0 ? rng_() % (VORB_PAIR_MAX + 1) : kind == 1 ? rng_() % 3
                                                                              : 1 + rng_() % 24);
    size_t room = VORB_PAIR_MAX - key.size();
    size_t vlen = kind == 0 ? rng_() % (room + 1) : kind == 1 ? rng_() % 3 : rng_() % 120;
    return {key, random_bytes(std::min(vlen, room))};
  }
  // A key already stored (so replaces and deletes hit), or a new one.
  std::string pick_key(size_t len) {
    if (!map_.empty() && rng_() % 3 == 0) {
      auto it = map_.lower_bound(random_bytes(4));
      if (it == map_.end()) it = map_.begin();
      return it->first;
    }
    return random_bytes(len);
  }

  std::mt19937 rng_;
  std::map<std::string, std::string> map_;
};

// Runs `steps` random operations on the store `name` and checks each one.
void run_model(const std::string &name, uint32_t seed, int steps, int min_stores) {
  vorb_handle *db = vorb_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  Model m(seed);
  int stores = 0, refused = 0;
  // Silence the split message of the rare pair that cannot be placed.
  int saved_stderr = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);

  for (int step = 0; step < steps; step++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    unsigned op = m.rng_() % 100;
    if (op < 55) {
      auto kv = m.random_pair();
      bool replace = op < 45;
      bool had = m.map_.count(kv.first) != 0;
      int32_t rc = vorb_store(db, item(kv.first), item(kv.second),
                              replace ? VORB_REPLACE : VORB_INSERT);
      if (!replace && had) {
        ASSERT_EQ(1, rc);
      } else if (rc == 0) {
        m.map_[kv.first] = kv.second;
        stores++;
      } else {
        // Only a pair that no split can place may be refused; the store is
        // then as it was.
        ASSERT_EQ(-1, rc);
        ASSERT_TRUE(db->flags & VORB_FLAG_IOERR);
        refused++;
      }
    } else if (op < 70) {
      std::string k = m.pick_key(1 + m.rng_() % 24);
      bool had = m.map_.erase(k) != 0;
      ASSERT_EQ(had ? 0 : -1, vorb_delete(db, item(k)));
    } else if (op < 99) {
      std::string k = m.pick_key(1 + m.rng_() % 24);
      auto it = m.map_.find(k);
      ASSERT_EQ(it == m.map_.end() ? "<null>" : it->second, str(vorb_fetch(db, item(k))));
    } else {
      vorb_close(db);
      db = vorb_open(name.c_str(), O_RDWR, 0);
      ASSERT_NE(nullptr, db);
    }
  }
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(devnull);

  // A full pass returns exactly the map's keys, each once, with its value.
  std::map<std::string, std::string> seen;
  for (vorb_item k = vorb_firstkey(db); k.ptr; k = vorb_nextkey(db)) {
    std::string key = str(k);
    ASSERT_EQ(0u, seen.count(key));
    seen[key] = str(vorb_fetch(db, k));
  }
  EXPECT_EQ(m.map_, seen);
  EXPECT_GT(stores, min_stores);
  EXPECT_GT(db->dir_bits, 0);
  ::testing::Test::RecordProperty("refused", refused);
  vorb_close(db);
}

TEST(ModelTest, RandomOperationsMatchAMap) {
  TempDir tmp;
  run_model(tmp.file("s"), 20261220, 40000, 10000);
}

TEST(ModelTest, RandomOperationsMatchAMapInADeepTree) {
  // The first fifteen levels already split: every key lives at depth 15 or
  // below, whose nodes lie in the second and later directory blocks.
  TempDir tmp;
  std::string dir(4096, '\xff');
  dir[4095] = '\x7f';
  write_file(tmp.file("s.dir"), dir);
  write_file(tmp.file("s.pag"), "");
  run_model(tmp.file("s"), 7, 20000, 5000);
  EXPECT_GT(read_file(tmp.file("s.dir")).size(), 4096u);
}

}  // namespace
