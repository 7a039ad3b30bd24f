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

struct handle_state;

// Makes dir_buf hold block k.  0 on success, -1 when it cannot be read.
int dir_load_block(vorb_handle *db, int32_t k);
// 1 when bit b (0 <= b < dir_bits) is set, 0 when clear, -1 on failure.
int dir_bit_test(vorb_handle *db, int32_t b);
// dir_bit_test for a handle that keeps a copy of every block it reads, so
// that a walk whose bits lie in several blocks reads each once, not once a
// lookup: trusted as the held block is (a write re-reads its block).
int dir_copy_bit(vorb_handle *db, int32_t b);
// Drops the copies (the directory may have changed under them); `release`
// frees their memory too.
void dir_forget_copies(handle_state *st, bool release);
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
// dir_walk for a mapped handle, over its directory as it lies in the
// mapping, taking no fresh look at the length and leaving the handle's
// caches alone: the stop a walk of the same hash makes, for a pass that
// walks each page it reads.  Under the guard of sigbus.h.
void dir_walk_in_place(const vorb_handle *db, uint32_t hash, int32_t *bit, uint32_t *mask);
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
// holds no pair or lies past the mapping), -1 when the call failed; 2 when
// the page passed every check without the key but has no room: it is then
// copied into page_buf (page_no names it), as a fresh locate_page leaves it.
int append_where_mapped(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item value);

// The 32 bits of x in the opposite order.
inline uint32_t dir_reverse_bits(uint32_t x) {
  x = (x >> 1 & 0x55555555u) | (x & 0x55555555u) << 1;
  x = (x >> 2 & 0x33333333u) | (x & 0x33333333u) << 2;
  x = (x >> 4 & 0x0f0f0f0fu) | (x & 0x0f0f0f0fu) << 4;
  return __builtin_bswap32(x);
}

// Which pages a walk may lead to, page after page, from a directory seen in
// place (a mapped one: `bits` holds its bits, `known` of them may be read,
// the rest read as clear).  A page 2^k <= p < 2^(k+1) exists for the walks
// only once the node at depth k on its path, p's low k bits taken as the
// walk takes them, is set; page 0 always does.  may_be_reached() false
// says no walk leads to page p; true only that one may.
struct dir_page_cursor {
  const unsigned char *bits;
  int64_t known;
  int32_t p;
  uint32_t rev;         // p's bits reversed
  int shift;            // 32 - k
  uint64_t level_base;  // the first node at depth k, 2^k - 1
  int64_t level_end;    // 2^(k+1): where the next level's pages start

  dir_page_cursor(const char *b, int64_t k_known, int32_t page)
      : bits(reinterpret_cast<const unsigned char *>(b)), known(k_known) {
    at(page);
  }
  void at(int32_t page) {
    p = page;
    rev = dir_reverse_bits(static_cast<uint32_t>(page));
    const int k = page <= 1 ? 0 : 31 - __builtin_clz(static_cast<uint32_t>(page));
    shift = 32 - k;
    level_base = (UINT64_C(1) << k) - 1;
    level_end = INT64_C(2) << k;
  }
  bool may_be_reached() const {
    if (p == 0) return true;
    const uint64_t node = level_base + (static_cast<uint64_t>(rev) >> shift);
    return node < static_cast<uint64_t>(known) && (bits[node / 8] >> (node % 8) & 1);
  }
  // To page p + 1 (p < INT32_MAX): the carry of p + 1 clears p's trailing
  // ones, rev's leading ones.
  void next() {
    rev ^= ~UINT32_C(0) << (31 - __builtin_clz(~rev));
    if (++p == level_end) {
      shift--;
      level_base = 2 * level_base + 1;
      level_end *= 2;
    }
  }
};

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
