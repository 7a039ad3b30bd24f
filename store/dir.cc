#include "dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "handle.h"
#include "io.h"
#include "journal.h"
#include "page.h"
#include "sigbus.h"
#include "txn.h"
#include "view.h"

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

// A large store's directory is mostly whole words of set bits, taken 64 at
// a time.
void extend_set_prefix(handle_state *st, const char *bits, int64_t base, int64_t end) {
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

// The walk through the levels that set_prefix covers whole: the node it
// reaches at depth *d, found at once.  Levels 0 .. D-1 hold bits 0 .. 2^D - 2;
// the node at depth D is 2^D - 1 plus the first D hash bits read from bit 0
// as a binary number from its top, the order in which the walk takes them.
static inline int64_t skip_split_levels(uint32_t hash, int32_t set_prefix, int *d) {
  int depth = 31 - __builtin_clz(static_cast<uint32_t>(set_prefix) + 1);  // set_prefix >= 0
  if (depth > DIR_MAX_DEPTH) depth = DIR_MAX_DEPTH;
  *d = depth;
  if (depth == 0) return 0;
  return ((INT64_C(1) << depth) - 1) + (dir_reverse_bits(hash) >> (32 - depth));
}

// set_prefix over block k, held at `block`, when the prefix ends in it.
static void grow_set_prefix(vorb_handle *db, int32_t k, const char *block) {
  handle_state *st = state_of(db);
  if (k < 0 || st->set_prefix / kBlockBits != k) return;
  int64_t block_end = static_cast<int64_t>(k + 1) * kBlockBits;
  extend_set_prefix(st, block, static_cast<int64_t>(k) * kBlockBits,
                    db->dir_bits < block_end ? db->dir_bits : block_end);
}

// Reads block k from the file into `buf`.  A block past the end of the
// file, or a short one, reads as zeros; a block that reaches past dir_bits
// shows that the directory has grown (another handle's split), and
// dir_bits follows it.
// A mapped handle copies the block from its mapping (the file as it is
// now, as a read would give it), without a system call.
static int64_t mapped_block(vorb_handle *db, int32_t k, char *buf) {
  handle_state *st = state_of(db);
  bus_guard g;
  if (BUS_FAULTED(g, st)) {
    errno = EIO;
    return -1;
  }
  int64_t got = map_copy(&st->dir_map, db->dir_fd, block_offset(k), buf, VORB_DIR_BLOCK_SIZE);
  bus_leave(&g);
  return got;
}

// Block reads before a handle starts keeping copies.
static const int32_t kReadsBeforeCopies = 4;

// Whether the handle keeps the blocks it reads (dir_copy_bit), from its
// first few reads on.
static bool keeps_copies(const handle_state *st) {
  return st->view->bit == dir_copy_bit &&
         (st->dir_copy != nullptr || st->dir_block_reads >= kReadsBeforeCopies);
}

// The copy slot of block k, made room for; null when memory runs out (the
// block is then read again when needed).
static char *copy_slot(handle_state *st, int32_t k) {
  if (k >= st->dir_copy_blocks) {
    int32_t blocks = st->dir_copy_blocks < 4 ? 4 : st->dir_copy_blocks;
    while (blocks <= k) blocks *= 2;
    uint8_t *have = static_cast<uint8_t *>(realloc(st->dir_copy_have, size_t(blocks)));
    if (have == nullptr) return nullptr;
    memset(have + st->dir_copy_blocks, 0, size_t(blocks - st->dir_copy_blocks));
    st->dir_copy_have = have;
    char *copy = static_cast<char *>(realloc(st->dir_copy, size_t(blocks) * VORB_DIR_BLOCK_SIZE));
    if (copy == nullptr) return nullptr;
    st->dir_copy = copy;
    st->dir_copy_blocks = blocks;
  }
  return st->dir_copy + size_t(k) * VORB_DIR_BLOCK_SIZE;
}

static void drop_copy(handle_state *st, int32_t k) {
  if (k >= 0 && k < st->dir_copy_blocks) st->dir_copy_have[k] = 0;
}

void dir_forget_copies(handle_state *st, bool release) {
  if (st->dir_copy_blocks > 0) memset(st->dir_copy_have, 0, size_t(st->dir_copy_blocks));
  if (!release) return;
  free(st->dir_copy);
  free(st->dir_copy_have);
  st->dir_copy = nullptr;
  st->dir_copy_have = nullptr;
  st->dir_copy_blocks = 0;
}

// Reads block k afresh into `buf`: dir_buf (which then holds it) or k's
// copy slot.  0, or -1 (failure recorded).
static int read_block_into(vorb_handle *db, int32_t k, char *buf) {
  handle_state *st = state_of(db);
  const bool in_buf = buf == db->dir_buf;
  if (in_buf) db->dir_block_no = -1;
  drop_copy(st, k);
  st->dir_block_reads++;
  int64_t got = st->txn != nullptr && txn_read_block(st, k, buf) ? VORB_DIR_BLOCK_SIZE
                : st->view->mapped
                    ? mapped_block(db, k, buf)
                    : io_read_count(db->dir_fd, buf, VORB_DIR_BLOCK_SIZE, block_offset(k));
  if (got < 0) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, k);
    return -1;
  }
  // A block at or past the end (got 0) tells nothing of the length: the
  // bits count only up to the file's last byte.
  int64_t bits = got > 0 ? (block_offset(k) + got) * 8 : 0;
  if (bits > db->dir_bits) db->dir_bits = bits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bits);
  if (in_buf) db->dir_block_no = k;
  else st->dir_copy_have[k] = 1;
  grow_set_prefix(db, k, buf);
  return 0;
}

// Reads block k into dir_buf.  A handle that keeps copies first keeps the
// block dir_buf held.
static int read_block(vorb_handle *db, int32_t k) {
  handle_state *st = state_of(db);
  const int32_t held = db->dir_block_no;
  if (held >= 0 && held != k && keeps_copies(st) &&
      !(held < st->dir_copy_blocks && st->dir_copy_have[held])) {
    if (char *slot = copy_slot(st, held)) {
      memcpy(slot, db->dir_buf, VORB_DIR_BLOCK_SIZE);
      st->dir_copy_have[held] = 1;
    }
  }
  return read_block_into(db, k, db->dir_buf);
}

// Where a fresh read of block k goes: dir_buf when it holds k or nothing,
// else, for a handle that keeps copies, k's copy slot.
static char *slot_for(vorb_handle *db, int32_t k) {
  handle_state *st = state_of(db);
  if (db->dir_block_no == k || db->dir_block_no < 0 || !keeps_copies(st)) return db->dir_buf;
  char *slot = copy_slot(st, k);
  return slot != nullptr ? slot : db->dir_buf;
}

// Block k afresh, wherever it goes; null on failure (recorded).
static const char *fresh_block(vorb_handle *db, int32_t k) {
  char *buf = slot_for(db, k);
  return read_block_into(db, k, buf) < 0 ? nullptr : buf;
}

int dir_load_block(vorb_handle *db, int32_t k) {
  if (db->dir_block_no == k) return 0;
  return read_block(db, k);
}

int dir_bit_test(vorb_handle *db, int32_t b) {
  if (dir_load_block(db, b / kBlockBits) < 0) return -1;
  unsigned char byte = static_cast<unsigned char>(db->dir_buf[(b / 8) % VORB_DIR_BLOCK_SIZE]);
  return (byte >> (b % 8)) & 1;
}

static inline int bit_in(const char *block, uint32_t b) {
  return (static_cast<unsigned char>(block[(b / 8) % VORB_DIR_BLOCK_SIZE]) >> (b % 8)) & 1;
}

// A block not in dir_buf: its copy, or read.
static __attribute__((noinline)) int copy_bit_elsewhere(vorb_handle *db, int32_t b) {
  const int32_t k = b / kBlockBits;
  const handle_state *st = state_of(db);
  const char *block;
  if (k < st->dir_copy_blocks && st->dir_copy_have[k]) {
    block = st->dir_copy + size_t(k) * VORB_DIR_BLOCK_SIZE;
  } else if ((block = fresh_block(db, k)) == nullptr) {
    return -1;
  }
  return bit_in(block, static_cast<uint32_t>(b));
}

int dir_copy_bit(vorb_handle *db, int32_t b) {
  const uint32_t u = static_cast<uint32_t>(b);  // 0 <= b < dir_bits
  if (db->dir_block_no == static_cast<int32_t>(u / kBlockBits)) return bit_in(db->dir_buf, u);
  return copy_bit_elsewhere(db, b);
}

int dir_confirm_stop(vorb_handle *db, int32_t b) {
  // A node past DIR_MAX_BIT is never split.
  if (b < 0 || b > DIR_MAX_BIT) return 1;
  const char *block = fresh_block(db, b / kBlockBits);
  if (block == nullptr) return -1;
  if (b >= db->dir_bits) return 1;  // past the file's end: clear
  if (!bit_in(block, static_cast<uint32_t>(b))) return 1;
  state_of(db)->leaf_page = -1;  // the tree grew under the handle
  state_of(db)->pass_page = -1;
  return 0;
}

int dir_bit_set(vorb_handle *db, int32_t b) {
  int32_t k = b / kBlockBits;
  handle_state *st = state_of(db);
  st->leaf_page = -1;  // the tree changes
  st->pass_page = -1;
  // Built on the block as the file has it now, never on a held copy:
  // another handle may have set bits of it since.
  if (read_block(db, k) < 0) return -1;
  char *byte = &db->dir_buf[(b / 8) % VORB_DIR_BLOCK_SIZE];
  const char before = *byte;
  const int32_t bits_before = db->dir_bits;
  *byte = static_cast<char>(before | (1 << (b % 8)));
  // Writing block k makes the file at least k + 1 blocks long.
  if (b >= db->dir_bits) db->dir_bits = (k + 1) * kBlockBits;
  if (st->txn != nullptr) {
    // Into the transaction's overlay, with the block as the files hold it.
    char prior[VORB_DIR_BLOCK_SIZE];
    memcpy(prior, db->dir_buf, VORB_DIR_BLOCK_SIZE);
    prior[(b / 8) % VORB_DIR_BLOCK_SIZE] = before;
    if (txn_put(db, VORB_FILE_DIR, k, db->dir_buf, prior) < 0) {
      db->dir_block_no = -1;
      db->dir_bits = bits_before;
      return -1;
    }
    grow_set_prefix(db, k, db->dir_buf);
    return 0;
  }
  // A mapped writer sets the bit in place when the block is on disk.
  int in_place = 0;
  if (st->map_writes) {
    *byte = before;
    in_place = map_write_dir_byte(db, k, db->dir_buf, (b / 8) % VORB_DIR_BLOCK_SIZE,
                                  static_cast<char>(before | (1 << (b % 8))));
    *byte = static_cast<char>(before | (1 << (b % 8)));
    if (in_place < 0) {
      db->dir_block_no = -1;
      db->dir_bits = bits_before;
      note_error(db, VORB_ERR_IO, EIO, VORB_FILE_DIR, k);
      errno = EIO;
      return -1;
    }
  }
  if (in_place == 0 &&
      durable_write(db, VORB_FILE_DIR, db->dir_buf, VORB_DIR_BLOCK_SIZE, block_offset(k)) < 0) {
    int err = errno;
    // Put back the block the file held: a write cut short is cut at the same
    // byte again, so the torn part gets its old bytes back.  Whatever that
    // gives, the block is forgotten, so no later store is routed through a
    // bit the file may lack.
    *byte = before;
    int undone = durable_undo(db, VORB_FILE_DIR, db->dir_buf, VORB_DIR_BLOCK_SIZE, block_offset(k));
    db->dir_block_no = -1;
    db->dir_bits = bits_before;
    note_error(db, VORB_ERR_IO, err, VORB_FILE_DIR, k);
    errno = err;
    return undone == 0 ? -1 : -2;
  }
  grow_set_prefix(db, k, db->dir_buf);
  return 0;
}

// Whether a walk that reached node b at the end of the directory it knows
// may go on, because the file has grown since.  Takes that fresh look once
// a walk (`looked`), in views that look at all.  -1 when the length cannot
// be had.
static int walk_goes_on(vorb_handle *db, const view_ops *v, int64_t b, bool *looked) {
  if (*looked || !v->looks_at_end || state_of(db)->walk_no_look) return 0;
  *looked = true;
  int grew = v->learn_length(db);
  if (grew < 0) {
    note_error(db, VORB_ERR_IO, errno, VORB_FILE_DIR, -1);
    return -1;
  }
  return grew && b < db->dir_bits;
}

int dir_walk(vorb_handle *db, uint32_t hash, int32_t *bit, uint32_t *mask) {
  handle_state *st = state_of(db);
  const view_ops *v = st->view;
  bool looked = false;
  if (v->begin_walk != nullptr) v->begin_walk(db);
  if (st->leaf_page >= 0 && (hash & st->leaf_mask) == static_cast<uint32_t>(st->leaf_page)) {
    // Same low hash bits as the last walk's leaf: the same path, the same
    // bits, the same stop.  A pass that fetches the keys of the page it
    // holds reads no directory block.  Where other handles' splits are
    // seen as they are made, the leaf holds while its bit is clear.
    // (A leaf at the deepest level, or past DIR_MAX_BIT, is never split.)
    int32_t lb = st->leaf_bit;
    bool still_leaf = true;
    if (v->sees_now && st->leaf_mask != UINT32_MAX >> 1 && lb <= DIR_MAX_BIT) {
      if (lb >= db->dir_bits && walk_goes_on(db, v, lb, &looked) < 0) return 0;
      if (lb < db->dir_bits) {
        int set = v->bit(db, lb);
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
      int on = walk_goes_on(db, v, b, &looked);
      if (on < 0) return 0;
      if (!on) break;
    }
    int set = v->bit(db, static_cast<int32_t>(b));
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

void dir_walk_in_place(const vorb_handle *db, uint32_t hash, int32_t *bit, uint32_t *mask) {
  const handle_state *st = reinterpret_cast<const handle_state *>(db);
  const unsigned char *bits = reinterpret_cast<const unsigned char *>(st->dir_map.base);
  // Bits past the length known, or past the mapping's, read as clear.
  const int64_t known = st->dir_map.size * 8 < db->dir_bits ? st->dir_map.size * 8 : db->dir_bits;
  int d;
  int64_t b = skip_split_levels(hash, st->set_prefix, &d);
  while (d < DIR_MAX_DEPTH && b < known &&
         (bits[static_cast<uint64_t>(b) / 8] >> (static_cast<uint64_t>(b) % 8) & 1)) {
    b = 2 * b + 1 + ((hash >> d) & 1);
    d++;
  }
  *bit = b > INT32_MAX ? INT32_MAX : static_cast<int32_t>(b);
  *mask = (UINT32_C(1) << d) - 1;
}

int64_t page_read(vorb_handle *db, int32_t p, char *buf) {
  int64_t got = state_of(db)->view->read_page(db, p, buf);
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

// A write's walk re-checks, in the file, the bit it stopped at: bits are
// never cleared, so only that one can have been set since (by another
// handle's split), and then the walk goes on from fresh blocks.
static inline __attribute__((always_inline)) int walk(vorb_handle *db, uint32_t hash, bool fresh) {
  const view_ops *v = state_of(db)->view;
  for (;;) {
    if (!dir_walk(db, hash, &db->cur_bit, &db->hash_mask)) return 0;
    if (!fresh) return 1;
    int stands = v->confirm_stop(db, db->cur_bit);
    if (stands < 0) return 0;
    if (stands) return 1;
  }
}

// Inlined into both paths of locate_page: a lookup pays no extra call.
static inline __attribute__((always_inline)) int locate(vorb_handle *db, uint32_t hash,
                                                        bool fresh) {
  const view_ops *v = state_of(db)->view;
  if (!walk(db, hash, fresh)) return 0;
  int32_t p = static_cast<int32_t>(hash & db->hash_mask);
  if (holds_page(db, p) && !fresh && (v->page_current == nullptr || v->page_current(db, p)))
    return 1;
  db->page_no = -1;
  if (page_read(db, p, db->page_buf) < 0) return 0;
  db->page_no = p;
  state_of(db)->partial_page = -1;
  return 1;
}

// A mapped lookup: a page not held is searched where it lies in the
// mapping, and only the pair found is copied into page_buf, at its place in
// the page: page_no then names the key's page, which page_buf does not hold
// whole (partial_page).  A held page, a page past the length known, and one
// that looks damaged or torn go the way of a copy, which reports damage.
static int lookup_mapped(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item *value,
                         int64_t *page) {
  handle_state *st = state_of(db);
  if (!dir_walk(db, hash, &db->cur_bit, &db->hash_mask)) return 0;
  const int32_t p = static_cast<int32_t>(hash & db->hash_mask);
  *page = p;
  const int64_t off = page_offset(p);
  if (holds_page(db, p)) {
    // A view without the test trusts the page it holds.
    if (st->view->page_current == nullptr || st->view->page_current(db, p)) {
      *value = page_get_value(db->page_buf, key);
      return 1;
    }
  } else if (off + VORB_PAGE_SIZE <= st->pag_map.size) {
    const char *img = st->pag_map.base + off;
    page_span at;
    const int found = page_search_in_place(img, key, nullptr, &at);
    if (found == PAGE_ABSENT) {
      db->page_no = p;
      st->partial_page = p;
      *value = nullitem;
      return 1;
    }
    if (found == PAGE_FOUND) {
      db->page_no = -1;
      memcpy(db->page_buf + at.value, img + at.value, static_cast<size_t>(at.end - at.value));
      // The copy answers only if it still holds the key: another process
      // may be rewriting the page.  (The key is never in page_buf: the
      // caller has moved it out.)
      if (key.size == 0 || memcmp(db->page_buf + at.key, key.ptr, key.size) == 0) {
        db->page_no = p;
        st->partial_page = p;
        *value = vorb_item{db->page_buf + at.value, at.key - at.value};
        return 1;
      }
    }
  }
  if (!locate(db, hash, false)) return 0;
  *value = page_get_value(db->page_buf, key);
  return 1;
}

// A lookup whose mapping faulted: the file was cut short under it.  The call
// fails with EIO and nothing it held is trusted.
static void bus_failed(vorb_handle *db) {
  db->page_no = -1;
  state_of(db)->leaf_page = -1;
  note_error(db, VORB_ERR_IO, EIO, VORB_FILE_PAG, -1);
  errno = EIO;
}

int locate_value(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item *value, int64_t *page) {
  handle_state *st = state_of(db);
  *value = nullitem;
  if (!st->view->mapped) {
    int ok = locate(db, hash, false);
    *page = db->page_no;
    if (ok) *value = page_get_value(db->page_buf, key);
    return ok;
  }
  *page = -1;
  bus_guard g;
  if (BUS_FAULTED(g, st)) {
    bus_failed(db);
    *value = nullitem;
    return 0;
  }
  int ok = lookup_mapped(db, hash, key, value, page);
  bus_leave(&g);
  return ok;
}

int append_where_mapped(vorb_handle *db, uint32_t hash, vorb_item key, vorb_item value) {
  handle_state *st = state_of(db);
  bus_guard g;
  if (BUS_FAULTED(g, st)) {
    bus_failed(db);
    return -1;
  }
  int rc = walk(db, hash, true) ? 0 : -1;
  const int32_t p = static_cast<int32_t>(hash & db->hash_mask);
  bool full = false;
  if (rc == 0 && map_append_pair(st, p, key, value, &full)) {
    db->page_no = p;
    st->partial_page = p;
    rc = 1;
  } else if (full) {
    // The search has just checked the page whole, and this writer is the
    // only one: the copy needs neither the walk nor the check again.
    memcpy(db->page_buf, st->pag_map.base + page_offset(p), VORB_PAGE_SIZE);
    db->page_no = p;
    st->partial_page = -1;
    rc = 2;
  }
  bus_leave(&g);
  return rc;
}

int locate_page(vorb_handle *db, uint32_t hash, bool fresh) {
  handle_state *st = state_of(db);
  if (!st->view->mapped) return locate(db, hash, fresh);
  bus_guard g;
  if (BUS_FAULTED(g, st)) {
    bus_failed(db);
    return 0;
  }
  int rc = locate(db, hash, fresh);
  bus_leave(&g);
  return rc;
}
