// A one-line progress bar on standard error, drawn only when standard error
// is a terminal and the work has lasted long enough to be worth watching.
#ifndef VORB_TOOLS_PROGRESS_H
#define VORB_TOOLS_PROGRESS_H

#include <stdint.h>

#include <string>

class Progress {
 public:
  // `total` 0 means unknown: the bar then shows the count alone.
  Progress(const char *label, const char *unit, int64_t total);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(int64_t done);
  // Clears the line, if anything was drawn.
  void finish();

 private:
  double now() const;
  void draw(int64_t done);

  std::string label_, unit_;
  int64_t total_;
  bool tty_;
  bool shown_ = false;
  double start_, last_ = 0;
  unsigned calls_ = 0;
};

#endif  // VORB_TOOLS_PROGRESS_H
