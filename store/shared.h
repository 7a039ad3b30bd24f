// The shared mode (VORB_OPT_SHARED): handles in any number of processes,
// readers and writers, on one store at once, coordinated through NAME.lck
// (docs/FORMAT.md has its layout).
//
// Writers take turns under a robust process-shared mutex in the .lck, and
// make its sequence number odd for the length of each change's writes.
// Readers take no lock and make no system call: they note the (even)
// sequence, walk and copy, and go again when the number has changed
// meanwhile (a seqlock).  The split counter and the change counter tell a
// handle when its directory block, leaf cache, lengths and page are stale.
#ifndef VORB_SHARED_H
#define VORB_SHARED_H

#include <stdint.h>
#include <sys/stat.h>

#include "handle.h"
#include "vorb.h"

struct lck_page;

struct shared_state {
  lck_page *lck;  // the .lck, mapped read-write
  int fd;
  int32_t wait_ms;        // how long a writer waits for another's change
  int32_t read_wait_ms;   // how long a reader waits for it (-1: no end)
  uint64_t seen_splits;   // the split counter the handle's copies are good for
  uint64_t seen_changes;  // the change counter page_buf is good for
  bool writing;           // this change has made the sequence odd
  int64_t read_target;    // the page a change under way had written as the read began
  bool wait_next;         // the next read waits for the change under way to end
  // The pass: keys of the leaf covering [pass_at, pass_end) of the
  // bit-reversed hash space, from a snapshot of its page.
  uint64_t pass_at, pass_end;  // pass_at == 2^32: the pass is over
  uint32_t pass_mask;
  int32_t pass_leaf;  // the leaf's page, -1 when no snapshot is held
  int32_t pass_ord;   // next ordinal in pass_buf
  char pass_buf[VORB_PAGE_SIZE] __attribute__((aligned(4)));
};

// Joins the coordination of the store whose page file is `page_name`, of
// status `pag_st`: opens NAME.lck (refusing one that is not the store's own
// or holds other data, EBADMSG, untouched) or makes it, and sets it up when
// alone.  With `empty` empties both files as one change (the open's
// O_TRUNC).  0, or -1 with errno (EWOULDBLOCK when another holds the .lck
// exclusively past the wait, ENOSPC when its blocks cannot be had).
int shared_open(handle_state *st, const char *page_name, const struct stat *pag_st,
                int32_t wait_ms, bool empty);
void shared_close(handle_state *st);

// A consistent read: begin notes the sequence (waiting out a change under
// way, unless it has written one page only) and forgets what the counters
// say is stale; retry says whether the reads since must be made again:
// `page` is the one page read (-1: unknown or none), which must not be the
// page a change under way writes.  begin returns -1 (failure recorded) when
// the lengths cannot be learned, with EWOULDBLOCK when a change stays under
// way past the handle's wait (at least a second), with EIO when the .lck's
// mapping faults.
int shared_read_begin(vorb_handle *db, uint64_t *seq);
bool shared_read_retry(vorb_handle *db, uint64_t seq, int64_t page);

// A change: begin takes the writers' mutex (waiting up to wait_ms; -1 with
// errno EWOULDBLOCK when it runs out, recorded) and brings the handle's
// copies up to date; end completes the change (counters, sequence) and
// releases the mutex.  `split`: the change wrote the directory.
int shared_change_begin(vorb_handle *db);
void shared_change_end(vorb_handle *db, bool split);
// Before each write of a change, with the page it writes (-1: a directory
// block): the first makes the sequence odd.
void shared_writing(handle_state *st, int64_t page);

// The change counter.
int64_t shared_generation(const handle_state *st);
// Whether `addr` lies in the handle's mapping of the .lck (sigbus.h).
bool shared_maps(const handle_state *st, const char *addr);

// Fork detection for handles that hold a lock or the shared mode.
void forks_watch();
uint32_t forks_now();

// The inline forms callers use: nothing for a handle without the mode.
inline int read_begin(vorb_handle *db, uint64_t *seq) {
  return state_of(db)->shared == nullptr ? 0 : shared_read_begin(db, seq);
}
inline bool read_retry(vorb_handle *db, uint64_t seq, int64_t page) {
  return state_of(db)->shared != nullptr && shared_read_retry(db, seq, page);
}
// Inside a transaction the turn is held from vorb_begin to its end.
inline int change_begin(vorb_handle *db) {
  const handle_state *st = state_of(db);
  return st->shared == nullptr || st->txn != nullptr ? 0 : shared_change_begin(db);
}
inline void change_end(vorb_handle *db, bool split) {
  const handle_state *st = state_of(db);
  if (st->shared != nullptr && st->txn == nullptr) shared_change_end(db, split);
}

#endif  // VORB_SHARED_H
