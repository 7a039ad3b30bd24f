#include "dir.h"

#include <errno.h>
#include <string.h>

#include "handle.h"
#include "io.h"
#include "map.h"
#include "page.h"

static const int32_t kBlockBits = VORB_DIR_BLOCK_SIZE * 8;

// 64 directory bits from `p` on, bit i of the word being bit i of the
// stream (bit 0 of each byte first).
static inline uint64_t load_bits(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// Extends set_prefix over the set bits that follow it, up to bit `end`, in
// `bits`, which holds the directory from bit `base` on (a multiple of 8).
// Each bit is looked at once in the life of a handle; a large store's
// directory is mostly whole words of set bits, taken 64 at a time.
static void extend_set_prefix(handle_state *st, const char *bits, int64_t base, int64_t end) {
  const unsigned char *buf = reinterpret_cast<const unsigned char *>(bits);
  int64_t b = st->set_prefix;
  auto bit_at = [&](int64_t i) { return (buf[(i - base) / 8] >> ((i - base) % 8)) & 1; };
  while (b < end && (b - base) % 64 != 0 && bit_at(b)) b++;
  if ((b - base) % 64 == 0) {
    while (b + 64 <= end) {
      uint64_t w = load_bits(buf + (b - base) / 8);
      if (w != UINT64_MAX) {
        b += __builtin_ctzll(~w);  // the set bits before the first clear one
        st->set_prefix = static_cast<int32_t>(b);
        return;
      }
      b += 64;
    }
    while (b < end && bit_at(b)) b++;
  }
  st->set_prefix = static_cast<int32_t>(b);
}

// set_prefix over the block dir_buf holds, when the prefix ends in it.
static void grow_set_prefix(vorb_handle *db) {
  handle_state *st = state_of(db);
  int32_t k = db->dir_block_no;
  if (k < 0 || st->set_prefix / kBlockBits != k) return;
  int64_t block_end = static_cast<int64_t>(k + 1) * kBlockBits;
  extend_set_prefix(st, db->dir_buf, static_cast<int64_t>(k) * kBlockBits,
                    db->dir_bits < block_end ? db->dir_bits : block_end);
}

// Bit b of a mapped directory, b below dir_bits.
static inline int mapped_bit(vorb_handle *db, int32_t b) {
  const mapped_file &m = state_of(db)->dir_map;
  if (b / 8 >= m.size) return 0;
  return (static_cast<unsigned char>(m.base[b / 8]) >> (b % 8)) & 1;
}

int dir_load_block(vorb_handle *db, int32_t k) {
  // A mapped handle takes the block as the file has it now, every time.
  const bool mapped = is_mapped(db);
  if (db->dir_block_no == k && !mapped) return 0;
  db->dir_block_no = -1;
  // A block past the end of the file, or a short one, reads as zeros.
  if ((mapped ? map_read_block(db, k, db->dir_buf)
              : io_read_at(db->dir_fd, db->dir_buf, VORB_DIR_BLOCK_SIZE, block_offset(k))) < 0) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, k);
    return -1;
  }
  db->dir_block_no = k;
  grow_set_prefix(db);
  return 0;
}

int dir_bit_test(vorb_handle *db, int32_t b) {
  if (is_mapped(db)) return mapped_bit(db, b);
  if (dir_load_block(db, b / kBlockBits) < 0) return -1;
  unsigned char byte = static_cast<unsigned char>(db->dir_buf[(b / 8) % VORB_DIR_BLOCK_SIZE]);
  return (byte >> (b % 8)) & 1;
}

int dir_bit_set(vorb_handle *db, int32_t b) {
  int32_t k = b / kBlockBits;
  handle_state *st = state_of(db);
  st->leaf_page = -1;  // the tree changes
  st->pass_page = -1;
  if (sees_now(db)) db->dir_block_no = -1;  // built on the block as the file has it
  if (dir_load_block(db, k) < 0) return -1;
  char *byte = &db->dir_buf[(b / 8) % VORB_DIR_BLOCK_SIZE];
  const char before = *byte;
  const int32_t bits_before = db->dir_bits;
  *byte = static_cast<char>(before | (1 << (b % 8)));
  if (b >= db->dir_bits) db->dir_bits += ((b - db->dir_bits) / kBlockBits + 1) * kBlockBits;
  const int at = (b / 8) % VORB_DIR_BLOCK_SIZE;
  // The block as the file holds it: dir_buf with the byte as it was.
  bool through_map = false;
  if (state_of(db)->map_writes) {
    *byte = before;
    through_map = map_write_dir_byte(db, k, db->dir_buf, at, static_cast<char>(before | (1 << (b % 8))));
    *byte = static_cast<char>(before | (1 << (b % 8)));
  }
  if (!through_map &&
      io_write_at(db->dir_fd, db->dir_buf, VORB_DIR_BLOCK_SIZE, block_offset(k)) < 0) {
    int err = errno;
    // Put back the block the file held: a write cut short is cut at the same
    // byte again, so the torn part gets its old bytes back.  Whatever that
    // gives, the block is forgotten, so no later store is routed through a
    // bit the file may lack.
    *byte = before;
    io_write_at(db->dir_fd, db->dir_buf, VORB_DIR_BLOCK_SIZE, block_offset(k));
    db->dir_block_no = -1;
    db->dir_bits = bits_before;
    note_error(db, VORB_ERR_IO, err, VORB_FILE_DIR, k);
    errno = err;
    return -1;
  }
  map_wrote(db, db->dir_fd, block_offset(k) + VORB_DIR_BLOCK_SIZE);
  grow_set_prefix(db);
  return 0;
}

// For a mapped handle: whether a walk that reached node b at the end of the
// directory it knows may go on, because the file has grown since.  Takes
// that fresh look once a walk (`looked`); a `lazy` walk only notes that it
// would have needed it.  -1 when the length cannot be had.
static int walk_goes_on(vorb_handle *db, int64_t b, bool *looked, bool lazy) {
  if (*looked || !sees_now(db)) return 0;
  if (lazy) {
    state_of(db)->walk_at_end = true;
    return 0;
  }
  *looked = true;
  int grew = map_dir_grew(db);
  if (grew < 0) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, -1);
    return -1;
  }
  return grew && b < db->dir_bits;
}

// set_prefix over a mapped directory, as far as the file is known.  Every
// walk asks; the bit that ends the prefix is almost always still clear.
static void grow_mapped_prefix(vorb_handle *db) {
  handle_state *st = state_of(db);
  int64_t known = st->dir_map.size * 8;
  int64_t end = known < db->dir_bits ? known : db->dir_bits;
  int32_t b = st->set_prefix;
  if (b < end && !((static_cast<unsigned char>(st->dir_map.base[b / 8]) >> (b % 8)) & 1)) return;
  extend_set_prefix(st, st->dir_map.base, 0, end);
}

// The 32 bits of x in the opposite order.
static inline uint32_t reverse_bits(uint32_t x) {
  x = (x >> 1 & 0x55555555u) | (x & 0x55555555u) << 1;
  x = (x >> 2 & 0x33333333u) | (x & 0x33333333u) << 2;
  x = (x >> 4 & 0x0f0f0f0fu) | (x & 0x0f0f0f0fu) << 4;
  return __builtin_bswap32(x);
}

// The walk through the levels that set_prefix covers whole: the node it
// reaches at depth *d, found at once.  Levels 0 .. D-1 hold bits 0 .. 2^D - 2;
// the node at depth D is 2^D - 1 plus the first D hash bits read from bit 0
// as a binary number from its top, the order in which the walk takes them.
static inline int64_t skip_split_levels(uint32_t hash, int32_t set_prefix, int *d) {
  int depth = 31 - __builtin_clz(static_cast<uint32_t>(set_prefix) + 1);  // set_prefix >= 0
  if (depth > DIR_MAX_DEPTH) depth = DIR_MAX_DEPTH;
  *d = depth;
  if (depth == 0) return 0;
  return ((INT64_C(1) << depth) - 1) + (reverse_bits(hash) >> (32 - depth));
}

int dir_walk(vorb_handle *db, uint32_t hash, int32_t *bit, uint32_t *mask, bool lazy) {
  handle_state *st = state_of(db);
  const bool mapped = is_mapped(db);
  bool looked = false;
  st->walk_at_end = false;
  if (mapped) grow_mapped_prefix(db);
  // Before a handle that sees the files as they are now has mapped them,
  // each walk reads its blocks afresh.
  if (!mapped && sees_now(db)) db->dir_block_no = -1;
  if (st->leaf_page >= 0 && (hash & st->leaf_mask) == static_cast<uint32_t>(st->leaf_page)) {
    // Same low hash bits as the last walk's leaf: the same path, the same
    // bits, the same stop.  A pass that fetches the keys of the page it
    // holds reads no directory block.  Another process may split a mapped
    // handle's leaf: it holds while its bit is clear.
    // (A leaf at the deepest level, or past DIR_MAX_BIT, is never split.)
    int32_t lb = st->leaf_bit;
    bool still_leaf = true;
    if (sees_now(db) && st->leaf_mask != UINT32_MAX >> 1 && lb <= DIR_MAX_BIT) {
      if (lb >= db->dir_bits && walk_goes_on(db, lb, &looked, lazy) < 0) return 0;
      if (lb < db->dir_bits) {
        int set = mapped ? mapped_bit(db, lb) : dir_bit_test(db, lb);
        if (set < 0) return 0;
        still_leaf = set == 0;
      }
    }
    if (still_leaf) {
      *bit = lb;
      *mask = st->leaf_mask;
      return 1;
    }
  }
  // The levels known to be split all the way across need no test.
  int d;
  int64_t b = skip_split_levels(hash, st->set_prefix, &d);  // wide: a deep child may pass INT32_MAX
  while (d < DIR_MAX_DEPTH) {
    if (b >= db->dir_bits) {
      int on = walk_goes_on(db, b, &looked, lazy);
      if (on < 0) return 0;
      if (!on) break;
    }
    int set = mapped ? mapped_bit(db, static_cast<int32_t>(b))
                     : dir_bit_test(db, static_cast<int32_t>(b));
    if (set < 0) return 0;
    if (set == 0) break;
    b = 2 * b + 1 + ((hash >> d) & 1);
    d++;
  }
  // A node past INT32_MAX is a leaf that can never be split; INT32_MAX
  // (above DIR_MAX_BIT) tells the split so.
  *bit = b > INT32_MAX ? INT32_MAX : static_cast<int32_t>(b);
  *mask = (UINT32_C(1) << d) - 1;
  st->leaf_page = static_cast<int32_t>(hash & *mask);
  st->leaf_bit = *bit;
  st->leaf_mask = *mask;
  return 1;
}

bool dir_page_may_be_reached(vorb_handle *db, int32_t p) {
  if (p <= 0) return true;
  const int k = 31 - __builtin_clz(static_cast<uint32_t>(p));
  // The node at depth k on p's path: p's low k bits taken as the walk takes them.
  const int64_t node = ((INT64_C(1) << k) - 1) + (k == 0 ? 0 : reverse_bits(static_cast<uint32_t>(p)) >> (32 - k));
  return node < db->dir_bits && mapped_bit(db, static_cast<int32_t>(node)) == 1;
}

int64_t page_read(vorb_handle *db, int32_t p, char *buf) {
  int64_t got = read_page_bytes(db, p, buf);
  if (got < 0) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_PAG, p);
    return -1;
  }
  if (!page_is_valid(buf)) {
    note_error(db, VORB_ERR_DAMAGED, EIO, VORB_FILE_PAG, p);
    return -1;
  }
  return got;
}

int locate_page(vorb_handle *db, uint32_t hash, bool fresh, bool lazy) {
  if (!dir_walk(db, hash, &db->cur_bit, &db->hash_mask, lazy)) return 0;
  int32_t p = static_cast<int32_t>(hash & db->hash_mask);
  if (db->page_no == p && !fresh) {
    // A mapped handle takes the page as the file has it now, every time;
    // when it is still the page held, there is nothing to copy or check.
    if (!sees_now(db) || map_page_unchanged(db, p, db->page_buf)) return 1;
  }

  db->page_no = -1;
  if (page_read(db, p, db->page_buf) < 0) return 0;
  db->page_no = p;
  return 1;
}
