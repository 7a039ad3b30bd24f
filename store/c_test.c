/* The public header compiles as C, and a C program can use a handle's fields. */
#include "vorb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The first failed check returns 1 from main, so the unlink and rmdir calls at the end are skipped
   and the temporary directory stays. */
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                \
    }                                                          \
  } while (0)

int main(void) {
  char dir[] = "/tmp/vorb_c_test_XXXXXX";
  char name[64];
  CHECK(mkdtemp(dir) != NULL);
  snprintf(name, sizeof name, "%s/db", dir);

  vorb_handle *db = vorb_open(name, O_RDWR | O_CREAT, 0600);
  CHECK(db != NULL);
  /* A page_no of -1 means no page is held yet. */
  CHECK(db->flags == 0 && db->dir_bits == 0 && db->dir_block_no == 0 && db->page_no == -1);
  CHECK(sizeof db->page_buf == PAGE_SIZE && sizeof db->dir_buf == DIR_BLOCK_SIZE);
  CHECK(((size_t)db->page_buf & 1) == 0);

  char k[] = "key", v[] = "value";
  vorb_item key = {k, 3}, value = {v, 5};
  CHECK(vorb_store(db, key, value, VORB_INSERT) == 0);
  CHECK(vorb_store(db, key, value, VORB_INSERT) == 1);
  /* With no directory bit set the walk stops at the root with mask 0, so any hash leads to page 0. */
  CHECK(db->page_no == 0);
  vorb_item got = vorb_fetch(db, key);
  CHECK(got.ptr != NULL && got.size == 5 && memcmp(got.ptr, "value", 5) == 0);
  /* The value points into the handle's own page_buf, so it lasts only until that buffer is
     refilled. */
  CHECK(got.ptr >= db->page_buf && got.ptr < db->page_buf + PAGE_SIZE);
  vorb_item first = vorb_firstkey(db);
  CHECK(first.size == 3 && memcmp(first.ptr, "key", 3) == 0);
  CHECK(vorb_nextkey(db).ptr == NULL && (db->flags & FLAG_IOERR));
  CHECK(vorb_delete(db, key) == 0);
  CHECK(vorb_fetch(db, key).ptr == NULL);
  CHECK(nullitem.ptr == NULL && nullitem.size == 0);
  /* Each step is h * 65587 + byte modulo 2^32: 97, then 6362037, then 655093106. */
  CHECK(vorb_hash("abc", 3) == 655093106);
  /* Cleared first, so EINVAL can only come from the close. */
  errno = 0;
  vorb_close(NULL);
  CHECK(errno == EINVAL);
  vorb_close(db);

  /* Both store files must go first, since rmdir removes only an empty directory. */
  snprintf(name, sizeof name, "%s/db.dir", dir);
  unlink(name);
  snprintf(name, sizeof name, "%s/db.pag", dir);
  unlink(name);
  rmdir(dir);
  puts("c_test: ok");
  return 0;
}
