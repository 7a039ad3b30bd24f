// The files of a VORB_OPT_MAPPED handle, seen through read-only shared
// mappings.  Only view.cc reads through them; the engine's writes always go
// through view_write.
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

#endif  // VORB_MAP_H
