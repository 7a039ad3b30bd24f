/*
 * The writes every method makes through (put_pair, remove_key), interrupts
 * held back where a method must not stop half way, and the methods that
 * change many pairs: delete_if, reject!, keep_if, select!, shift, clear,
 * update, merge!, replace, transform_values!, transform_keys!.
 */

#include "vorb_ext.h"

/* ---------------------------------------------------------------------
 * Writes every method makes through
 * --------------------------------------------------------------------- */

/* Stores a pair of Strings through `data`, telling the running passes
   first.  Raises on failure, the store then unchanged. */
void put_pair(vorb_data *data, VALUE key, VALUE value) {
  check_pair_size(key, value);
  before_store(data, str_item(key));
  data->entry_count = -1;
  data->writes++;
  if (vorb_store(data->db, str_item(key), str_item(value), VORB_REPLACE) != 0 &&
      (!spill_transaction(data) ||
       vorb_store(data->db, str_item(key), str_item(value), VORB_REPLACE) != 0))
    raise_store_failure(data, key);
  RB_GC_GUARD(key);
  RB_GC_GUARD(value);
}

/* Removes `key`; whether it was there.  Raises on failure. */
bool remove_key(vorb_data *data, vorb_item key) {
  data->writes++;
  if (vorb_delete(data->db, key) == 0 || (spill_transaction(data) && vorb_delete(data->db, key) == 0)) {
    if (data->entry_count > 0) data->entry_count--;
    data->removals++;
    return true;
  }
  check_engine(data);
  return false;
}

struct masked_call {
  VALUE (*fn)(VALUE);
  VALUE arg;
};

static VALUE masked_body(VALUE, VALUE callback_arg, int, const VALUE *, VALUE) {
  const masked_call *call = reinterpret_cast<const masked_call *>(callback_arg);
  return call->fn(call->arg);
}

/* Runs fn(arg) with Thread#raise, Timeout and Thread#kill held back until
   it returns (Thread.handle_interrupt(Object => :never)): a method that
   must not stop half way runs this way, and the interrupt is taken when it
   is done. */
VALUE without_interrupts(VALUE (*fn)(VALUE), VALUE arg) {
  masked_call call = {fn, arg};
  return rb_block_call(rb_cThread, id_handle_interrupt, 1, &no_interrupts_mask, masked_body,
                       reinterpret_cast<VALUE>(&call));
}

/* p->arg: Qtrue removes the pairs for which the block is true, Qfalse the
   others, each as soon as the block has returned. */
static bool visit_filter_bang(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  bool truthy = RTEST(rb_yield_values(2, k, v));
  if (truthy != (p->arg == Qtrue)) return true;
  live_record(p);
  /* The block may have frozen or closed the object, or been run from a
     child process. */
  vorb_data *data = writable(p->self);
  /* Removing the pair in hand changes no other value the batch holds. */
  uint32_t before = data->writes;
  remove_key(data, key);
  if (p->batch.writes == before) p->batch.writes = data->writes;
  return true;
}

/* Runs the removing filter; whether any pair was removed meanwhile, by the
   filter or by the block (the store's size changed, as Hash's bang filters
   ask). */
struct method_call {
  VALUE self;
  VALUE arg;
  int argc;
  VALUE *argv;
};

static VALUE filter_pass(VALUE arg) {
  const method_call *call = reinterpret_cast<const method_call *>(arg);
  return pass_over(call->self, PASS_FETCH, visit_filter_bang, call->arg, Qnil);
}

/* One transaction: other processes see every removal or none. */
static bool filter_bang(VALUE self, VALUE remove_when) {
  uint32_t before = writable(self)->removals;
  method_call call = {self, remove_when, 0, nullptr};
  in_one_transaction(self, filter_pass, reinterpret_cast<VALUE>(&call), true);
  return get_vorb_data(self)->removals != before;
}

/*
 * call-seq:
 *   vorb.delete_if { |key, value| ... } -> vorb
 *   vorb.delete_if -> enumerator
 *
 * Removes each pair for which the block returns a true value, as soon as
 * the block has returned (so +key?+ is false for it from then on, and a
 * later write of the block to that key stays), and returns the receiver.
 * The block gets the key and the value and may use the receiver as for
 * #each.  When the block raises, breaks or throws, the pairs removed
 * before stay removed.  Raises Errno::EPERM when the store is read-only,
 * FrozenError when the block froze the receiver and "closed VORB file" when
 * it closed it, before removing anything more.  The removals are one
 * transaction (see #transaction): other objects and processes, and a
 * process killed half way, see none of them or all that were made.  (The
 * same holds for reject!, keep_if, select!, filter!, shift, clear, update,
 * merge!, replace and the transform_*! methods: past a transaction's limit,
 * 32 MiB of changed pages, one commits what it holds and goes on without.)
 */
static VALUE m_delete_if(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  filter_bang(self, Qtrue);
  return self;
}

/*
 * call-seq:
 *   vorb.reject! { |key, value| ... } -> vorb or nil
 *   vorb.reject! -> enumerator
 *
 * As #delete_if, but +nil+ when nothing was removed (by the filter or by
 * the block), as Hash#reject! gives.
 */
static VALUE m_reject_bang(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return filter_bang(self, Qtrue) ? self : Qnil;
}

/*
 * call-seq:
 *   vorb.keep_if { |key, value| ... } -> vorb
 *   vorb.keep_if -> enumerator
 *
 * Removes each pair for which the block returns a false value, as
 * #delete_if removes; returns the receiver.
 */
static VALUE m_keep_if(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  filter_bang(self, Qfalse);
  return self;
}

/*
 * call-seq:
 *   vorb.select! { |key, value| ... } -> vorb or nil
 *   vorb.filter! { |key, value| ... } -> vorb or nil
 *   vorb.select! -> enumerator
 *
 * As #keep_if, but +nil+ when nothing was removed (by the filter or by
 * the block).
 */
static VALUE m_select_bang(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return filter_bang(self, Qfalse) ? self : Qnil;
}

/* ---------------------------------------------------------------------
 * Bulk mutation: shift, clear, update, merge!, replace,
 * transform_values!, transform_keys!, and the Hash-returning merge,
 * except, compact, transform_values, transform_keys
 * --------------------------------------------------------------------- */

/* Each method's body, run in its one transaction (in_one_transaction). */
static VALUE shift_pair(VALUE self);
static VALUE update_pairs(VALUE arg);
static VALUE replace_or_undo(VALUE arg);
static VALUE transform_values_pass(VALUE self);
static VALUE transform_keys(VALUE arg);

static bool visit_first_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = out_str(p->data, key);
  p->acc = rb_assoc_new(k, out_str(p->data, value));
  return false;
}

/*
 * call-seq:
 *   vorb.shift -> [key, value] or nil
 *
 * Removes the first pair in the store's order and returns it; +nil+ for an
 * empty store.
 */
static VALUE m_shift(VALUE self) {
  return in_one_transaction(self, shift_pair, self, false);
}

static VALUE shift_pair(VALUE self) {
  writable(self);
  VALUE pair = pass_over(self, PASS_FETCH | PASS_PLAIN, visit_first_pair, Qnil, Qnil);
  if (NIL_P(pair)) return Qnil;
  vorb_data *data = writable(self);
  VALUE key = RARRAY_AREF(pair, 0);
  remove_key(data, str_item(key));
  RB_GC_GUARD(key);
  RARRAY_ASET(pair, 1, loaded(data->serializer, RARRAY_AREF(pair, 1)));
  return pair;
}

static bool visit_delete(pass_state *p, vorb_item key, vorb_item) {
  remove_key(p->data, key);
  return true;
}

/* Removes every pair; interrupts wait for the end. */
static VALUE clear_all(VALUE self) {
  /* The pass works from its own copy of each page's keys, so deleting as
     it goes skips nothing. */
  pass_over(self, 0, visit_delete, Qnil, Qnil);
  vorb_data *data = get_vorb_data(self);
  /* In the shared mode another process may have stored meanwhile. */
  data->entry_count = (data->options & VORB_OPT_SHARED) ? -1 : 0;
  data->count_generation = -1;
  return Qnil;
}

static VALUE clear_one_transaction(VALUE self) {
  return in_one_transaction(self, clear_all, self, false);
}

/*
 * call-seq:
 *   vorb.clear -> vorb
 *
 * Removes every pair, as one transaction: a failure part way removes
 * none.  An interrupt (Thread#raise, Timeout) that arrives meanwhile is
 * taken once it is done.
 */
static VALUE m_clear(VALUE self) {
  writable(self);
  without_interrupts(clear_one_transaction, self);
  return self;
}

/* The pairs of one argument of update, replace or merge, converted and
   checked: [key String, value String or nil, the value as given, the key
   as given]. */
struct collect_state {
  VALUE serializer;
  VALUE triples;
};

static void collect_one(collect_state *st, VALUE key, VALUE value) {
  VALUE kstr = key_string(key);
  VALUE vstr = NIL_P(value) ? Qnil : value_string(st->serializer, value);
  if (!NIL_P(vstr)) check_pair_size(kstr, vstr);
  rb_ary_push(st->triples, rb_ary_new_from_args(4, kstr, vstr, value, key));
}

static int collect_hash_pair(VALUE key, VALUE value, VALUE arg) {
  collect_one(reinterpret_cast<collect_state *>(arg), key, value);
  return ST_CONTINUE;
}

/* One step of each_pair: two values, or one [key, value] Array. */
static VALUE collect_yielded(VALUE first, VALUE arg, int argc, const VALUE *argv, VALUE) {
  collect_state *st = reinterpret_cast<collect_state *>(arg);
  if (argc >= 2) {
    collect_one(st, argv[0], argv[1]);
    return Qnil;
  }
  VALUE pair = rb_check_array_type(first);
  if (NIL_P(pair))
    rb_raise(rb_eTypeError, "wrong element type %" PRIsVALUE " (expected array)", rb_obj_class(first));
  if (RARRAY_LEN(pair) < 2) rb_raise(rb_eArgError, "pair must be [key, value]");
  collect_one(st, RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  return Qnil;
}

/*
 * The pairs of `other`: a Hash, anything with to_hash (another VORB, the
 * receiver itself: taken whole first), or anything with an each_pair that
 * yields keys and values; any other argument raises Hash's TypeError.
 * Every pair is converted and checked before anything is written.
 */
VALUE collect_pairs(VALUE serializer, VALUE other) {
  collect_state st = {serializer, rb_ary_new()};
  VALUE hash = rb_check_hash_type(other);
  if (NIL_P(hash) && !rb_respond_to(other, id_each_pair))
    hash = rb_convert_type(other, T_HASH, "Hash", "to_hash"); /* raises */
  if (!NIL_P(hash))
    rb_hash_foreach(hash, collect_hash_pair, reinterpret_cast<VALUE>(&st));
  else
    rb_block_call(other, id_each_pair, 0, nullptr, collect_yielded, reinterpret_cast<VALUE>(&st));
  RB_GC_GUARD(hash);
  return st.triples;
}

/*
 * call-seq:
 *   vorb.update(other, ...) -> vorb
 *   vorb.update(other, ...) { |key, old, new| ... } -> vorb
 *   vorb.merge!(other, ...) -> vorb
 *
 * Stores every pair of each +other+ in turn, as #store does (a +nil+ value
 * removes the key).  Each +other+ is a Hash, anything with +to_hash+
 * (another VORB, the receiver itself), or anything whose +each_pair+
 * yields keys and values; others raise TypeError as Hash#update does.
 * With a block, a key already stored gets the block's value for the key
 * as the argument gave it, its stored value and the new one.  Every pair
 * of every argument is converted and checked first, so that a bad argument stores nothing; a
 * store that fails later (no room) leaves the pairs before it stored.
 */
static VALUE m_update(int argc, VALUE *argv, VALUE self) {
  writable(self);
  method_call call = {self, Qnil, argc, argv};
  in_one_transaction(self, update_pairs, reinterpret_cast<VALUE>(&call), true);
  return self;
}

static VALUE update_pairs(VALUE arg) {
  const method_call *call = reinterpret_cast<const method_call *>(arg);
  VALUE self = call->self;
  int argc = call->argc;
  VALUE *argv = call->argv;
  VALUE serializer = writable(self)->serializer;
  VALUE all = rb_ary_new_capa(argc);
  for (int i = 0; i < argc; i++) rb_ary_push(all, collect_pairs(serializer, argv[i]));
  bool merging = rb_block_given_p();
  for (long i = 0; i < RARRAY_LEN(all); i++) {
    VALUE triples = RARRAY_AREF(all, i);
    for (long j = 0; j < RARRAY_LEN(triples); j++) {
      VALUE t = RARRAY_AREF(triples, j);
      VALUE kstr = RARRAY_AREF(t, 0), vstr = RARRAY_AREF(t, 1);
      if (merging) {
        VALUE old = lookup(self, kstr);
        if (old != Qundef) {
          /* The key as the caller gave it, as Hash#update yields the key
             object of its own pair. */
          VALUE chosen = rb_yield_values(3, RARRAY_AREF(t, 3), old, RARRAY_AREF(t, 2));
          vstr = NIL_P(chosen) ? Qnil : value_string(writable(self)->serializer, chosen);
        }
      }
      vorb_data *data = writable(self);
      if (NIL_P(vstr)) remove_key(data, str_item(kstr));
      else put_pair(data, kstr, vstr);
      RB_GC_GUARD(kstr);
    }
  }
  RB_GC_GUARD(all);
  return self;
}

/* What replace works on. */
struct replace_call {
  VALUE self;
  VALUE pairs; /* the new pairs: [key, value] Strings */
  VALUE old;   /* the old pairs as stored */
};

/* Clears the store and stores the new pairs, letting interrupts in (as
   the caller's own handle_interrupt masks allow) between stores; the clear
   takes none, as #clear does. */
static VALUE replace_stores(VALUE arg) {
  const replace_call *call = reinterpret_cast<const replace_call *>(arg);
  without_interrupts(clear_all, call->self);
  long n = RARRAY_LEN(call->pairs);
  for (long i = 0; i < n; i++) {
    if (i % 256 == 255) rb_thread_check_ints();
    VALUE pair = RARRAY_AREF(call->pairs, i);
    put_pair(writable(call->self), RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  }
  return Qnil;
}

/* Puts the old pairs back; interrupts wait for the end. */
static VALUE replace_undo(VALUE arg) {
  const replace_call *call = reinterpret_cast<const replace_call *>(arg);
  clear_all(call->self);
  long n = RARRAY_LEN(call->old);
  for (long i = 0; i < n; i++) {
    VALUE pair = RARRAY_AREF(call->old, i);
    put_pair(writable(call->self), RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  }
  return Qnil;
}

static VALUE replace_undo_masked(VALUE arg) {
  return without_interrupts(replace_undo, arg);
}

/*
 * call-seq:
 *   vorb.replace(other) -> vorb
 *
 * Makes the store hold exactly the pairs that #clear and then
 * #update(+other+) would leave (a +nil+ value removing its key, a later
 * pair of the same converted key replacing an earlier one), all or nothing.  Takes and
 * checks every pair first, so that a bad argument changes nothing; then
 * keeps the old pairs in memory, clears the store and stores the new ones.
 * When a store fails (no room, I/O, damage) or an interrupt (Thread#raise,
 * Timeout) arrives, the store is left as it was before the error is
 * raised; an interrupt that arrives while the old pairs are read and the
 * store cleared is taken among the stores.  It runs as one transaction (see
 * #transaction), so other objects and processes, and a process killed half
 * way, see the old content or the new, never a mix.  Past the limit of a
 * transaction (32 MiB of changed pages) it commits what it holds and goes
 * on as before transactions: others may then see the content half
 * replaced, and a failure puts the old pairs back from memory, with
 * interrupts held back meanwhile.  Replacing a store with itself changes
 * nothing.
 */
static VALUE m_replace(VALUE self, VALUE other) {
  VALUE serializer = writable(self)->serializer;
  if (other == self) return self;
  VALUE triples = collect_pairs(serializer, other);
  /* The pairs clear and update would leave: in order, a later pair of the
     same converted key replacing an earlier one, a nil value removing it. */
  VALUE last = rb_hash_new(); /* binary key => [key, value] */
  for (long i = 0; i < RARRAY_LEN(triples); i++) {
    VALUE t = RARRAY_AREF(triples, i);
    VALUE kstr = RARRAY_AREF(t, 0), vstr = RARRAY_AREF(t, 1);
    VALUE bytes = rb_str_new(RSTRING_PTR(kstr), RSTRING_LEN(kstr));
    if (NIL_P(vstr)) rb_hash_delete(last, bytes);
    else rb_hash_aset(last, bytes, rb_assoc_new(kstr, vstr));
    RB_GC_GUARD(kstr);
  }
  VALUE pairs = rb_funcall(last, rb_intern("values"), 0);
  writable(self);
  replace_call call = {self, pairs, without_interrupts(raw_pairs, self)};
  in_one_transaction(self, replace_or_undo, reinterpret_cast<VALUE>(&call), false);
  RB_GC_GUARD(call.pairs);
  RB_GC_GUARD(call.old);
  RB_GC_GUARD(triples);
  return self;
}

/* The stores of replace; on failure, the old pairs back, unless the
   method's own transaction holds every change so far (it is then dropped,
   which is all the undo needed). */
static VALUE replace_or_undo(VALUE arg) {
  const replace_call *call = reinterpret_cast<const replace_call *>(arg);
  int state = 0;
  rb_protect(replace_stores, arg, &state);
  if (state) {
    const vorb_data *data = record_of(call->self);
    if (data && data->db && data->auto_txn) rb_jump_tag(state);
    /* Nothing between the failure and the undo checks for interrupts. */
    VALUE err = rb_errinfo();
    int undo_state = 0;
    rb_protect(replace_undo_masked, arg, &undo_state);
    if (undo_state) {
      VALUE undo_err = rb_errinfo();
      rb_set_errinfo(Qnil);
      rb_raise(rb_eRuntimeError,
               "vorb: replace failed (%" PRIsVALUE ") and putting the old pairs back failed too (%"
               PRIsVALUE "): the store holds part of the new pairs",
               rb_obj_as_string(err), rb_obj_as_string(undo_err));
    }
    if (rb_obj_is_kind_of(err, rb_eException)) rb_exc_raise(err);
    rb_jump_tag(state);
  }
  return Qnil;
}

static bool visit_transform_value(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  VALUE kstr = rb_str_dup(k);
  VALUE chosen = rb_yield(v);
  live_record(p);
  VALUE vstr = NIL_P(chosen) ? Qnil : value_string(writable(p->self)->serializer, chosen);
  live_record(p);
  vorb_data *data = writable(p->self);
  if (NIL_P(vstr)) remove_key(data, str_item(kstr));
  else put_pair(data, kstr, vstr);
  RB_GC_GUARD(kstr);
  return true;
}

static VALUE transform_values_pass(VALUE self) {
  return pass_over(self, PASS_FETCH, visit_transform_value, Qnil, Qnil);
}

/*
 * call-seq:
 *   vorb.transform_values! { |value| ... } -> vorb
 *   vorb.transform_values! -> enumerator
 *
 * Replaces each value with the block's value for it (+nil+ removes the
 * pair), in one pass: each pair is transformed once whatever the block
 * does with the store.
 */
static VALUE m_transform_values_bang(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  writable(self);
  in_one_transaction(self, transform_values_pass, self, true);
  return self;
}

/*
 * call-seq:
 *   vorb.transform_keys! { |key| ... } -> vorb
 *   vorb.transform_keys!(hash) -> vorb
 *   vorb.transform_keys!(hash) { |key| ... } -> vorb
 *   vorb.transform_keys! -> enumerator
 *
 * Gives each pair the key that the Hash argument maps its key to, else the
 * block's value for it, else keeps it, as Hash#transform_keys! does: over
 * the pairs as they were when it began, a new key replacing any pair it
 * meets, and no pair moved twice.
 */
static VALUE m_transform_keys_bang(int argc, VALUE *argv, VALUE self) {
  VALUE trans = key_transform(argc, argv);
  if (argc == 0) RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  writable(self);
  method_call call = {self, trans, 0, nullptr};
  in_one_transaction(self, transform_keys, reinterpret_cast<VALUE>(&call), true);
  return self;
}

static VALUE transform_keys(VALUE arg) {
  const method_call *call = reinterpret_cast<const method_call *>(arg);
  VALUE self = call->self, trans = call->arg;
  VALUE pairs = raw_pairs(self);
  VALUE new_keys = rb_hash_new(); /* binary Strings: compared by bytes */
  for (long i = 0; i < RARRAY_LEN(pairs); i++) {
    VALUE pair = RARRAY_AREF(pairs, i);
    VALUE kraw = RARRAY_AREF(pair, 0), vraw = RARRAY_AREF(pair, 1);
    VALUE k = rb_enc_associate_index(rb_str_dup(kraw), get_vorb_data(self)->encindex);
    VALUE nraw = rb_str_new_frozen(key_string(transformed_key(trans, k)));
    VALUE nbin = rb_str_new(RSTRING_PTR(nraw), RSTRING_LEN(nraw));
    vorb_data *data = writable(self);
    if (rb_hash_lookup2(new_keys, kraw, Qundef) == Qundef) remove_key(data, str_item(kraw));
    put_pair(data, nraw, vraw);
    rb_hash_aset(new_keys, nbin, Qnil);
  }
  RB_GC_GUARD(pairs);
  return self;
}

/* Defines the methods of this file on the class (which Init_vorb made:
   rb_define_class returns it; rdoc finds a method's class only from a
   definition in the same file). */
void init_writes(void) {
  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
  rb_define_method(vorb_class, "delete_if", m_delete_if, 0);
  rb_define_method(vorb_class, "reject!", m_reject_bang, 0);
  rb_define_method(vorb_class, "keep_if", m_keep_if, 0);
  rb_define_method(vorb_class, "select!", m_select_bang, 0);
  rb_define_method(vorb_class, "filter!", m_select_bang, 0);
  rb_define_method(vorb_class, "shift", m_shift, 0);
  rb_define_method(vorb_class, "clear", m_clear, 0);
  rb_define_method(vorb_class, "update", m_update, -1);
  rb_define_method(vorb_class, "merge!", m_update, -1);
  rb_define_method(vorb_class, "replace", m_replace, 1);
  rb_define_method(vorb_class, "transform_values!", m_transform_values_bang, 0);
  rb_define_method(vorb_class, "transform_keys!", m_transform_keys_bang, -1);
}
