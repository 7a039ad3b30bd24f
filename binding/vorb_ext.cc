/*
 * The Ruby extension: class VORB, a Hash-like object over one vorb store.
 *
 * Ruby raises, breaks and throws by longjmp, which skips C++ destructors, so
 * no object with a destructor is alive in any frame here while a Ruby call
 * runs.  Items from the engine point into the handle's page buffer; each is
 * copied into a String before the next engine call.  A block may close (or
 * reopen) the receiver, so every method unwraps its record again after each
 * yield and never keeps the handle across one.
 *
 * Between two yields the methods below only allocate Strings, Arrays and
 * Hashes; none of that runs Ruby code (finalizers and signal handlers wait
 * for the next interrupt check), so a handle taken after the last yield
 * stays valid until the next one.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <ruby.h>

#include "vorb.h"

/* The record each VORB object wraps. */
struct vorb_data {
  int32_t entry_count; /* pairs as this object last counted them; negative: unknown */
  vorb_handle *db;     /* the open store; null once closed */
  uint32_t writes;     /* bumped by every write through this object, so a pass can
                          tell whether its block wrote */
};

static VALUE vorb_class;

static void free_vorb_data(void *ptr) {
  vorb_data *data = static_cast<vorb_data *>(ptr);
  if (!data) return;
  if (data->db) vorb_close(data->db);
  ruby_xfree(data);
}

static size_t vorb_data_size(const void *ptr) {
  const vorb_data *data = static_cast<const vorb_data *>(ptr);
  return sizeof(vorb_data) + (data && data->db ? sizeof(vorb_handle) : 0);
}

static const rb_data_type_t vorb_data_type = {
    "VORB",
    {nullptr, free_vorb_data, vorb_data_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    /* The free function only closes two descriptors and releases memory; it
       never calls into Ruby, so it may run while the collector sweeps. */
    RUBY_TYPED_FREE_IMMEDIATELY,
};

/* The record of a VORB object, or null when it has none; TypeError for any
   other object. */
static vorb_data *record_of(VALUE obj) {
  return static_cast<vorb_data *>(rb_check_typeddata(obj, &vorb_data_type));
}

static vorb_data *get_vorb_data(VALUE obj) {
  vorb_data *data = record_of(obj);
  if (!data || !data->db) rb_raise(rb_eRuntimeError, "closed VORB file");
  return data;
}

/* The bytes of a String as an item.  A String longer than an item can
   describe is longer than any key or value the store can hold, so it is
   given as one byte over the pair limit: never found, never stored. */
static vorb_item str_item(VALUE str) {
  long len = RSTRING_LEN(str);
  vorb_item item;
  item.ptr = RSTRING_PTR(str);
  item.size = len > INT32_MAX ? PAIR_MAX + 1 : static_cast<int32_t>(len);
  return item;
}

/* A new binary String holding an engine item (nullitem gives ""). */
static VALUE item_str(vorb_item item) {
  return rb_str_new(item.ptr, item.size);
}

/* ---------------------------------------------------------------------
 * Lifecycle: new, open, initialize, close
 * --------------------------------------------------------------------- */

/*
 * call-seq:
 *   VORB.new(name, mode = 0666) -> vorb
 *
 * Opens the store +name+ (the files <tt>name.dir</tt> and
 * <tt>name.pag</tt>); +name+ is a String, an object with +to_str+, or a
 * Pathname.  Tries, in order: read-write creating missing files with
 * +mode+ (only when +mode+ is 0 or more), read-write, read-only.  A store
 * that cannot be opened raises the system-call error, with +name+ as its
 * detail; with +mode+ +nil+ or -1 nothing is created and it leaves the
 * object unopened instead, so that every use raises "closed VORB file".
 *
 * Runs +initialize+ through normal dispatch, so a subclass's own
 * +initialize+ runs.
 */
static VALUE s_new(int argc, VALUE *argv, VALUE klass) {
  VALUE obj = rb_data_typed_object_wrap(klass, nullptr, &vorb_data_type);
  rb_obj_call_init_kw(obj, argc, argv, RB_PASS_CALLED_KEYWORDS);
  return obj;
}

/*
 * call-seq:
 *   initialize(name, mode = 0666) -> self or nil
 *
 * Opens the store for VORB.new and VORB.open; +nil+ when +mode+ is +nil+ or
 * -1 and nothing could be opened.  Running it again on an open object
 * closes the old store once the new one is open.
 */
static VALUE m_initialize(int argc, VALUE *argv, VALUE self) {
  record_of(self); /* TypeError before anything for a foreign object */
  VALUE name, vmode;
  rb_scan_args(argc, argv, "11", &name, &vmode);
  int mode = 0666;
  if (argc > 1) mode = NIL_P(vmode) ? -1 : NUM2INT(vmode);
  /* Refuses a name with a NUL byte: cutting it would open another file. */
  FilePathValue(name);
  const char *path = StringValueCStr(name);

  /* The conversions above may run Ruby code; take the record only now.  A
     new record is made before opening so that no handle can leak. */
  vorb_data *data = record_of(self);
  vorb_data *fresh = nullptr;
  if (!data) {
    fresh = static_cast<vorb_data *>(ruby_xmalloc(sizeof(vorb_data)));
    fresh->entry_count = -1;
    fresh->db = nullptr;
    fresh->writes = 0;
  }

  vorb_handle *db = nullptr;
  if (mode >= 0) db = vorb_open(path, O_RDWR | O_CREAT, mode);
  if (!db) db = vorb_open(path, O_RDWR, 0);
  if (!db) db = vorb_open(path, O_RDONLY, 0);
  int err = errno;
  RB_GC_GUARD(name);
  if (!db) {
    ruby_xfree(fresh);
    if (mode == -1) return Qnil;
    rb_syserr_fail_str(err, name);
  }

  if (fresh) {
    fresh->db = db;
    DATA_PTR(self) = fresh;
  } else {
    if (data->db) vorb_close(data->db);
    data->db = db;
    data->entry_count = -1;
    data->writes++;
  }
  return self;
}

/*
 * call-seq:
 *   vorb.close -> nil
 *
 * Closes the store.  Every change was already written when it was made.
 * Raises "closed VORB file" when the object is not open.
 */
static VALUE m_close(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_close(data->db);
  data->db = nullptr;
  return Qnil;
}

/*
 * call-seq:
 *   VORB.open(name, mode = 0666) -> vorb or nil
 *   VORB.open(name, mode = 0666) { |vorb| ... } -> obj
 *
 * As VORB.new, but runs VORB's own +initialize+, not a subclass's, and
 * returns +nil+ when nothing could be opened (the block is then not run).
 * With a block, yields the open object, closes it afterwards, also when the
 * block raises, and returns the block's value.  A block that closes the
 * object itself makes that final close raise "closed VORB file".
 */
static VALUE s_open(int argc, VALUE *argv, VALUE klass) {
  VALUE obj = rb_data_typed_object_wrap(klass, nullptr, &vorb_data_type);
  if (NIL_P(m_initialize(argc, argv, obj))) return Qnil;
  if (!rb_block_given_p()) return obj;
  return rb_ensure(rb_yield, obj, m_close, obj);
}

/* ---------------------------------------------------------------------
 * Key access: [], fetch, indexes, include?, store, delete
 * --------------------------------------------------------------------- */

/* The lookup of [], fetch and indexes: the value, else the default, else
   the block's value for the key, else nil. */
static VALUE fetch_with_default(VALUE self, VALUE key, VALUE def) {
  StringValue(key);
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(key));
  if (value.ptr) return item_str(value);
  if (!NIL_P(def)) return def;
  if (rb_block_given_p()) {
    VALUE copy = rb_str_new(RSTRING_PTR(key), RSTRING_LEN(key));
    RB_GC_GUARD(key);
    return rb_yield(copy);
  }
  return Qnil;
}

/*
 * call-seq:
 *   vorb[key] -> string or nil
 *   vorb[key] { |key| ... } -> obj
 *
 * The value stored under +key+ (a String or an object with +to_str+) as a
 * new String; for a missing key +nil+, or the block's value when a block is
 * given.
 */
static VALUE m_aref(VALUE self, VALUE key) {
  return fetch_with_default(self, key, Qnil);
}

/*
 * call-seq:
 *   vorb.fetch(key) -> string
 *   vorb.fetch(key, default) -> string or default
 *   vorb.fetch(key) { |key| ... } -> string or obj
 *
 * The value stored under +key+.  For a missing key: +default+ when it is
 * given and not +nil+, else the block's value, else +nil+ when +default+
 * was given as +nil+; with neither, raises IndexError "key not found".
 */
static VALUE m_fetch(int argc, VALUE *argv, VALUE self) {
  VALUE key, def;
  rb_scan_args(argc, argv, "11", &key, &def);
  VALUE found = fetch_with_default(self, key, def);
  if (argc == 1 && !rb_block_given_p() && NIL_P(found))
    rb_raise(rb_eIndexError, "key not found");
  return found;
}

/*
 * call-seq:
 *   vorb.indexes(key, ...) -> array
 *   vorb.indices(key, ...) -> array
 *
 * An Array of what vorb[key] gives for each key, in order (a block stands
 * in for missing keys).
 */
static VALUE m_indexes(int argc, VALUE *argv, VALUE self) {
  VALUE result = rb_ary_new_capa(argc);
  for (int i = 0; i < argc; i++) rb_ary_push(result, fetch_with_default(self, argv[i], Qnil));
  return result;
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
  StringValue(key);
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(key));
  RB_GC_GUARD(key);
  return value.ptr ? Qtrue : Qfalse;
}

/*
 * call-seq:
 *   vorb.delete(key) -> vorb or nil
 *   vorb.delete(key) { |key| ... } -> nil
 *
 * Removes +key+ and its value and returns the receiver; returns +nil+ for a
 * missing key, after yielding the key itself to a given block.  Raises
 * RuntimeError "dbm_delete failed" when the removal fails (a read-only
 * store, for one).
 */
static VALUE m_delete(VALUE self, VALUE key) {
  StringValue(key);
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  vorb_item k = str_item(key);
  if (!vorb_fetch(data->db, k).ptr) {
    if (rb_block_given_p()) rb_yield(key);
    return Qnil;
  }
  data->writes++;
  if (vorb_delete(data->db, k) != 0) {
    data->entry_count = -1;
    rb_raise(rb_eRuntimeError, "dbm_delete failed");
  }
  RB_GC_GUARD(key);
  return self;
}

/*
 * call-seq:
 *   vorb[key] = value -> value
 *   vorb.store(key, value) -> string or nil
 *
 * Stores +value+ under +key+, replacing any value the key had; both are
 * converted with +to_s+.  Returns the String stored.  A +nil+ value removes
 * the key instead, as #delete does, and gives +nil+.  A key and value of
 * more than 1008 bytes together, or any other failure, raise RuntimeError
 * "vorb_store failed" and change nothing; a read-only store raises
 * Errno::EPERM.
 */
static VALUE m_store(VALUE self, VALUE key, VALUE value) {
  if (NIL_P(value)) {
    m_delete(self, key);
    return Qnil;
  }
  key = rb_obj_as_string(key);
  value = rb_obj_as_string(value);
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  data->writes++;
  errno = 0; /* only this call's EPERM may pick the error */
  int32_t rc = vorb_store(data->db, str_item(key), str_item(value), VORB_REPLACE);
  int err = errno;
  RB_GC_GUARD(key);
  if (rc != 0) {
    if (err == EPERM) rb_syserr_fail(EPERM, nullptr);
    rb_raise(rb_eRuntimeError, "vorb_store failed");
  }
  return value;
}

/* ---------------------------------------------------------------------
 * Enumeration and conversion: length, empty?, each..., keys, values,
 * to_a, to_hash, invert, index, has_value?
 * --------------------------------------------------------------------- */

/*
 * call-seq:
 *   vorb.length -> integer
 *   vorb.size -> integer
 *
 * The number of pairs.  Counts them with one pass unless this object holds
 * a count above zero, and keeps the count it made.
 */
static VALUE m_length(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (data->entry_count > 0) return INT2NUM(data->entry_count);
  int32_t n = 0;
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) n++;
  data->entry_count = n;
  return INT2NUM(n);
}

/*
 * call-seq:
 *   vorb.empty? -> true or false
 *
 * Whether the store holds no pair.  Answers from the held count when there
 * is one.
 */
static VALUE m_empty_p(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (data->entry_count >= 0) return data->entry_count == 0 ? Qtrue : Qfalse;
  vorb_item key = vorb_firstkey(data->db);
  if (!key.ptr) return Qtrue;
  while (key.ptr) key = vorb_nextkey(data->db);
  return Qfalse;
}

/*
 * call-seq:
 *   vorb.each { |pair| ... } -> vorb
 *   vorb.each_pair { |pair| ... } -> vorb
 *
 * Yields each pair as a new <tt>[key, value]</tt> Array of Strings, in the
 * store's order.  The block may use the receiver; writes made by the block
 * act on the running pass.  A block that closes the receiver makes the
 * next step raise "closed VORB file".
 */
static VALUE m_each_pair(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_item key = vorb_firstkey(data->db);
  while (key.ptr) {
    vorb_item value = vorb_fetch(data->db, key);
    VALUE k = item_str(key);
    VALUE v = item_str(value);
    rb_yield(rb_assoc_new(k, v));
    data = get_vorb_data(self);
    key = vorb_nextkey(data->db);
  }
  return self;
}

/*
 * call-seq:
 *   vorb.each_value { |value| ... } -> vorb
 *
 * Yields each value as a new String, in the store's order; see #each.
 */
static VALUE m_each_value(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_item key = vorb_firstkey(data->db);
  while (key.ptr) {
    rb_yield(item_str(vorb_fetch(data->db, key)));
    data = get_vorb_data(self);
    key = vorb_nextkey(data->db);
  }
  return self;
}

/*
 * call-seq:
 *   vorb.each_key { |key| ... } -> vorb
 *
 * Yields each key as a new String, in the store's order; see #each.
 */
static VALUE m_each_key(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_item key = vorb_firstkey(data->db);
  while (key.ptr) {
    rb_yield(item_str(key));
    data = get_vorb_data(self);
    key = vorb_nextkey(data->db);
  }
  return self;
}

/*
 * call-seq:
 *   vorb.keys -> array
 *
 * A new Array of the keys, in the store's order.
 */
static VALUE m_keys(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  VALUE result = rb_ary_new();
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db))
    rb_ary_push(result, item_str(key));
  return result;
}

/*
 * call-seq:
 *   vorb.values -> array
 *
 * A new Array of the values, in the order of #keys.
 */
static VALUE m_values(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  VALUE result = rb_ary_new();
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db))
    rb_ary_push(result, item_str(vorb_fetch(data->db, key)));
  return result;
}

/*
 * call-seq:
 *   vorb.to_a -> array
 *
 * A new Array of <tt>[key, value]</tt> pairs, in the store's order.
 */
static VALUE m_to_a(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  VALUE result = rb_ary_new();
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) {
    vorb_item value = vorb_fetch(data->db, key);
    VALUE k = item_str(key);
    rb_ary_push(result, rb_assoc_new(k, item_str(value)));
  }
  return result;
}

/*
 * call-seq:
 *   vorb.to_hash -> hash
 *
 * A new Hash of every pair.
 */
static VALUE m_to_hash(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  VALUE result = rb_hash_new();
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) {
    vorb_item value = vorb_fetch(data->db, key);
    VALUE k = item_str(key);
    rb_hash_aset(result, k, item_str(value));
  }
  return result;
}

/*
 * call-seq:
 *   vorb.invert -> hash
 *
 * A new Hash from each value to its key.  A value held by several keys maps
 * to the last of them in the store's order.
 */
static VALUE m_invert(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  VALUE result = rb_hash_new();
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) {
    vorb_item value = vorb_fetch(data->db, key);
    VALUE k = item_str(key);
    rb_hash_aset(result, item_str(value), k);
  }
  return result;
}

/* Whether a stored value is exactly the bytes of `want`. */
static bool same_bytes(vorb_item value, const char *want, long len) {
  return value.size == len && (len == 0 || memcmp(value.ptr, want, len) == 0);
}

/*
 * call-seq:
 *   vorb.index(value) -> key or nil
 *
 * The key of the first pair, in the store's order, whose value has exactly
 * the bytes of +value+ (a String or an object with +to_str+); +nil+ when
 * there is none.
 */
static VALUE m_index(VALUE self, VALUE want) {
  StringValue(want);
  vorb_data *data = get_vorb_data(self);
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) {
    if (same_bytes(vorb_fetch(data->db, key), RSTRING_PTR(want), RSTRING_LEN(want)))
      return item_str(key);
  }
  RB_GC_GUARD(want);
  return Qnil;
}

/*
 * call-seq:
 *   vorb.has_value?(value) -> true or false
 *   vorb.value?(value) -> true or false
 *
 * Whether some pair's value has exactly the bytes of +value+.
 */
static VALUE m_has_value(VALUE self, VALUE want) {
  StringValue(want);
  vorb_data *data = get_vorb_data(self);
  for (vorb_item key = vorb_firstkey(data->db); key.ptr; key = vorb_nextkey(data->db)) {
    if (same_bytes(vorb_fetch(data->db, key), RSTRING_PTR(want), RSTRING_LEN(want)))
      return Qtrue;
  }
  RB_GC_GUARD(want);
  return Qfalse;
}

/* ---------------------------------------------------------------------
 * Bulk mutation: shift, delete_if, reject!, reject, clear, update, replace
 * --------------------------------------------------------------------- */

/*
 * call-seq:
 *   vorb.shift -> [key, value] or nil
 *
 * Removes the first pair in the store's order and returns it; +nil+ for an
 * empty store.  Raises RuntimeError "vorb_delete failed" when the removal
 * fails; the pair then counts as not removed.
 */
static VALUE m_shift(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_item key = vorb_firstkey(data->db);
  if (!key.ptr) return Qnil;
  vorb_item value = vorb_fetch(data->db, key);
  VALUE k = item_str(key);
  VALUE v = item_str(value);
  data->writes++;
  if (vorb_delete(data->db, str_item(k)) != 0) {
    data->entry_count = -1;
    rb_raise(rb_eRuntimeError, "vorb_delete failed");
  }
  RB_GC_GUARD(k);
  if (data->entry_count >= 0) data->entry_count--;
  return rb_assoc_new(k, v);
}

static VALUE yield_pair(VALUE pair) {
  return rb_yield(pair);
}

/*
 * call-seq:
 *   vorb.delete_if { |pair| ... } -> vorb
 *   vorb.reject! { |pair| ... } -> vorb
 *
 * Yields each pair (with a copy of the key) and, once the pass is over,
 * removes the pairs for which the block returned a true value.  Returns the
 * receiver, also when nothing was removed.  When the block raises, breaks or
 * throws, the pairs selected before are still removed and the exit then goes
 * on.  Raises RuntimeError "vorb_delete failed" when a removal fails, and
 * "closed VORB file" when the block closed the receiver.
 */
static VALUE m_delete_if(VALUE self) {
  VALUE doomed = rb_ary_new();
  int status = 0;
  vorb_data *data = get_vorb_data(self);
  int32_t old_count = data->entry_count;
  uint32_t writes = data->writes;
  data->entry_count = -1;

  vorb_item key = vorb_firstkey(data->db);
  while (key.ptr) {
    vorb_item value = vorb_fetch(data->db, key);
    VALUE k = item_str(key);
    VALUE v = item_str(value);
    VALUE pair = rb_assoc_new(rb_str_dup(k), v);
    VALUE chosen = rb_protect(yield_pair, pair, &status);
    if (status) break;
    if (RTEST(chosen)) rb_ary_push(doomed, k);
    data = get_vorb_data(self);
    key = vorb_nextkey(data->db);
  }

  /* A count the block's own calls left (length, say) would be stale once
     the selected pairs are gone. */
  data = record_of(self);
  data->entry_count = -1;
  bool block_wrote = data->writes != writes;
  long n = RARRAY_LEN(doomed);
  if (n > 0) {
    data = get_vorb_data(self);
    data->writes++;
    for (long i = 0; i < n; i++) {
      if (vorb_delete(data->db, str_item(RARRAY_AREF(doomed, i))) != 0)
        rb_raise(rb_eRuntimeError, "vorb_delete failed");
    }
  }
  RB_GC_GUARD(doomed);
  if (status) rb_jump_tag(status);
  /* Writes by the block make old_count - n meaningless. */
  if (old_count > 0 && !block_wrote) data->entry_count = old_count - static_cast<int32_t>(n);
  return self;
}

/*
 * call-seq:
 *   vorb.reject { |key, value| ... } -> hash
 *
 * A new Hash of the pairs for which the block returns a false value; the
 * store is left alone.
 */
static VALUE m_reject(VALUE self) {
  return rb_hash_delete_if(m_to_hash(self));
}

/*
 * call-seq:
 *   vorb.clear -> vorb
 *
 * Removes every pair.  Raises RuntimeError "vorb_delete failed" when a
 * removal fails.
 */
static VALUE m_clear(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  data->writes++;
  /* Each delete compacts the page under the cursor and so skips the next
     key: repeat passes until one finds nothing. */
  for (;;) {
    vorb_item key = vorb_firstkey(data->db);
    if (!key.ptr) break;
    while (key.ptr) {
      if (vorb_delete(data->db, key) != 0) rb_raise(rb_eRuntimeError, "vorb_delete failed");
      key = vorb_nextkey(data->db);
    }
  }
  data->entry_count = 0;
  return self;
}

/* Stores one value yielded by each_pair, which must be [key, value]. */
static VALUE update_pair(VALUE pair, VALUE self, int, const VALUE *, VALUE) {
  Check_Type(pair, T_ARRAY);
  if (RARRAY_LEN(pair) < 2) rb_raise(rb_eArgError, "pair must be [key, value]");
  m_store(self, RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  return Qnil;
}

static VALUE call_each_pair(VALUE source, VALUE self) {
  return rb_block_call(source, rb_intern("each_pair"), 0, nullptr, update_pair, self);
}

/*
 * call-seq:
 *   vorb.update(other) -> vorb
 *
 * Stores every pair that <tt>other.each_pair</tt> yields, as #store does
 * (a +nil+ value removes the key).  +other+ may be a Hash, another VORB or
 * the receiver itself.  Raises TypeError for a yielded value that is not an
 * Array and ArgumentError "pair must be [key, value]" for a shorter one;
 * pairs stored before stay stored.
 */
static VALUE m_update(VALUE self, VALUE other) {
  call_each_pair(other, self);
  return self;
}

/*
 * call-seq:
 *   vorb.replace(other) -> vorb
 *
 * #clear, then #update with +other+.  With the receiver itself the store
 * ends empty.
 */
static VALUE m_replace(VALUE self, VALUE other) {
  m_clear(self);
  call_each_pair(other, self);
  return self;
}

/* ---------------------------------------------------------------------
 * Entry
 * --------------------------------------------------------------------- */

/*
 * Document-class: VORB
 *
 * A persistent store of String keys and values kept in a pair of files,
 * used much like a Hash.  Keys and values are arbitrary bytes; a key and its
 * value together hold at most 1008 bytes.  Every change is written when it
 * is made.  Returned Strings are new binary (ASCII-8BIT) Strings.
 *
 *   VORB.open("data/store") do |db|
 *     db["name"] = "vorb"
 *     db["name"]   # => "vorb"
 *   end
 */
extern "C" VORB_EXPORT void Init_vorb(void) {
  vorb_class = rb_define_class("VORB", rb_cObject);
  /* Objects come only from new and open, which attach the record type. */
  rb_undef_alloc_func(vorb_class);
  rb_include_module(vorb_class, rb_mEnumerable);

  rb_define_singleton_method(vorb_class, "open", RUBY_METHOD_FUNC(s_open), -1);
  rb_define_singleton_method(vorb_class, "new", RUBY_METHOD_FUNC(s_new), -1);

  rb_define_method(vorb_class, "initialize", RUBY_METHOD_FUNC(m_initialize), -1);
  rb_define_method(vorb_class, "close", RUBY_METHOD_FUNC(m_close), 0);
  rb_define_method(vorb_class, "[]", RUBY_METHOD_FUNC(m_aref), 1);
  rb_define_method(vorb_class, "fetch", RUBY_METHOD_FUNC(m_fetch), -1);
  rb_define_method(vorb_class, "[]=", RUBY_METHOD_FUNC(m_store), 2);
  rb_define_method(vorb_class, "store", RUBY_METHOD_FUNC(m_store), 2);
  rb_define_method(vorb_class, "index", RUBY_METHOD_FUNC(m_index), 1);
  rb_define_method(vorb_class, "indexes", RUBY_METHOD_FUNC(m_indexes), -1);
  rb_define_method(vorb_class, "indices", RUBY_METHOD_FUNC(m_indexes), -1);
  rb_define_method(vorb_class, "length", RUBY_METHOD_FUNC(m_length), 0);
  rb_define_alias(vorb_class, "size", "length");
  rb_define_method(vorb_class, "empty?", RUBY_METHOD_FUNC(m_empty_p), 0);
  rb_define_method(vorb_class, "each", RUBY_METHOD_FUNC(m_each_pair), 0);
  rb_define_method(vorb_class, "each_value", RUBY_METHOD_FUNC(m_each_value), 0);
  rb_define_method(vorb_class, "each_key", RUBY_METHOD_FUNC(m_each_key), 0);
  rb_define_method(vorb_class, "each_pair", RUBY_METHOD_FUNC(m_each_pair), 0);
  rb_define_method(vorb_class, "keys", RUBY_METHOD_FUNC(m_keys), 0);
  rb_define_method(vorb_class, "values", RUBY_METHOD_FUNC(m_values), 0);
  rb_define_method(vorb_class, "shift", RUBY_METHOD_FUNC(m_shift), 0);
  rb_define_method(vorb_class, "delete", RUBY_METHOD_FUNC(m_delete), 1);
  rb_define_method(vorb_class, "delete_if", RUBY_METHOD_FUNC(m_delete_if), 0);
  rb_define_method(vorb_class, "reject!", RUBY_METHOD_FUNC(m_delete_if), 0);
  rb_define_method(vorb_class, "reject", RUBY_METHOD_FUNC(m_reject), 0);
  rb_define_method(vorb_class, "clear", RUBY_METHOD_FUNC(m_clear), 0);
  rb_define_method(vorb_class, "invert", RUBY_METHOD_FUNC(m_invert), 0);
  rb_define_method(vorb_class, "update", RUBY_METHOD_FUNC(m_update), 1);
  rb_define_method(vorb_class, "replace", RUBY_METHOD_FUNC(m_replace), 1);
  rb_define_method(vorb_class, "include?", RUBY_METHOD_FUNC(m_has_key), 1);
  rb_define_method(vorb_class, "has_key?", RUBY_METHOD_FUNC(m_has_key), 1);
  rb_define_method(vorb_class, "member?", RUBY_METHOD_FUNC(m_has_key), 1);
  rb_define_method(vorb_class, "has_value?", RUBY_METHOD_FUNC(m_has_value), 1);
  rb_define_method(vorb_class, "key?", RUBY_METHOD_FUNC(m_has_key), 1);
  rb_define_method(vorb_class, "value?", RUBY_METHOD_FUNC(m_has_value), 1);
  rb_define_method(vorb_class, "to_a", RUBY_METHOD_FUNC(m_to_a), 0);
  rb_define_method(vorb_class, "to_hash", RUBY_METHOD_FUNC(m_to_hash), 0);
}
