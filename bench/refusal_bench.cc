// How often a store refuses a pair because ten splits gave it no room, for
// values of a few sizes and two kinds of keys, with and without
// VORB_OPT_DEEP.  Prints figures; passes or fails nothing.
//
//   vorb_refusal_bench [--n N] [--seeds S] [--dir DIR]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vorb.h"

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Random bytes of 8 to 24, or text keys as an application makes them
// ("user:" and a number drawn at random).
std::string make_key(bool text, Rng &rng) {
  if (text) return "user:" + std::to_string(rng.next() % 1000000000);
  std::string k(8 + rng.next() % 17, '\0');
  for (char &c : k) c = static_cast<char>(rng.next() >> 56);
  return k;
}

struct Outcome {
  long refused = 0;
  long first = -1;  // the store count at the first refusal
};

Outcome run(const std::string &base, size_t n, size_t value_size, bool text, uint32_t options,
            uint64_t seed) {
  Outcome o;
  vorb_handle *db = vorb_open_with(base.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600,
                                   options | VORB_OPT_QUIET);
  if (db == nullptr) {
    perror(base.c_str());
    exit(1);
  }
  Rng rng{seed * 0x9e3779b97f4a7c15ull + 1};
  std::string value(value_size, 'v');
  for (size_t i = 0; i < n; i++) {
    std::string k = make_key(text, rng);
    vorb_item key = {&k[0], static_cast<int32_t>(k.size())};
    vorb_item val = {&value[0], static_cast<int32_t>(value.size())};
    if (vorb_store(db, key, val, VORB_REPLACE) == 0) continue;
    int kind = vorb_error(db, nullptr);
    if (kind != VORB_ERR_NOROOM && kind != VORB_ERR_TOODEEP) {
      perror("vorb_store");
      exit(1);
    }
    if (o.refused++ == 0) o.first = static_cast<long>(i);
  }
  vorb_close(db);
  unlink((base + ".dir").c_str());
  unlink((base + ".pag").c_str());
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  size_t n = 100000;
  int seeds = 3;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--n")) n = strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--seeds")) seeds = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  const std::string base = dir + "/refusal-" + std::to_string(getpid());
  printf("refusals per %zu stores of new keys (mean of %d seeds; first: stores before the first)\n\n",
         n, seeds);
  printf("| value bytes | keys | refused | first refusal after | with VORB_OPT_DEEP |\n");
  printf("|---:|---|---:|---:|---:|\n");
  for (size_t v : {300, 500, 700}) {
    for (bool text : {false, true}) {
      double refused = 0, deep = 0;
      long first_min = -1;
      for (int s = 1; s <= seeds; s++) {
        Outcome o = run(base, n, v, text, 0, s);
        refused += o.refused;
        if (o.first >= 0 && (first_min < 0 || o.first < first_min)) first_min = o.first;
        deep += run(base, n, v, text, VORB_OPT_DEEP, s).refused;
      }
      printf("| %zu | %s | %.1f | %s | %.1f |\n", v, text ? "\"user:\" + number" : "random bytes",
             refused / seeds, first_min < 0 ? "none" : std::to_string(first_min).c_str(),
             deep / seeds);
      fflush(stdout);
    }
  }
  return 0;
}
