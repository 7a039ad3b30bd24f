#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "page.h"
#include "pairs.h"
#include "test_util.h"

namespace {

// Every way of opening, as the pass differs between them: pages read or
// copied from the mappings, in file order or (shared) in hash order.
const uint32_t kModes[] = {0, VORB_OPT_MAPPED, VORB_OPT_LOCK, VORB_OPT_SHARED,
                           VORB_OPT_SHARED | VORB_OPT_MAPPED};

std::string page_of(std::initializer_list<std::pair<const char *, const char *>> pairs) {
  char page[VORB_PAGE_SIZE] = {};
  for (auto kv : pairs) page_put_pair(page, item(kv.first), item(kv.second));
  return std::string(page, VORB_PAGE_SIZE);
}

struct Step {
  std::string key, value;
  int32_t page;
  bool last;
};

// One whole pass of pairs_first and pairs_next.
std::vector<Step> pair_pass(vorb_handle *db) {
  std::vector<Step> steps;
  pass_pair p;
  for (int more = pairs_first(db, &p); more; more = pairs_next(db, &p))
    steps.push_back({str(p.key), str(p.value), p.page, p.last_of_page});
  return steps;
}

class PairsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  vorb_handle *open(const std::string &name = "s") {
    vorb_handle *db = vorb_open_with(tmp.file(name).c_str(), O_RDWR | O_CREAT, 0644, GetParam());
    EXPECT_NE(nullptr, db);
    return db;
  }
  TempDir tmp;
};

// The pairs are the keys vorb_nextkey gives, in its order, each with the
// value a lookup finds; a page's last pair says so, and only it.
TEST_P(PairsTest, EachPairOnceWithItsValueAndWherePagesEnd) {
  vorb_handle *db = open();
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 3000; i++) {
    std::string k = "key-" + std::to_string(i), v = std::string(i % 23, 'a' + i % 26);
    ASSERT_EQ(0, vorb_store(db, item(k), item(v), VORB_REPLACE));
    stored[k] = v;
  }
  // Replaces and deletes leave holes in pages and moved pairs.
  for (int i = 0; i < 3000; i += 7) {
    std::string k = "key-" + std::to_string(i);
    ASSERT_EQ(0, vorb_delete(db, item(k)));
    stored.erase(k);
  }
  std::vector<std::string> keys = all_keys(db);
  std::vector<Step> steps = pair_pass(db);
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
  ASSERT_EQ(keys.size(), steps.size());
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step &s = steps[i];
    SCOPED_TRACE(s.key);
    EXPECT_EQ(keys[i], s.key);
    EXPECT_TRUE(seen.emplace(s.key, s.value).second);
    if (i + 1 < steps.size()) {
      EXPECT_EQ(s.last, s.page != steps[i + 1].page);
    }
  }
  EXPECT_TRUE(steps.back().last);
  EXPECT_EQ(stored, seen);
  vorb_close(db);
}

// Between steps the pass behaves as vorb_nextkey's: a fetch, a delete of
// the pair in hand and a mix of both kinds of step leave it on course.
TEST_P(PairsTest, CallsBetweenStepsLeaveEveryPairRight) {
  vorb_handle *db = open();
  for (int i = 0; i < 600; i++) {
    std::string k = "k" + std::to_string(i);
    ASSERT_EQ(0, vorb_store(db, item(k), item("v" + k), VORB_REPLACE));
  }
  pass_pair p;
  int n = 0;
  for (int more = pairs_first(db, &p); more; n++) {
    std::string k = str(p.key);
    ASSERT_EQ("v" + k, str(p.value));
    EXPECT_EQ("v" + k, str(vorb_fetch(db, p.key)));  // the pair stays valid
    EXPECT_EQ("v" + k, str(p.value));
    if (n % 3 == 0) {
      ASSERT_EQ(0, vorb_delete(db, item(k)));
    } else if (n % 3 == 1) {
      vorb_fetch(db, item("k" + std::to_string((n * 37) % 600)));
    }
    if (n % 5 == 0) {
      vorb_item next = vorb_nextkey(db);
      if (!next.ptr) break;
      n++;
      k = str(next);
      EXPECT_EQ("v" + k, str(vorb_fetch(db, next)));
    }
    more = pairs_next(db, &p);
  }
  EXPECT_EQ(VORB_ERR_NONE, vorb_error(db, nullptr));
  EXPECT_EQ(600, n);
  vorb_close(db);
}

// Copies an interrupted split left behind are skipped as by vorb_nextkey,
// with the live pair's value; a damaged page stops the pass, recorded.
TEST_P(PairsTest, StaleCopiesAreSkippedAndADamagedPageStops) {
  // One-byte keys hash to their byte: odd ones live on page 1.
  write_file(tmp.file("s.pag"), page_of({{"b", "B"}, {"a", "OLD"}, {"d", "D"}}) +
                                    page_of({{"c", "C"}, {"e", "E"}, {"a", "NEW"}}));
  write_file(tmp.file("s.dir"), std::string(1, '\1'));
  vorb_handle *db = open();
  std::map<std::string, std::string> got;
  for (const Step &s : pair_pass(db)) got[s.key] = s.value;
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "NEW"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}}),
            got);
  vorb_close(db);

  write_file(tmp.file("t.pag"), page_of({{"b", "B"}}) + std::string(VORB_PAGE_SIZE, '\x7f'));
  write_file(tmp.file("t.dir"), std::string(1, '\1'));
  db = open("t");
  pass_pair p;
  std::vector<std::string> keys;
  for (int more = pairs_first(db, &p); more; more = pairs_next(db, &p)) keys.push_back(str(p.key));
  EXPECT_TRUE(keys.size() <= 1);
  EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, nullptr));
  EXPECT_EQ(0, pairs_next(db, &p));  // it stays on the page it could not read
  EXPECT_EQ(VORB_ERR_DAMAGED, vorb_error(db, nullptr));
  vorb_close(db);
}

INSTANTIATE_TEST_SUITE_P(Modes, PairsTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           std::string name;
                           if (info.param & VORB_OPT_SHARED) name += "Shared";
                           if (info.param & VORB_OPT_MAPPED) name += "Mapped";
                           if (info.param & VORB_OPT_LOCK) name += "Locked";
                           return name.empty() ? std::string("Default") : name;
                         });

}  // namespace
