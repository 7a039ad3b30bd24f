#include "map.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "dir.h"
#include "handle.h"
#include "io.h"

// Mapping and unmapping cost more than a few reads: a handle that is closed
// again after a lookup or two (a command-line tool, a short script) reads
// its first pages with pread, just as freshly, and maps the files after.
static const int32_t kReadsBeforeMapping = 16;

// Mappings reserve room beyond the file so that a growing store is seldom
// remapped: twice the file, at least this much.
static const uint64_t kMinReserve = UINT64_C(64) << 20;

static uint64_t reserve_for(int64_t size) {
  uint64_t want = 2 * static_cast<uint64_t>(size);
  return want < kMinReserve ? kMinReserve : want;
}

static int map_file(mapped_file *m, int fd, int64_t size) {
  m->length = reserve_for(size);
  void *p = vorb_sys.mmap(nullptr, m->length, PROT_READ, MAP_SHARED, fd, 0);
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

// Takes the file's present length.  0, or -1 with errno.
static int refresh(mapped_file *m, int fd) {
  struct stat st;
  if (vorb_sys.fstat(fd, &st) < 0) return -1;
  return grow_to(m, st.st_size);
}

bool sees_now(const vorb_handle *db) {
  return reinterpret_cast<const handle_state *>(db)->options & VORB_OPT_MAPPED;
}

bool is_mapped(const vorb_handle *db) {
  return reinterpret_cast<const handle_state *>(db)->pag_map.base != nullptr;
}

void map_prepare(handle_state *st, int64_t pag_size, int64_t dir_size) {
  st->pag_map = mapped_file{nullptr, 0, pag_size};
  st->dir_map = mapped_file{nullptr, 0, dir_size};
  st->reads_unmapped = 0;
}

// Maps both files at their present lengths.  A handle that cannot map them
// goes on reading with pread, just as fresh, for good.
static void map_both(handle_state *st) {
  struct stat pag, dir;
  if (vorb_sys.fstat(st->pub.page_fd, &pag) < 0 || vorb_sys.fstat(st->pub.dir_fd, &dir) < 0 ||
      map_file(&st->pag_map, st->pub.page_fd, pag.st_size) < 0 ||
      map_file(&st->dir_map, st->pub.dir_fd, dir.st_size) < 0) {
    map_close(st);
    st->reads_unmapped = -1;
  }
}

void map_close(handle_state *st) {
  mapped_file *maps[] = {&st->pag_map, &st->dir_map};
  for (mapped_file *m : maps) {
    if (m->base != nullptr) vorb_sys.munmap(m->base, m->length);
    m->base = nullptr;
  }
}

// Copies n bytes at `off` of a mapped file into buf, as io_read_count reads
// them: past the end of the file they are zero.  Past what the handle knows,
// the file may have grown since: its length is taken afresh.  Returns how
// many bytes the file had there, or -1 with errno.
static int64_t copy_out(mapped_file *m, int fd, int64_t off, char *buf, int64_t n) {
  if (off + n > m->size && refresh(m, fd) < 0) return -1;
  int64_t have = m->size - off;
  if (have < 0) have = 0;
  if (have > n) have = n;
  if (have > 0) memcpy(buf, m->base + off, static_cast<size_t>(have));
  memset(buf + have, 0, static_cast<size_t>(n - have));
  return have;
}

int64_t read_page_bytes(vorb_handle *db, int32_t p, char *buf) {
  handle_state *st = state_of(db);
  mapped_file *m = &st->pag_map;
  if (m->base == nullptr && sees_now(db) && st->reads_unmapped >= 0 &&
      ++st->reads_unmapped > kReadsBeforeMapping)
    map_both(st);
  if (m->base == nullptr) return io_read_count(db->page_fd, buf, VORB_PAGE_SIZE, page_offset(p));
  return copy_out(m, db->page_fd, page_offset(p), buf, VORB_PAGE_SIZE);
}

int map_read_block(vorb_handle *db, int32_t k, char *buf) {
  mapped_file *m = &state_of(db)->dir_map;
  const int64_t off = block_offset(k);
  if (m->base == nullptr) return io_read_at(db->dir_fd, buf, VORB_DIR_BLOCK_SIZE, off);
  return copy_out(m, db->dir_fd, off, buf, VORB_DIR_BLOCK_SIZE) < 0 ? -1 : 0;
}

int map_page_unchanged(vorb_handle *db, int32_t p, const char *buf) {
  const mapped_file &m = state_of(db)->pag_map;
  const int64_t off = page_offset(p);
  return m.base != nullptr && off + VORB_PAGE_SIZE <= m.size &&
         memcmp(m.base + off, buf, VORB_PAGE_SIZE) == 0;
}

const char *map_page_at(vorb_handle *db, int32_t p) {
  const mapped_file &m = state_of(db)->pag_map;
  const int64_t off = page_offset(p);
  return m.base != nullptr && off + VORB_PAGE_SIZE <= m.size ? m.base + off : nullptr;
}

int map_dir_grew(vorb_handle *db) {
  mapped_file *m = &state_of(db)->dir_map;
  int64_t before = m->size;
  if (refresh(m, db->dir_fd) < 0) return -1;
  if (m->size <= before) return 0;
  // Bits of whole bytes only: dir_bits stays below 2^31 as the open made sure.
  int64_t bits = m->size * 8;
  if (bits > db->dir_bits) db->dir_bits = bits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bits);
  return 1;
}

void map_wrote(vorb_handle *db, int fd, int64_t end) {
  handle_state *st = state_of(db);
  mapped_file *m = fd == db->page_fd ? &st->pag_map : &st->dir_map;
  // When the mapping cannot follow, the next read past it takes a fresh
  // look at the file and tries again.
  if (sees_now(db)) grow_to(m, end);
}
