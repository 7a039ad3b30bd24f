// Durability: vorb_sync, VORB_OPT_SYNC and the journal NAME.jnl that makes
// the files survive a power cut.
//
// The .dir and .pag files are written exactly as without it.  What a power
// cut may do to writes not yet synced (lose them, reorder them, tear them at
// any 512-byte boundary) is repaired from the journal: before a change's
// writes reach the files, every block they write (its new image) is appended
// to the journal as one checksummed record.  Opening a store whose journal
// holds records writes their images back in order, so the files end as some
// complete prefix of the changes left them.
//
// A handle journals once it is opened with VORB_OPT_SYNC (each record is
// synced before the files are written, so every change is durable when its
// call returns) or once it has called vorb_sync (records are synced by the
// next vorb_sync; only a block the journal does not yet cover forces a sync
// before it is overwritten).  The first vorb_sync also marks the store (an
// identity kept as an extended attribute of the page file), and every later
// writer of a marked store but the shared mode's journals from its first
// change: what a sync made durable is never overwritten unjournaled.
// Otherwise nothing here adds a system call to the write path.
//
// The journal is trusted by no name: it is opened without following links,
// only when it is a file of the store's owner (sidefile.h), and replayed
// only when its header names these very files (their devices, inodes and
// birth times, and the store's identity).
#ifndef VORB_JOURNAL_H
#define VORB_JOURNAL_H

#include <stdint.h>
#include <sys/stat.h>

#include "vorb.h"

struct handle_state;
struct durable;

// At open, once both files are open (and locked): replays a journal that a
// handle left without closing (unless another live handle owns it), and
// with VORB_OPT_SYNC starts journaling.  Refreshes the two stats when the
// files changed.  0, or -1 with errno (the handle is then freed by the
// caller, durable_free included).
int durable_open(handle_state *st, const char *dir_name, const char *page_name, int flags,
                 struct stat *dir_st, struct stat *pag_st);
// At vorb_close: makes every change durable and removes the journal.
// Failures cannot be reported; the journal then stays for the next open.
void durable_close(handle_state *st);
void durable_free(handle_state *st);

// vorb_sync.
int durable_sync(vorb_handle *db);
// Whether the handle journals: its writes must then go through
// durable_write, never through a writable mapping.
bool durable_active(const handle_state *st);

// Every write of a page or directory block goes through here.  `file` is
// VORB_FILE_PAG or VORB_FILE_DIR.  A journaling handle first logs the
// image unless durable_plan_split has logged it already.  0, or -1 with
// errno (when the journal failed, the file was not touched).
int durable_write(vorb_handle *db, int file, const char *buf, int32_t n, int64_t off);
// The write that puts back an image after a failed write: also logged, so
// that a replay ends on what the file holds.
int durable_undo(vorb_handle *db, int file, const char *buf, int32_t n, int64_t off);

// A split's writes, logged as one record before the first of them: levels
// of (high page, directory bit, low page).  A handle that does not journal
// does nothing.  0, or -1 with the failure recorded; durable_plan_done ends
// the plan, whatever came of the writes.
int durable_plan_split(vorb_handle *db, int levels, const int32_t *high_no,
                       const char (*high)[VORB_PAGE_SIZE], const int32_t *low_no,
                       const char (*low)[VORB_PAGE_SIZE], const int32_t *bit);
void durable_plan_done(vorb_handle *db);

// A transaction's commit: its `n` images (file, offset, bytes) logged as one
// record, so that a replay brings all of them or none, synced when the
// handle syncs every change; the writes that follow are not logged again
// until durable_commit_done.  0, or -1 with the failure recorded.
int durable_log_commit(vorb_handle *db, int n, const int *file, const int64_t *off,
                       const char *const *data);
void durable_commit_done(vorb_handle *db);

// The checksum that seals each record (for tools and fuzzers that make
// journals).
uint64_t journal_checksum(const unsigned char *p, size_t n);

// Journal size past which the next sync point writes the files' syncs and
// starts the journal afresh (tests lower it).
extern int64_t durable_checkpoint_bytes;
// No journal grows past this: a larger one is not the store's, and is
// refused unread.
extern const int64_t journal_max_bytes;

#endif  // VORB_JOURNAL_H
