// What the engine keeps beside the public fields of a handle.  vorb_prep
// allocates a handle_state; callers only ever see its first member.
#ifndef VORB_HANDLE_H
#define VORB_HANDLE_H

#include <stdint.h>

#include "map.h"
#include "view.h"
#include "vorb.h"

struct durable;
struct shared_state;
struct undo_slot;
struct txn_state;
struct txn_file;

struct handle_state {
  vorb_handle pub;
  // The leaf the last directory walk reached: every key whose hash, masked
  // by leaf_mask, is leaf_page walks to the same node, so its walk can be
  // skipped until the tree changes.  leaf_page is -1 when nothing is known.
  int32_t leaf_page;
  int32_t leaf_bit;
  uint32_t leaf_mask;
  // Directory bits 0 .. set_prefix-1 are known to be set.  Splits are never
  // undone, so this stays true for the file; a walk goes straight through
  // the levels it covers without reading their blocks.
  int32_t set_prefix;
  // A mapped lookup copies only the pair it found: page_no then names a
  // page that page_buf does not hold whole, and partial_page is that page
  // (-1 otherwise).  Nothing may take page_buf for the page (holds_page).
  int32_t partial_page;
  // Which pairs of page pass_page a pass returns: those whose hash, masked
  // by pass_mask, is pass_page; none when pass_reachable is false (no walk
  // leads to the page).  pass_page is -1 until the pass's page is walked, and
  // again whenever the tree changes.
  int32_t pass_page;
  int32_t pass_bit;
  uint32_t pass_mask;
  bool pass_reachable;
  // A mapped pass's look ahead from page pass_ahead_of, which it copied:
  // the pages after it up to pass_ahead were empty or out of every walk's
  // reach.
  int32_t pass_ahead_of;
  int32_t pass_ahead;
  // The key the pass returned last (into page_buf) and its value, until
  // another call may change the buffer: its fetch needs no walk.
  const char *pass_key;
  int32_t pass_key_size;
  vorb_item pass_value;
  // The walks of a mapped pass take no fresh look at the directory's
  // length: the pass took one as it began.
  bool walk_no_look;
  // What the last call failed on (vorb_error).
  vorb_error_info error;
  // The VORB_OPT_* bits the handle was opened with.
  uint32_t options;
  // The files as mapped handles read them (base null otherwise).
  mapped_file pag_map;
  mapped_file dir_map;
  // The mappings are writable, and changes that only add to a page go
  // through them (map_write_page).
  bool map_writes;
  // Pages a mapped handle has read before mapping the files; -1 once it has
  // given up mapping them.
  int32_t reads_unmapped;
  // How the handle reads its files (view.h).
  const view_ops *view;
  // The coordination of the shared mode; null without VORB_OPT_SHARED.
  shared_state *shared;
  // The process's fork count when the handle was opened (see forked()).
  uint32_t forks;
  // Pages a mapped pass has skipped in a row.
  int32_t skip_run;
  // What vorb_sync and VORB_OPT_SYNC keep (journal.h).
  durable *dur;
  // Where a mapped writer keeps a page's old image while it rewrites the
  // page in place (undo.h); null for other handles.
  undo_slot *undo;
  // The open transaction's overlay (txn.h); null outside one.
  txn_state *txn;
  // The commit record NAME.txn of a handle that may write.
  txn_file *txf;
  // Copies of the directory blocks a handle that reads with pread has read
  // (dir.h, dir_copy_bit): block k is held when dir_copy_have[k]; null
  // until the first is kept.
  char *dir_copy;
  uint8_t *dir_copy_have;
  int32_t dir_copy_blocks;
  // Blocks read so far: copies are kept only from the few first reads on,
  // so that a handle opened for a lookup or two allocates nothing.
  int32_t dir_block_reads;
};

// Records the failure the current call ends with (VORB_ERR_NONE: none).  A
// failure also sets VORB_FLAG_IOERR, the flag older callers test.
inline void note_error(vorb_handle *db, int kind, int code, int file, int64_t index) {
  if (kind != VORB_ERR_NONE) db->flags |= VORB_FLAG_IOERR;
  vorb_error_info &e = reinterpret_cast<handle_state *>(db)->error;
  // A failure of the journal or the undo slot is what stopped the write
  // whose failure the caller then records: the cause is kept.
  if (kind != VORB_ERR_NONE && e.kind != VORB_ERR_NONE &&
      (e.file == VORB_FILE_JNL || e.file == VORB_FILE_UNDO))
    return;
  e.kind = kind;
  e.code = code;
  e.file = file;
  e.index = index;
}

inline handle_state *state_of(vorb_handle *db) { return reinterpret_cast<handle_state *>(db); }

// Whether page_buf holds page p whole, as the file had it when read.
inline bool holds_page(vorb_handle *db, int32_t p) {
  return db->page_no == p && state_of(db)->partial_page != p;
}

#endif  // VORB_HANDLE_H
