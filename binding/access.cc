/*
 * The methods of one key: [], fetch, values_at, fetch_values, dig,
 * include?, assoc, slice, delete, store.
 */

#include "vorb_ext.h"

/* ---------------------------------------------------------------------
 * Key access: [], fetch, values_at, fetch_values, dig, include?, assoc,
 * slice, store, delete
 * --------------------------------------------------------------------- */

/* The value stored under the converted key `kstr` as handed out, or Qundef
   when there is none. */
VALUE lookup(VALUE self, VALUE kstr) {
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(kstr));
  RB_GC_GUARD(kstr);
  if (!value.ptr) {
    check_engine(data);
    return Qundef;
  }
  return loaded(data->serializer, out_str(data, value));
}

/* The lookup of [] and values_at: the value, else the block's value for
   the key as given (as fetch's block gets it), else nil. */
static VALUE value_or_block(VALUE self, VALUE key) {
  VALUE value = lookup(self, key_string(key));
  if (value != Qundef) return value;
  return rb_block_given_p() ? rb_yield(key) : Qnil;
}

/*
 * call-seq:
 *   vorb[key] -> value or nil
 *   vorb[key] { |key| ... } -> obj
 *
 * The value stored under +key+ as a new String (or as the serializer
 * loads it); for a missing key +nil+, or the block's value for the key as
 * given when a block is given (Hash#[] takes no block; this one is kept
 * for the callers that pass one).  Every method converts a key as #store does (a String as it is,
 * else +to_str+, else +to_s+), so <tt>db[:user]</tt> and <tt>db[1]</tt>
 * find what <tt>db[:user] = ...</tt> and <tt>db[1] = ...</tt> stored.  A
 * page that cannot be read raises its system-call error (Errno::EIO for a
 * damaged page) rather than passing for a missing key, as every method
 * does.
 */
static VALUE m_aref(VALUE self, VALUE key) {
  return value_or_block(self, key);
}

/* KeyError "key not found: KEY", with the key and the receiver as
   Hash#fetch sets them. */
[[noreturn]] static void raise_key_error(VALUE self, VALUE key) {
  VALUE opts = rb_hash_new();
  rb_hash_aset(opts, ID2SYM(id_receiver), self);
  rb_hash_aset(opts, ID2SYM(id_key), key);
  VALUE args[2] = {rb_sprintf("key not found: %+" PRIsVALUE, key), opts};
  rb_exc_raise(rb_class_new_instance_kw(2, args, rb_eKeyError, RB_PASS_KEYWORDS));
}

/* Hash#fetch for one key: the value, else the block's value for the key,
   else `def` when it was given, else KeyError. */
static VALUE fetch_one(VALUE self, VALUE key, VALUE def, bool has_def) {
  VALUE value = lookup(self, key_string(key));
  if (value != Qundef) return value;
  if (rb_block_given_p()) return rb_yield(key);
  if (!has_def) raise_key_error(self, key);
  return def;
}

/*
 * call-seq:
 *   vorb.fetch(key) -> value
 *   vorb.fetch(key, default) -> value or default
 *   vorb.fetch(key) { |key| ... } -> value or obj
 *
 * The value stored under +key+.  For a missing key, as Hash#fetch: the
 * block's value when a block is given (which takes precedence over
 * +default+, with Hash's warning), else +default+ when it is given, else
 * KeyError <tt>key not found: "zz"</tt> (an IndexError) whose +key+ and
 * +receiver+ are set.
 */
static VALUE m_fetch(int argc, VALUE *argv, VALUE self) {
  rb_check_arity(argc, 1, 2);
  if (argc == 2 && rb_block_given_p()) rb_warn("block supersedes default value argument");
  return fetch_one(self, argv[0], argc == 2 ? argv[1] : Qnil, argc == 2);
}

/*
 * call-seq:
 *   vorb.values_at(key, ...) -> array
 *   vorb.indexes(key, ...) -> array
 *   vorb.indices(key, ...) -> array
 *
 * An Array of what vorb[key] gives for each key, in order (a block stands
 * in for missing keys).
 */
static VALUE m_values_at(int argc, VALUE *argv, VALUE self) {
  VALUE result = rb_ary_new_capa(argc);
  for (int i = 0; i < argc; i++) rb_ary_push(result, value_or_block(self, argv[i]));
  return result;
}

/*
 * call-seq:
 *   vorb.fetch_values(key, ...) -> array
 *   vorb.fetch_values(key, ...) { |key| ... } -> array
 *
 * An Array of what #fetch gives for each key: KeyError for the first
 * missing one, unless the block stands in for it.
 */
static VALUE m_fetch_values(int argc, VALUE *argv, VALUE self) {
  VALUE result = rb_ary_new_capa(argc);
  for (int i = 0; i < argc; i++) rb_ary_push(result, fetch_one(self, argv[i], Qnil, false));
  return result;
}

/*
 * call-seq:
 *   vorb.dig(key, *identifiers) -> obj
 *
 * vorb[key], and then, as Hash#dig, +dig+ of the rest on that value (a
 * value the serializer loaded as a Hash or an Array, say); +nil+ when a
 * step gives +nil+.
 */
static VALUE m_dig(int argc, VALUE *argv, VALUE self) {
  rb_check_arity(argc, 1, UNLIMITED_ARGUMENTS);
  VALUE value = lookup(self, key_string(argv[0]));
  if (value == Qundef) return Qnil;
  if (argc == 1 || NIL_P(value)) return value;
  if (!rb_respond_to(value, id_dig))
    rb_raise(rb_eTypeError, "%" PRIsVALUE " does not have #dig method", rb_obj_class(value));
  return rb_funcallv(value, id_dig, argc - 1, argv + 1);
}

/*
 * call-seq:
 *   vorb.include?(key) -> true or false
 *   vorb.has_key?(key) -> true or false
 *   vorb.key?(key) -> true or false
 *   vorb.member?(key) -> true or false
 *
 * Whether +key+ is stored.
 */
static VALUE m_has_key(VALUE self, VALUE key) {
  VALUE kstr = key_string(key);
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(kstr));
  RB_GC_GUARD(kstr);
  if (value.ptr) return Qtrue;
  check_engine(data);
  return Qfalse;
}

/*
 * call-seq:
 *   vorb.assoc(key) -> [key, value] or nil
 *
 * The pair of +key+ as a new Array, or +nil+ when it is not stored.
 */
static VALUE m_assoc(VALUE self, VALUE key) {
  VALUE kstr = key_string(key);
  VALUE value = lookup(self, kstr);
  if (value == Qundef) return Qnil;
  VALUE k = rb_enc_associate_index(rb_str_dup(kstr), get_vorb_data(self)->encindex);
  return rb_assoc_new(k, value);
}

/*
 * call-seq:
 *   vorb.slice(key, ...) -> hash
 *
 * A new Hash of the given keys that are stored, with their values.
 */
static VALUE m_slice(int argc, VALUE *argv, VALUE self) {
  VALUE result = rb_hash_new();
  for (int i = 0; i < argc; i++) {
    VALUE kstr = key_string(argv[i]);
    VALUE value = lookup(self, kstr);
    if (value == Qundef) continue;
    rb_hash_aset(result, rb_enc_associate_index(rb_str_dup(kstr), get_vorb_data(self)->encindex),
                 value);
  }
  return result;
}

/*
 * call-seq:
 *   vorb.delete(key) -> value or nil
 *   vorb.delete(key) { |key| ... } -> value or obj
 *
 * Removes +key+ and returns the value it had.  For a missing key returns
 * +nil+, or the value of a given block, which gets the key itself.  Raises
 * Errno::EPERM naming the store when it is read-only, whether or not the
 * key is there.
 */
static VALUE m_delete(VALUE self, VALUE key) {
  vorb_data *data = writable(self);
  VALUE kstr = key_string(key);
  /* A conversion may have run Ruby code (closing or freezing the object). */
  if (kstr != key) data = writable(self);
  vorb_item value = vorb_fetch(data->db, str_item(kstr));
  if (!value.ptr) {
    check_engine(data);
    return rb_block_given_p() ? rb_yield(key) : Qnil;
  }
  VALUE old = out_str(data, value); /* before the removal compacts the page */
  remove_key(data, str_item(kstr));
  RB_GC_GUARD(kstr);
  return loaded(data->serializer, old);
}

/*
 * call-seq:
 *   vorb[key] = value -> value
 *   vorb.store(key, value) -> value
 *
 * Stores +value+ under +key+, replacing any value the key had, and returns
 * +value+.  The key is converted as every method converts keys (a String
 * as it is, else +to_str+, else +to_s+); the value likewise, or with the
 * serializer's +dump+.  A +nil+ value removes the key instead, as #delete
 * does.  A key and value of more than 1008 bytes together raise
 * RuntimeError "vorb_store failed: pair of N bytes exceeds the 1008-byte
 * limit", a key that no split can give room says so, and both change
 * nothing; a read-only store raises Errno::EPERM naming it.
 */
static VALUE m_store(VALUE self, VALUE key, VALUE value) {
  if (NIL_P(value)) {
    m_delete(self, key);
    return Qnil;
  }
  vorb_data *data = writable(self);
  VALUE serializer = data->serializer;
  VALUE kstr = key_string(key);
  VALUE vstr = value_string(serializer, value);
  /* A conversion or the serializer may have run Ruby code (closing or
     freezing the object); two Strings and no serializer run none. */
  if (kstr != key || vstr != value || !NIL_P(serializer)) data = writable(self);
  put_pair(data, kstr, vstr);
  return value;
}

/* Defines the methods of this file on the class (which Init_vorb made:
   rb_define_class returns it; rdoc finds a method's class only from a
   definition in the same file). */
void init_access(void) {
  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
  rb_define_method(vorb_class, "[]", m_aref, 1);
  rb_define_method(vorb_class, "fetch", m_fetch, -1);
  rb_define_method(vorb_class, "[]=", m_store, 2);
  rb_define_method(vorb_class, "store", m_store, 2);
  rb_define_method(vorb_class, "values_at", m_values_at, -1);
  rb_define_method(vorb_class, "indexes", m_values_at, -1);
  rb_define_method(vorb_class, "indices", m_values_at, -1);
  rb_define_method(vorb_class, "fetch_values", m_fetch_values, -1);
  rb_define_method(vorb_class, "dig", m_dig, -1);
  rb_define_method(vorb_class, "include?", m_has_key, 1);
  rb_define_method(vorb_class, "has_key?", m_has_key, 1);
  rb_define_method(vorb_class, "key?", m_has_key, 1);
  rb_define_method(vorb_class, "member?", m_has_key, 1);
  rb_define_method(vorb_class, "assoc", m_assoc, 1);
  rb_define_method(vorb_class, "slice", m_slice, -1);
  rb_define_method(vorb_class, "delete", m_delete, 1);
}
