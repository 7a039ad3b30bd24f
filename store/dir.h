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
// Highest bit index that may be set: dir_bits must stay a signed 32-bit
// count once raised past it.
#define DIR_MAX_BIT (INT32_MAX - 32768)

// Makes dir_buf hold block k.  0 on success, -1 when it cannot be read.
int dir_load_block(vorb_handle *db, int32_t k);
// 1 when bit b (0 <= b < dir_bits) is set, 0 when clear, -1 on failure.
int dir_bit_test(vorb_handle *db, int32_t b);
// Sets bit b (0 <= b <= DIR_MAX_BIT) and writes its block.  0 or -1; after a
// failed write the block is dropped from the handle, so the bit the file
// lacks is not used.
int dir_bit_set(vorb_handle *db, int32_t b);
// Walks to the key's page and makes page_buf hold it.  Sets cur_bit and
// hash_mask.  1 on success, 0 on failure (page_no is then -1 when a read
// was tried).
int locate_page(vorb_handle *db, uint32_t hash);

// Page and block offsets in the files, without overflow.
inline int64_t page_offset(int64_t page) { return page * PAGE_SIZE; }

#endif  // VORB_DIR_H
