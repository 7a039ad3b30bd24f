// The one interface every store in the native benchmark is driven through.
#ifndef VORB_BENCH_H
#define VORB_BENCH_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class BenchStore {
 public:
  virtual ~BenchStore() = default;
  // How the store is opened and tuned, for the report.
  virtual std::string settings() const = 0;
  // The files the store keeps under `base`, for their sizes.
  virtual std::vector<std::string> files(const std::string &base) const = 0;
  enum Mode { kCreate, kWrite, kRead };  // new and empty, read-write, read-only
  virtual bool open(const std::string &base, Mode mode) = 0;
  virtual void close() = 0;
  virtual bool put(const char *k, size_t kn, const char *v, size_t vn) = 0;
  // Looks a key up; on a hit adds the value's length to *sum so that the
  // value is really read.
  virtual bool get(const char *k, size_t kn, uint64_t *sum) = 0;
  virtual bool del(const char *k, size_t kn) = 0;
  // Visits every pair, reading each value; returns the number of pairs.
  virtual size_t pass(uint64_t *sum) = 0;
};

struct BenchStoreMaker {
  const char *name;
  std::unique_ptr<BenchStore> (*make)();
};

// The peers compiled into this binary, in report order.
std::vector<BenchStoreMaker> peer_makers();

#endif  // VORB_BENCH_H
