// The pass that hands out each pair where it lies: vorb_firstkey and
// vorb_nextkey, with each key's value beside it and where its page ends, so
// that a caller walking the store needs neither a lookup per key nor a look
// at the page's layout.
#ifndef VORB_PAIRS_H
#define VORB_PAIRS_H

#include <stdint.h>

#include "vorb.h"

struct pass_pair {
  // The key as vorb_firstkey and vorb_nextkey return it, and its value, both
  // in the page buffer (in the shared mode, in the pass's snapshot of the
  // page): valid until the next call on the handle, except that a fetch of
  // the key leaves them valid.
  vorb_item key;
  vorb_item value;
  // The page they lie on (iter_page when the step returned).
  int32_t page;
  // No later pair of that page is left for the pass: the next step reads
  // another page.  False does not promise one: the rest of the page may be
  // copies a split left behind, which no pass returns.
  bool last_of_page;
};

// The first and the next step of a pass: 1 with *pair filled in, 0 at the
// end of the pass or on a failure (vorb_error tells which; *pair is then
// untouched).  The pairs, their order and the rules for writes between
// steps are exactly those of vorb_firstkey and vorb_nextkey (vorb.h), in
// every mode; the cursor is the same one, so the two kinds of step may be
// mixed, and a caller may put the cursor back before a step as it may
// before vorb_nextkey.
int pairs_first(vorb_handle *db, pass_pair *pair);
int pairs_next(vorb_handle *db, pass_pair *pair);

#endif  // VORB_PAIRS_H
