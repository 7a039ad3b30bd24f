// How a handle sees its files: the one seam between the walk, the split and
// the pass (dir.cc, vorb.cc) and the ways of reaching the files.
//
// A view is a table chosen at open (and changed once, when a mapped handle
// maps its files):
//   file     pread for pages, the directory a block at a time in dir_buf,
//            the directory's length as the handle last learned it;
//   fresh    as file, but every walk reads its blocks again and the length
//            is taken afresh when a walk reaches its end (VORB_OPT_MAPPED
//            before the files are mapped);
//   mapped   pages copied from a read-only shared mapping, bits tested in
//            place, the length taken afresh at the end of a walk;
//   shared   file or mapped reads inside the coordination of shared.h:
//            caches are trusted for as long as the store's split and change
//            counters say, so the read path makes no system call.
// Writes are the same in every view (view_write).
#ifndef VORB_VIEW_H
#define VORB_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include "vorb.h"

struct view_ops {
  // Page p into buf (VORB_PAGE_SIZE bytes, zero past the end of the file):
  // how many bytes of it the file had, or -1 with errno.
  int64_t (*read_page)(vorb_handle *db, int32_t p, char *buf);
  // Whether page_buf, which holds page p, is still the file's page p; null
  // when the view trusts it (the hot path of a lookup makes no call then).
  bool (*page_current)(vorb_handle *db, int32_t p);
  // Directory bit b, b below dir_bits: 1, 0, or -1 (failure recorded).
  int (*bit)(vorb_handle *db, int32_t b);
  // Called as a walk starts; null when there is nothing to do.
  void (*begin_walk)(vorb_handle *db);
  // A fresh look at the directory's length (and the page file's, for a
  // mapped view): 1 when dir_bits grew, 0 when not, -1 with errno.
  int (*learn_length)(vorb_handle *db);
  // For a write whose walk stopped at node `bit`: 1 when the file still
  // has that bit clear, 0 when another handle has set it since (walk
  // again), -1 on failure (recorded).  Views that cannot be stale say 1.
  int (*confirm_stop)(vorb_handle *db, int32_t bit);
  // A walk that reaches the end of the directory it knows takes a fresh
  // look at the length (learn_length) before it stops there.
  bool looks_at_end;
  // Reads come from a mapping (cheap; a truncated file raises SIGBUS).
  bool mapped;
  // Other handles' writes are seen as soon as they are made.
  bool sees_now;
};

// Chooses the view for a handle from its options and whether its files are
// mapped yet; called at open and after mapping.
void view_select(vorb_handle *db);

// Writes a page or a block: all n bytes at `off` of fd, or -1 with errno.
// Tells a mapped view that the file reaches that far and the shared mode
// that a change is under way.
int view_write(vorb_handle *db, int fd, const char *buf, size_t n, int64_t off);

#endif  // VORB_VIEW_H
