// VORB_OPT_DEEP: a pair that ten splits cannot place is placed by splitting
// on, in every mode, into files that every reader reads and the checker
// finds clean; a pair that no depth can place changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "test_util.h"

namespace {

// Two keys whose hashes agree in their low `same` bits and differ in the
// next one.
struct Pair {
  std::string k1, k2;
  explicit Pair(int same, uint32_t seed = 0) {
    k1 = key_with_hash(0, 0, seed);
    uint32_t bit = 1u << same;
    k2 = key_with_hash(hash_of(k1) ^ bit, (bit << 1) - 1, seed + 1);
  }
};

int32_t put(vorb_handle *db, const std::string &k, const std::string &v) {
  return vorb_store(db, item(k), item(v), VORB_REPLACE);
}

std::string get(vorb_handle *db, const std::string &k) { return str(vorb_fetch(db, item(k))); }

void expect_clean(const std::string &name) {
  check_result r;
  ASSERT_EQ(0, check_store_named(name, false, &r));
  EXPECT_TRUE(r.clean()) << name;
}

// Each mode, keys sharing 10 to 17 low bits, from a fresh store and from
// one whose page is already deep, by a new pair and by a replace that grows
// a small value: the store succeeds, this handle, a plain reader and a pass
// find every pair, and the files are clean.
TEST(DeepSplit, PlacesWhatTenSplitsCannotInEveryMode) {
  const uint32_t modes[] = {0, VORB_OPT_MAPPED, VORB_OPT_SHARED, VORB_OPT_SYNC,
                            VORB_OPT_SHARED | VORB_OPT_MAPPED};
  const std::string big(700, 'b'), other(600, 'o');
  for (uint32_t mode : modes) {
    for (int same : {10, 14, 17}) {
      for (bool replace : {false, true}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(same) + " bits" +
                     (replace ? ", replace" : ""));
        TempDir tmp;
        const std::string name = tmp.file("s");
        vorb_handle *db =
            vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, mode | VORB_OPT_DEEP);
        ASSERT_NE(nullptr, db);
        Pair p(same, 11);
        // Filler on other pages first, so that the keys' page is not page 0.
        std::vector<std::string> filler;
        for (int i = 0; i < 40; i++) {
          filler.push_back("filler" + std::to_string(i));
          ASSERT_EQ(0, put(db, filler.back(), std::string(300, 'f')));
        }
        ASSERT_EQ(0, put(db, p.k1, other));
        if (replace) {
          ASSERT_EQ(0, put(db, p.k2, "small"));
        }
        ASSERT_EQ(0, put(db, p.k2, big)) << vorb_error(db, nullptr);
        EXPECT_EQ(0, vorb_hash_bits_shared(db, item(p.k2)));  // a page of its own
        EXPECT_EQ(other, get(db, p.k1));
        EXPECT_EQ(big, get(db, p.k2));
        vorb_close(db);

        vorb_handle *plain = vorb_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(nullptr, plain);
        EXPECT_EQ(other, get(plain, p.k1));
        EXPECT_EQ(big, get(plain, p.k2));
        for (const std::string &f : filler) EXPECT_EQ(std::string(300, 'f'), get(plain, f));
        EXPECT_EQ(filler.size() + 2, all_keys(plain).size());
        vorb_close(plain);
        expect_clean(name);
        EXPECT_FALSE(file_exists(name + ".jnl"));
      }
    }
  }
}

// Without the option the store still gives up after ten splits, and says
// through vorb_hash_bits_shared how deep the pair would have to go; with it
// a pair whose key's hash equals another's fails as too deep, and neither
// changes a byte.
TEST(DeepSplit, WhatNoSplitCanPlaceChangesNothing) {
  QuietStderr quiet;
  const std::string v(600, 'v');
  struct Case {
    uint32_t options;
    int same;  // 32: equal hashes
    int kind;
  } cases[] = {
      {0, 10, VORB_ERR_NOROOM},
      {0, 14, VORB_ERR_NOROOM},
      {VORB_OPT_DEEP, 32, VORB_ERR_TOODEEP},
      {VORB_OPT_DEEP | VORB_OPT_MAPPED, 32, VORB_ERR_TOODEEP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.options) + ", " + std::to_string(c.same));
    TempDir tmp;
    const std::string name = tmp.file("s");
    vorb_handle *db = vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, c.options);
    ASSERT_NE(nullptr, db);
    Pair p(c.same < 32 ? c.same : 0, 5);
    if (c.same == 32) p.k2 = std::string(1, '\0') + p.k1;  // a leading zero byte hashes the same
    ASSERT_EQ(0, put(db, p.k1, v));
    const std::string pag = read_file(name + ".pag"), dir = read_file(name + ".dir");
    EXPECT_EQ(-1, put(db, p.k2, v));
    EXPECT_EQ(c.kind, vorb_error(db, nullptr));
    EXPECT_EQ(c.same, vorb_hash_bits_shared(db, item(p.k2)));
    EXPECT_EQ(pag, read_file(name + ".pag"));
    EXPECT_EQ(dir, read_file(name + ".dir"));
    EXPECT_EQ(v, get(db, p.k1));
    EXPECT_TRUE(is_null(vorb_fetch(db, item(p.k2))));
    vorb_close(db);
  }
}

// A write that fails at any point of a deep store (two plans of splits, in
// the default and the mapped modes): the files stay whole, every other
// pair is found, and the pair stored is there when its call returned 0 and
// absent or there when it failed.
TEST(DeepSplit, AFailedWriteAnywhereInADeepStoreLosesNothing) {
  QuietStderr quiet;
  const std::string big(700, 'b'), other(600, 'o');
  for (uint32_t mode : {0u, static_cast<uint32_t>(VORB_OPT_MAPPED)}) {
    for (Fault::Mode fault : {Fault::SHORT_ZERO, Fault::TORN}) {
      bool fired = true;
      long at = 1;
      for (; fired; at++) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", fault " + std::to_string(fault) +
                     " at write " + std::to_string(at));
        TempDir tmp;
        const std::string name = tmp.file("s");
        vorb_handle *db =
            vorb_open_with(name.c_str(), O_RDWR | O_CREAT, 0600, mode | VORB_OPT_DEEP);
        ASSERT_NE(nullptr, db);
        Pair p(14, 11);
        std::vector<std::string> filler;
        for (int i = 0; i < 40; i++) {
          filler.push_back("filler" + std::to_string(i));
          ASSERT_EQ(0, put(db, filler.back(), std::string(300, 'f')));
        }
        ASSERT_EQ(0, put(db, p.k1, other));
        Fault::install(fault, at);
        const int32_t rc = put(db, p.k2, big);
        fired = Fault::fired;
        Fault::remove();
        vorb_close(db);
        vorb_handle *plain = vorb_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(nullptr, plain);
        EXPECT_EQ(other, get(plain, p.k1));
        for (const std::string &f : filler) EXPECT_EQ(std::string(300, 'f'), get(plain, f));
        const std::string got = get(plain, p.k2);
        if (rc == 0) {
          EXPECT_EQ(big, got);
        } else {
          EXPECT_TRUE(got == big || got == "<null>") << got.size();
        }
        vorb_close(plain);
        check_result r;
        ASSERT_EQ(0, check_store_named(name, false, &r));
        EXPECT_FALSE(r.damaged());
        if (!fired) {
          EXPECT_EQ(0, rc);
        }
        ASSERT_LT(at, 200);
      }
      // The pwrites of the store: a plan of ten levels and more, so the
      // faults reached the second plan.  (A mapped writer makes some of
      // its writes through the mapping, which no fault reaches.)
      if (mode == 0) {
        EXPECT_GT(at, 30);
      }
    }
  }
}

// A page with several keys: the count is the most any one of them shares,
// the key's own pair left out, and 0 on an empty page.
TEST(DeepSplit, BitsSharedIsTheMostAnyOtherKeyOfThePageShares) {
  TempDir tmp;
  vorb_handle *db = vorb_open(tmp.file("s").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(nullptr, db);
  const std::string probe = key_with_hash(0, 0, 1);
  EXPECT_EQ(0, vorb_hash_bits_shared(db, item(probe)));
  ASSERT_EQ(0, put(db, probe, "p"));
  EXPECT_EQ(0, vorb_hash_bits_shared(db, item(probe)));
  const uint32_t h = hash_of(probe);
  for (int same : {3, 9, 5}) {
    uint32_t bit = 1u << same;
    ASSERT_EQ(0, put(db, key_with_hash(h ^ bit, (bit << 1) - 1, 20 + same), "x"));
  }
  EXPECT_EQ(9, vorb_hash_bits_shared(db, item(probe)));
  vorb_close(db);
}

}  // namespace
