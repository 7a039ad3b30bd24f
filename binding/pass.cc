/*
 * The pass: the one walk over the store behind every whole-store method,
 * its state's lifecycle, and what a store tells the running passes.
 */

#include "vorb_ext.h"

#include "pairs.h"

/* ---------------------------------------------------------------------
 * Passes: the one walk over the store behind every whole-store method
 *
 * A pass keeps its own cursor and puts it into the handle before each
 * engine step, so that calls made between two steps (from a block, a
 * nested pass, another Enumerator) cannot move it.  It copies all the
 * pairs of one page, as the engine's pass (pairs.h) hands them out, before
 * it hands out any of them.  While nothing has been written through the
 * object since, each value comes from that copy; after a write (from a
 * block, say) it fetches each key again right before handing it out and
 * skips it when it is gone.  Then it goes on at the next page.
 *
 * So each key present when the pass began and not deleted is handed out
 * once, with its value of that moment, except that a store can split a
 * page and move its pairs to a page that the pass has still to reach.
 * Stores therefore tell the running passes first (before_store): a pass
 * then remembers the keys it has handed out from the key's page, and from
 * then on every key it hands out, and skips those keys when it meets them
 * again.  Until a store happens, a pass holds nothing but its page of keys.
 *
 * In the shared mode the engine's own pass returns each key once whatever
 * any handle of any process stores meanwhile, splits included, but only
 * when nothing else moves its cursor: there a pass first takes every key in
 * one run of the engine's pass (no Ruby code runs in between), then hands
 * them out, fetching each again; stores tell no pass.
 *
 * A visitor that runs no Ruby code (PASS_PLAIN: counting, collecting keys
 * or pairs) walks the engine's pass directly in either mode, taking each
 * key and value where the engine hands them out (in the shared mode, from
 * its snapshot of the page): nothing can move the cursor or write between
 * two steps.  In file order it lets interrupts in at every 16th page it
 * reaches, standing meanwhile as a pass about to take that page, and
 * leaves the rest to the batches when anything was written there.
 *
 * The state lives in a hidden Ruby object, not on the C stack: a pass run
 * by an Enumerator that is dropped half way is never unwound, and its
 * state must stay valid until the collector frees it.
 * --------------------------------------------------------------------- */

static void unlink_pass(pass_state *p) {
  vorb_data *data = p->data;
  if (!data) return;
  if (p->prev) p->prev->next = p->next;
  else data->passes = p->next;
  if (p->next) p->next->prev = p->prev;
  p->prev = p->next = nullptr;
  p->data = nullptr;
}

static void mark_pass(void *ptr) {
  pass_state *p = static_cast<pass_state *>(ptr);
  rb_gc_mark(p->self);
  rb_gc_mark(p->arg);
  rb_gc_mark(p->acc);
  rb_gc_mark(p->seen);
  rb_gc_mark(p->scanned);
  rb_gc_mark(p->all);
}

/* The record and the pass may be freed in either order in one sweep: the
   record's free unlinks its passes first, so this touches only a live one. */
static void free_pass(void *ptr) {
  pass_state *p = static_cast<pass_state *>(ptr);
  unlink_pass(p);
  ruby_xfree(p);
}

static size_t pass_size(const void *) {
  return sizeof(pass_state);
}

static const rb_data_type_t pass_type = {
    "VORB pass",
    {mark_pass, free_pass, pass_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    /* Unlinking and freeing never call into Ruby. */
    RUBY_TYPED_FREE_IMMEDIATELY,
};

/* ---------------------------------------------------------------------
 * The pass itself
 * --------------------------------------------------------------------- */

static pass_state *pass_of(VALUE holder) {
  return static_cast<pass_state *>(rb_check_typeddata(holder, &pass_type));
}

static vorb_item batch_key(const key_batch *b, int i) {
  vorb_item key;
  key.ptr = const_cast<char *>(b->bytes) + b->key[i].at;
  key.size = b->key[i].len;
  return key;
}

/* The record, while it is still open on the store the pass began on. */
vorb_data *live_record(const pass_state *p) {
  vorb_data *data = p->data;
  if (!data || !data->db || data->generation != p->generation)
    rb_raise(rb_eRuntimeError, "closed VORB file");
  return data;
}

/*
 * Copies into `b` the keys of the first page from page `start` on that has
 * any (start -1: from the beginning of the store), and their values when
 * `values` asks for them, as the engine's pass hands them out.  Returns
 * false when no page has one; raises when the engine fails before a key is
 * copied.  Runs no Ruby code between its engine steps, so the items stay
 * valid while they are copied.
 */
static bool take_batch(const vorb_data *data, int32_t start, key_batch *b, bool values) {
  vorb_handle *db = data->db;
  pass_pair pair;
  int more;
  if (start < 0) {
    more = pairs_first(db, &pair);
  } else {
    db->iter_page = start;
    db->iter_key = 0;
    more = pairs_next(db, &pair);
  }
  b->count = 0;
  if (!more) {
    check_engine(data);
    return false;
  }
  b->page = pair.page;
  b->values = values;
  b->writes = data->writes;
  b->generation = (data->options & VORB_OPT_SHARED) ? vorb_generation(db) : -1;
  int used = 0;
  for (;;) {
    int32_t value_size = values ? pair.value.size : 0;
    if (b->count == PAGE_SIZE / 4 || pair.key.size + value_size > PAGE_SIZE - used)
      rb_raise(rb_eRuntimeError, "vorb: page %d gave more pairs than a page holds",
               static_cast<int>(b->page));
    memcpy(b->bytes + used, pair.key.ptr, pair.key.size);
    b->key[b->count].at = static_cast<uint16_t>(used);
    b->key[b->count].len = static_cast<uint16_t>(pair.key.size);
    used += pair.key.size;
    if (values) {
      memcpy(b->bytes + used, pair.value.ptr, value_size);
      b->value[b->count].at = static_cast<uint16_t>(used);
      b->value[b->count].len = static_cast<uint16_t>(value_size);
      used += value_size;
    }
    b->count++;
    /* Stopping at the page's last pair, rather than at the first key of the
       next page, spares the next batch a second read of that page. */
    if (pair.last_of_page) {
      b->next_page = b->page < INT32_MAX ? b->page + 1 : -1;
      return true;
    }
    if (!pairs_next(db, &pair)) {
      vorb_error_info info;
      if (vorb_error(db, &info) == VORB_ERR_NONE) {
        b->next_page = -1;
        return true;
      }
      if (db->iter_page == b->page) raise_failure(data, info);
      /* A later page failed: this one is handed out first, and the next
         batch reads that page again (and raises if it fails again). */
      b->next_page = db->iter_page;
      return true;
    }
    /* Stale copies ended the page: the pair of the next page is taken again
       with its page. */
    if (pair.page != b->page) {
      b->next_page = pair.page;
      return true;
    }
  }
}

static bool seen_before(const pass_state *p, vorb_item key) {
  return rb_hash_lookup2(p->seen, item_str(key), Qundef) != Qundef;
}

/* Every key of a shared-mode store, in one run of the engine's pass. */
static VALUE all_keys(const vorb_data *data) {
  VALUE keys = rb_ary_new();
  vorb_handle *db = data->db;
  for (vorb_item key = vorb_firstkey(db); key.ptr; key = vorb_nextkey(db))
    rb_ary_push(keys, item_str(key));
  check_engine(data);
  return keys;
}

/* The shared mode's pass: over the keys taken at its start, or, for a
   visitor that runs no Ruby code (so that nothing can move the engine's
   cursor between its steps), straight from the engine. */
static VALUE shared_pass_body(pass_state *p) {
  if (p->flags & PASS_PLAIN) {
    vorb_data *data = live_record(p);
    vorb_handle *db = data->db;
    if (p->flags & PASS_FETCH) {
      /* Each value as the pass's snapshot of its page holds it. */
      pass_pair pair;
      for (int more = pairs_first(db, &pair); more; more = pairs_next(db, &pair))
        if (!p->visit(p, pair.key, pair.value)) return Qnil;
    } else {
      for (vorb_item key = vorb_firstkey(db); key.ptr; key = vorb_nextkey(db))
        if (!p->visit(p, key, nullitem)) return Qnil;
    }
    check_engine(data);
    return Qnil;
  }
  for (;;) {
    if (p->at % 256 == 0) rb_thread_check_ints();
    vorb_data *data = live_record(p);
    if (NIL_P(p->all)) p->all = all_keys(data);
    if (p->at >= RARRAY_LEN(p->all)) return Qnil;
    VALUE kstr = RARRAY_AREF(p->all, p->at++);
    vorb_item key = str_item(kstr);
    vorb_item value = nullitem;
    if (p->flags & PASS_FETCH) {
      value = vorb_fetch(data->db, key);
      if (!value.ptr) {
        check_engine(data);
        continue; /* deleted since the pass began */
      }
    }
    bool more = p->visit(p, key, value);
    RB_GC_GUARD(kstr);
    live_record(p);
    if (!more) return Qnil;
  }
}

/* The first and the next step of the engine's pass for a visitor that runs
   no Ruby code: the pair when it takes values, else the key alone, which
   the engine's pass of keys gives with less work a step.  False at the end
   or on a failure. */
static inline bool first_step(vorb_handle *db, bool values, pass_pair *pair) {
  if (values) return pairs_first(db, pair);
  pair->key = vorb_firstkey(db);
  return pair->key.ptr != nullptr;
}

static inline bool next_step(vorb_handle *db, bool values, pass_pair *pair) {
  if (values) return pairs_next(db, pair);
  pair->key = vorb_nextkey(db);
  return pair->key.ptr != nullptr;
}

/*
 * The pass of a visitor that runs no Ruby code, in file order: straight
 * from the engine's pass, each key and value taken where the page buffer
 * holds them, with no copy, since nothing can move the cursor or write
 * between two steps.  A visitor of keys alone takes the engine's pass of
 * keys, which does less a step.  Only the interrupt check as the pass
 * reaches a page (every 16th) can run Ruby code (a signal handler, say);
 * meanwhile the pass stands as a pass about to take that page, as the
 * batches do, so that a store tells it, and when anything was written it
 * leaves the rest to the batches.  Returns true when it does, false when the pass is over.
 */
static bool plain_pass(pass_state *p) {
  rb_thread_check_ints();
  vorb_data *data = live_record(p);
  vorb_handle *db = data->db;
  const bool values = p->flags & PASS_FETCH;
  pass_pair pair;
  pair.value = nullitem;
  int32_t page = 0;  /* the page of the pairs being handed out */
  unsigned pages = 0; /* the pages reached */
  for (bool more = first_step(db, values, &pair);; more = next_step(db, values, &pair)) {
    if (!more) {
      check_engine(data);
      return false;
    }
    /* Interrupts get in as the pass reaches every 16th page: the step that
       takes that page's first key again then costs next to nothing a pair. */
    if (db->iter_page != page && ++pages % 16 == 0) {
      int32_t next = db->iter_page;
      uint32_t writes = data->writes;
      p->batch.page = p->batch.next_page = next;
      p->batch.count = p->done = 0;
      rb_thread_check_ints();
      data = live_record(p);
      if (data->writes != writes || !NIL_P(p->seen)) return true;
      p->batch.page = -1;
      db = data->db;
      page = next;
      /* Whatever ran may have moved the cursor or the buffer: the next step
         takes the page from its start again (from the buffer, when it still
         holds the page). */
      db->iter_page = next;
      db->iter_key = 0;
      continue;
    }
    page = db->iter_page;
    if (!p->visit(p, pair.key, pair.value)) return false;
  }
}

static VALUE pass_body(VALUE holder) {
  pass_state *p = pass_of(holder);
  if (p->data && (p->data->options & VORB_OPT_SHARED)) return shared_pass_body(p);
  if ((p->flags & PASS_PLAIN) && !plain_pass(p)) return Qnil;
  key_batch *b = &p->batch;
  for (;;) {
    /* Thread#raise, Timeout and signals reach a long pass here; whatever
       they run may use or close the object. */
    rb_thread_check_ints();
    vorb_data *data = live_record(p);
    bool first = b->page < 0;
    if (!first && b->next_page < 0) return Qnil;
    if (!take_batch(data, first ? -1 : b->next_page, b, p->flags & PASS_FETCH)) return Qnil;
    for (int i = 0; i < b->count; i++) {
      p->done = i + 1;
      vorb_item key = batch_key(b, i);
      if (!NIL_P(p->seen) && seen_before(p, key)) continue;
      vorb_item value = nullitem;
      if ((p->flags & PASS_FETCH) && b->values && b->writes == data->writes &&
          b->generation == ((data->options & VORB_OPT_SHARED) ? vorb_generation(data->db) : -1)) {
        value.ptr = b->bytes + b->value[i].at;
        value.size = b->value[i].len;
      } else if (p->flags & PASS_FETCH) {
        value = vorb_fetch(data->db, key);
        if (!value.ptr) {
          check_engine(data);
          continue; /* deleted since the page was read */
        }
      }
      if (!NIL_P(p->seen)) rb_hash_aset(p->seen, item_str(key), Qtrue);
      bool more = p->visit(p, key, value);
      data = live_record(p);
      if (!more) return Qnil;
    }
  }
}

static VALUE pass_finish(VALUE holder) {
  unlink_pass(pass_of(holder));
  return Qnil;
}

/*
 * Runs one pass over `self` with `visit`; returns the visitor's acc (which
 * starts as `acc`) and, when `n` is not null, its count.
 */
VALUE pass_over(VALUE self, int flags, pass_visit visit, VALUE arg, VALUE acc,
                       long *n) {
  vorb_data *data = get_vorb_data(self);
  pass_state *p;
  VALUE holder = TypedData_Make_Struct(0, pass_state, &pass_type, p);
  p->holder = holder;
  p->self = self;
  p->generation = data->generation;
  p->flags = flags;
  p->visit = visit;
  p->arg = arg;
  p->acc = acc;
  p->seen = Qnil;
  p->scanned = Qnil;
  p->all = Qnil;

  p->batch.page = -1;
  p->batch.next_page = -1;
  p->data = data;
  p->next = data->passes;
  if (p->next) p->next->prev = p;
  data->passes = p;

  rb_ensure(pass_body, holder, pass_finish, holder);
  if (n) *n = p->n;
  VALUE result = p->acc;
  RB_GC_GUARD(holder);
  return result;
}

/* Makes pass `p` remember the keys it has handed out that lie on page
   `home` (behind it, or the page in hand); `there` holds that page's keys
   once *have_there is set. */
static void remember_page(const vorb_data *data, pass_state *p, int32_t home, key_batch *there,
                          bool *have_there) {
  if (NIL_P(p->seen)) {
    p->seen = rb_hash_new();
    p->scanned = rb_hash_new();
    for (int i = 0; i < p->done; i++) rb_hash_aset(p->seen, item_str(batch_key(&p->batch, i)), Qtrue);
  }
  /* Keys of the page in hand are remembered as they are handed out. */
  if (home == p->batch.page) return;
  VALUE page = INT2NUM(home);
  if (rb_hash_lookup2(p->scanned, page, Qundef) != Qundef) return;
  if (!*have_there) {
    if (!take_batch(data, home, there, false) || there->page != home) there->count = 0;
    *have_there = true;
  }
  for (int i = 0; i < there->count; i++) rb_hash_aset(p->seen, item_str(batch_key(there, i)), Qtrue);
  rb_hash_aset(p->scanned, page, Qtrue);
}

/*
 * Before storing `key` through `data`: a split of the key's page moves some
 * of its pairs to a higher page.  Every pass for which that page lies behind
 * it or is the page in hand must remember the keys it handed out from
 * there, or it would hand them out again.  Pages are read only while such a
 * pass runs.
 */
void before_store(const vorb_data *data, vorb_item key) {
  /* The shared mode's pass returns each key once across splits itself. */
  if (data->options & VORB_OPT_SHARED) return;
  bool running = false;
  for (const pass_state *p = data->passes; p && !running; p = p->next)
    running = p->generation == data->generation && p->batch.page >= 0;
  if (!running) return;
  /* The lookup walks the directory to the key's page and leaves the mask
     of hash bits that chose it; the buffer is no guide, since a lookup
     through the mappings that misses leaves it where it was. */
  if (!vorb_fetch(data->db, key).ptr) check_engine(data);
  int32_t home = static_cast<int32_t>(static_cast<uint32_t>(vorb_hash(key.ptr, key.size)) &
                                      data->db->hash_mask);
  key_batch there;
  bool have_there = false;
  for (pass_state *p = data->passes; p;) {
    /* The allocations below may free a dropped pass, never this one. */
    VALUE keep = p->holder;
    if (p->generation == data->generation && p->batch.page >= 0 && home <= p->batch.page)
      remember_page(data, p, home, &there, &have_there);
    p = p->next;
    RB_GC_GUARD(keep);
  }
}

