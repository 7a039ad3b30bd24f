/*
 * Starts programs as child processes, the `vorb` binary above all, and turns what they print into
 * values a test can compare. The wrappers for the tool and for shell lines go through run_program,
 * which forks, feeds standard input, gathers both outputs and returns once the child is reaped.
 * Further helpers write and read the record text, build pairs, pages and a store on disk, and
 * count race rounds. A last pair, hold_in_child and Held::release, keeps a second process in a
 * chosen state between two steps of a test.
 */
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "page.h"

Outcome run_program(const std::vector<std::string> &argv, const std::string &input,
                const std::string &cwd) {
  int in[2], out[2], err[2];
  if (pipe(in) < 0 || pipe(out) < 0 || pipe(err) < 0) abort();
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Once duplicated onto 0, 1 and 2 the pipe ends must go: a child still holding in[1] would
    // never see the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // The directory changes before the exec, so a relative program path containing a slash is
    // resolved from `cwd`.
    if (chdir(cwd.c_str()) < 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input; the write then fails, which ends the feeding
  // below, instead of killing the test by signal.
  signal(SIGPIPE, SIG_IGN);
  Outcome r{0, "", ""};
  size_t sent = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Feed standard input and drain both outputs together, so that no pipe
  // fills up while the other side waits.
  while (true) {
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (n == 0) break;
    if (poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; i++) {
      // A hang-up or error is reported even though only POLLIN or POLLOUT was asked for, so any
      // event leads to the read or write that discovers the end.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<size_t>(w);
        if (w < 0 || sent == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string &to = fds[i].fd == out[0] ? r.out : r.err;
      if (got > 0) {
        to.append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out[0] ? out[0] : err[0]) = -1;
      }
    }
  }
  int st;
  waitpid(pid, &st, 0);
  // A child killed by signal 9, for instance, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Outcome vorb(const std::vector<std::string> &args, const std::string &input, const std::string &cwd) {
  std::vector<std::string> argv{VORB_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, cwd);
}

Outcome vorb_shell(const std::string &script, const std::string &cwd) {
  return run_program({"sh", "-c", script, VORB_TOOL}, "", cwd);
}

bool have_program(const std::string &name) {
  return run_program({"sh", "-c", "command -v " + name}).status == 0;
}

std::string cdb_text(const Pairs &pairs) {
  std::string t;
  for (const auto &p : pairs)
    t += "+" + std::to_string(p.first.size()) + "," + std::to_string(p.second.size()) + ":" +
         p.first + "->" + p.second + "\n";
  return t + "\n";
}

// Lengths, not separators, delimit key and data, so both may contain commas, arrows and newlines.
// For "+1,1:x->y\n" the colon is at 4, the arrow at 6, the data at 8, and the next record starts
// at 6 + 3 + 1 = 10.
Pairs parse_cdb(const std::string &text) {
  Pairs pairs;
  size_t i = 0;
  while (i < text.size() && text[i] == '+') {
    size_t comma = text.find(',', i), colon = text.find(':', i);
    size_t klen = std::stoul(text.substr(i + 1, comma - i - 1));
    size_t dlen = std::stoul(text.substr(comma + 1, colon - comma - 1));
    std::string key = text.substr(colon + 1, klen);
    size_t arrow = colon + 1 + klen;
    EXPECT_EQ(text.substr(arrow, 2), "->");
    std::string data = text.substr(arrow + 2, dlen);
    EXPECT_EQ(text[arrow + 2 + dlen], '\n');
    EXPECT_EQ(pairs.count(key), 0u) << "key twice: " << key;
    pairs[key] = data;
    i = arrow + 3 + dlen;
  }
  EXPECT_EQ(text.substr(i), "\n") << "the records must end with one blank line";
  return pairs;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would index before the digits; byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Empty lines are kept, while text after the last newline is dropped: "a\n\nb" gives "a" and "".
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1)
    out.push_back(text.substr(i, j - i));
  return out;
}

Pairs awkward_pairs() {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  return {{"", "empty key"},
          {"empty value", ""},
          {"line\nbreak", "a\nb\n"},
          {"tab\there", "\t\\t"},
          {std::string("nul\0key", 7), std::string("\0\0", 2)},
          {"all bytes", all},
          {"+1,1:x->y", "looks like a record\n\n"}};
}

Pairs generated(int n) {
  Pairs p;
  for (int i = 0; i < n; i++)
    p["key-" + std::to_string(i)] = "value " + std::to_string(i) + std::string(i % 50, '.');
  return p;
}

// The explicit length in the return keeps the zero bytes; an empty list gives a page of zeros.
std::string page_of(const std::vector<std::pair<std::string, std::string>> &pairs) {
  alignas(4) char page[PAGE_SIZE] = {};
  for (const auto &p : pairs) {
    vorb_item k{const_cast<char *>(p.first.data()), static_cast<int32_t>(p.first.size())};
    vorb_item v{const_cast<char *>(p.second.data()), static_cast<int32_t>(p.second.size())};
    page_put_pair(page, k, v);
  }
  return std::string(page, PAGE_SIZE);
}

void write_split_store(const std::string &base, const std::string &page0,
                       const std::string &page1) {
  std::string dir(DIR_BLOCK_SIZE, '\0');
  dir[0] = 1;
  write_file(base + ".dir", dir);
  // Page 1 is found by its offset, so `page0` must be exactly PAGE_SIZE bytes long.
  write_file(base + ".pag", page0 + page1);
}

Pairs dump_of(const std::string &st) {
  Outcome d = vorb({"dump", st});
  EXPECT_EQ(d.status, 0) << d.err;
  return parse_cdb(d.out);
}

int rounds(int fallback) {
  const char *v = getenv("VORB_TOOL_RACE_ROUNDS");
  // Unset, zero, negative or non-numeric settings all give `fallback`.
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// Both callbacks run in the same child and share its memory, but nothing they change there is
// visible to the caller. One pipe reports the result of `take`; the other carries no data, and its
// closing is the signal to let go.
Held hold_in_child(const std::function<bool()> &take, const std::function<void()> &give_back) {
  int ready[2], release[2];
  // Close-on-exec keeps programs executed meanwhile from inheriting the release pipe and holding
  // it open after release().
  if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(release, O_CLOEXEC) < 0) abort();
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    // With its own copy of the write end open, the child's read below would never return 0.
    close(release[1]);
    char c = take();
    if (write(ready[1], &c, 1) != 1) _exit(1);
    while (read(release[0], &c, 1) > 0) {
    }
    give_back();
    // Leaves without running the test process's destructors and exit handlers a second time.
    _exit(0);
  }
  close(release[0]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 1) abort();
  close(ready[0]);
  close(ready[1]);
  Held h;
  h.pid = pid;
  h.release_fd = release[1];
  return h;
}

// Waiting for the child means `give_back` has finished when this returns. A second call on the
// same object does nothing.
void Held::release() {
  if (release_fd < 0) return;
  close(release_fd);
  waitpid(pid, nullptr, 0);
  release_fd = -1;
}
