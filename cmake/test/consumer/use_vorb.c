/* Uses an installed vorb: builds a store big enough to split pages, reads it
 * back through a read-only handle and checks the header's version against
 * the one the package reported (EXPECT_VERSION). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "vorb.h"
#include "vorb_version.h"

/* The keys take 1090 bytes and the values 10090, more than ten pages of 1024 bytes can hold, so
   the store has to split pages. */
#define PAIRS 300

static int fail(const char *what) {
  fprintf(stderr, "use_vorb: %s\n", what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) return fail("usage: use_vorb STORE");
  if (strcmp(VORB_VERSION, EXPECT_VERSION) != 0) return fail("version header disagrees with the package");

  char key[16], value[64];
  /* O_TRUNC empties a store left by an earlier run, so each VORB_INSERT below meets a new key and
     the final count is exact. */
  vorb_handle *db = vorb_open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (db == NULL) return fail("cannot create the store");
  for (int i = 0; i < PAIRS; i++) {
    vorb_item k = {key, snprintf(key, sizeof key, "k%d", i)};
    vorb_item v = {value, snprintf(value, sizeof value, "value %d of the installed library", i)};
    if (vorb_store(db, k, v, VORB_INSERT) != 0) return fail("store failed");
  }
  vorb_close(db);

  db = vorb_open(argv[1], O_RDONLY, 0);
  if (db == NULL) return fail("cannot reopen the store");
  if (db->dir_bits == 0) return fail("no page was split");
  for (int i = 0; i < PAIRS; i++) {
    vorb_item k = {key, snprintf(key, sizeof key, "k%d", i)};
    int n = snprintf(value, sizeof value, "value %d of the installed library", i);
    vorb_item v = vorb_fetch(db, k);
    /* Sizes are compared before memcmp, which then never reads past a shorter stored value. */
    if (v.ptr == NULL || v.size != n || memcmp(v.ptr, value, n) != 0) return fail("wrong value");
  }
  int count = 0;
  for (vorb_item k = vorb_firstkey(db); k.ptr != NULL; k = vorb_nextkey(db)) count++;
  if (count != PAIRS) return fail("iteration missed keys");
  /* The buffer still holds "k299", so a size of 1 makes the item "k", used as both key and value. */
  vorb_item k = {key, 1};
  /* Cleared so that an EPERM left by an earlier call cannot pass for the refusal expected here. */
  errno = 0;
  if (vorb_store(db, k, k, VORB_REPLACE) != -1 || errno != EPERM) return fail("read-only store accepted a write");
  vorb_close(db);
  printf("vorb %s: %d pairs\n", VORB_VERSION, count);
  return 0;
}
