#include "map.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "handle.h"
#include "dir.h"
#include "io.h"
#include "journal.h"
#include "page.h"
#include "sigbus.h"
#include "undo.h"

// Mappings reserve room beyond the file so that a growing store is seldom
// remapped: twice the file, at least this much.
static const uint64_t kMinReserve = UINT64_C(64) << 20;

static uint64_t reserve_for(int64_t size) {
  uint64_t want = 2 * static_cast<uint64_t>(size);
  return want < kMinReserve ? kMinReserve : want;
}

static int map_file(mapped_file *m, int fd, int64_t size, bool writable) {
  m->length = reserve_for(size);
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *p = vorb_sys.mmap(nullptr, m->length, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    m->base = nullptr;
    return -1;
  }
  m->base = static_cast<char *>(p);
  m->size = size;
  return 0;
}

// Records that the file is at least `size` bytes long, moving the mapping
// when it no longer reaches that far.  0, or -1 with errno (the old mapping
// then stays as it was).
static int grow_to(mapped_file *m, int64_t size) {
  if (size <= m->size) return 0;
  if (m->base != nullptr && static_cast<uint64_t>(size) > m->length) {
    uint64_t length = reserve_for(size);
    void *p = vorb_sys.mremap(m->base, m->length, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return -1;
    m->base = static_cast<char *>(p);
    m->length = length;
  }
  m->size = size;
  return 0;
}

int map_refresh(mapped_file *m, int fd) {
  struct stat st;
  if (vorb_sys.fstat(fd, &st) < 0) return -1;
  // A file emptied by a truncating open is shorter now: nothing past its
  // end may be touched.
  if (st.st_size < m->size) m->size = st.st_size;
  return grow_to(m, st.st_size);
}

void map_grew(mapped_file *m, int64_t end) {
  // When the mapping cannot follow, the next read past it takes a fresh
  // look at the file and tries again.
  grow_to(m, end);
}

void map_prepare(handle_state *st, int64_t pag_size, int64_t dir_size) {
  st->map_writes = false;
  st->pag_map = mapped_file{nullptr, 0, pag_size};
  st->dir_map = mapped_file{nullptr, 0, dir_size};
  st->reads_unmapped = 0;
}

// File systems that write a changed block elsewhere (copy on write): a
// store through a mapping may then need room that a full disk lacks, and
// would fault instead of failing.
static const long kCopyOnWrite[] = {
    0x9123683e,  // btrfs
    0x58465342,  // XFS (reflinks)
    0x2fc12fc1,  // ZFS
    0xca451a4e,  // bcachefs
};

// Whether a handle may write through its mappings: a writer opened with
// VORB_OPT_MAPPED and no mode of its own for writes (the shared and sync
// modes keep pwrite), on a file system that overwrites in place and whose
// blocks are at least a memory page, so that a store into a page that holds
// data never needs a block allocated.
static bool may_write_through(handle_state *st) {
  if ((st->pub.flags & VORB_FLAG_READONLY) || (st->options & (VORB_OPT_SHARED | VORB_OPT_SYNC)) ||
      durable_active(st))
    return false;
  struct statfs fs;
  if (vorb_sys.fstatfs(st->pub.page_fd, &fs) < 0) return false;
  for (long type : kCopyOnWrite)
    if (static_cast<long>(fs.f_type) == type) return false;
  return fs.f_bsize >= sysconf(_SC_PAGESIZE);
}

int map_both(handle_state *st) {
  struct stat pag, dir;
  const bool writes = may_write_through(st);
  if (vorb_sys.fstat(st->pub.page_fd, &pag) < 0 || vorb_sys.fstat(st->pub.dir_fd, &dir) < 0 ||
      map_file(&st->pag_map, st->pub.page_fd, pag.st_size, writes) < 0 ||
      map_file(&st->dir_map, st->pub.dir_fd, dir.st_size, writes) < 0) {
    map_close(st);
    st->reads_unmapped = -1;
    return -1;
  }
  st->map_writes = writes;
  // A file another program truncates under the mapping must fail a call,
  // not kill the process.
  sigbus_install();
  return 0;
}

void map_close(handle_state *st) {
  st->map_writes = false;
  mapped_file *maps[] = {&st->pag_map, &st->dir_map};
  for (mapped_file *m : maps) {
    if (m->base != nullptr) vorb_sys.munmap(m->base, m->length);
    m->base = nullptr;
  }
}

int64_t map_copy(mapped_file *m, int fd, int64_t off, char *buf, int64_t n) {
  if (off + n > m->size && map_refresh(m, fd) < 0) return -1;
  int64_t have = m->size - off;
  if (have < 0) have = 0;
  if (have > n) have = n;
  if (have > 0) memcpy(buf, m->base + off, static_cast<size_t>(have));
  memset(buf + have, 0, static_cast<size_t>(n - have));
  return have;
}

// The count of a page, stored last and in one store: a process killed
// before it leaves the page as it was, after it the page as changed.
static void store_count(char *page, int n) {
  const unsigned char le[2] = {static_cast<unsigned char>(n & 0xff),
                               static_cast<unsigned char>((n >> 8) & 0xff)};
  uint16_t word;
  memcpy(&word, le, sizeof word);
  __atomic_store_n(reinterpret_cast<uint16_t *>(page), word, __ATOMIC_RELEASE);
}

// Pairs appended or the last ones dropped: made in place so that the page
// is whole at every moment, the count stored last.  False when the change
// is of another kind.
static bool grow_or_cut_in_place(char *dst, const char *page, const char *prior, int before,
                                 int after) {
  if (after == before) return false;
  if (after < before) {
    // The last pairs dropped: the count alone changes.
    if (memcmp(page + 2, prior + 2, VORB_PAGE_SIZE - 2) != 0) return false;
  } else {
    // Pairs appended: their data below the old lowest offset and their
    // entries past the old count are new; every other byte is the same.
    const int old_low = page_entry(prior, before), new_low = page_entry(page, after);
    const int old_table = 2 + 2 * before, new_table = 2 + 2 * after;
    if (new_low < new_table || new_low > old_low ||
        memcmp(page + 2, prior + 2, old_table - 2) != 0 ||
        memcmp(page + new_table, prior + new_table, new_low - new_table) != 0 ||
        memcmp(page + old_low, prior + old_low, VORB_PAGE_SIZE - old_low) != 0)
      return false;
    memcpy(dst + new_low, page + new_low, old_low - new_low);
    memcpy(dst + old_table, page + old_table, new_table - old_table);
  }
  store_count(dst, after);
  return true;
}

// Whether the memory page holding the page at `off` is known to have its
// blocks on the disk: another page in it holds pairs.  (The file system's
// blocks are at least a memory page, see may_write_through.)  A page in a
// hole, or past the end, is never stored into through the mapping.
static bool block_holds_data(const mapped_file &m, int64_t off) {
  const int64_t mem_page = sysconf(_SC_PAGESIZE);
  const int64_t first = off & ~(mem_page - 1);
  for (int64_t q = first; q < first + mem_page && q + VORB_PAGE_SIZE <= m.size; q += VORB_PAGE_SIZE)
    if (q != off && page_entry(m.base + q, 0) != 0) return true;
  return false;
}

// The writes themselves, inside the guard of map_write_page.  Any change
// but an append or a cut (a compaction) moves pairs within the page, and is
// made in place only with the old image kept in the undo slot.
static int write_page_in_place(handle_state *st, int32_t p, const char *page, const char *prior,
                               bool prior_seen) {
  mapped_file &m = st->pag_map;
  const int64_t off = page_offset(p);
  if (off + VORB_PAGE_SIZE > m.size) return 0;
  char *dst = m.base + off;
  const int before = page_entry(prior, 0), after = page_entry(page, 0);
  // A page without pairs (the new half of a split) may lie in a hole,
  // unless a page beside it in the same block holds pairs: asked first, so
  // that a page in a hole is not read only to be written with pwrite.
  if (before <= 0 && (after <= 0 || !block_holds_data(m, off))) return 0;
  // The change must be built on the page as the file has it; an image this
  // call copied from the mapping (or wrote there) is that already.
  if (!prior_seen && memcmp(dst, prior, VORB_PAGE_SIZE) != 0) return 0;
  if (before <= 0) {
    // Written as an append is, its count last.
    memcpy(dst + 2, page + 2, VORB_PAGE_SIZE - 2);
    store_count(dst, after);
    return 1;
  }
  if (grow_or_cut_in_place(dst, page, prior, before, after)) return 1;
  return undo_rewrite(st, dst, p, page, prior);
}

bool map_append_pair(handle_state *st, int32_t p, vorb_item key, vorb_item value, bool *full) {
  mapped_file &m = st->pag_map;
  const int64_t off = page_offset(p);
  *full = false;
  if (!st->map_writes || off + VORB_PAGE_SIZE > m.size) return false;
  char *dst = m.base + off;
  // Checks the page whole as it searches it.
  if (page_search_in_place(dst, key) != PAGE_ABSENT) return false;
  const int n = page_entry(dst, 0);
  if (n <= 0) return false;
  if (!page_fits(dst, key.size + value.size)) {
    *full = true;
    return false;
  }
  // Laid out as page_put_pair lays it out, the count stored last.
  const int key_at = page_entry(dst, n) - key.size, value_at = key_at - value.size;
  if (key.size > 0) memcpy(dst + key_at, key.ptr, key.size);
  if (value.size > 0) memcpy(dst + value_at, value.ptr, value.size);
  page_set_entry(dst, n + 1, key_at);
  page_set_entry(dst, n + 2, value_at);
  store_count(dst, n + 2);
  return true;
}

int map_write_page(vorb_handle *db, int32_t p, const char *page, const char *prior,
                   bool prior_seen) {
  handle_state *st = state_of(db);
  bus_guard g;
  // Nothing was written, since a page never straddles a memory page, and
  // there is no page to put back.  Either the file was cut short under the
  // mapping, or the disk has no room for the block (a full disk): pwrite
  // then says so (ENOSPC), or finds room.
  if (BUS_FAULTED(g, st)) {
    undo_disarm(st);
    struct stat now;
    if (vorb_sys.fstat(db->page_fd, &now) == 0 && now.st_size >= page_offset(p) + VORB_PAGE_SIZE)
      return 0;
    note_error(db, VORB_ERR_IO, EIO, VORB_FILE_PAG, p);
    errno = EIO;
    return -1;
  }
  const int done = write_page_in_place(st, p, page, prior, prior_seen);
  bus_leave(&g);
  return done;
}

static bool write_dir_byte_in_place(handle_state *st, int32_t k, const char *block, int at,
                                    char value) {
  mapped_file &m = st->dir_map;
  const int64_t off = block_offset(k);
  if (off + VORB_DIR_BLOCK_SIZE > m.size) return false;
  char *dst = m.base + off;
  if (memcmp(dst, block, VORB_DIR_BLOCK_SIZE) != 0) return false;
  bool has_data = false;
  for (int i = 0; i < VORB_DIR_BLOCK_SIZE && !has_data; i += 8) {
    uint64_t w;
    memcpy(&w, block + i, sizeof w);
    has_data = w != 0;
  }
  if (!has_data) return false;
  __atomic_store_n(dst + at, value, __ATOMIC_RELEASE);
  return true;
}

int map_write_dir_byte(vorb_handle *db, int32_t k, const char *block, int at, char value) {
  handle_state *st = state_of(db);
  bus_guard g;
  if (BUS_FAULTED(g, st)) return -1;
  bool done = write_dir_byte_in_place(st, k, block, at, value);
  bus_leave(&g);
  return done ? 1 : 0;
}
