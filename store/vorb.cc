// The exported functions: opening and closing, fetch, delete, store with
// the page split, and key iteration.

#include "vorb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "page.h"

VORB_EXPORT vorb_item nullitem;  // zero-filled: no item

// A directory file this large would overflow the signed 32-bit bit count.
static const off_t kDirFileLimit = static_cast<off_t>(1) << 28;

static const char kSplitMessage[] = "vorb: cannot insert after SPLTMAX attempts.\n";

/* ---------------------------------------------------------------- opening */

VORB_EXPORT vorb_handle *vorb_open(const char *name, int flags, int mode) {
  return vorb_open_with(name, flags, mode, 0);
}

VORB_EXPORT vorb_handle *vorb_prep(const char *dir_name, const char *page_name, int flags,
                                   int mode) {
  return vorb_prep_with(dir_name, page_name, flags, mode, 0);
}

VORB_EXPORT vorb_handle *vorb_open_with(const char *name, int flags, int mode,
                                        uint32_t options) {
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = strlen(name);
  char *names = static_cast<char *>(malloc(2 * len + 10));
  if (names == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  char *dir_name = names;
  char *page_name = names + len + 5;
  memcpy(dir_name, name, len);
  memcpy(dir_name + len, ".dir", 5);
  memcpy(page_name, name, len);
  memcpy(page_name + len, ".pag", 5);
  vorb_handle *db = vorb_prep_with(dir_name, page_name, flags, mode, options);
  int saved = errno;
  free(names);
  errno = saved;
  return db;
}

VORB_EXPORT vorb_handle *vorb_prep_with(const char *dir_name, const char *page_name,
                                        int flags, int mode, uint32_t options) {
  if (options != 0) {
    errno = EINVAL;
    return nullptr;
  }
  handle_state *state = static_cast<handle_state *>(malloc(sizeof(handle_state)));
  if (state == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  state->leaf_page = -1;
  state->set_prefix = 0;
  state->options = options;
  state->error = vorb_error_info{VORB_ERR_NONE, 0, 0, -1};
  vorb_handle *db = &state->pub;
  db->flags = 0;
  db->hash_mask = 0;
  db->iter_page = 0;
  db->iter_key = 0;
  db->cur_bit = 0;
  if (flags & O_WRONLY) flags = (flags & ~O_WRONLY) | O_RDWR;
  if ((flags & O_ACCMODE) == O_RDONLY) db->flags |= FLAG_READONLY;

  struct stat st;
  int saved;
  db->page_fd = vorb_sys.open(page_name, flags, static_cast<mode_t>(mode));
  if (db->page_fd < 0) goto fail_page;
  db->dir_fd = vorb_sys.open(dir_name, flags, static_cast<mode_t>(mode));
  if (db->dir_fd < 0) goto fail_dir;
  if (vorb_sys.fstat(db->dir_fd, &st) < 0) goto fail_stat;
  if (st.st_size >= kDirFileLimit) {
    errno = EFBIG;
    goto fail_stat;
  }

  db->dir_block_no = st.st_size == 0 ? 0 : -1;  // an empty file is block 0, all clear
  db->page_no = -1;
  db->dir_bits = static_cast<int32_t>(st.st_size * 8);
  memset(db->page_buf, 0, sizeof db->page_buf);
  memset(db->dir_buf, 0, sizeof db->dir_buf);
  return db;

fail_stat:
  saved = errno;
  vorb_sys.close(db->dir_fd);
  errno = saved;
fail_dir:
  saved = errno;
  vorb_sys.close(db->page_fd);
  errno = saved;
fail_page:
  saved = errno;
  free(db);
  errno = saved;
  return nullptr;
}

VORB_EXPORT void vorb_close(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return;
  }
  vorb_sys.close(db->dir_fd);
  vorb_sys.close(db->page_fd);
  free(db);
}

/* ------------------------------------------------------------------- hash */

VORB_EXPORT int32_t vorb_hash(const char *data, int32_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  uint32_t h = 0;
  for (int32_t i = 0; i < len; i++) h = p[i] + h * 65587u;
  return static_cast<int32_t>(h);
}

static uint32_t item_hash(vorb_item item) {
  return static_cast<uint32_t>(vorb_hash(item.ptr, item.size));
}

/* ---------------------------------------------------------- fetch, delete */

static bool bad_key(vorb_item key) { return key.ptr == nullptr || key.size < 0; }

// The errno with which a write is refused before anything is touched, or 0.
// A read-only handle is refused before the sizes are looked at.
static int refuse_write(const vorb_handle *db, vorb_item key) {
  if (db == nullptr || bad_key(key)) return EINVAL;
  if (db->flags & FLAG_READONLY) return EPERM;
  return 0;
}

// An item pointing into page_buf would change under us when another page
// is read; such an item is moved to `copy` (PAGE_SIZE bytes) first.
static vorb_item detach_item(const vorb_handle *db, vorb_item item, char *copy) {
  const char *buf = db->page_buf;
  if (item.ptr != nullptr && item.ptr >= buf && item.ptr < buf + PAGE_SIZE &&
      item.size <= PAGE_SIZE) {
    memcpy(copy, item.ptr, item.size);
    item.ptr = copy;
  }
  return item;
}

static int write_page(vorb_handle *db, const char *page, int32_t page_no) {
  return io_write_at(db->page_fd, page, PAGE_SIZE, page_offset(page_no));
}

// Removes from `page` (page `home` of the depth whose mask is `mask`) the
// pairs whose hash leads elsewhere: copies an interrupted split left on the
// old page.  No lookup reaches them, and a pass would return them for good,
// even after their key is deleted.  A page without them is left as it is.
static void drop_strays(char *page, uint32_t home, uint32_t mask) {
  for (;;) {
    int n = page_entry(page, 0);
    int end = PAGE_SIZE;
    vorb_item stray = nullitem;
    for (int i = 1; i < n && stray.ptr == nullptr; i += 2) {
      int k = page_entry(page, i);
      vorb_item key = {page + k, end - k};
      if ((item_hash(key) & mask) != home) stray = key;
      end = page_entry(page, i + 1);
    }
    if (stray.ptr == nullptr) return;
    char copy[PAGE_SIZE];
    memcpy(copy, stray.ptr, stray.size);
    stray.ptr = copy;
    page_delete_pair(page, stray);
  }
}

VORB_EXPORT vorb_item vorb_fetch(vorb_handle *db, vorb_item key) {
  if (db == nullptr || bad_key(key)) {
    errno = EINVAL;
    return nullitem;
  }
  char key_copy[PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  if (!locate_page(db, item_hash(key))) {
    db->flags |= FLAG_IOERR;
    return nullitem;
  }
  return page_get_value(db->page_buf, key);
}

VORB_EXPORT int32_t vorb_delete(vorb_handle *db, vorb_item key) {
  if (int err = refuse_write(db, key)) {
    errno = err;
    return -1;
  }
  char key_copy[PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  if (!locate_page(db, item_hash(key))) {
    db->flags |= FLAG_IOERR;
    return -1;
  }
  if (!page_delete_pair(db->page_buf, key)) return -1;
  drop_strays(db->page_buf, static_cast<uint32_t>(db->page_no), db->hash_mask);
  if (write_page(db, db->page_buf, db->page_no) < 0) {
    db->flags |= FLAG_IOERR;
    db->page_no = -1;  // the buffer no longer matches the file
    return -1;
  }
  return 0;
}

/* ------------------------------------------------------ store and split */

// Splits the pairs of `src`, page `home` of the depth whose mask is s - 1,
// by the hash bit `s`: those with the bit clear go to `lo`, the others to
// `hi`, each half keeping their table order.  Pairs that do not belong on
// `src` at all (see drop_strays) go to neither.
static void split_page(const char *src, uint32_t home, uint32_t s, char *lo, char *hi) {
  memset(lo, 0, PAGE_SIZE);
  memset(hi, 0, PAGE_SIZE);
  int n = page_entry(src, 0);
  int end = PAGE_SIZE;
  for (int i = 1; i < n; i += 2) {
    int k = page_entry(src, i);
    int v = page_entry(src, i + 1);
    vorb_item key = {const_cast<char *>(src) + k, end - k};
    vorb_item value = {const_cast<char *>(src) + v, k - v};
    uint32_t h = item_hash(key);
    if ((h & (s - 1)) == home) page_put_pair(h & s ? hi : lo, key, value);
    end = v;
  }
}

// How many splits give the pair room in the key's half of `page` (which is
// split at depth mask+1, node `bit`): 1 to SPLTMAX, 0 when none does, -1
// when the tree cannot grow that deep.  Makes exactly the decisions of the
// split loop, in memory.
static int splits_needed(const char *page, uint32_t hash, uint32_t mask, int64_t bit,
                         int32_t need) {
  char work[PAGE_SIZE], lo[PAGE_SIZE], hi[PAGE_SIZE];
  memcpy(work, page, PAGE_SIZE);
  for (int attempt = 1; attempt <= SPLTMAX; attempt++) {
    // The new page number (page | s) and dir_bits must stay signed 32-bit.
    if (mask >= (UINT32_C(1) << 30) || bit > DIR_MAX_BIT) return -1;
    uint32_t s = mask + 1;
    split_page(work, hash & mask, s, lo, hi);
    const char *half = hash & s ? hi : lo;
    if (page_fits(half, need)) return attempt;
    memcpy(work, half, PAGE_SIZE);
    bit = 2 * bit + (hash & s ? 2 : 1);
    mask = mask << 1 | 1;
  }
  return 0;
}

// Runs `splits` splits of the held page and stores the pair in the last
// key half.  `kept` is the page as it stands in the file and `page` the same
// page without the key's old pair (equal in insert mode): decisions follow
// `page`, while every image written before the pair goes in keeps the old
// pair, so a failure part way leaves the old value reachable.
//
// Each split writes the half with the new, higher page number first, then
// the directory bit, then the half that keeps the old number: until the bit
// is on disk the new page is unreachable, and after it the old page still
// holds every pair, so a crash between any two writes loses nothing.
static int32_t split_and_store(vorb_handle *db, uint32_t hash, const char *kept,
                               const char *page, vorb_item key, vorb_item value, int splits) {
  char w[PAGE_SIZE], d[PAGE_SIZE];
  char w_lo[PAGE_SIZE], w_hi[PAGE_SIZE], d_lo[PAGE_SIZE], d_hi[PAGE_SIZE];
  memcpy(w, kept, PAGE_SIZE);
  memcpy(d, page, PAGE_SIZE);
  int32_t page_no = db->page_no;
  for (int attempt = 1;; attempt++) {
    uint32_t s = db->hash_mask + 1;
    int32_t new_no = static_cast<int32_t>((hash & db->hash_mask) | s);
    bool key_high = (hash & s) != 0;
    bool last = attempt == splits;
    split_page(w, hash & db->hash_mask, s, w_lo, w_hi);
    split_page(d, hash & db->hash_mask, s, d_lo, d_hi);
    char *key_half = key_high ? d_hi : d_lo;
    if (last) page_put_pair(key_half, key, value);
    // The half without the key is the same in both images.
    const char *high = key_high ? (last ? d_hi : w_hi) : d_hi;
    const char *low = key_high ? d_lo : (last ? d_lo : w_lo);
    if (write_page(db, high, new_no) < 0 || dir_bit_set(db, db->cur_bit) < 0 ||
        write_page(db, low, page_no) < 0) {
      db->flags |= FLAG_IOERR;
      db->page_no = -1;
      return -1;
    }
    if (key_high) page_no = new_no;
    if (last) {
      memcpy(db->page_buf, key_half, PAGE_SIZE);
      db->page_no = page_no;
      return 0;
    }
    memcpy(w, key_high ? w_hi : w_lo, PAGE_SIZE);
    memcpy(d, key_half, PAGE_SIZE);
    db->cur_bit = 2 * db->cur_bit + (key_high ? 2 : 1);
    db->hash_mask = db->hash_mask << 1 | 1;
  }
}

VORB_EXPORT int32_t vorb_store(vorb_handle *db, vorb_item key, vorb_item value, int32_t mode) {
  if (int err = refuse_write(db, key)) {
    errno = err;
    return -1;
  }
  if (value.size < 0 || (value.ptr == nullptr && value.size > 0) ||
      static_cast<int64_t>(key.size) + value.size > PAIR_MAX) {
    errno = EINVAL;
    return -1;
  }
  char key_copy[PAGE_SIZE], value_copy[PAGE_SIZE];
  key = detach_item(db, key, key_copy);
  value = detach_item(db, value, value_copy);
  uint32_t hash = item_hash(key);
  if (!locate_page(db, hash)) {
    db->flags |= FLAG_IOERR;
    return -1;
  }
  int n = page_entry(db->page_buf, 0);
  if (mode != VORB_REPLACE && n > 0 && page_find_key(db->page_buf, n, key)) return 1;

  // The held page stays as the file has it until a write succeeds.
  char page[PAGE_SIZE];
  memcpy(page, db->page_buf, PAGE_SIZE);
  if (mode == VORB_REPLACE) page_delete_pair(page, key);
  drop_strays(page, hash & db->hash_mask, db->hash_mask);
  int32_t need = key.size + value.size;
  if (page_fits(page, need)) {
    page_put_pair(page, key, value);
    if (write_page(db, page, db->page_no) < 0) {
      db->flags |= FLAG_IOERR;
      db->page_no = -1;
      return -1;
    }
    memcpy(db->page_buf, page, PAGE_SIZE);
    return 0;
  }

  // Decide before writing anything: a pair that no split can place must
  // leave both files as they are.
  int splits = splits_needed(page, hash, db->hash_mask, db->cur_bit, need);
  if (splits <= 0) {
    if (splits == 0) {
      ssize_t ignored = write(2, kSplitMessage, sizeof kSplitMessage - 1);
      (void)ignored;
    } else {
      errno = EFBIG;
    }
    db->flags |= FLAG_IOERR;
    return -1;
  }
  return split_and_store(db, hash, db->page_buf, page, key, value, splits);
}

/* ---------------------------------------------------------- iteration */

static vorb_item end_pass(vorb_handle *db) {
  db->flags |= FLAG_IOERR;
  db->page_no = -1;
  return nullitem;
}

// After an empty page, moves the cursor over any hole that follows: a hole
// reads as empty pages, so the keys returned are the same, but a sparse
// file of many gigabytes is not read page by page.
static void skip_holes(vorb_handle *db) {
  int64_t next = page_offset(static_cast<int64_t>(db->iter_page) + 1);
  int64_t data = io_next_data(db->page_fd, next);
  if (data <= next) return;  // no hole, or the system cannot tell
  int64_t page = data / PAGE_SIZE;
  if (page <= INT32_MAX) db->iter_page = static_cast<int32_t>(page - 1);
}

// The step both iteration calls make: the next key of the held page, or of
// the next page of the file that has one.
static vorb_item next_key(vorb_handle *db) {
  for (;;) {
    if (db->page_no != -1) {
      vorb_item key = page_nth_key(db->page_buf, db->iter_key++);
      if (key.ptr != nullptr) return key;
    }
    db->iter_key = 0;
    if (db->iter_page == INT32_MAX) return end_pass(db);  // no page number beyond
    db->iter_page++;
    // Reading at the page's own offset needs no seek, whatever other calls
    // did to the file in between.
    int64_t got = io_read_count(db->page_fd, db->page_buf, PAGE_SIZE, page_offset(db->iter_page));
    if (got <= 0) return end_pass(db);  // end of the file, or a failed read
    if (!page_is_valid(db->page_buf)) return end_pass(db);
    db->page_no = db->iter_page;
    if (page_entry(db->page_buf, 0) == 0) skip_holes(db);
  }
}

VORB_EXPORT vorb_item vorb_firstkey(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return nullitem;
  }
  // An empty page file reads as an empty page 0.
  if (io_read_at(db->page_fd, db->page_buf, PAGE_SIZE, 0) < 0) return end_pass(db);
  if (!page_is_valid(db->page_buf)) return end_pass(db);
  db->iter_key = 0;
  db->page_no = 0;
  db->iter_page = 0;
  return next_key(db);
}

VORB_EXPORT vorb_item vorb_nextkey(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return nullitem;
  }
  return next_key(db);
}

/* ----------------------------------------------------------------- errors */

VORB_EXPORT int vorb_error(const vorb_handle *db, vorb_error_info *info) {
  if (db == nullptr) {
    errno = EINVAL;
    if (info != nullptr) *info = vorb_error_info{VORB_ERR_NONE, 0, 0, -1};
    return VORB_ERR_NONE;
  }
  const vorb_error_info &e = reinterpret_cast<const handle_state *>(db)->error;
  if (info != nullptr) *info = e;
  return e.kind;
}

VORB_EXPORT void vorb_clear_error(vorb_handle *db) {
  if (db == nullptr) {
    errno = EINVAL;
    return;
  }
  note_error(db, VORB_ERR_NONE, 0, 0, -1);
}
