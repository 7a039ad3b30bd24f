// The tool beside handles of the shared mode in other processes: it joins
// the mode whenever the store is in it, so that its changes and theirs
// take turns and every handle learns of the tool's changes.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "vorb.h"

namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string writer_value(int id, int i) {
  return "value " + std::to_string(id) + "/" + std::to_string(i) + std::string(i % 50, '.');
}

// Each writer stores new pairs, which fill pages and split them, up to a
// number that keeps the store and the tool's passes over it small however
// slow the machine.
const int kWriterPairs = 50000;

std::string writer_key(int round, int id, int i) {
  return "w" + std::to_string(round) + "." + std::to_string(id) + "-" + std::to_string(i);
}

// A child process that keeps one shared handle open and stores its pairs
// 0, 1, ... until `stop` exists, appending each index to the file `acks`
// once its store returned; every tenth step deletes the pair of five steps
// before instead, acknowledged as -1 - its index.
pid_t start_shared_writer(const std::string &st, int round, int id, const std::string &acks,
                          const std::string &stop) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int ack = open(acks.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  vorb_handle *db = vorb_open_with(st.c_str(), O_RDWR, 0644, VORB_OPT_SHARED);
  if (ack < 0 || db == nullptr) {
    fprintf(stderr, "writer %d: open: %s\n", id, strerror(errno));
    _exit(3);
  }
  for (int i = 0; i < kWriterPairs; i++) {
    if (i % 16 == 0 && access(stop.c_str(), F_OK) == 0) break;
    int done = i;
    if (i % 10 == 9) {
      std::string k = writer_key(round, id, i - 5);
      if (vorb_delete(db, item(k)) != 0) {
        fprintf(stderr, "writer %d: delete: %s\n", id, strerror(errno));
        _exit(4);
      }
      done = -1 - (i - 5);
    } else {
      std::string k = writer_key(round, id, i), v = writer_value(id, i);
      if (vorb_store(db, item(k), item(v), VORB_REPLACE) != 0) {
        fprintf(stderr, "writer %d: store: %s\n", id, strerror(errno));
        _exit(4);
      }
    }
    if (write(ack, &done, sizeof done) != sizeof done) _exit(5);
  }
  vorb_close(db);
  _exit(0);
}

// The indices a writer acknowledged.
std::vector<int> acknowledged(const std::string &acks) {
  std::string bytes = read_file(acks);
  std::vector<int> out(bytes.size() / sizeof(int));
  memcpy(out.data(), bytes.data(), out.size() * sizeof(int));
  return out;
}

// `vorb put`, `delete` and `load` beside shared-mode writers in other
// processes: every pair any of them was told was stored is there, with
// its value, and the pairs the store held before are untouched; `get`,
// `count` and `list` meanwhile find every pair present all along, once.
// (Outside the shared mode the passes returned keys twice and missed
// some, and puts and loads lost writers' pairs.)
TEST(Shared, ToolChangesBesideSharedWritersLoseNothing) {
  TempDir d;
  const std::string stop = d.file("stop");
  Pairs before = generated(300);
  const int kWriters = 3;
  // Each round on a store of its own: a small store splits most.
  for (int r = 0; r < rounds(4); r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::string st = d.file("st" + std::to_string(r));
    ASSERT_EQ(vorb({"load", st}, cdb_text(before)).status, 0);
    unlink(stop.c_str());
    std::vector<pid_t> writers;
    std::vector<std::string> acks;
    for (int id = 0; id < kWriters; id++) {
      acks.push_back(d.file("acks" + std::to_string(id)));
      unlink(acks.back().c_str());
      writers.push_back(start_shared_writer(st, r, id, acks.back(), stop));
    }
    // The writers are at work once each has acknowledged a pair.
    for (const std::string &a : acks)
      while (read_file(a).empty()) usleep(1000);
    Pairs tool;  // what the tool's commands stored, and kept
    std::vector<std::string> deleted;
    for (int i = 0; i < 24; i++) {
      std::string k = "r" + std::to_string(r) + "p" + std::to_string(i);
      Outcome put = vorb({"put", st, k, "put " + k});
      ASSERT_EQ(put.status, 0) << put.err;
      tool[k] = "put " + k;
      // Reading commands beside the writers: a lookup finds what is there,
      // and a pass counts every pair present all along once.
      Outcome get = vorb({"get", st, k});
      EXPECT_EQ(get.status, 0) << get.err;
      EXPECT_EQ(get.out, "put " + k);
      if (i % 4 == 1) {
        Outcome count = vorb({"count", st});
        EXPECT_EQ(count.status, 0) << count.err;
        EXPECT_GE(atol(count.out.c_str()), static_cast<long>(before.size() + tool.size()));
        std::vector<std::string> keys = lines(vorb({"list", st}).out);
        std::set<std::string> unique(keys.begin(), keys.end());
        EXPECT_EQ(unique.size(), keys.size()) << "a pass returned a key twice";
        for (const auto &p : before) EXPECT_EQ(unique.count(p.first), 1u) << p.first;
        Outcome dump = vorb({"dump", st});
        EXPECT_EQ(dump.status, 0) << dump.err;
        Pairs dumped = parse_cdb(dump.out);
        for (const auto &p : before) EXPECT_EQ(dumped[p.first], p.second) << p.first;
      }
      if (i % 4 == 3) {
        Pairs batch;
        for (int j = 0; j < 300; j++) {
          std::string lk = "r" + std::to_string(r) + "l" + std::to_string(i) + "-" + std::to_string(j);
          batch[lk] = "loaded " + lk + std::string(j * 7 % 60, '+');
        }
        Outcome load = vorb({"load", st}, cdb_text(batch));
        ASSERT_EQ(load.status, 0) << load.err;
        tool.insert(batch.begin(), batch.end());
        // A delete of a pair of its own: the others' pairs stay.
        Outcome del = vorb({"delete", st, k});
        ASSERT_EQ(del.status, 0) << del.err;
        tool.erase(k);
        deleted.push_back(k);
      }
    }
    write_file(stop, "");
    for (pid_t w : writers) {
      int status;
      ASSERT_EQ(w, waitpid(w, &status, 0));
      EXPECT_EQ(status, 0);
    }
    Pairs now = dump_of(st);
    int lost = 0, wrong = 0;
    auto expect_pair = [&](const std::string &k, const std::string &v) {
      auto it = now.find(k);
      if (it == now.end()) lost++;
      else if (it->second != v) wrong++;
    };
    size_t writes = 0;
    for (int id = 0; id < kWriters; id++)
      for (int i : acknowledged(acks[id])) {
        if (i >= 0 && i % 10 != 4) expect_pair(writer_key(r, id, i), writer_value(id, i));
        if (i < 0 && now.count(writer_key(r, id, -1 - i)) != 0) wrong++;  // a delete undone
        writes++;
      }
    for (const auto &p : tool) expect_pair(p.first, p.second);
    for (const auto &p : before) expect_pair(p.first, p.second);
    EXPECT_EQ(lost, 0) << "of " << writes << " writers' pairs, " << tool.size()
                       << " of the tool and " << before.size() << " from before";
    EXPECT_EQ(wrong, 0);
    for (const std::string &k : deleted) EXPECT_EQ(now.count(k), 0u) << k << " came back";
    Outcome check = vorb({"check", st});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A shared handle knows when the store has changed (its change counter,
// which the Ruby binding's length is kept by): a change the tool makes
// counts as any other handle's does.
TEST(Shared, ToolChangesBumpTheSharedHandlesChangeCounter) {
  TempDir d;
  const std::string st = d.file("st");
  vorb_handle *db = vorb_open_with(st.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_SHARED);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(0, vorb_store(db, item("a"), item("1"), VORB_REPLACE));
  write_file(d.file("two.cdb"), cdb_text({{"b", "2"}, {"c", "3"}}));
  const std::vector<std::vector<std::string>> changes = {
      {"put", st, "x", "y"}, {"delete", st, "x"}, {"load", st, d.file("two.cdb")}};
  for (const auto &args : changes) {
    int64_t gen = vorb_generation(db);
    Outcome o = vorb(args);
    ASSERT_EQ(o.status, 0) << args[0] << ": " << o.err;
    EXPECT_GT(vorb_generation(db), gen) << args[0];
  }
  EXPECT_EQ(all_keys(db).size(), 3u);
  vorb_close(db);
}

// A change of a shared handle in progress, as another process makes it:
// a child holds the writers' mutex of NAME.lck (at offset 64, see
// docs/FORMAT.md) until release().
Held start_change(const std::string &st) {
  static pthread_mutex_t *mutex;
  return hold_in_child(
      [&] {
        if (vorb_open_with(st.c_str(), O_RDWR, 0644, VORB_OPT_SHARED) == nullptr) return false;
        int fd = open((st + ".lck").c_str(), O_RDWR | O_CLOEXEC);
        void *lck = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (lck == MAP_FAILED) return false;
        mutex = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(lck) + 64);
        return pthread_mutex_lock(mutex) == 0;
      },
      [] { pthread_mutex_unlock(mutex); });
}

// A command's change waits for another process's change in progress, as a
// shared handle's does, and gives up after its wait with the status for
// "in use": it never writes beside a change half made.  Reading goes on.
TEST(Shared, AToolChangeWaitsForAChangeInProgress) {
  TempDir d;
  const std::string st = d.file("st");
  ASSERT_EQ(vorb({"put", st, "k", "old"}).status, 0);
  {
    vorb_handle *db = vorb_open_with(st.c_str(), O_RDWR, 0644, VORB_OPT_SHARED);  // makes st.lck
    ASSERT_NE(db, nullptr);
    vorb_close(db);
  }
  Held change = start_change(st);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--wait=0.2", "put", st, "k", "new"},
        {"--wait=0.2", "delete", st, "k"}}) {
    Outcome o = vorb(args);
    EXPECT_EQ(o.status, 3) << args[1] << ": " << o.err;
    EXPECT_EQ(o.err, "vorb: " + st + ": in use by another process (waited 200 ms)\n") << args[1];
  }
  Outcome get = vorb({"get", st, "k"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "old");
  change.release();
  EXPECT_EQ(vorb({"put", st, "k", "new"}).status, 0);
  EXPECT_EQ(vorb({"get", st, "k"}).out, "new");
}

// The lock file decides whether a command must join the shared mode.  One
// that some handle holds, and that this user may not open for writing, as
// every shared handle must, stops the command with a message naming it; one
// that no handle holds coordinates no one, and the command works without it.
TEST(Shared, ALockFileTheToolCannotJoinStopsItOnlyWhileAHandleHoldsIt) {
  if (!is_root()) GTEST_SKIP() << "needs root, to run the tool as another user";
  TempDir d;
  const std::string folder = shared_folder(d), st = folder + "/st", err = folder + "/err";
  vorb_handle *db = vorb_open_with(st.c_str(), O_RDWR | O_CREAT, 0644, VORB_OPT_SHARED);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(0, vorb_store(db, item("k"), item("v"), VORB_REPLACE));
  const std::string lck = read_file(st + ".lck");
  auto stranger_get = [&] {
    return as_stranger([&] {
      Outcome r = vorb({"get", st, "k"});
      write_file(err, r.out + "|" + r.err);
      return r.status;
    });
  };
  EXPECT_EQ(stranger_get(), 4);
  EXPECT_EQ(read_file(err), "|vorb: " + st + ".lck: Permission denied: the store is in use in "
                            "the shared mode, which a command must join, and its lock file "
                            "cannot be opened\n");
  vorb_close(db);
  EXPECT_EQ(stranger_get(), 0);
  EXPECT_EQ(read_file(err), "v|");
  EXPECT_EQ(read_file(st + ".lck"), lck);
}

// A lock file no handle can use coordinates no one: commands work outside
// the shared mode, leave it as it is, and say so when the library refused
// it as not the store's own.
TEST(Shared, ALockFileNoHandleCanUseIsLeftAlone) {
  TempDir d;
  const std::string st = d.file("st"), lck = st + ".lck";
  struct Case {
    const char *what;
    std::function<void()> make;
    bool refused;  // by the library, with a message
  } cases[] = {
      {"a folder", [&] { ASSERT_EQ(0, mkdir(lck.c_str(), 0755)); }, false},
      {"a file of other data", [&] { write_file(lck, "notes\n"); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    Outcome put = vorb({"put", st, "k", c.what});
    EXPECT_EQ(put.status, 0) << put.err;
    if (c.refused) {
      EXPECT_TRUE(put.err.rfind("vorb: " + lck + ": ", 0) == 0) << put.err;
      EXPECT_TRUE(has(put.err, ": no shared handle can use it, so the command works outside the "
                               "shared mode\n"))
          << put.err;
    } else {
      EXPECT_EQ(put.err, "");
    }
    Outcome get = vorb({"get", st, "k"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, c.what);
    struct stat sb;
    ASSERT_EQ(0, lstat(lck.c_str(), &sb));
    if (c.refused) {
      EXPECT_EQ(read_file(lck), "notes\n");
    } else {
      EXPECT_TRUE(S_ISDIR(sb.st_mode));
    }
    rmdir(lck.c_str());
    unlink(lck.c_str());
  }
}

// A file beside the store that the library refuses as not the store's own
// (a link, or other data, where its journal would be) is named in the
// message, the command fails with status 4, and the file is left as it is.
TEST(SideFiles, ARefusedFileIsNamedAndLeftAlone) {
  TempDir d;
  const std::string st = d.file("st"), jnl = st + ".jnl";
  ASSERT_EQ(vorb({"put", st, "k", "v"}).status, 0);
  write_file(d.file("target"), "not the journal\n");
  struct Case {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(0, symlink(d.file("target").c_str(), jnl.c_str())); }},
      {"other data", [&] { write_file(jnl, "notes\n"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"get", st, "k"}, {"put", st, "k", "w"}}) {
      Outcome o = vorb(args);
      EXPECT_EQ(o.status, 4) << args[0];
      EXPECT_EQ(o.err.rfind("vorb: " + jnl + ": ", 0), 0u) << o.err;
      EXPECT_TRUE(has(o.err, ": the store was not opened, and the file is left as it is\n"))
          << o.err;
    }
    EXPECT_EQ(read_file(d.file("target")), "not the journal\n");
    if (std::string(c.what) == "other data") {
      EXPECT_EQ(read_file(jnl), "notes\n");
    }
    ASSERT_EQ(0, unlink(jnl.c_str()));
    EXPECT_EQ(vorb({"get", st, "k"}).out, "v");
  }
}

}  // namespace
