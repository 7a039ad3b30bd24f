// The directory bitmap and page location.
//
// The .dir file is a bit array (bit 0 of each byte first) holding a binary
// tree in heap order: the children of bit b are 2b+1 and 2b+2.  A set bit
// means that node's page was split.  A key walks from the root, taking at
// depth d the child picked by bit d of its hash, and stops at the first
// clear bit (or the first bit at or past dir_bits).  The leaf at depth d
// names page hash & (2^d - 1) of the .pag file, at byte page * 1024.
#ifndef VORB_DIR_H
#define VORB_DIR_H

#include <stdint.h>

#include "vorb.h"

// Deepest level a walk reaches; the mask of depth d is 2^d - 1.
#define DIR_MAX_DEPTH 31
// Directory files this long or longer are refused: their bit count would
// overflow the signed 32-bit dir_bits.
#define DIR_FILE_LIMIT (INT64_C(1) << 28)
// Highest bit index that may be set: dir_bits must stay a signed 32-bit
// count once raised past it.
#define DIR_MAX_BIT (INT32_MAX - 32768)

// Makes dir_buf hold block k.  0 on success, -1 when it cannot be read.
int dir_load_block(vorb_handle *db, int32_t k);
// 1 when bit b (0 <= b < dir_bits) is set, 0 when clear, -1 on failure.
int dir_bit_test(vorb_handle *db, int32_t b);
// Sets bit b (0 <= b <= DIR_MAX_BIT) in its block as the file holds it now
// (read afresh, so that the bits other handles set are kept) and writes the
// block.  0 on success.  After a failed write the block the file held is
// written back and dropped from the handle, so the bit the file may lack is
// not used: -1 when that undo succeeded, -2 when it failed too (the file's
// block may then hold the bit, or a torn mix).
int dir_bit_set(vorb_handle *db, int32_t b);
// For a write whose walk stopped at node b: reads b's block from the file
// (learning any growth of the directory) and says whether b is still clear
// there: 1, or 0 when it has been set since, or -1 (failure recorded).
int dir_confirm_stop(vorb_handle *db, int32_t b);
// Walks the directory for `hash`: the node where the walk stopped and the
// mask of the hash bits that name its page.  1 on success, 0 when a block
// cannot be read.  Reads no page.  A walk that reaches the end of the
// directory it knows takes a fresh look at the file's length first in the
// views that see other handles' writes as they are made.
int dir_walk(vorb_handle *db, uint32_t hash, int32_t *bit, uint32_t *mask);
// Reads page p into buf (VORB_PAGE_SIZE bytes) and checks it.  Returns how
// many bytes of it the file had (0: at or past its end, an empty page), or
// -1 with the failure recorded for vorb_error.
int64_t page_read(vorb_handle *db, int32_t p, char *buf);
// Walks to the key's page and makes page_buf hold it.  Sets cur_bit and
// hash_mask.  A held page is trusted while the view says it is current;
// `fresh` (a write) reads the file's present image, after confirming the
// walk's stop in the file.  1 on success, 0 on failure (page_no is then -1
// when a read was tried).  A fault in a mapping fails the call with EIO.
int locate_page(vorb_handle *db, uint32_t hash, bool fresh = false);

// The lookup of a fetch: walks to the key's page and finds the key there.
// 1 with *value (nullitem when absent), 0 on failure (recorded); *page is
// the one page looked at (-1: none).  A mapped handle searches a page it
// does not hold where it lies in the mapping and copies only the pair it
// finds into page_buf (page_no then names the page, partial_page too).
int locate_value(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item *value, int64_t *page);
// For a writer that writes through its mappings: stores the pair of a key
// its page does not hold by appending it where the page lies in the
// mapping, the walk confirmed as for any write, without copying the page.
// 1 when stored (page_no names the page, partial_page too), 0 when the
// store must take the common way (the key is there, the page has no room,
// holds no pair or lies past the mapping), -1 when the call failed.
int append_where_mapped(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item value);
// For a mapped handle: false when no walk can lead to page p, from the
// directory bit that made it alone (a page 2^k <= p < 2^(k+1) exists for
// the walks only once the node at depth k on its path is set).  True says
// only that a walk may lead there.
bool dir_page_may_be_reached(vorb_handle *db, int32_t p);

struct handle_state;
// Extends set_prefix over the set bits that follow it, up to bit `end`, in
// `bits`, which holds the directory from bit `base` on (a multiple of 8).
// Each bit is looked at once in the life of a handle, 64 at a time where
// they are all set.
void extend_set_prefix(handle_state *st, const char *bits, int64_t base, int64_t end);

// Page and block offsets in the files, without overflow.
inline int64_t page_offset(int64_t page) { return page * VORB_PAGE_SIZE; }
inline int64_t block_offset(int64_t block) { return block * VORB_DIR_BLOCK_SIZE; }

#endif  // VORB_DIR_H
