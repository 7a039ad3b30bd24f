#include "map.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "handle.h"
#include "io.h"
#include "sigbus.h"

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
  st->pag_map = mapped_file{nullptr, 0, pag_size};
  st->dir_map = mapped_file{nullptr, 0, dir_size};
  st->reads_unmapped = 0;
}

int map_both(handle_state *st) {
  struct stat pag, dir;
  if (vorb_sys.fstat(st->pub.page_fd, &pag) < 0 || vorb_sys.fstat(st->pub.dir_fd, &dir) < 0 ||
      map_file(&st->pag_map, st->pub.page_fd, pag.st_size) < 0 ||
      map_file(&st->dir_map, st->pub.dir_fd, dir.st_size) < 0) {
    map_close(st);
    st->reads_unmapped = -1;
    return -1;
  }
  // A file another program truncates under the mapping must fail a call,
  // not kill the process.
  sigbus_install();
  return 0;
}

void map_close(handle_state *st) {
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
