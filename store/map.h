// The files of a VORB_OPT_MAPPED handle, seen through shared mappings.
// Reads go through view.cc and the in-place lookup of dir.cc; writes go
// through view_write, but for the changes map_write_page makes in place.
#ifndef VORB_MAP_H
#define VORB_MAP_H

#include <stdint.h>

#include "vorb.h"

struct handle_state;

// One file seen through a mapping.  Only bytes below `size`, the file's
// length as last seen, are ever touched: the mapping reaches further (room
// to grow without remapping), but a byte past the end of the file would
// raise SIGBUS.
struct mapped_file {
  char *base;       // null when the handle is not mapped
  uint64_t length;  // bytes reserved for the mapping
  int64_t size;     // the file's length as last seen
};

// Sets up a mapped handle, with the files' lengths as opening found them.
void map_prepare(handle_state *st, int64_t pag_size, int64_t dir_size);
// Maps both files at their present lengths: 0, or -1 (nothing is mapped;
// the handle goes on with pread).
int map_both(handle_state *st);
void map_close(handle_state *st);

// Copies n bytes at `off` of a mapped file into buf; past the end of the
// file they are zero.  Past what the handle knows, the file's length is
// taken afresh.  How many bytes the file had there, or -1 with errno.
int64_t map_copy(mapped_file *m, int fd, int64_t off, char *buf, int64_t n);
// Takes the file's present length (fstat), growing the mapping to it (or
// taking note that the file was cut short).
// 0, or -1 with errno.
int map_refresh(mapped_file *m, int fd);
// Records that the file is at least `end` bytes long.
void map_grew(mapped_file *m, int64_t end);

// Writes through the mapping, for a handle whose mappings are writable
// (map_writes: VORB_OPT_MAPPED without the shared and sync modes, a writer
// that does not journal (vorb_sync starts it journaling),
// on a file system that overwrites in place): 1 when done, 0 when the
// caller must pwrite as ever (also after a fault on a full disk, so that
// pwrite reports ENOSPC), -1 with the failure recorded when the file was
// cut short under the mapping or the undo slot is refused (nothing
// written).  Page p, whose file image is `prior`, becomes
// `page`: by pairs appended (their bytes and entries first, the count last,
// in one store) or by its last pairs dropped (the count alone), which keep
// every moment's page whole; any other change with the old image kept in
// the undo slot meanwhile (undo.h).  A page that holds no pair may lie in a
// hole or past the end, where a store to the mapping would find no room on
// a full disk: it is never written so.  The file's bytes are the same as
// pwrite gives.  `prior_seen`: the caller copied `prior` from the mapping
// (or wrote it there) in this same call, with nothing written to the page
// since, so it is not compared with the page again.
int map_write_page(vorb_handle *db, int32_t p, const char *page, const char *prior,
                   bool prior_seen);
// Appends the pair of `key`, absent from page p, where the page lies in
// the mapping (its bytes and entries first, the count last, as a store of a
// pair that fits writes it), inside the caller's SIGBUS guard.  False, with
// nothing written, when the key is on the page, the page holds no pair (it
// may be a hole), has no room, looks damaged or lies past the mapping;
// *full is then set when the page passed every check, without the key, and
// only lacks the room.
bool map_append_pair(handle_state *st, int32_t p, vorb_item key, vorb_item value, bool *full);
// The same for directory block k, whose file image is `block`: byte `at`
// becomes `value`, in the mapping when the block already holds a set bit
// (so that its disk block exists).
int map_write_dir_byte(vorb_handle *db, int32_t k, const char *block, int at, char value);

#endif  // VORB_MAP_H
