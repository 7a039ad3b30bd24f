// The views of view.h.  Each is a table of small functions; the walk and
// the pass call through it and never ask which mode a handle is in.
#include "view.h"

#include <errno.h>
#include <string.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "map.h"
#include "shared.h"
#include "txn.h"

// Mapping and unmapping cost more than a few reads: a handle that is closed
// again after a lookup or two (a command-line tool, a short script) reads
// its first pages with pread, just as freshly, and maps the files after.
static const int32_t kReadsBeforeMapping = 16;

/* ------------------------------------------------------------ reading pages */

static int64_t pread_page(vorb_handle *db, int32_t p, char *buf) {
  int64_t got = io_read_count(db->page_fd, buf, VORB_PAGE_SIZE, page_offset(p));
  handle_state *st = state_of(db);
  if ((st->options & VORB_OPT_MAPPED) && st->reads_unmapped >= 0 &&
      ++st->reads_unmapped > kReadsBeforeMapping && map_both(st) == 0)
    view_select(db);
  return got;
}

static int64_t mapped_page(vorb_handle *db, int32_t p, char *buf) {
  handle_state *st = state_of(db);
  return map_copy(&st->pag_map, db->page_fd, page_offset(p), buf, VORB_PAGE_SIZE);
}

// The default mode trusts what it read (page_current null); the shared mode
// also, for as long as the store's change counter says (shared_read_begin
// forgets the page).
static bool never(vorb_handle *, int32_t) { return false; }

// A mapped handle takes the page as the file has it now, every time; when
// it is still the page held, there is nothing to copy or check.
static bool mapped_same(vorb_handle *db, int32_t p) {
  const mapped_file &m = state_of(db)->pag_map;
  const int64_t off = page_offset(p);
  return off + VORB_PAGE_SIZE <= m.size && memcmp(m.base + off, db->page_buf, VORB_PAGE_SIZE) == 0;
}

/* -------------------------------------------------------- the directory */

// Bit b of a mapped directory, b below dir_bits.
static int mapped_bit(vorb_handle *db, int32_t b) {
  const mapped_file &m = state_of(db)->dir_map;
  if (b / 8 >= m.size) return 0;
  return (static_cast<unsigned char>(m.base[b / 8]) >> (b % 8)) & 1;
}

// Before a handle that sees the files as they are now has mapped them,
// each walk reads its blocks afresh.
static void forget_block(vorb_handle *db) { db->dir_block_no = -1; }

// set_prefix over a mapped directory, as far as the file is known.
// Every walk asks; the bit that ends the prefix is almost always still clear.
static void grow_mapped_prefix(vorb_handle *db) {
  handle_state *st = state_of(db);
  int64_t known = st->dir_map.size * 8;
  int64_t end = known < db->dir_bits ? known : db->dir_bits;
  int32_t b = st->set_prefix;
  if (b < end && !((static_cast<unsigned char>(st->dir_map.base[b / 8]) >> (b % 8)) & 1)) return;
  extend_set_prefix(st, st->dir_map.base, 0, end);
}

static int never_learns(vorb_handle *) { return 0; }

// The directory's present length, from fstat.
static int learn_dir(vorb_handle *db) {
  mapped_file *m = &state_of(db)->dir_map;
  if (map_refresh(m, db->dir_fd) < 0) return -1;
  // Bits of whole bytes only: dir_bits stays below 2^31 as the open made sure.
  int64_t bits = m->size * 8;
  if (bits < db->dir_bits && state_of(db)->shared != nullptr) {
    // Emptied by a truncating open (a change in the shared mode): the bits
    // known to be set are gone.
    handle_state *st = state_of(db);
    db->dir_bits = static_cast<int32_t>(bits);
    db->dir_block_no = -1;
    dir_forget_copies(st, false);
    st->set_prefix = 0;
    st->leaf_page = -1;
    return 1;
  }
  if (bits <= db->dir_bits) return 0;
  db->dir_bits = bits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bits);
  return 1;
}

// Both lengths: a shared reader learns them once per split elsewhere, so
// that its copies never need an fstat of their own.
static int learn_both(vorb_handle *db) {
  if (map_refresh(&state_of(db)->pag_map, db->page_fd) < 0) return -1;
  return learn_dir(db);
}

static int stands(vorb_handle *, int32_t) { return 1; }

// A shared reader is told to look again (shared.cc's catch up) when another
// handle has split a page since: the copies of the blocks it kept may all be
// stale.
static int learn_dir_anew(vorb_handle *db) {
  dir_forget_copies(state_of(db), false);
  return learn_dir(db);
}

/* --------------------------------------------------------------- tables */

//                                read_page    page_current  bit           begin_walk
//                                learn_length confirm_stop  looks mapped  sees_now
static const view_ops file_view = {pread_page, nullptr, dir_copy_bit, nullptr,
                                   never_learns, dir_confirm_stop, false, false, false};
// A writer that holds the lock exclusively is the only handle that writes
// (of those that take the lock): no bit its walk stopped at can have been
// set behind it.
static const view_ops locked_writer_view = {pread_page, nullptr, dir_copy_bit, nullptr,
                                            never_learns, stands, false, false, false};
static const view_ops fresh_view = {pread_page, never, dir_bit_test, forget_block,
                                    learn_dir, stands, true, false, true};
static const view_ops mapped_view = {mapped_page, mapped_same, mapped_bit, grow_mapped_prefix,
                                     learn_dir, stands, true, true, true};
// A shared handle is told by the store's counters when its copies are
// stale, and writes only while it holds the writers' mutex.
static const view_ops shared_file_view = {pread_page, nullptr, dir_copy_bit, nullptr,
                                          learn_dir_anew, stands, false, false, true};
static const view_ops shared_mapped_view = {mapped_page, nullptr, mapped_bit, grow_mapped_prefix,
                                            learn_both, stands, false, true, true};

// Inside a transaction: pages and blocks from its overlay, else read with
// pread (also under a mapping, which a fault would need guarded); nothing
// held goes stale, since the transaction holds the store.
static const view_ops txn_view = {txn_read_page, nullptr, dir_bit_test, nullptr,
                                  never_learns, stands, false, false, false};

void view_select(vorb_handle *db) {
  handle_state *st = state_of(db);
  const bool mapped = st->pag_map.base != nullptr;
  // The blocks kept before a transaction lack what it writes, and those
  // read inside one hold what an abort drops.
  if (st->txn != nullptr || st->view == &txn_view) dir_forget_copies(st, false);
  if (st->txn != nullptr)
    st->view = &txn_view;
  else if (st->shared != nullptr)
    st->view = mapped ? &shared_mapped_view : &shared_file_view;
  else if (mapped)
    st->view = &mapped_view;
  else if (st->options & VORB_OPT_MAPPED)
    st->view = &fresh_view;
  else if ((st->options & VORB_OPT_LOCK) && !(db->flags & VORB_FLAG_READONLY))
    st->view = &locked_writer_view;
  else
    st->view = &file_view;
}

int view_write(vorb_handle *db, int fd, const char *buf, size_t n, int64_t off) {
  handle_state *st = state_of(db);
  if (st->shared != nullptr) shared_writing(st, fd == db->page_fd ? off / VORB_PAGE_SIZE : -1);
  if (io_write_at(fd, buf, n, off) < 0) return -1;
  map_grew(fd == db->page_fd ? &st->pag_map : &st->dir_map, off + static_cast<int64_t>(n));
  return 0;
}
