/*
 * Draws one status line on standard error and redraws it in place. An update() reaches draw() only
 * after passing a call count and two time tests; draw() sets shown_, which tells finish() there is
 * a line to wipe. Since finish() clears that flag, a later update() may draw again.
 */
#include "progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

// Work shorter than this leaves the terminal as it was.
static const double kDelay = 0.5;
static const double kInterval = 0.1;
static const int kWidth = 30;

Progress::Progress(const char *label, const char *unit, int64_t total)
    : label_(label), unit_(unit), total_(total), tty_(isatty(2) == 1) {
  start_ = now();
}

double Progress::now() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Progress::update(int64_t done) {
  // Reading the clock for every record of a big load would cost more than
  // the bar is worth.
  if (!tty_ || (++calls_ & 63) != 0) return;
  double t = now();
  if (t - start_ < kDelay || t - last_ < kInterval) return;
  last_ = t;
  draw(done);
}

void Progress::draw(int64_t done) {
  char line[160];
  if (total_ > 0) {
    if (done > total_) done = total_;
    // Multiplying before dividing keeps the fraction: 50 of 200 gives 50 * 30 / 200 = 7 cells,
    // where 50 / 200 would already be 0.
    int fill = static_cast<int>(done * kWidth / total_);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; i++) bar[i] = i < fill ? '#' : '.';
    bar[kWidth] = '\0';
    snprintf(line, sizeof line, "\r%s [%s] %3d%% %lld/%lld %s", label_.c_str(), bar,
             static_cast<int>(done * 100 / total_), static_cast<long long>(done),
             static_cast<long long>(total_), unit_.c_str());
  } else {
    snprintf(line, sizeof line, "\r%s %lld %s", label_.c_str(), static_cast<long long>(done),
             unit_.c_str());
  }
  fputs(line, stderr);
  fflush(stderr);
  shown_ = true;
}

void Progress::finish() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}
