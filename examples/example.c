/* A small tour of the C interface: store, fetch, iterate, delete. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "vorb.h"

/* The item points at the caller's bytes without copying them, and the ending null is not counted:
   "key-0042" has size 8. */
static vorb_item text(const char *s) {
  vorb_item it = {(char *)s, (int32_t)strlen(s)};
  return it;
}

int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "demo";
  /* Without O_TRUNC an existing store keeps its pairs; VORB_REPLACE below lets a second run write
     the same keys again. */
  vorb_handle *db = vorb_open(name, O_RDWR | O_CREAT, 0644);
  if (db == NULL) {
    perror(name);
    return 1;
  }

  /* Enough pairs to split pages and grow the directory. */
  char key[32], value[128];
  for (int i = 0; i < 2000; i++) {
    snprintf(key, sizeof key, "key-%04d", i);
    snprintf(value, sizeof value, "value of pair %d, padded to make pages fill up", i);
    if (vorb_store(db, text(key), text(value), VORB_REPLACE) != 0) {
      perror("vorb_store");
      return 1;
    }
  }
  vorb_item v = vorb_fetch(db, text("key-0042"));
  /* The value's length comes from its size, not from an ending null, so the precision limits what
     printf reads. */
  printf("key-0042 -> %.*s\n", (int)v.size, v.ptr);

  int count = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr != NULL; k = vorb_nextkey(db)) count++;
  printf("%d pairs on %d directory bits\n", count, db->dir_bits);

  /* Even numbers go, key-0042 among them; a store that began empty keeps 1000 of its 2000 pairs. */
  for (int i = 0; i < 2000; i += 2) {
    snprintf(key, sizeof key, "key-%04d", i);
    vorb_delete(db, text(key));
  }
  count = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr != NULL; k = vorb_nextkey(db)) count++;
  printf("%d pairs after deleting every other key\n", count);
  vorb_close(db);
  printf("store files: %s.dir and %s.pag\n", name, name);
  return 0;
}
