// The pass that hands out each pair where it lies (pairs.h).  The steps are
// vorb_firstkey's and vorb_nextkey's; what they leave in the handle tells
// where the key's value is.
#include "pairs.h"

#include "handle.h"
#include "page.h"
#include "shared.h"

// Fills in the pair of the key a step returned.
static int pair_of(vorb_handle *db, vorb_item key, pass_pair *pair) {
  if (key.ptr == nullptr) return 0;
  const handle_state *st = state_of(db);
  pair->key = key;
  pair->page = db->iter_page;
  if (const shared_state *sh = st->shared) {
    // The step returned the snapshot's key at ordinal pass_ord - 1.
    (void)page_nth_pair(sh->pass_buf, sh->pass_ord - 1, &pair->value);
    pair->last_of_page = page_entry_at(sh->pass_buf, 0) <= 2 * sh->pass_ord;
  } else {
    // A step in file order takes the key's value with it (for the fetch
    // of the key just returned), from the page it holds whole.
    pair->value = st->pass_value;
    pair->last_of_page = page_entry_at(db->page_buf, 0) <= 2 * db->iter_key;
  }
  return 1;
}

int pairs_first(vorb_handle *db, pass_pair *pair) { return pair_of(db, vorb_firstkey(db), pair); }

int pairs_next(vorb_handle *db, pass_pair *pair) { return pair_of(db, vorb_nextkey(db), pair); }
