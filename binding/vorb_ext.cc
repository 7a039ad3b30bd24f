/*
 * The Ruby extension: class VORB, a Hash-like object over one vorb store.
 *
 * Ruby raises, breaks and throws by longjmp, which skips C++ destructors, so
 * no object with a destructor is alive in any frame here while a Ruby call
 * runs.  Items from the engine point into the handle's page buffer; each is
 * copied into a String before the next engine call and before any Ruby code
 * runs (a block, a conversion, a serializer).  A block may close (or reopen)
 * the receiver, so every method looks at its record again after each call
 * into Ruby and never keeps the handle across one.
 *
 * Between two calls into Ruby the methods below only allocate Strings,
 * Arrays and Hashes; none of that runs Ruby code (finalizers and signal
 * handlers wait for the next interrupt check), so a handle taken after the
 * last such call stays valid until the next one.
 */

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

#ifndef VORB_VERSION
#error "the build defines VORB_VERSION from the file VERSION"
#endif

struct pass_state;

/* The record each VORB object wraps. */
struct vorb_data {
  uint32_t writes;      /* bumped by every write through this object */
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
};

static VALUE vorb_class;
static int binary_encindex; /* what rb_str_new makes */
static VALUE no_interrupts_mask; /* { Object => :never } */
static ID id_each_pair, id_mapped, id_lock, id_shared, id_sync, id_timeout, id_encoding,
    id_serializer, id_key, id_receiver, id_dump, id_load, id_handle_interrupt, id_merge, id_to_h, id_compact, id_transform_values,
    id_transform_keys, id_dig, id_to_s, id_to_str;

/* ---------------------------------------------------------------------
 * Passes: the one walk over the store behind every whole-store method
 *
 * A pass keeps its own cursor and puts it into the handle before each
 * engine step, so that calls made between two steps (from a block, a
 * nested pass, another Enumerator) cannot move it.  It takes all the keys
 * of one page, and a copy of the page, before it hands out any of them.
 * While nothing has been written through the object since, each value
 * comes from that copy; after a write (from a block, say) it fetches each
 * key again right before handing it out and skips it when it is gone.
 * Then it goes on at the next page.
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
 * item where the engine hands it out: nothing can move the cursor or write
 * between two steps.  In file order it lets interrupts in at page
 * boundaries, standing meanwhile as a pass about to take the next page, and
 * leaves the rest to the batches when anything was written there.
 *
 * The state lives in a hidden Ruby object, not on the C stack: a pass run
 * by an Enumerator that is dropped half way is never unwound, and its
 * state must stay valid until the collector frees it.
 * --------------------------------------------------------------------- */

/* The keys of one page, copied out of the page buffer. */
struct key_batch {
  int32_t page;      /* the page they come from; -1 before the first batch */
  int32_t next_page; /* the page of the next key after them, -1 at the end */
  int count;
  struct {
    uint16_t at, len;
  } key[PAGE_SIZE / 4]; /* a pair takes at least two 2-byte entries */
  char bytes[PAGE_SIZE];
  /* The values of those keys in the page as it was read, good for as long
     as no write went through the object (writes) and, in the shared mode,
     through any handle (generation): the pass then needs no fetch. */
  bool values;
  uint32_t writes;
  int64_t generation;
  struct {
    uint16_t at, len;
  } value[PAGE_SIZE / 4];
  char image[PAGE_SIZE];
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
 * The record
 * --------------------------------------------------------------------- */

static void mark_vorb_data(void *ptr) {
  vorb_data *data = static_cast<vorb_data *>(ptr);
  rb_gc_mark(data->serializer);
  rb_gc_mark(data->path);
}

static void free_vorb_data(void *ptr) {
  vorb_data *data = static_cast<vorb_data *>(ptr);
  if (!data) return;
  for (pass_state *p = data->passes; p;) {
    pass_state *next = p->next;
    p->prev = p->next = nullptr;
    p->data = nullptr;
    p = next;
  }
  if (data->db) vorb_close(data->db);
  ruby_xfree(data->name);
  ruby_xfree(data);
}

static size_t vorb_data_size(const void *ptr) {
  const vorb_data *data = static_cast<const vorb_data *>(ptr);
  if (!data) return 0;
  size_t n = sizeof *data;
  if (data->name) n += strlen(data->name) + 1;
  /* The whole handle, private state included, so that the collector sees
     what an unclosed object holds. */
  if (data->db) n += vorb_handle_size();
  return n;
}

static const rb_data_type_t vorb_data_type = {
    "VORB",
    {mark_vorb_data, free_vorb_data, vorb_data_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    /* The free function only closes descriptors and releases memory; it
       never calls into Ruby, so it may run while the collector sweeps. */
    RUBY_TYPED_FREE_IMMEDIATELY,
};

/* The record of a VORB object, or null when it has none; TypeError for any
   other object. */
static vorb_data *record_of(VALUE obj) {
  /* The receiver of every method is one of ours: its type pointer says so
     without the full check, which is left to raise for anything else. */
  if (RB_TYPE_P(obj, T_DATA) && RTYPEDDATA_P(obj) && RTYPEDDATA_TYPE(obj) == &vorb_data_type)
    return static_cast<vorb_data *>(RTYPEDDATA_DATA(obj));
  return static_cast<vorb_data *>(rb_check_typeddata(obj, &vorb_data_type));
}

static vorb_data *get_vorb_data(VALUE obj) {
  vorb_data *data = record_of(obj);
  if (!data || !data->db) rb_raise(rb_eRuntimeError, "closed VORB file");
  return data;
}

/* Whether the held count still tells the truth: only where no other writer
   can have changed the store since it was taken.  A lock held by this
   process keeps every other locking writer out; in the shared mode the
   store's change counter tells. */
static bool count_trusted(const vorb_data *data) {
  if (data->entry_count < 0) return false;
  if (data->options & VORB_OPT_SHARED)
    return vorb_generation(data->db) == data->count_generation && data->count_generation >= 0;
  return (data->options & VORB_OPT_LOCK) && data->pid == getpid();
}

static void hold_count(vorb_data *data, long n) {
  data->entry_count = n > INT32_MAX ? -1 : static_cast<int32_t>(n);
  data->count_generation = (data->options & VORB_OPT_SHARED) ? vorb_generation(data->db) : -1;
}

/* ---------------------------------------------------------------------
 * Strings in and out
 * --------------------------------------------------------------------- */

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

/* A new binary String holding an engine item (nullitem gives ""), for the
   binding's own bookkeeping. */
static VALUE item_str(vorb_item item) {
  return rb_str_new(item.ptr, item.size);
}

/* A new String holding an item, tagged with the store's encoding: what
   every method hands out. */
static VALUE out_str(const vorb_data *data, vorb_item item) {
  VALUE str = rb_str_new(item.ptr, item.size);
  if (data->encindex != binary_encindex) rb_enc_associate_index(str, data->encindex);
  return str;
}

/* A stored value as callers see it: through the serializer's load when
   there is one.  Runs Ruby code: make every String first. */
static VALUE loaded(VALUE serializer, VALUE raw) {
  return NIL_P(serializer) ? raw : rb_funcall(serializer, id_load, 1, raw);
}

/*
 * A key as it is stored and looked up: a String as it is, else what
 * +to_str+ gives, else what +to_s+ gives.  Every method converts keys this
 * way, so whatever could be stored can be found.  May run Ruby code.
 */
static VALUE key_string(VALUE key) {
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
static VALUE value_string(VALUE serializer, VALUE value) {
  if (NIL_P(serializer)) return key_string(value);
  VALUE str = rb_funcall(serializer, id_dump, 1, value);
  return rb_str_to_str(str);
}

/* ---------------------------------------------------------------------
 * Failures
 * --------------------------------------------------------------------- */

/* Raises the engine's failure as the system-call error of its errno, with
   the file and the page or block in the message. */
[[noreturn]] static void raise_failure(const vorb_data *data, const vorb_error_info &info) {
  int code = info.code != 0 ? info.code : EIO;
  long long index = static_cast<long long>(info.index);
  VALUE msg;
  if (info.file == VORB_FILE_DIR) {
    msg = index >= 0 ? rb_sprintf("%s.dir: block %lld", data->name, index)
                     : rb_sprintf("%s.dir", data->name);
  } else if (info.file == VORB_FILE_PAG) {
    const char *what = info.kind == VORB_ERR_DAMAGED ? " fails the page check" : "";
    msg = index >= 0 ? rb_sprintf("%s.pag: page %lld%s", data->name, index, what)
                     : rb_sprintf("%s.pag", data->name);
  } else {
    msg = rb_str_new_cstr(data->name);
  }
  rb_syserr_fail_str(code, msg);
}

/* Raises when the last engine call on the handle failed: an absent key and
   the end of a pass are no failure. */
static void check_engine(const vorb_data *data) {
  vorb_error_info info;
  if (vorb_error(data->db, &info) != VORB_ERR_NONE) raise_failure(data, info);
}

/* A locked or shared handle opened by the parent of a fork: the lock and
   the shared state belong to the parent. */
[[noreturn]] static void raise_forked(const vorb_data *data) {
  rb_syserr_fail_str(VORB_EFORKED,
                     rb_sprintf("%s was opened by process %ld, before a fork: reopen the store in "
                                "this process (VORB.new in the child)",
                                data->name, static_cast<long>(data->pid)));
}

/*
 * The record of an object that may change its store now: FrozenError for a
 * frozen object, "closed VORB file", Errno::EPERM naming the store when it
 * is open read-only, and the fork error for a locked or shared handle used
 * in a child.  Every writing method starts here, whether or not it will
 * find anything to change.
 */
static vorb_data *writable(VALUE self) {
  rb_check_frozen(self);
  vorb_data *data = get_vorb_data(self);
  if (data->db->flags & FLAG_READONLY) rb_syserr_fail_str(EPERM, rb_str_new_cstr(data->name));
  if ((data->options & (VORB_OPT_LOCK | VORB_OPT_SHARED)) && data->pid != getpid())
    raise_forked(data);
  return data;
}

/* The first bytes of a key, inspected, for messages. */
static VALUE key_for_message(VALUE key) {
  long len = RSTRING_LEN(key);
  VALUE head = rb_str_new(RSTRING_PTR(key), len > 40 ? 40 : len);
  VALUE shown = rb_str_inspect(head);
  if (len > 40) rb_str_cat_cstr(shown, "...");
  RB_GC_GUARD(key);
  return shown;
}

/* Refuses a pair the store can never hold, before anything is touched. */
static void check_pair_size(VALUE key, VALUE value) {
  long n = RSTRING_LEN(key) + RSTRING_LEN(value);
  if (n > PAIR_MAX)
    rb_raise(rb_eRuntimeError, "vorb_store failed: pair of %ld bytes exceeds the %d-byte limit", n,
             PAIR_MAX);
}

/* Raises the failure of a vorb_store of `key`. */
[[noreturn]] static void raise_store_failure(const vorb_data *data, VALUE key) {
  int saved = errno;
  vorb_error_info info;
  switch (vorb_error(data->db, &info)) {
  case VORB_ERR_NOROOM:
    rb_raise(rb_eRuntimeError,
             "vorb_store failed: no split makes room for the pair of key %" PRIsVALUE
             " (the key shares too many hash bits with the other keys of its page)",
             key_for_message(key));
  case VORB_ERR_TOODEEP:
    rb_raise(rb_eRuntimeError,
             "vorb_store failed: the page of key %" PRIsVALUE
             " would need a split deeper than the directory records",
             key_for_message(key));
  case VORB_ERR_IO:
  case VORB_ERR_DAMAGED:
    raise_failure(data, info);
  default:
    break;
  }
  if (saved == VORB_EFORKED) raise_forked(data);
  if (saved == EPERM) rb_syserr_fail_str(EPERM, rb_str_new_cstr(data->name));
  rb_raise(rb_eRuntimeError, "vorb_store failed: %s", strerror(saved));
}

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
static vorb_data *live_record(const pass_state *p) {
  vorb_data *data = p->data;
  if (!data || !data->db || data->generation != p->generation)
    rb_raise(rb_eRuntimeError, "closed VORB file");
  return data;
}

/* Pairs on the page in the buffer: its first two bytes are the entry
   count, little-endian, two entries a pair (docs/FORMAT.md). */
static int held_pairs(const vorb_handle *db) {
  const unsigned char *page = reinterpret_cast<const unsigned char *>(db->page_buf);
  return static_cast<int16_t>(page[0] | page[1] << 8) / 2;
}

/* Entry j of a page image (docs/FORMAT.md): entry 0 is the entry count,
   entries 2k-1 and 2k the offsets of pair k's key and value. */
static int page_entry(const char *page, int j) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(page);
  return static_cast<int16_t>(u[2 * j] | u[2 * j + 1] << 8);
}

/* Finds in a page image the value of the key at offset `off`, of `size`
   bytes; `hint` is the pass's ordinal after that key.  False when the
   image does not show it plainly, so that the pass fetches instead. */
static inline __attribute__((always_inline)) bool value_in_image(const char *page, long off, int32_t size,
                                                                 int32_t hint, uint16_t *at, uint16_t *len) {
  if (off < 0 || off >= PAGE_SIZE) return false;
  int n = page_entry(page, 0);
  if (n < 2 || n % 2 || 2 * n + 2 > PAGE_SIZE) return false;
  int pairs = n / 2;
  for (int step = 0; step < pairs + 2; step++) {
    int k = step < 2 ? hint + step : step - 1; /* the likely pair first */
    if (k < 1 || k > pairs || page_entry(page, 2 * k - 1) != off) continue;
    int end = k == 1 ? PAGE_SIZE : page_entry(page, 2 * k - 2);
    int v = page_entry(page, 2 * k);
    if (end - off != size || v < 2 * n + 2 || v > off) return false;
    *at = static_cast<uint16_t>(v);
    *len = static_cast<uint16_t>(off - v);
    return true;
  }
  return false;
}

/*
 * Copies into `b` the keys of the first page from page `start` on that has
 * any (start -1: from the beginning of the store).  Returns false when no
 * page has one; raises when the engine fails before a key is copied.  Runs
 * no Ruby code between its engine steps, so the items stay valid while
 * they are copied.  The page image and the places of the values in it are
 * taken only when `values` asks for them.
 */
static bool take_batch(const vorb_data *data, int32_t start, key_batch *b, bool values) {
  vorb_handle *db = data->db;
  vorb_item key;
  if (start < 0) {
    key = vorb_firstkey(db);
  } else {
    db->iter_page = start;
    db->iter_key = 0;
    key = vorb_nextkey(db);
  }
  b->count = 0;
  if (!key.ptr) {
    check_engine(data);
    return false;
  }
  b->page = db->iter_page;
  b->values = values && db->page_no == b->page;
  if (b->values) memcpy(b->image, db->page_buf, PAGE_SIZE);
  b->writes = data->writes;
  b->generation = (data->options & VORB_OPT_SHARED) ? vorb_generation(db) : -1;
  int used = 0;
  for (;;) {
    if (b->count == PAGE_SIZE / 4 || key.size > PAGE_SIZE - used)
      rb_raise(rb_eRuntimeError, "vorb: page %d gave more keys than a page holds",
               static_cast<int>(b->page));
    memcpy(b->bytes + used, key.ptr, key.size);
    b->key[b->count].at = static_cast<uint16_t>(used);
    b->key[b->count].len = static_cast<uint16_t>(key.size);
    if (b->values)
      b->values = value_in_image(b->image, key.ptr - db->page_buf, key.size, db->iter_key, &b->value[b->count].at,
                                 &b->value[b->count].len);
    b->count++;
    used += key.size;
    /* Stopping at the page's last pair, rather than at the first key of the
       next page, keeps this page in the buffer for the fetches of its
       values. */
    if (db->page_no == b->page && db->iter_key >= held_pairs(db)) {
      b->next_page = b->page < INT32_MAX ? b->page + 1 : -1;
      return true;
    }
    key = vorb_nextkey(db);
    if (!key.ptr) {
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
    /* Stale copies ended the page: the key of the next page is taken again
       with its page. */
    if (db->iter_page != b->page) {
      b->next_page = db->iter_page;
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
    for (vorb_item key = vorb_firstkey(db); key.ptr; key = vorb_nextkey(db)) {
      vorb_item value = nullitem;
      if (p->flags & PASS_FETCH) {
        /* The key points into the pass's snapshot, which a fetch keeps. */
        value = vorb_fetch(db, key);
        if (!value.ptr) {
          check_engine(data);
          continue;
        }
      }
      if (!p->visit(p, key, value)) return Qnil;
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

/* Where `ptr` lies in the handle's page buffer, or -1 outside it. */
static long offset_in_page_buf(const vorb_handle *db, const char *ptr) {
  uintptr_t at = reinterpret_cast<uintptr_t>(ptr), buf = reinterpret_cast<uintptr_t>(db->page_buf);
  return at >= buf && at - buf < PAGE_SIZE ? static_cast<long>(at - buf) : -1;
}

/*
 * The pass of a visitor that runs no Ruby code, in file order: straight
 * from the engine's pass, each key and value taken where the page buffer
 * holds them, with no copy, since nothing can move the cursor or write
 * between two steps.  Only the interrupt check at a page boundary can run
 * Ruby code (a signal handler, say); meanwhile the pass stands as a pass
 * about to take the next page, as the batches do, so that a store tells it,
 * and when anything was written it leaves the rest to the batches.  Returns
 * true when it does, false when the pass is over.
 */
static bool plain_pass(pass_state *p) {
  rb_thread_check_ints();
  vorb_data *data = live_record(p);
  vorb_handle *db = data->db;
  for (vorb_item key = vorb_firstkey(db);; key = vorb_nextkey(db)) {
    if (!key.ptr) {
      check_engine(data);
      return false;
    }
    vorb_item value = nullitem;
    uint16_t at, len;
    bool whole = true; /* the buffer holds the pass's page as the step read it */
    if (!(p->flags & PASS_FETCH)) {
    } else if (value_in_image(db->page_buf, offset_in_page_buf(db, key.ptr), key.size, db->iter_key, &at,
                              &len)) {
      value.ptr = db->page_buf + at;
      value.size = len;
    } else {
      /* A lookup may leave in the buffer only the pair it found. */
      whole = false;
      value = vorb_fetch(db, key);
      if (!value.ptr) {
        check_engine(data);
        continue;
      }
    }
    if (!p->visit(p, key, value)) return false;
    if (!whole || db->page_no != db->iter_page || db->iter_key < held_pairs(db)) continue;
    /* The page is done: the next key is on a later one. */
    if (db->iter_page == INT32_MAX) return false;
    int32_t next = db->iter_page + 1;
    uint32_t writes = data->writes;
    p->batch.page = p->batch.next_page = next;
    p->batch.count = p->done = 0;
    rb_thread_check_ints();
    data = live_record(p);
    if (data->writes != writes || !NIL_P(p->seen)) return true;
    p->batch.page = -1;
    db = data->db;
    /* Whatever ran may have moved the cursor: put it back (the step reads
       that page afresh). */
    db->iter_page = next;
    db->iter_key = 0;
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
        value.ptr = b->image + b->value[i].at;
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
static VALUE pass_over(VALUE self, int flags, pass_visit visit, VALUE arg, VALUE acc,
                       long *n = nullptr) {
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
static void before_store(const vorb_data *data, vorb_item key) {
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

/* ---------------------------------------------------------------------
 * Writes every method makes through
 * --------------------------------------------------------------------- */

/* Stores a pair of Strings through `data`, telling the running passes
   first.  Raises on failure, the store then unchanged. */
static void put_pair(vorb_data *data, VALUE key, VALUE value) {
  check_pair_size(key, value);
  before_store(data, str_item(key));
  data->entry_count = -1;
  data->writes++;
  if (vorb_store(data->db, str_item(key), str_item(value), VORB_REPLACE) != 0)
    raise_store_failure(data, key);
  RB_GC_GUARD(key);
  RB_GC_GUARD(value);
}

/* Removes `key`; whether it was there.  Raises on failure. */
static bool remove_key(vorb_data *data, vorb_item key) {
  data->writes++;
  if (vorb_delete(data->db, key) == 0) {
    if (data->entry_count > 0) data->entry_count--;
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
static VALUE without_interrupts(VALUE (*fn)(VALUE), VALUE arg) {
  masked_call call = {fn, arg};
  return rb_block_call(rb_cThread, id_handle_interrupt, 1, &no_interrupts_mask, masked_body,
                       reinterpret_cast<VALUE>(&call));
}

/* ---------------------------------------------------------------------
 * Lifecycle: new, open, initialize, close, closed?, inspect, path,
 * read_only?, sync
 * --------------------------------------------------------------------- */

/*
 * call-seq:
 *   VORB.new(name, mode = 0666, **options) -> vorb
 *
 * Opens the store +name+ (the files <tt>name.dir</tt> and
 * <tt>name.pag</tt>); +name+ is a String, an object with +to_str+, or a
 * Pathname.  Tries, in order: read-write creating missing files with
 * +mode+ (only when +mode+ is 0 or more), read-write, read-only.  A store
 * that cannot be opened raises the system-call error, with +name+ as its
 * detail.  With +mode+ +nil+ or -1 nothing is created, and a store that
 * does not exist leaves the object unopened instead, so that every use
 * raises "closed VORB file"; a store that exists but cannot be opened
 * still raises.
 *
 * Options:
 * +mapped+::     true (the default): read both files through shared
 *                mappings, which also shows the writes of other handles and
 *                processes at once (a file another program cuts short
 *                fails the call with Errno::EIO); false: read them with
 *                system calls.  Results and files are the same.
 * +lock+::       hold a lock on the store while it is open (shared when it
 *                is opened read-only); a store locked elsewhere raises
 *                Errno::EWOULDBLOCK, at once unless +timeout+ says to wait.
 * +shared+::     any number of objects in any number of processes, readers
 *                and writers, open on one store at once; writers take turns.
 * +timeout+::    seconds to wait for the lock, and in the shared mode for
 *                another process's change, before Errno::EWOULDBLOCK; 0
 *                fails at once, Float::INFINITY waits for as long as it
 *                takes.  Other threads run while an open waits.
 * +sync+::       every change is on stable storage when its method returns
 *                (see #sync; not with +shared+).
 * +encoding+::   the encoding every returned String is tagged with (an
 *                Encoding or its name); the default is binary (ASCII-8BIT).
 *                Lookups compare bytes, whatever the argument's encoding.
 * +serializer+:: an object with +dump+ and +load+ (JSON, Marshal, ...):
 *                values are stored as +dump+ gives them and handed out as
 *                +load+ makes them.  Never use Marshal on a store someone
 *                else could have written: loading it can run code.
 *
 * When the process is out of file descriptors, runs the garbage collector
 * (which closes dropped stores) and tries once more.  Runs +initialize+
 * through normal dispatch, so a subclass's own +initialize+ runs.
 */
static VALUE s_new(int argc, VALUE *argv, VALUE klass) {
  VALUE obj = rb_data_typed_object_wrap(klass, nullptr, &vorb_data_type);
  rb_obj_call_init_kw(obj, argc, argv, RB_PASS_CALLED_KEYWORDS);
  return obj;
}

/* What the keyword options ask for. */
struct open_request {
  uint32_t options;  /* VORB_OPT_* */
  bool timed;        /* a timeout was given */
  int32_t wait_ms;   /* that timeout, -1 for no end */
  int encindex;
  VALUE serializer;
};

/* Reads the keyword options; ArgumentError for others and for a
   serializer without dump and load. */
static open_request open_options(VALUE opts) {
  /* Reads through the mappings unless told otherwise: a file cut short under
     them fails the call with EIO rather than killing the process. */
  open_request req = {VORB_OPT_QUIET | VORB_OPT_MAPPED, false, 0, rb_ascii8bit_encindex(), Qnil};
  if (NIL_P(opts)) return req;
  ID ids[7] = {id_mapped, id_lock, id_shared, id_sync, id_timeout, id_encoding, id_serializer};
  VALUE values[7];
  rb_get_kwargs(opts, ids, 0, 7, values);
  static const uint32_t bits[4] = {VORB_OPT_MAPPED, VORB_OPT_LOCK, VORB_OPT_SHARED, VORB_OPT_SYNC};
  for (int i = 0; i < 4; i++) {
    if (values[i] == Qundef) continue;
    if (RTEST(values[i])) req.options |= bits[i];
    else req.options &= ~bits[i];
  }
  if (values[4] != Qundef && !NIL_P(values[4])) {
    double seconds = NUM2DBL(values[4]);
    if (isnan(seconds) || seconds < 0) rb_raise(rb_eArgError, "timeout must be 0 or more seconds");
    req.timed = true;
    req.wait_ms = seconds * 1000 >= INT32_MAX ? -1 : static_cast<int32_t>(ceil(seconds * 1000));
  }
  if (values[5] != Qundef && !NIL_P(values[5])) req.encindex = rb_to_encoding_index(values[5]);
  if (values[5] != Qundef && !NIL_P(values[5]) && req.encindex < 0)
    rb_raise(rb_eArgError, "unknown encoding %" PRIsVALUE, values[5]);
  if (values[6] != Qundef && !NIL_P(values[6])) {
    if (!rb_respond_to(values[6], id_dump) || !rb_respond_to(values[6], id_load))
      rb_raise(rb_eArgError, "serializer must respond to dump and load");
    req.serializer = values[6];
  }
  return req;
}

struct open_call {
  const char *path;
  int flags, mode;
  const open_request *req;
  vorb_handle *db;
  int err;
};

static void *open_once(void *arg) {
  open_call *call = static_cast<open_call *>(arg);
  const open_request *req = call->req;
  call->db = req->timed ? vorb_open_timed(call->path, call->flags, call->mode, req->options,
                                          req->wait_ms)
                        : vorb_open_with(call->path, call->flags, call->mode, req->options);
  call->err = call->db ? 0 : errno;
  return nullptr;
}

/* The open attempts, up to the first that succeeds.  On failure *err is the
   errno to report: a lock conflict at once, since a weaker open would only
   hide it; otherwise the last attempt's, unless that only says the files
   are missing after an earlier attempt said why they could not be made
   (EACCES, say).  An open that may wait does so without the interpreter's
   lock, so that other threads run meanwhile. */
static vorb_handle *open_attempts(const char *path, int mode, const open_request &req, int *err) {
  static const int flags[3] = {O_RDWR | O_CREAT, O_RDWR, O_RDONLY};
  int telling = 0;
  for (int i = mode >= 0 ? 0 : 1; i < 3; i++) {
    open_call call = {path, flags[i], i == 0 ? mode : 0, &req, nullptr, 0};
    if (req.timed && req.wait_ms != 0) rb_thread_call_without_gvl(open_once, &call, nullptr, nullptr);
    else open_once(&call);
    if (call.db) return call.db;
    *err = call.err;
    if (*err == EWOULDBLOCK) return nullptr;
    if (!telling && *err != ENOENT) telling = *err;
  }
  if (*err == ENOENT && telling) *err = telling;
  return nullptr;
}

/* Closes the record's handle; passes over it stop at their next step. */
static void close_record(vorb_data *data) {
  if (!data->db) return;
  vorb_close(data->db);
  data->db = nullptr;
  data->generation++;
}

/*
 * call-seq:
 *   initialize(name, mode = 0666, **options) -> self or nil
 *
 * Opens the store for VORB.new and VORB.open; +nil+ when +mode+ is +nil+ or
 * -1 and no store exists.  Running it again on an open object closes the
 * old store once the new one is open (first, when the old one holds a
 * lock, which would otherwise keep the new open out); a pass running over
 * the object then stops with "closed VORB file".
 */
static VALUE m_initialize(int argc, VALUE *argv, VALUE self) {
  record_of(self); /* TypeError before anything for a foreign object */
  rb_check_frozen(self);
  VALUE name, vmode, opts;
  int given = rb_scan_args(argc, argv, "11:", &name, &vmode, &opts);
  int mode = 0666;
  if (given > 1) mode = NIL_P(vmode) ? -1 : NUM2INT(vmode);
  open_request req = open_options(opts);
  /* Refuses a name with a NUL byte: cutting it would open another file. */
  FilePathValue(name);
  const char *path = StringValueCStr(name);
  VALUE frozen_name = rb_str_new_frozen(name);

  /* The conversions above may run Ruby code; take the record only now.  A
     new record is attached before opening, so that no handle can leak. */
  vorb_data *data = record_of(self);
  bool fresh = !data;
  if (fresh) {
    data = ZALLOC(vorb_data);
    data->entry_count = -1;
    data->serializer = Qnil;
    data->path = Qnil;
    data->encindex = rb_ascii8bit_encindex();
    DATA_PTR(self) = data;
  }
  if (data->db && (data->options & VORB_OPT_LOCK)) close_record(data);
  size_t len = strlen(path);
  char *copy = ALLOC_N(char, len + 1);
  memcpy(copy, path, len + 1);

  int err = 0;
  vorb_handle *db = open_attempts(path, mode, req, &err);
  if (!db && (err == EMFILE || err == ENFILE)) {
    /* Dropped stores still hold descriptors until they are collected. */
    rb_gc();
    db = open_attempts(path, mode, req, &err);
  }
  if (!db) {
    ruby_xfree(copy);
    if (fresh) {
      DATA_PTR(self) = nullptr;
      ruby_xfree(data);
    }
    if (err == EWOULDBLOCK)
      rb_syserr_fail_str(err, rb_sprintf("%" PRIsVALUE ": in use by another process or handle", name));
    if (mode == -1 && err == ENOENT) return Qnil;
    rb_syserr_fail_str(err, name);
  }
  RB_GC_GUARD(name);

  close_record(data);
  ruby_xfree(data->name);
  data->db = db;
  data->name = copy;
  data->path = frozen_name;
  data->options = req.options;
  data->pid = getpid();
  data->encindex = req.encindex;
  data->serializer = req.serializer;
  data->entry_count = -1;
  data->generation++;
  return self;
}

/*
 * call-seq:
 *   vorb.close -> nil
 *
 * Closes the store.  Every change was already written when it was made.
 * Closing a closed or unopened object does nothing, as for IO.  A frozen
 * object may still be closed.
 */
static VALUE m_close(VALUE self) {
  vorb_data *data = record_of(self);
  if (data) close_record(data);
  return Qnil;
}

/*
 * call-seq:
 *   VORB.open(name, mode = 0666, **options) -> vorb or nil
 *   VORB.open(name, mode = 0666, **options) { |vorb| ... } -> obj
 *
 * As VORB.new (a subclass's +initialize+ runs too), but returns +nil+ when
 * +mode+ is +nil+ or -1 and no store exists (the block is then not run).
 * With a block, yields the open object, closes it afterwards, also when the
 * block raises, and returns the block's value; the block's own exception is
 * what the caller sees.
 */
static VALUE s_open(int argc, VALUE *argv, VALUE klass) {
  VALUE obj = rb_data_typed_object_wrap(klass, nullptr, &vorb_data_type);
  rb_obj_call_init_kw(obj, argc, argv, RB_PASS_CALLED_KEYWORDS);
  vorb_data *data = record_of(obj);
  if (!data || !data->db) return Qnil;
  if (!rb_block_given_p()) return obj;
  return rb_ensure(rb_yield, obj, m_close, obj);
}

/*
 * call-seq:
 *   vorb.closed? -> true or false
 *
 * Whether the object is closed, or was never opened.
 */
static VALUE m_closed_p(VALUE self) {
  vorb_data *data = record_of(self);
  return data && data->db ? Qfalse : Qtrue;
}

/* The name as inspect shows it: as it is where it reads as text in the
   file system's encoding, else inspected, so that the result can be put
   into any String. */
static VALUE shown_name(VALUE path) {
  if (rb_enc_str_asciionly_p(path)) return path;
  VALUE text = rb_enc_associate(rb_str_dup(path), rb_filesystem_encoding());
  if (rb_enc_str_coderange(text) != ENC_CODERANGE_BROKEN) return text;
  return rb_str_inspect(path);
}

/*
 * call-seq:
 *   vorb.inspect -> string
 *
 * The class, the store's name and whether it is open:
 * <tt>#<VORB data/users open></tt>.
 */
static VALUE m_inspect(VALUE self) {
  vorb_data *data = record_of(self);
  VALUE str = rb_usascii_str_new_cstr("#<");
  rb_str_append(str, rb_class_name(rb_obj_class(self)));
  if (!data || NIL_P(data->path)) {
    rb_str_cat_cstr(str, " unopened>");
    return str;
  }
  rb_str_cat_cstr(str, " ");
  rb_str_append(str, shown_name(data->path));
  rb_str_cat_cstr(str, data->db ? " open>" : " closed>");
  return str;
}

/*
 * call-seq:
 *   vorb.path -> string or nil
 *
 * The store's name as it was given to open (a frozen String); +nil+ for an
 * object that was never opened.
 */
static VALUE m_path(VALUE self) {
  vorb_data *data = record_of(self);
  return data ? data->path : Qnil;
}

/*
 * call-seq:
 *   vorb.read_only? -> true or false
 *
 * Whether the store was opened read-only (the files could not be written),
 * so that every write raises Errno::EPERM.
 */
static VALUE m_read_only_p(VALUE self) {
  return (get_vorb_data(self)->db->flags & FLAG_READONLY) ? Qtrue : Qfalse;
}

/*
 * call-seq:
 *   vorb.sync -> vorb
 *   vorb.fsync -> vorb
 *   vorb.flush -> vorb
 *
 * Puts every change made so far on stable storage: once it returns they
 * survive a power cut or a crash of the system, not only of the process.
 * Where the engine keeps a journal for it (<tt>name.jnl</tt>, from the
 * first call on), the object must then be the store's only writer: other
 * objects that open the store raise Errno::EWOULDBLOCK until it is
 * closed.  Raises the
 * system-call error when the sync fails (Errno::EWOULDBLOCK when another
 * object journals on the store).
 */
static VALUE m_sync(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (vorb_sync(data->db) != 0) {
    int saved = errno;
    check_engine(data);
    rb_syserr_fail_str(saved, rb_str_new_cstr(data->name));
  }
  return self;
}

/* ---------------------------------------------------------------------
 * Key access: [], fetch, values_at, fetch_values, dig, include?, assoc,
 * slice, store, delete
 * --------------------------------------------------------------------- */

/* The value stored under the converted key `kstr` as handed out, or Qundef
   when there is none. */
static VALUE lookup(VALUE self, VALUE kstr) {
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(kstr));
  RB_GC_GUARD(kstr);
  if (!value.ptr) {
    check_engine(data);
    return Qundef;
  }
  return loaded(data->serializer, out_str(data, value));
}

/* The lookup of [] and values_at: the value, else the block's value for a
   copy of the key, else nil. */
static VALUE value_or_block(VALUE self, VALUE key) {
  VALUE kstr = key_string(key);
  VALUE value = lookup(self, kstr);
  if (value != Qundef) return value;
  return rb_block_given_p() ? rb_yield(rb_str_dup(kstr)) : Qnil;
}

/*
 * call-seq:
 *   vorb[key] -> value or nil
 *   vorb[key] { |key| ... } -> obj
 *
 * The value stored under +key+ as a new String (or as the serializer
 * loads it); for a missing key +nil+, or the block's value when a block is
 * given.  Every method converts a key as #store does (a String as it is,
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
  int64_t before = vorb_generation(data->db);
  long n = 0;
  pass_over(self, PASS_PLAIN, visit_count, Qnil, Qnil, &n);
  data = get_vorb_data(self);
  hold_count(data, n);
  data->count_generation = before;
  return LONG2NUM(n);
}

/* The size of the Enumerators that the methods below return without a
   block. */
static VALUE enum_size(VALUE self, VALUE, VALUE) {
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
static void visit_pair(const pass_state *p, vorb_item key, vorb_item value, VALUE *k, VALUE *v) {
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
static VALUE m_to_hash(VALUE self) {
  return pass_over(self, PASS_FETCH | plain_unless_loading(self), visit_hash_pair, Qnil, rb_hash_new());
}

/* The pairs as stored, binary Strings with no serializer applied, for the
   methods that put them back. */
static bool visit_raw_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  rb_ary_push(p->acc, rb_assoc_new(k, item_str(value)));
  return true;
}

static VALUE raw_pairs(VALUE self) {
  return pass_over(self, PASS_FETCH | PASS_PLAIN, visit_raw_pair, Qnil, rb_ary_new());
}

/*
 * call-seq:
 *   vorb.to_h -> hash
 *   vorb.to_h { |key, value| ... } -> hash
 *
 * #to_hash; with a block, as Hash#to_h: a new Hash of the
 * <tt>[key, value]</tt> pairs the block returns for each pair.
 */
static VALUE m_to_h(VALUE self) {
  VALUE hash = m_to_hash(self);
  if (!rb_block_given_p()) return hash;
  return rb_funcall_passing_block(hash, id_to_h, 0, nullptr);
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

/* The argument of a value search as value_matches takes it. */
static VALUE searched_value(VALUE self, VALUE want) {
  return NIL_P(get_vorb_data(self)->serializer) ? key_string(want) : want;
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

/* p->arg: Qtrue removes the pairs for which the block is true, Qfalse the
   others, each as soon as the block has returned; p->n counts them. */
static bool visit_filter_bang(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k, v;
  visit_pair(p, key, value, &k, &v);
  bool truthy = RTEST(rb_yield_values(2, k, v));
  if (truthy != (p->arg == Qtrue)) return true;
  live_record(p);
  /* The block may have frozen or closed the object, or been run from a
     child process. */
  vorb_data *data = writable(p->self);
  /* Removing the pair in hand changes no other value of its page. */
  uint32_t before = data->writes;
  if (remove_key(data, key)) p->n++;
  if (p->batch.writes == before) p->batch.writes = data->writes;
  return true;
}

/* Runs the removing filter; the number of pairs removed. */
static long filter_bang(VALUE self, VALUE remove_when) {
  writable(self);
  long n = 0;
  pass_over(self, PASS_FETCH, visit_filter_bang, remove_when, Qnil, &n);
  return n;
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
 * it closed it, before removing anything more.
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
 * As #delete_if, but +nil+ when nothing was removed.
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
 * As #keep_if, but +nil+ when nothing was removed.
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

/*
 * call-seq:
 *   vorb.clear -> vorb
 *
 * Removes every pair.  An interrupt (Thread#raise, Timeout) that arrives
 * meanwhile is taken once it is done.
 */
static VALUE m_clear(VALUE self) {
  writable(self);
  without_interrupts(clear_all, self);
  return self;
}

/* The pairs of one argument of update or replace, converted and checked:
   [key String, value String or nil, the value as given]. */
struct collect_state {
  VALUE serializer;
  VALUE triples;
};

static void collect_one(collect_state *st, VALUE key, VALUE value) {
  VALUE kstr = key_string(key);
  VALUE vstr = NIL_P(value) ? Qnil : value_string(st->serializer, value);
  if (!NIL_P(vstr)) check_pair_size(kstr, vstr);
  rb_ary_push(st->triples, rb_ary_new_from_args(3, kstr, vstr, value));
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
static VALUE collect_pairs(VALUE serializer, VALUE other) {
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
 * With a block, a key already stored gets the block's value for the key,
 * its stored value and the new one.  Every pair of every argument is
 * converted and checked first, so that a bad argument stores nothing; a
 * store that fails later (no room) leaves the pairs before it stored.
 */
static VALUE m_update(int argc, VALUE *argv, VALUE self) {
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
          VALUE k = rb_enc_associate_index(rb_str_dup(kstr), get_vorb_data(self)->encindex);
          VALUE chosen = rb_yield_values(3, k, old, RARRAY_AREF(t, 2));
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

/*
 * call-seq:
 *   vorb.merge(other, ...) -> hash
 *   vorb.merge(other, ...) { |key, old, new| ... } -> hash
 *
 * A new Hash: #to_hash merged with each +other+ as Hash#merge does.  The
 * store is left alone.
 */
static VALUE m_merge(int argc, VALUE *argv, VALUE self) {
  return rb_funcall_passing_block(m_to_hash(self), id_merge, argc, argv);
}

/* What replace works on. */
struct replace_call {
  VALUE self;
  VALUE pairs; /* the new pairs: [key, value] Strings */
  VALUE old;   /* the old pairs as stored */
};

/* Clears the store and stores the new pairs, letting interrupts in (as
   the caller's own handle_interrupt masks allow) between stores. */
static VALUE replace_stores(VALUE arg) {
  const replace_call *call = reinterpret_cast<const replace_call *>(arg);
  clear_all(call->self);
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
 * Makes the store hold exactly the pairs of +other+ (what #update takes;
 * pairs with a +nil+ value are left out), all or nothing.  Takes and
 * checks every pair first, so that a bad argument changes nothing; then
 * keeps the old pairs in memory, clears the store and stores the new ones.
 * When a store fails (no room, I/O, damage) or an interrupt (Thread#raise,
 * Timeout) arrives, the old pairs are put back, with interrupts held back
 * meanwhile, before the error is raised.  A process killed half way leaves
 * both files whole but the content partly replaced.  Other objects and
 * processes may see the content half replaced while it runs.  Replacing a
 * store with itself changes nothing.
 */
static VALUE m_replace(VALUE self, VALUE other) {
  VALUE serializer = writable(self)->serializer;
  if (other == self) return self;
  VALUE triples = collect_pairs(serializer, other);
  VALUE pairs = rb_ary_new_capa(RARRAY_LEN(triples));
  for (long i = 0; i < RARRAY_LEN(triples); i++) {
    VALUE t = RARRAY_AREF(triples, i);
    if (!NIL_P(RARRAY_AREF(t, 1))) rb_ary_push(pairs, rb_assoc_new(RARRAY_AREF(t, 0), RARRAY_AREF(t, 1)));
  }
  writable(self);
  replace_call call = {self, pairs, raw_pairs(self)};
  VALUE arg = reinterpret_cast<VALUE>(&call);
  int state = 0;
  rb_protect(replace_stores, arg, &state);
  if (state) {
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
  RB_GC_GUARD(call.pairs);
  RB_GC_GUARD(call.old);
  RB_GC_GUARD(triples);
  return self;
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
  pass_over(self, PASS_FETCH, visit_transform_value, Qnil, Qnil);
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
  rb_check_arity(argc, 0, 1);
  VALUE trans = Qnil;
  if (argc == 1) trans = rb_convert_type(argv[0], T_HASH, "Hash", "to_hash");
  else RETURN_SIZED_ENUMERATOR(self, 0, 0, enum_size);
  bool block = rb_block_given_p();
  writable(self);
  VALUE pairs = raw_pairs(self);
  VALUE new_keys = rb_hash_new(); /* binary Strings: compared by bytes */
  for (long i = 0; i < RARRAY_LEN(pairs); i++) {
    VALUE pair = RARRAY_AREF(pairs, i);
    VALUE kraw = RARRAY_AREF(pair, 0), vraw = RARRAY_AREF(pair, 1);
    VALUE k = rb_enc_associate_index(rb_str_dup(kraw), get_vorb_data(self)->encindex);
    VALUE new_key = NIL_P(trans) ? Qundef : rb_hash_lookup2(trans, k, Qundef);
    if (new_key == Qundef) new_key = block ? rb_yield(k) : k;
    VALUE nraw = rb_str_new_frozen(key_string(new_key));
    VALUE nbin = rb_str_new(RSTRING_PTR(nraw), RSTRING_LEN(nraw));
    vorb_data *data = writable(self);
    if (rb_hash_lookup2(new_keys, kraw, Qundef) == Qundef) remove_key(data, str_item(kraw));
    put_pair(data, nraw, vraw);
    rb_hash_aset(new_keys, nbin, Qnil);
  }
  RB_GC_GUARD(pairs);
  return self;
}

/*
 * call-seq:
 *   vorb.transform_values { |value| ... } -> hash
 *
 * A new Hash: #to_hash with each value replaced by the block's value for
 * it, as Hash#transform_values does.  The store is left alone.
 */
static VALUE m_transform_values(VALUE self) {
  return rb_funcall_passing_block(m_to_hash(self), id_transform_values, 0, nullptr);
}

/*
 * call-seq:
 *   vorb.transform_keys { |key| ... } -> hash
 *   vorb.transform_keys(hash) -> hash
 *
 * A new Hash: #to_hash with its keys transformed as Hash#transform_keys
 * does.  The store is left alone.
 */
static VALUE m_transform_keys(int argc, VALUE *argv, VALUE self) {
  return rb_funcall_passing_block(m_to_hash(self), id_transform_keys, argc, argv);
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

/* ---------------------------------------------------------------------
 * Entry
 * --------------------------------------------------------------------- */

/*
 * Document-class: VORB
 *
 * A persistent store of String keys and values kept in a pair of files,
 * used much like a Hash.  Keys and values are arbitrary bytes; a key and its
 * value together hold at most 1008 bytes.  Every change is written when it
 * is made.  Returned Strings are new binary (ASCII-8BIT) Strings unless the
 * +encoding+ option says otherwise.
 *
 *   VORB.open("store") do |db|
 *     db["name"] = "vorb"
 *     db["name"]   # => "vorb"
 *   end
 */
extern "C" VORB_EXPORT void Init_vorb(void) {
  id_each_pair = rb_intern("each_pair");
  id_mapped = rb_intern("mapped");
  id_lock = rb_intern("lock");
  id_shared = rb_intern("shared");
  id_sync = rb_intern("sync");
  id_timeout = rb_intern("timeout");
  id_encoding = rb_intern("encoding");
  id_serializer = rb_intern("serializer");
  id_key = rb_intern("key");
  id_receiver = rb_intern("receiver");
  id_dump = rb_intern("dump");
  id_load = rb_intern("load");
  id_handle_interrupt = rb_intern("handle_interrupt");
  id_merge = rb_intern("merge");
  id_to_h = rb_intern("to_h");
  id_compact = rb_intern("compact");
  id_transform_values = rb_intern("transform_values");
  id_transform_keys = rb_intern("transform_keys");
  id_dig = rb_intern("dig");
  id_to_s = rb_intern("to_s");
  id_to_str = rb_intern("to_str");

  binary_encindex = rb_ascii8bit_encindex();
  no_interrupts_mask = rb_hash_new();
  rb_hash_aset(no_interrupts_mask, rb_cObject, ID2SYM(rb_intern("never")));
  rb_obj_freeze(no_interrupts_mask);
  rb_gc_register_mark_object(no_interrupts_mask);

  vorb_class = rb_define_class("VORB", rb_cObject);
  /* Objects come only from new and open, which attach the record type. */
  rb_undef_alloc_func(vorb_class);
  rb_include_module(vorb_class, rb_mEnumerable);
  /* The version of vorb, as the gem has it. */
  rb_define_const(vorb_class, "VERSION", rb_obj_freeze(rb_usascii_str_new_cstr(VORB_VERSION)));

  rb_define_singleton_method(vorb_class, "open", s_open, -1);
  rb_define_singleton_method(vorb_class, "new", s_new, -1);

  rb_define_method(vorb_class, "initialize", m_initialize, -1);
  rb_define_method(vorb_class, "close", m_close, 0);
  rb_define_method(vorb_class, "closed?", m_closed_p, 0);
  rb_define_method(vorb_class, "inspect", m_inspect, 0);
  rb_define_method(vorb_class, "path", m_path, 0);
  rb_define_method(vorb_class, "read_only?", m_read_only_p, 0);
  rb_define_method(vorb_class, "sync", m_sync, 0);
  rb_define_method(vorb_class, "fsync", m_sync, 0);
  rb_define_method(vorb_class, "flush", m_sync, 0);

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
  rb_define_method(vorb_class, "delete_if", m_delete_if, 0);
  rb_define_method(vorb_class, "reject!", m_reject_bang, 0);
  rb_define_method(vorb_class, "keep_if", m_keep_if, 0);
  rb_define_method(vorb_class, "select!", m_select_bang, 0);
  rb_define_method(vorb_class, "filter!", m_select_bang, 0);

  rb_define_method(vorb_class, "shift", m_shift, 0);
  rb_define_method(vorb_class, "clear", m_clear, 0);
  rb_define_method(vorb_class, "update", m_update, -1);
  rb_define_method(vorb_class, "merge!", m_update, -1);
  rb_define_method(vorb_class, "merge", m_merge, -1);
  rb_define_method(vorb_class, "replace", m_replace, 1);
  rb_define_method(vorb_class, "transform_values!", m_transform_values_bang, 0);
  rb_define_method(vorb_class, "transform_keys!", m_transform_keys_bang, -1);
  rb_define_method(vorb_class, "transform_values", m_transform_values, 0);
  rb_define_method(vorb_class, "transform_keys", m_transform_keys, -1);
  rb_define_method(vorb_class, "compact", m_compact, 0);
  rb_define_method(vorb_class, "except", m_except, -1);
}
