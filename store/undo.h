// The undo slot NAME.undo: lets a mapped writer rewrite a page in place
// through its mapping and still survive being killed half way.
//
// A page that only grows (pairs appended, the count stored last) or loses
// its last pairs (the count alone) is whole at every moment of a store
// through the mapping.  A compacted page (a replace, most deletes, the half
// of a split that keeps the old number) is not: its pairs move, and a
// process killed part way leaves a page that is neither image.  So before
// such a page is rewritten in place, its old image goes into the slot, and
// the slot is marked armed; the mark is cleared once the new image is whole.
// An open that finds an armed slot no live handle holds puts the old image
// back: the change in flight did not return, so undoing it loses nothing.
//
// Only a process killed is covered, not a power cut: nothing here is
// synced, and a handle that syncs (vorb_sync, VORB_OPT_SYNC) never writes
// through its mapping.  The slot is made at the first such rewrite and
// removed at a clean close.
#ifndef VORB_UNDO_H
#define VORB_UNDO_H

#include <stdint.h>
#include <sys/stat.h>

struct handle_state;
struct undo_slot;

// At open, once the files are open (and locked) and the journal replayed:
// puts back the page an armed slot that no live handle holds keeps, and
// removes the slot.  `truncated` when this open emptied the store (the
// slot is then dropped).  Remembers where a writer's slot goes.  0, or -1
// with errno.
int undo_open(handle_state *st, const char *page_name, bool truncated, const struct stat *pag_st);
// At close: removes the handle's slot (none is left by a clean close).
void undo_close(handle_state *st);

// Rewrites page p in place as `page`, its old image `prior` (which holds
// pairs) kept armed in the slot meanwhile.  `dst` is the page in the
// writable mapping, already compared with `prior`; the caller holds the
// SIGBUS guard and calls undo_disarm if it fires.  1 when done; 0 when the
// handle has no slot to use: the caller then writes with pwrite; -1 when
// the file named as the slot is not the store's own (VORB_ERR_FOREIGN
// recorded, nothing written).
int undo_rewrite(handle_state *st, char *dst, int32_t p, const char *page, const char *prior);
// For tests: called half way through each rewrite in place, where a test
// kills the writer to leave a page that is neither image.
extern void (*undo_half_way_hook)();
// Clears the slot's mark after a fault cut a rewrite short (the file was cut
// under the mapping, so no page remains to put back).
void undo_disarm(handle_state *st);

#endif  // VORB_UNDO_H
