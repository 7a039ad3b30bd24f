// Transactions (vorb_begin, vorb_commit, vorb_abort): many changes made
// visible as one, to other handles and through a crash.
//
// While a transaction is open, the writes of the store's logic (write_page,
// dir_bit_set, the split) go into the handle's overlay, a table of new page
// and directory-block images, instead of the files; the handle reads through
// the overlay (the txn view of view.h, and read_block of dir.cc), so its own
// lookups, passes and later changes build on them.  The commit writes the
// overlay according to the mode:
//   - a handle that journals (VORB_OPT_SYNC, or after vorb_sync) logs every
//     image as one journal record (synced when the handle syncs every
//     change), then writes the files: a replay brings all of it or none;
//   - any other handle writes the images first as one checksummed record in
//     the commit record NAME.txn beside the store (docs/FORMAT.md), then
//     writes the files, then clears the record: a process killed part way
//     leaves a record that the next open, or in the shared mode the next
//     handle to find the writer dead, writes into the files whole.
// Isolation: the shared mode holds the writers' turn from vorb_begin to the
// end (readers see the store before or after the commit's writes, never
// between: the commit writes more than one page under an odd sequence); a
// handle that does not journal holds the flock of NAME.txn for as long, so
// that transactions of unlocked handles take turns too; VORB_OPT_LOCK holds
// its exclusive lock anyway.
#ifndef VORB_TXN_H
#define VORB_TXN_H

#include <stdint.h>
#include <sys/stat.h>

#include "vorb.h"

struct handle_state;
struct txn_state;
struct txn_file;

// At open, once the files are open (and the shared mode joined): completes
// a commit a killed process left in NAME.txn (unless a live handle holds
// it), or drops it when this open emptied the store (`truncated`).  Refreshes
// the stats when the files changed.  0, or -1 with errno.
int txn_open(handle_state *st, const char *dir_name, const char *page_name, bool truncated,
             struct stat *dir_st, struct stat *pag_st);
// At close: aborts an open transaction and removes a clear NAME.txn that no
// other handle holds.
void txn_close(handle_state *st);

// The shared mode's recovery of a dead writer, under the writers' mutex:
// completes the commit it had under way, if any.  0, or -1 (the record
// stays for the next try).
int txn_recover(handle_state *st);

// The overlay.  txn_put makes (file, index) hold `img`, remembering `prior`
// (what the files hold there) the first time: 0, or -1 with the failure
// recorded (VORB_ERR_TXNFULL, E2BIG, past VORB_TXN_MAX_BYTES; ENOMEM).
int txn_put(vorb_handle *db, int file, int64_t index, const char *img, const char *prior);
// Puts back `img` after a failed write, when the overlay holds the block.
void txn_undo(vorb_handle *db, int file, int64_t index, const char *img);
// Directory block k as the transaction has it: true with `buf` filled.
bool txn_read_block(const handle_state *st, int32_t k, char *buf);
// Page p as the transaction has it into buf: how many bytes the files will
// have there (the overlay counts as written), or -1 with errno.
int64_t txn_read_page(vorb_handle *db, int32_t p, char *buf);
// The first page after `p` that the overlay holds, or -1.
int64_t txn_next_page(const handle_state *st, int32_t p);

int txn_begin(vorb_handle *db);
int txn_commit(vorb_handle *db);
void txn_abort(vorb_handle *db);

#endif  // VORB_TXN_H
