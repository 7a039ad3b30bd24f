/*
 * What the files of the Ruby extension share: the record each VORB object
 * wraps, the state of a pass, the interned names, the conversions of
 * Strings in and out (inline: every lookup and every pass step takes
 * them), and each file's functions that the others call.
 *
 *   vorb_ext.cc  Init_vorb: the class, its constants, the interned names
 *   record.cc    the record, its lifecycle, the open options
 *   errors.cc    engine failures as Ruby errors; the checks before a write
 *   pass.cc      the one walk over the store behind every whole-store method
 *   writes.cc    the writes every method makes through, and the bulk changes
 *   access.cc    the methods of one key: [], fetch, store, delete, ...
 *   enum.cc      the methods that read the whole store, and those that
 *                return a new Hash
 *   transaction.cc  transaction, commit, abort, and the one transaction of
 *                   each method that changes many pairs
 *
 * Ruby raises, breaks and throws by longjmp, which skips C++ destructors, so
 * no object with a destructor is alive in any frame here while a Ruby call
 * runs.  Items from the engine point into the handle's page buffer; each is
 * copied into a String before the next engine call and before any Ruby code
 * runs (a block, a conversion, a serializer).  A block may close (or reopen)
 * the receiver, so every method looks at its record again after each call
 * into Ruby and never keeps the handle across one.
 *
 * Between two calls into Ruby the methods only allocate Strings, Arrays and
 * Hashes; none of that runs Ruby code (finalizers and signal handlers wait
 * for the next interrupt check), so a handle taken after the last such call
 * stays valid until the next one.
 */
#ifndef VORB_EXT_H
#define VORB_EXT_H

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <ruby.h>
#include <ruby/encoding.h>
#include <ruby/thread.h>

#include "vorb.h"

struct pass_state;

/* The record each VORB object wraps. */
struct vorb_data {
  uint32_t writes;      /* bumped by every write through this object */
  uint32_t removals;    /* bumped by every removal of a stored pair through it */
  int32_t entry_count;  /* pairs as this object last counted them; negative:
                           unknown.  Trusted only where no other writer can
                           have changed the store since (count_trusted). */
  int64_t count_generation; /* vorb_generation when entry_count was taken */
  vorb_handle *db;      /* the open store; null once closed */
  uint64_t generation;  /* bumped by close and by every open: a pass whose store
                           went away stops even when a new handle got the old
                           one's address */
  uint32_t options;     /* the VORB_OPT_* bits the store was opened with */
  pid_t pid;            /* the process that opened it */
  int encindex;         /* encoding of every String handed out */
  VALUE serializer;     /* an object with dump and load, or nil */
  VALUE path;           /* the store's name as given, frozen, or nil */
  char *name;           /* the same name as a C string, for messages */
  pass_state *passes;   /* the passes begun over this object and not yet over */
  bool user_txn;        /* a #transaction block of this object runs */
  bool auto_txn;        /* a method that changes many pairs runs in its own
                           transaction (in_one_transaction) */
};

extern int binary_encindex; /* what rb_str_new makes */
extern VALUE no_interrupts_mask; /* { Object => :never } */
extern ID id_each_pair, id_mapped, id_lock, id_shared, id_sync, id_deep, id_timeout, id_encoding,
    id_serializer, id_key, id_receiver, id_dump, id_load, id_handle_interrupt, id_compact, id_dig,
    id_to_s, id_to_str, id_read_only;

/* ---------------------------------------------------------------------
 * The pass's state (pass.cc says how a pass works)
 * --------------------------------------------------------------------- */

/* The pairs of one page, copied out of the page buffer. */
struct key_batch {
  int32_t page;      /* the page they come from; -1 before the first batch */
  int32_t next_page; /* the page of the next key after them, -1 at the end */
  int count;
  struct {
    uint16_t at, len;
  } key[PAGE_SIZE / 4], /* a pair takes at least two 2-byte entries */
      value[PAGE_SIZE / 4];
  char bytes[PAGE_SIZE]; /* the keys, and the values when taken */
  /* The values were taken, and are good for as long as no write went
     through the object (writes) and, in the shared mode, through any handle
     (generation): the pass then needs no fetch. */
  bool values;
  uint32_t writes;
  int64_t generation;
};

/* Visits one key; `value` is nullitem unless the pass fetches values.  Both
   items are valid only until the visitor makes a String or calls Ruby.
   Returns false to end the pass. */
typedef bool (*pass_visit)(pass_state *p, vorb_item key, vorb_item value);

#define PASS_FETCH 0x1 /* fetch each key's value right before the visit */
#define PASS_PLAIN 0x2 /* the visitor runs no Ruby code and writes nothing */

struct pass_state {
  VALUE holder;          /* the hidden object that owns this state */
  VALUE self;            /* the VORB object passed over */
  vorb_data *data;       /* its record while the pass is linked there, else null */
  pass_state *prev, *next;
  uint64_t generation;   /* data->generation when the pass began */
  int flags;             /* PASS_* */
  pass_visit visit;
  VALUE arg;             /* what the visitor compares with, or nil */
  VALUE acc;             /* the result the visitor builds */
  long n;                /* a count the visitor keeps */
  int done;              /* keys of the batch in hand already dealt with */
  VALUE seen;            /* keys handed out that a split may have moved
                            ahead (a Hash), or nil before the first store */
  VALUE scanned;         /* pages whose keys are in seen (a Hash), or nil */
  VALUE all;             /* the shared mode: every key (an Array), else nil */
  long at;               /* the shared mode: the index in all to go on at */
  key_batch batch;
};

/* ---------------------------------------------------------------------
 * The record (record.cc)
 * --------------------------------------------------------------------- */

extern const rb_data_type_t vorb_data_type;

/* The record of a VORB object, or null when it has none; TypeError for any
   other object. */
static inline vorb_data *record_of(VALUE obj) {
  /* The receiver of every method is one of ours: its type pointer says so
     without the full check, which is left to raise for anything else. */
  if (RB_TYPE_P(obj, T_DATA) && RTYPEDDATA_P(obj) && RTYPEDDATA_TYPE(obj) == &vorb_data_type)
    return static_cast<vorb_data *>(RTYPEDDATA_DATA(obj));
  return static_cast<vorb_data *>(rb_check_typeddata(obj, &vorb_data_type));
}

/* The one unwrap helper: the record of an open VORB object, else "closed
   VORB file". */
static inline vorb_data *get_vorb_data(VALUE obj) {
  vorb_data *data = record_of(obj);
  if (!data || !data->db) rb_raise(rb_eRuntimeError, "closed VORB file");
  return data;
}

bool count_trusted(const vorb_data *data);
void hold_count(vorb_data *data, long n);
void init_record(void);

/* ---------------------------------------------------------------------
 * Strings in and out
 * --------------------------------------------------------------------- */

/* The bytes of a String as an item.  A String longer than an item can
   describe is longer than any key or value the store can hold, so it is
   given as one byte over the pair limit: never found, never stored. */
static inline vorb_item str_item(VALUE str) {
  long len = RSTRING_LEN(str);
  vorb_item item;
  item.ptr = RSTRING_PTR(str);
  item.size = len > INT32_MAX ? PAIR_MAX + 1 : static_cast<int32_t>(len);
  return item;
}

/* A new binary String holding an engine item (nullitem gives ""), for the
   binding's own bookkeeping. */
static inline VALUE item_str(vorb_item item) {
  return rb_str_new(item.ptr, item.size);
}

/* A new String holding an item, tagged with the store's encoding: what
   every method hands out. */
static inline VALUE out_str(const vorb_data *data, vorb_item item) {
  VALUE str = rb_str_new(item.ptr, item.size);
  if (data->encindex != binary_encindex) rb_enc_associate_index(str, data->encindex);
  return str;
}

/* A stored value as callers see it: through the serializer's load when
   there is one.  Runs Ruby code: make every String first. */
static inline VALUE loaded(VALUE serializer, VALUE raw) {
  return NIL_P(serializer) ? raw : rb_funcall(serializer, id_load, 1, raw);
}

/*
 * A key as it is stored and looked up: a String as it is, else what
 * +to_str+ gives, else what +to_s+ gives.  Every method converts keys this
 * way, so whatever could be stored can be found.  May run Ruby code.
 */
static inline VALUE key_string(VALUE key) {
  if (RB_TYPE_P(key, T_STRING)) return key;
  /* A Symbol's to_s copies its name: the name itself (frozen) serves as
     well and allocates nothing, unless Symbol's to_s or to_str has been
     redefined or added. */
  if (RB_SYMBOL_P(key) && rb_method_basic_definition_p(rb_cSymbol, id_to_s) &&
      !rb_respond_to(key, id_to_str))
    return rb_sym2str(key);
  VALUE str = rb_check_string_type(key);
  return NIL_P(str) ? rb_obj_as_string(key) : str;
}

/* A value as it is stored: the serializer's dump (which must give a
   String), else converted as keys are.  May run Ruby code. */
static inline VALUE value_string(VALUE serializer, VALUE value) {
  if (NIL_P(serializer)) return key_string(value);
  VALUE str = rb_funcall(serializer, id_dump, 1, value);
  return rb_str_to_str(str);
}

/* ---------------------------------------------------------------------
 * Failures and the checks before a write (errors.cc)
 * --------------------------------------------------------------------- */

[[noreturn]] void raise_failure(const vorb_data *data, const vorb_error_info &info);
void check_engine(const vorb_data *data);
[[noreturn]] void raise_forked(const vorb_data *data);
vorb_data *writable(VALUE self);
void check_pair_size(VALUE key, VALUE value);
[[noreturn]] void raise_store_failure(const vorb_data *data, VALUE key);

/* ---------------------------------------------------------------------
 * Passes (pass.cc)
 * --------------------------------------------------------------------- */

vorb_data *live_record(const pass_state *p);
VALUE pass_over(VALUE self, int flags, pass_visit visit, VALUE arg, VALUE acc, long *n = nullptr);
void before_store(const vorb_data *data, vorb_item key);

/* ---------------------------------------------------------------------
 * Writes (writes.cc)
 * --------------------------------------------------------------------- */

void put_pair(vorb_data *data, VALUE key, VALUE value);
bool remove_key(vorb_data *data, vorb_item key);
VALUE without_interrupts(VALUE (*fn)(VALUE), VALUE arg);
VALUE collect_pairs(VALUE serializer, VALUE other);
void init_writes(void);

/* ---------------------------------------------------------------------
 * The Hash methods (access.cc, enum.cc)
 * --------------------------------------------------------------------- */

VALUE lookup(VALUE self, VALUE kstr);
void init_access(void);

VALUE enum_size(VALUE self, VALUE, VALUE);
VALUE m_to_hash(VALUE self);
VALUE raw_pairs(VALUE self);
void visit_pair(const pass_state *p, vorb_item key, vorb_item value, VALUE *k, VALUE *v);
/* The Hash argument of transform_keys(!) (nil without one; ArgumentError
   for more), and the new key of `key` as those methods choose it: what the
   Hash maps it to, else the block's value for it, else the key itself. */
VALUE key_transform(int argc, VALUE *argv);
VALUE transformed_key(VALUE trans, VALUE key);
void init_enum(void);

/* ---------------------------------------------------------------------
 * Transactions (transaction.cc)
 * --------------------------------------------------------------------- */

/* Runs fn(arg) as one transaction of self's store, committed when it
   returns; unless a transaction is open already (the caller's, or that of
   the method whose block runs), which it then joins.  When fn raises,
   breaks or throws, what it changed is committed with `keep_on_error`
   (the methods that keep the changes made before a failure), else dropped;
   the error goes on. */
VALUE in_one_transaction(VALUE self, VALUE (*fn)(VALUE), VALUE arg, bool keep_on_error);
/* After a change failed: when it found the method's own transaction full,
   commits what it holds and goes on without one (true: make the change
   again). */
bool spill_transaction(vorb_data *data);
/* Before the handle is closed: a method's own transaction keeps what it
   changed; a #transaction block's is dropped by the close. */
void end_before_close(vorb_data *data);
void init_txn(void);

#endif /* VORB_EXT_H */
