// Reading a store's files, in either mode.  By default a page is read with
// pread and the directory a block at a time into dir_buf; a handle opened
// with VORB_OPT_MAPPED reads both files through read-only shared mappings
// instead, so every read sees the file as it is now, with no system call
// in the common case.  Writes always go through io_write_at.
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

// Sets up a handle opened with VORB_OPT_MAPPED, with the files' lengths as
// opening found them.  The files are mapped once the handle has read a few
// pages; until then it reads with pread, as freshly.
void map_prepare(handle_state *st, int64_t pag_size, int64_t dir_size);
void map_close(handle_state *st);

// Reads page p into buf (VORB_PAGE_SIZE bytes; past the end of the file reads as
// zero).  Returns how many bytes of it the file had (0: at or past the end),
// or -1 with errno.
int64_t read_page_bytes(vorb_handle *db, int32_t p, char *buf);

// Handles opened with VORB_OPT_MAPPED only.  Whether page p as the file has it now is the image
// in buf (which passed the page check when it was read); block k copied
// into buf (0, or -1 with errno); and a fresh look at the
// directory's length when a walk reaches the end of what the handle knows
// (another handle or process may have grown it): 1 when dir_bits grew, 0
// when it did not, -1 with errno when the length cannot be taken.
int map_page_unchanged(vorb_handle *db, int32_t p, const char *buf);
// Page p inside the mapping, or null when the handle has not mapped its
// files or the page does not lie wholly below the length it knows.
const char *map_page_at(vorb_handle *db, int32_t p);
int map_read_block(vorb_handle *db, int32_t k, char *buf);
int map_dir_grew(vorb_handle *db);

// Writes through the mapping, for a handle whose mappings are writable
// (VORB_OPT_MAPPED alone, a writer, on a file system that overwrites in
// place): true when done, false when the caller must pwrite as ever.  Only
// changes that keep every moment's page whole are made so: page p, whose
// file image is `prior`, becomes `page` by pairs appended (their bytes and
// entries first, the count last, in one store) or by its last pairs
// dropped (the count alone).  A page that holds no pair may lie in a hole
// or past the end, where a store to the mapping would find no room on a
// full disk: it is never written so.  The file's bytes are the same as
// pwrite gives.
bool map_write_page(vorb_handle *db, int32_t p, const char *page, const char *prior);
// The same for directory block k, whose file image is `block` but for byte
// `at`, which becomes `value`: done in the mapping when the block already
// holds a set bit (so that its disk block exists).
bool map_write_dir_byte(vorb_handle *db, int32_t k, const char *block, int at, char value);

// Tells a mapped handle that it wrote bytes up to `end` of the file.
void map_wrote(vorb_handle *db, int fd, int64_t end);

// Whether the handle reads the files as they are now (VORB_OPT_MAPPED),
// and whether it has mapped them yet.
bool sees_now(const vorb_handle *db);
bool is_mapped(const vorb_handle *db);

#endif  // VORB_MAP_H
