/*
 * The methods that read the whole store through one pass: length, empty?,
 * any?, each..., keys, values, to_a, to_hash, to_h, invert, key,
 * has_value?, rassoc, ==, select, reject; and those that return a new Hash
 * made from it: merge, transform_values, transform_keys, compact, except.
 */

#include "vorb_ext.h"

/* ---------------------------------------------------------------------
 * Enumeration and conversion: length, empty?, any?, each..., keys,
 * values, to_a, to_hash, to_h, invert, key, has_value?, rassoc, ==
 * --------------------------------------------------------------------- */

/* PASS_PLAIN for the visitors that hand out values, unless a serializer
   loads them (which runs Ruby code). */
static int plain_unless_loading(VALUE self) {
  return NIL_P(get_vorb_data(self)->serializer) ? PASS_PLAIN : 0;
}

static bool visit_count(pass_state *p, vorb_item, vorb_item) {
  p->n++;
  return true;
}

static bool visit_any(pass_state *p, vorb_item, vorb_item) {
  p->n = 1;
  return false;
}

/*
 * call-seq:
 *   vorb.length -> integer
 *   vorb.size -> integer
 *
 * The number of pairs.  Counts them with one pass over the store (every
 * page read once), except where no other writer can have changed the store
 * since this object last counted: while it holds the lock, or in the
 * shared mode while no change has been made since.
 */
static VALUE m_length(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (count_trusted(data)) return INT2NUM(data->entry_count);
  int64_t before;
  long n;
  /* In the shared mode a change that completes during the pass (another
     process's transaction, say) could be counted in part: the pass is
     made again, a few times at most. */
  for (int tries = 0;; tries++) {
    before = vorb_generation(data->db);
    n = 0;
    pass_over(self, PASS_PLAIN, visit_count, Qnil, Qnil, &n);
    data = get_vorb_data(self);
    if (before < 0 || vorb_generation(data->db) == before || tries == 16) break;
  }
  hold_count(data, n);
  data->count_generation = before;
  return LONG2NUM(n);
}

/* The size of the Enumerators that the methods below return without a
   block. */
VALUE enum_size(VALUE self, VALUE, VALUE) {
  return m_length(self);
}

/*
 * call-seq:
 *   vorb.empty? -> true or false
 *
 * Whether the store holds no pair: reads pages up to the first pair, or
 * answers from a count #length may trust.
 */
static VALUE m_empty_p(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (count_trusted(data)) return data->entry_count == 0 ? Qtrue : Qfalse;
  int64_t before = vorb_generation(data->db);
  long n = 0;
  pass_over(self, PASS_PLAIN, visit_any, Qnil, Qnil, &n);
  if (n == 0) {
    data = get_vorb_data(self);
    hold_count(data, 0);
    data->count_generation = before;
  }
  return n == 0 ? Qtrue : Qfalse;
}

/*
 * call-seq:
 *   vorb.any? -> true or false
 *   vorb.any? { |key, value| ... } -> true or false
 *   vorb.any?(pattern) -> true or false
 *
 * Without a block or pattern, !empty?: it stops at the first pair.
 * Otherwise Enumerable#any? over #each.
 */
static VALUE m_any_p(int argc, VALUE *argv, VALUE self) {
  if (argc == 0 && !rb_block_given_p()) return RTEST(m_empty_p(self)) ? Qfalse : Qtrue;
  return rb_call_super(argc, argv);
}

/* The key and value of a visit as handed out; runs the serializer, so
   nothing of the page is used after it. */
void visit_pair(const pass_state *p, vorb_item key, vorb_item value, VALUE *k, VALUE *v) {
  *k = out_str(p->data, key);
  VALUE raw = out_str(p->data, value);
  *v = loaded(p->data->serializer, raw);
}

static bool visit_yield_values(pass_state *p, vorb_item key, vorb_item value) {
  VALUE kv[2];
  visit_pair(p, key, value, &kv[0], &kv[1]);
  rb_yield_values2(2, kv);
  return true;
}

static bool visit_yield_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_yield(rb_assoc_new(k, v));
  return true;
}

/*
 * call-seq:
 *   vorb.each { |key, value| ... } -> vorb
 *   vorb.each_pair { |key, value| ... } -> vorb
 *   vorb.each -> enumerator
 *
 * Yields each pair, in the store's order, as Hash#each does: a block of
 * one parameter gets a new <tt>[key, value]</tt> Array, a block of two or
 * more the key and the value.  Without a block, an Enumerator whose +size+
 * is #length.
 *
 * The block may use the receiver in any way: each pair present when the
 * pass began and not deleted since is yielded once, with its value of that
 * moment, and no pair the store does not hold is yielded; pairs stored by
 * the block may or may not be.  A block that closes or reopens the receiver
 * makes the pass stop with "closed VORB file".  The same holds for every
 * method that walks the whole store.
 */
static VALUE m_each_pair(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  /* A block that takes the key and the value apart, |k, v|, gets them as
     two values: the same to it as a pair it would take apart, without the
     Array (as Hash#each does). */
  pass_visit visit = visit_yield_pair;
  VALUE block = rb_block_proc();
  if (!RTEST(rb_proc_lambda_p(block)) && rb_proc_arity(block) >= 2) visit = visit_yield_values;
  pass_over(self, PASS_FETCH, visit, Qnil, Qnil);
  return self;
}

static bool visit_yield_value(pass_state *p, vorb_item, vorb_item value) {
  VALUE raw = out_str(p->data, value);
  rb_yield(loaded(p->data->serializer, raw));
  return true;
}

/*
 * call-seq:
 *   vorb.each_value { |value| ... } -> vorb
 *   vorb.each_value -> enumerator
 *
 * Yields each value, in the store's order; see #each.
 */
static VALUE m_each_value(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  pass_over(self, PASS_FETCH, visit_yield_value, Qnil, Qnil);
  return self;
}

static bool visit_yield_key(pass_state *p, vorb_item key, vorb_item) {
  rb_yield(out_str(p->data, key));
  return true;
}

/*
 * call-seq:
 *   vorb.each_key { |key| ... } -> vorb
 *   vorb.each_key -> enumerator
 *
 * Yields each key as a new String, in the store's order; see #each.
 */
static VALUE m_each_key(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  /* Fetched only to skip keys that the block deleted. */
  pass_over(self, PASS_FETCH, visit_yield_key, Qnil, Qnil);
  return self;
}

static bool visit_push_key(pass_state *p, vorb_item key, vorb_item) {
  rb_ary_push(p->acc, out_str(p->data, key));
  return true;
}

/*
 * call-seq:
 *   vorb.keys -> array
 *
 * A new Array of the keys, in the store's order.
 */
static VALUE m_keys(VALUE self) {
  return pass_over(self, PASS_PLAIN, visit_push_key, Qnil, rb_ary_new());
}

static bool visit_push_value(pass_state *p, vorb_item, vorb_item value) {
  VALUE raw = out_str(p->data, value);
  rb_ary_push(p->acc, loaded(p->data->serializer, raw));
  return true;
}

/*
 * call-seq:
 *   vorb.values -> array
 *
 * A new Array of the values, in the order of #keys.
 */
static VALUE m_values(VALUE self) {
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_push_value, Qnil, rb_ary_new());
}

static bool visit_push_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_ary_push(p->acc, rb_assoc_new(k, v));
  return true;
}

/*
 * call-seq:
 *   vorb.to_a -> array
 *
 * A new Array of <tt>[key, value]</tt> pairs, in the store's order.
 */
static VALUE m_to_a(VALUE self) {
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_push_pair, Qnil, rb_ary_new());
}

static bool visit_hash_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_hash_aset(p->acc, k, v);
  return true;
}

/*
 * call-seq:
 *   vorb.to_hash -> hash
 *
 * A new Hash of every pair.
 */
VALUE m_to_hash(VALUE self) {
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_hash_pair, Qnil, rb_hash_new());
}

/* The pairs as stored, binary Strings with no serializer applied, for the
   methods that put them back. */
static bool visit_raw_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  rb_ary_push(p->acc, rb_assoc_new(k, item_str(value)));
  return true;
}

VALUE raw_pairs(VALUE self) {
  return pass_over(self, PASS_FETCH | PASS_PLAIN, visit_raw_pair, Qnil, rb_ary_new());
}

/* The name of an object's class as Hash's messages give it. */
static VALUE class_for_message(VALUE obj) {
  if (NIL_P(obj)) return rb_str_new_cstr("nil");
  if (obj == Qtrue) return rb_str_new_cstr("true");
  if (obj == Qfalse) return rb_str_new_cstr("false");
  return rb_class_name(rb_obj_class(obj));
}

/* The [key, value] pair the block of to_h returns goes into p->acc, as
   Hash#to_h checks it. */
static bool visit_to_h_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  VALUE got = rb_yield_values(2, k, v);
  VALUE pair = rb_check_array_type(got);
  if (NIL_P(pair))
    rb_raise(rb_eTypeError, "wrong element type %" PRIsVALUE " (expected array)", class_for_message(got));
  if (RARRAY_LEN(pair) != 2)
    rb_raise(rb_eArgError, "element has wrong array length (expected 2, was %ld)", RARRAY_LEN(pair));
  rb_hash_aset(p->acc, RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  return true;
}

/*
 * call-seq:
 *   vorb.to_h -> hash
 *   vorb.to_h { |key, value| ... } -> hash
 *
 * #to_hash; with a block, as Hash#to_h: a new Hash of the
 * <tt>[key, value]</tt> pairs the block returns for each pair, in one pass
 * (see #each).
 */
static VALUE m_to_h(VALUE self) {
  if (!rb_block_given_p()) return m_to_hash(self);
  return pass_over(self, PASS_FETCH, visit_to_h_pair, Qnil, rb_hash_new());
}

static bool visit_invert_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_hash_aset(p->acc, v, k);
  return true;
}

/*
 * call-seq:
 *   vorb.invert -> hash
 *
 * A new Hash from each value to its key.  A value held by several keys maps
 * to the last of them in the store's order.
 */
static VALUE m_invert(VALUE self) {
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_invert_pair, Qnil, rb_hash_new());
}

/* Whether a stored value is exactly the bytes of the String `want`. */
static bool same_bytes(vorb_item value, VALUE want) {
  long len = RSTRING_LEN(want);
  return value.size == len && (len == 0 || memcmp(value.ptr, RSTRING_PTR(want), len) == 0);
}

/* Whether a visited value is the one searched for: the same bytes as the
   converted argument, or with a serializer, a loaded value == the
   argument.  Sets *k and *v to the pair when it is. */
static bool value_matches(pass_state *p, vorb_item key, vorb_item value, VALUE *k, VALUE *v) {
  if (NIL_P(p->data->serializer)) {
    if (!same_bytes(value, p->arg)) return false;
    visit_pair(p, key, value, k, v);
    return true;
  }
  visit_pair(p, key, value, k, v);
  return RTEST(rb_equal(*v, p->arg));
}

/* The argument of a value search as value_matches takes it; Qundef when
   no stored value can match: nil, without a serializer (a nil value is
   never stored: it removes its key). */
static VALUE searched_value(VALUE self, VALUE want) {
  if (!NIL_P(get_vorb_data(self)->serializer)) return want;
  return NIL_P(want) ? Qundef : key_string(want);
}

static bool visit_find_key(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  if (!value_matches(p, key, value, &k, &v)) return true;
  p->acc = k;
  return false;
}

/*
 * call-seq:
 *   vorb.key(value) -> key or nil
 *   vorb.index(value) -> key or nil
 *
 * The key of the first pair, in the store's order, whose value is +value+:
 * the same bytes as +value+ converted as #store converts it, or with a
 * serializer, a loaded value == +value+.  +nil+ when there is none.
 */
static VALUE m_key(VALUE self, VALUE want) {
  VALUE arg = searched_value(self, want);
  if (arg == Qundef) return Qnil;
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_find_key, arg, Qnil);
}

static bool visit_find_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  if (!value_matches(p, key, value, &k, &v)) return true;
  p->acc = rb_assoc_new(k, v);
  return false;
}

/*
 * call-seq:
 *   vorb.rassoc(value) -> [key, value] or nil
 *
 * The first pair whose value is +value+ (as #key finds it), or +nil+.
 */
static VALUE m_rassoc(VALUE self, VALUE want) {
  VALUE arg = searched_value(self, want);
  if (arg == Qundef) return Qnil;
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_find_pair, arg, Qnil);
}

/*
 * call-seq:
 *   vorb.has_value?(value) -> true or false
 *   vorb.value?(value) -> true or false
 *
 * Whether some pair's value is +value+ (as #key finds it).
 */
static VALUE m_has_value(VALUE self, VALUE want) {
  return NIL_P(m_rassoc(self, want)) ? Qfalse : Qtrue;
}

/*
 * call-seq:
 *   vorb == other -> true or false
 *
 * Whether +other+ is a Hash, or another VORB, holding the same pairs.
 */
static VALUE m_equal(VALUE self, VALUE other) {
  if (other == self) return Qtrue;
  if (!RB_TYPE_P(other, T_HASH) && !rb_typeddata_is_kind_of(other, &vorb_data_type)) return Qfalse;
  VALUE mine = m_to_hash(self);
  VALUE theirs = RB_TYPE_P(other, T_HASH) ? other : m_to_hash(other);
  return rb_equal(mine, theirs);
}

/* ---------------------------------------------------------------------
 * Filters: select, filter, reject, delete_if, reject!, select!, keep_if,
 * filter!
 * --------------------------------------------------------------------- */

/* p->arg: Qtrue keeps the pairs for which the block is true, Qfalse the
   others; the kept pairs go into the Hash p->acc. */
static bool visit_filter(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  VALUE kept = rb_str_dup(k);
  bool truthy = RTEST(rb_yield_values(2, k, v));
  if (truthy == (p->arg == Qtrue)) rb_hash_aset(p->acc, kept, v);
  return true;
}

/*
 * call-seq:
 *   vorb.select { |key, value| ... } -> hash
 *   vorb.filter { |key, value| ... } -> hash
 *   vorb.select -> enumerator
 *
 * A new Hash of the pairs for which the block returns a true value; the
 * block gets the key and the value, as Hash#select gives them.  The store
 * is left alone.
 */
static VALUE m_select(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return pass_over(self, PASS_FETCH, visit_filter, Qtrue, rb_hash_new());
}

/*
 * call-seq:
 *   vorb.reject { |key, value| ... } -> hash
 *   vorb.reject -> enumerator
 *
 * A new Hash of the pairs for which the block returns a false value; the
 * store is left alone.
 */
static VALUE m_reject(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return pass_over(self, PASS_FETCH, visit_filter, Qfalse, rb_hash_new());
}

static int drop_key(VALUE key, VALUE, VALUE hash) {
  rb_hash_delete(hash, key);
  return ST_CONTINUE;
}

static int put_key(VALUE key, VALUE value, VALUE hash) {
  rb_hash_aset(hash, key, value);
  return ST_CONTINUE;
}

/*
 * call-seq:
 *   vorb.merge(other, ...) -> hash
 *   vorb.merge(other, ...) { |key, old, new| ... } -> hash
 *
 * A new Hash: what #to_hash would give after #update with the same
 * arguments and block, the store left alone.  The others' keys and values
 * are converted and checked as #update converts them, and a +nil+ value
 * leaves its key out.  The block gets the key as the argument gave it, the
 * value the key has when its turn comes (stored, or merged in by an
 * earlier pair) and the new one; a +nil+ from it leaves the key out.  The
 * pairs of the store are taken after the blocks ran, so that none they
 * deleted is returned.
 */
static VALUE m_merge(int argc, VALUE *argv, VALUE self) {
  VALUE serializer = get_vorb_data(self)->serializer;
  VALUE all = rb_ary_new_capa(argc);
  for (int i = 0; i < argc; i++) rb_ary_push(all, collect_pairs(serializer, argv[i]));
  bool merging = rb_block_given_p();
  VALUE set = rb_hash_new();  /* key as handed out => value as handed out */
  VALUE gone = rb_hash_new(); /* keys left out */
  for (long i = 0; i < RARRAY_LEN(all); i++) {
    VALUE triples = RARRAY_AREF(all, i);
    for (long j = 0; j < RARRAY_LEN(triples); j++) {
      VALUE t = RARRAY_AREF(triples, j);
      VALUE kstr = RARRAY_AREF(t, 0), vstr = RARRAY_AREF(t, 1);
      vorb_data *data = get_vorb_data(self);
      VALUE k = out_str(data, str_item(kstr));
      if (merging) {
        VALUE old = rb_hash_lookup2(set, k, Qundef);
        if (old == Qundef && rb_hash_lookup2(gone, k, Qundef) == Qundef) old = lookup(self, kstr);
        if (old != Qundef) {
          VALUE chosen = rb_yield_values(3, RARRAY_AREF(t, 3), old, RARRAY_AREF(t, 2));
          vstr = NIL_P(chosen) ? Qnil : value_string(get_vorb_data(self)->serializer, chosen);
          if (!NIL_P(vstr)) check_pair_size(kstr, vstr);
        }
      }
      if (NIL_P(vstr)) {
        rb_hash_delete(set, k);
        rb_hash_aset(gone, k, Qtrue);
      } else {
        data = get_vorb_data(self);
        VALUE v = loaded(data->serializer, out_str(data, str_item(vstr)));
        rb_hash_delete(gone, k);
        rb_hash_aset(set, k, v);
      }
      RB_GC_GUARD(kstr);
      RB_GC_GUARD(vstr);
    }
  }
  RB_GC_GUARD(all);
  VALUE result = m_to_hash(self);
  rb_hash_foreach(gone, drop_key, result);
  rb_hash_foreach(set, put_key, result);
  RB_GC_GUARD(set);
  RB_GC_GUARD(gone);
  return result;
}

static bool visit_transform_copy(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_hash_aset(p->acc, k, rb_yield(v));
  return true;
}

/*
 * call-seq:
 *   vorb.transform_values { |value| ... } -> hash
 *   vorb.transform_values -> enumerator
 *
 * A new Hash of each key with the block's value for its value, as
 * Hash#transform_values gives, in one pass (see #each).  The store is left
 * alone.
 */
static VALUE m_transform_values(VALUE self) {
  RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return pass_over(self, PASS_FETCH, visit_transform_copy, Qnil, rb_hash_new());
}

VALUE key_transform(int argc, VALUE *argv) {
  rb_check_arity(argc, 0, 1);
  return argc == 1 ? rb_convert_type(argv[0], T_HASH, "Hash", "to_hash") : Qnil;
}

VALUE transformed_key(VALUE trans, VALUE key) {
  VALUE new_key = NIL_P(trans) ? Qundef : rb_hash_lookup2(trans, key, Qundef);
  if (new_key != Qundef) return new_key;
  return rb_block_given_p() ? rb_yield(key) : key;
}

/* p->arg: the Hash of new keys, or nil. */
static bool visit_transform_key_copy(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  rb_hash_aset(p->acc, transformed_key(p->arg, k), v);
  return true;
}

/*
 * call-seq:
 *   vorb.transform_keys { |key| ... } -> hash
 *   vorb.transform_keys(hash) -> hash
 *   vorb.transform_keys(hash) { |key| ... } -> hash
 *   vorb.transform_keys -> enumerator
 *
 * A new Hash of each value under the key the Hash argument maps its key
 * to, else the block's value for its key, else its key, as
 * Hash#transform_keys gives, in one pass (see #each).  The store is left
 * alone.
 */
static VALUE m_transform_keys(int argc, VALUE *argv, VALUE self) {
  VALUE trans = key_transform(argc, argv);
  if (argc == 0) RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  return pass_over(self, PASS_FETCH, visit_transform_key_copy, trans, rb_hash_new());
}

/*
 * call-seq:
 *   vorb.compact -> hash
 *
 * A new Hash of the pairs whose value is not +nil+ (with a serializer, a
 * value may load as +nil+).  The store is left alone.
 */
static VALUE m_compact(VALUE self) {
  return rb_funcall(m_to_hash(self), id_compact, 0);
}

/*
 * call-seq:
 *   vorb.except(key, ...) -> hash
 *
 * A new Hash of every pair but those of the given keys.
 */
static VALUE m_except(int argc, VALUE *argv, VALUE self) {
  VALUE hash = m_to_hash(self);
  int encindex = get_vorb_data(self)->encindex;
  for (int i = 0; i < argc; i++)
    rb_hash_delete(hash, rb_enc_associate_index(rb_str_dup(key_string(argv[i])), encindex));
  return hash;
}

/* Defines the methods of this file on the class (which Init_vorb made:
   rb_define_class returns it; rdoc finds a method's class only from a
   definition in the same file). */
void init_enum(void) {
  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
  rb_define_method(vorb_class, "length", m_length, 0);
  rb_define_alias(vorb_class, "size", "length");
  rb_define_method(vorb_class, "empty?", m_empty_p, 0);
  rb_define_method(vorb_class, "any?", m_any_p, -1);
  rb_define_method(vorb_class, "each", m_each_pair, 0);
  rb_define_method(vorb_class, "each_pair", m_each_pair, 0);
  rb_define_method(vorb_class, "each_key", m_each_key, 0);
  rb_define_method(vorb_class, "each_value", m_each_value, 0);
  rb_define_method(vorb_class, "keys", m_keys, 0);
  rb_define_method(vorb_class, "values", m_values, 0);
  rb_define_method(vorb_class, "to_a", m_to_a, 0);
  rb_define_method(vorb_class, "to_hash", m_to_hash, 0);
  rb_define_method(vorb_class, "to_h", m_to_h, 0);
  rb_define_method(vorb_class, "invert", m_invert, 0);
  rb_define_method(vorb_class, "key", m_key, 1);
  rb_define_method(vorb_class, "index", m_key, 1);
  rb_define_method(vorb_class, "has_value?", m_has_value, 1);
  rb_define_method(vorb_class, "value?", m_has_value, 1);
  rb_define_method(vorb_class, "rassoc", m_rassoc, 1);
  rb_define_method(vorb_class, "==", m_equal, 1);
  rb_define_method(vorb_class, "select", m_select, 0);
  rb_define_method(vorb_class, "filter", m_select, 0);
  rb_define_method(vorb_class, "reject", m_reject, 0);
  rb_define_method(vorb_class, "merge", m_merge, -1);
  rb_define_method(vorb_class, "transform_values", m_transform_values, 0);
  rb_define_method(vorb_class, "transform_keys", m_transform_keys, -1);
  rb_define_method(vorb_class, "compact", m_compact, 0);
  rb_define_method(vorb_class, "except", m_except, -1);
}
