/*
 * The Ruby extension: class VORB, a Hash-like object over one vorb store.
 *
 * Ruby raises, breaks and throws by longjmp, which skips C++ destructors, so
 * no object with a destructor is alive in any frame here while a Ruby call
 * runs.  Items from the engine point into the handle's page buffer; each is
 * copied into a String before the next engine call.  A block may close (or
 * reopen) the receiver, so every method looks at its record again after each
 * yield and never keeps the handle across one.
 *
 * Between two yields the methods below only allocate Strings, Arrays and
 * Hashes; none of that runs Ruby code (finalizers and signal handlers wait
 * for the next interrupt check), so a handle taken after the last yield or
 * interrupt check stays valid until the next one.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <ruby.h>

#include "vorb.h"

#ifndef VORB_VERSION
#error "the build defines VORB_VERSION from the file VERSION"
#endif

struct pass_state;

/* The record each VORB object wraps. */
struct vorb_data {
  int32_t entry_count;  /* pairs as this object last counted them; negative: unknown */
  vorb_handle *db;      /* the open store; null once closed */
  uint32_t writes;      /* bumped by every write through this object, so that
                           delete_if can tell whether its block wrote */
  uint64_t generation;  /* bumped by close and by every open: a pass whose store
                           went away stops even when a new handle got the old
                           one's address */
  char *name;           /* the store's base name, for messages and inspect */
  pass_state *passes;   /* the passes begun over this object and not yet over */
};


static VALUE vorb_class;
static ID id_each_pair, id_mapped, id_lock, id_key, id_receiver;

/* ---------------------------------------------------------------------
 * Passes: the one walk over the store behind every whole-store method
 *
 * A pass keeps its own cursor and puts it into the handle before each
 * engine step, so that calls made between two steps (from a block, a
 * nested pass, another Enumerator) cannot move it.  It takes all the keys
 * of one page (a copy, at most one page of bytes) before it hands out any
 * of them; where Ruby code runs between two keys, it fetches each one again
 * right before handing it out and skips it when it is gone; then it goes
 * on at the next page.
 *
 * So each key present when the pass began and not deleted is handed out
 * once, with its value of that moment, except that a store can split a
 * page and move its pairs to a page that the pass has still to reach.
 * Stores therefore tell the running passes first (before_store): a pass
 * then remembers the keys it has handed out from the key's page, and from
 * then on every key it hands out, and skips those keys when it meets them
 * again.  Until a store happens, a pass holds nothing but its page of keys.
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
};

/* Visits one key; `value` is nullitem unless the pass fetches values.  Both
   items are valid only until the visitor makes a String or calls Ruby.
   Returns false to end the pass. */
typedef bool (*pass_visit)(pass_state *p, vorb_item key, vorb_item value);

#define PASS_FETCH 0x1 /* fetch each key's value right before the visit */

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

/* After a vorb_delete that did not return 0: a read-only store raises
   `refused`, a failure its system-call error; otherwise the key was already
   gone, which is no failure. */
static void check_delete(const vorb_data *data, const char *refused) {
  if (data->db->flags & FLAG_READONLY) rb_raise(rb_eRuntimeError, "%s", refused);
  check_engine(data);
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

/*
 * Copies into `b` the keys of the first page from page `start` on that has
 * any (start -1: from the beginning of the store).  Returns false when no
 * page has one; raises when the engine fails before a key is copied.  Runs
 * no Ruby code between its engine steps, so the items stay valid while
 * they are copied.
 */
static bool take_batch(const vorb_data *data, int32_t start, key_batch *b) {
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
  int used = 0;
  for (;;) {
    if (b->count == PAGE_SIZE / 4 || key.size > PAGE_SIZE - used)
      rb_raise(rb_eRuntimeError, "vorb: page %d gave more keys than a page holds",
               static_cast<int>(b->page));
    memcpy(b->bytes + used, key.ptr, key.size);
    b->key[b->count].at = static_cast<uint16_t>(used);
    b->key[b->count].len = static_cast<uint16_t>(key.size);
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

static VALUE pass_body(VALUE holder) {
  pass_state *p = pass_of(holder);
  key_batch *b = &p->batch;
  for (;;) {
    /* Thread#raise, Timeout and signals reach a long pass here; whatever
       they run may use or close the object. */
    rb_thread_check_ints();
    vorb_data *data = live_record(p);
    bool first = b->page < 0;
    if (!first && b->next_page < 0) return Qnil;
    if (!take_batch(data, first ? -1 : b->next_page, b)) return Qnil;
    for (int i = 0; i < b->count; i++) {
      p->done = i + 1;
      vorb_item key = batch_key(b, i);
      if (!NIL_P(p->seen) && seen_before(p, key)) continue;
      vorb_item value = nullitem;
      if (p->flags & PASS_FETCH) {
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
    if (!take_batch(data, home, there) || there->page != home) there->count = 0;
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
  bool running = false;
  for (const pass_state *p = data->passes; p && !running; p = p->next)
    running = p->generation == data->generation && p->batch.page >= 0;
  if (!running) return;
  /* The lookup leaves the key's page in the buffer (present or not). */
  if (!vorb_fetch(data->db, key).ptr) check_engine(data);
  int32_t home = data->db->page_no;
  if (home < 0) return;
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
 * Lifecycle: new, open, initialize, close, closed?, inspect
 * --------------------------------------------------------------------- */

/*
 * call-seq:
 *   VORB.new(name, mode = 0666, mapped: false, lock: false) -> vorb
 *
 * Opens the store +name+ (the files <tt>name.dir</tt> and
 * <tt>name.pag</tt>); +name+ is a String, an object with +to_str+, or a
 * Pathname.  Tries, in order: read-write creating missing files with
 * +mode+ (only when +mode+ is 0 or more), read-write, read-only.  A store
 * that cannot be opened raises the system-call error, with +name+ as its
 * detail; with +mode+ +nil+ or -1 nothing is created and it leaves the
 * object unopened instead, so that every use raises "closed VORB file".
 *
 * Options:
 * +mapped+:: read both files through shared mappings, which also shows the
 *            writes of other handles and processes at once.
 * +lock+::   hold a lock on the store while it is open (shared when it is
 *            opened read-only); a store locked elsewhere raises
 *            Errno::EWOULDBLOCK at once.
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

/* The VORB_OPT_* bits of the keyword options; ArgumentError for others. */
static uint32_t open_options(VALUE opts) {
  if (NIL_P(opts)) return 0;
  ID ids[2] = {id_mapped, id_lock};
  VALUE values[2];
  rb_get_kwargs(opts, ids, 0, 2, values);
  uint32_t options = 0;
  if (values[0] != Qundef && RTEST(values[0])) options |= VORB_OPT_MAPPED;
  if (values[1] != Qundef && RTEST(values[1])) options |= VORB_OPT_LOCK;
  return options;
}

/* The open attempts, up to the first that succeeds.  On failure *err is the
   errno to report: a lock conflict at once, since a weaker open would only
   hide it; otherwise the last attempt's, unless that only says the files
   are missing after an earlier attempt said why they could not be made
   (EACCES, say). */
static vorb_handle *open_attempts(const char *path, int mode, uint32_t options, int *err) {
  static const int flags[3] = {O_RDWR | O_CREAT, O_RDWR, O_RDONLY};
  int telling = 0;
  for (int i = mode >= 0 ? 0 : 1; i < 3; i++) {
    vorb_handle *db = vorb_open_with(path, flags[i], i == 0 ? mode : 0, options);
    if (db) return db;
    *err = errno;
    if (*err == EWOULDBLOCK) return nullptr;
    if (!telling && *err != ENOENT) telling = *err;
  }
  if (*err == ENOENT && telling) *err = telling;
  return nullptr;
}

/*
 * call-seq:
 *   initialize(name, mode = 0666, mapped: false, lock: false) -> self or nil
 *
 * Opens the store for VORB.new and VORB.open; +nil+ when +mode+ is +nil+ or
 * -1 and nothing could be opened.  Running it again on an open object
 * closes the old store once the new one is open; a pass running over the
 * object then stops with "closed VORB file".
 */
static VALUE m_initialize(int argc, VALUE *argv, VALUE self) {
  record_of(self); /* TypeError before anything for a foreign object */
  rb_check_frozen(self);
  VALUE name, vmode, opts;
  int given = rb_scan_args(argc, argv, "11:", &name, &vmode, &opts);
  int mode = 0666;
  if (given > 1) mode = NIL_P(vmode) ? -1 : NUM2INT(vmode);
  uint32_t options = open_options(opts);
  /* Refuses a name with a NUL byte: cutting it would open another file. */
  FilePathValue(name);
  const char *path = StringValueCStr(name);

  /* The conversions above may run Ruby code; take the record only now.  A
     new record is attached before opening, so that no handle can leak. */
  vorb_data *data = record_of(self);
  bool fresh = !data;
  if (fresh) {
    data = ZALLOC(vorb_data);
    data->entry_count = -1;
    DATA_PTR(self) = data;
  }
  size_t len = strlen(path);
  char *copy = ALLOC_N(char, len + 1);
  memcpy(copy, path, len + 1);

  int err = 0;
  vorb_handle *db = open_attempts(path, mode, options, &err);
  if (!db && (err == EMFILE || err == ENFILE)) {
    /* Dropped stores still hold descriptors until they are collected. */
    rb_gc();
    db = open_attempts(path, mode, options, &err);
  }
  if (!db) {
    ruby_xfree(copy);
    if (fresh) {
      DATA_PTR(self) = nullptr;
      ruby_xfree(data);
    }
    if (err == EWOULDBLOCK)
      rb_syserr_fail_str(err, rb_sprintf("%" PRIsVALUE ": in use by another process or handle", name));
    if (mode == -1) return Qnil;
    rb_syserr_fail_str(err, name);
  }
  RB_GC_GUARD(name);

  if (data->db) vorb_close(data->db);
  ruby_xfree(data->name);
  data->db = db;
  data->name = copy;
  data->entry_count = -1;
  data->writes++;
  data->generation++;
  return self;
}

/*
 * call-seq:
 *   vorb.close -> nil
 *
 * Closes the store.  Every change was already written when it was made.
 * Raises "closed VORB file" when the object is not open.  A frozen object
 * may still be closed.
 */
static VALUE m_close(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  vorb_close(data->db);
  data->db = nullptr;
  data->generation++;
  return Qnil;
}

/*
 * call-seq:
 *   VORB.open(name, mode = 0666, mapped: false, lock: false) -> vorb or nil
 *   VORB.open(name, mode = 0666, mapped: false, lock: false) { |vorb| ... } -> obj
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

/*
 * call-seq:
 *   vorb.inspect -> string
 *
 * The class, the store's name and whether it is open:
 * <tt>#<VORB data/users open></tt>.
 */
static VALUE m_inspect(VALUE self) {
  vorb_data *data = record_of(self);
  VALUE klass = rb_class_name(rb_obj_class(self));
  if (!data || !data->name) return rb_sprintf("#<%" PRIsVALUE " unopened>", klass);
  return rb_sprintf("#<%" PRIsVALUE " %s %s>", klass, data->name, data->db ? "open" : "closed");
}

/* ---------------------------------------------------------------------
 * Key access: [], fetch, values_at, include?, store, delete
 * --------------------------------------------------------------------- */

/* The lookup of [], fetch and values_at: the value, else the default, else
   the block's value for the key, else nil. */
static VALUE fetch_with_default(VALUE self, VALUE key, VALUE def) {
  StringValue(key);
  vorb_data *data = get_vorb_data(self);
  vorb_item value = vorb_fetch(data->db, str_item(key));
  if (value.ptr) return item_str(value);
  check_engine(data);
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
 * given.  A page that cannot be read raises its system-call error
 * (Errno::EIO for a damaged page) rather than passing for a missing key, as
 * every method does.
 */
static VALUE m_aref(VALUE self, VALUE key) {
  return fetch_with_default(self, key, Qnil);
}

/* KeyError "key not found", with the key and the receiver as Hash#fetch
   sets them. */
[[noreturn]] static void raise_key_error(VALUE self, VALUE key) {
  VALUE opts = rb_hash_new();
  rb_hash_aset(opts, ID2SYM(id_receiver), self);
  rb_hash_aset(opts, ID2SYM(id_key), key);
  VALUE args[2] = {rb_str_new_cstr("key not found"), opts};
  rb_exc_raise(rb_class_new_instance_kw(2, args, rb_eKeyError, RB_PASS_KEYWORDS));
}

/*
 * call-seq:
 *   vorb.fetch(key) -> string
 *   vorb.fetch(key, default) -> string or default
 *   vorb.fetch(key) { |key| ... } -> string or obj
 *
 * The value stored under +key+.  For a missing key: +default+ when it is
 * given and not +nil+, else the block's value, else +nil+ when +default+
 * was given as +nil+; with neither, raises KeyError "key not found" (an
 * IndexError) whose +key+ and +receiver+ are set.
 */
static VALUE m_fetch(int argc, VALUE *argv, VALUE self) {
  VALUE key, def;
  rb_scan_args(argc, argv, "11", &key, &def);
  VALUE found = fetch_with_default(self, key, def);
  if (argc == 1 && !rb_block_given_p() && NIL_P(found)) raise_key_error(self, key);
  return found;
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
  if (value.ptr) return Qtrue;
  check_engine(data);
  return Qfalse;
}

/*
 * call-seq:
 *   vorb.delete(key) -> string or nil
 *   vorb.delete(key) { |key| ... } -> string or obj
 *
 * Removes +key+ and returns the value it had, as a new String.  For a
 * missing key returns +nil+, or the value of a given block, which gets the
 * key itself.  Raises RuntimeError "dbm_delete failed" when the store is
 * read-only.
 */
static VALUE m_delete(VALUE self, VALUE key) {
  rb_check_frozen(self);
  StringValue(key);
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  vorb_item value = vorb_fetch(data->db, str_item(key));
  if (!value.ptr) {
    check_engine(data);
    return rb_block_given_p() ? rb_yield(key) : Qnil;
  }
  VALUE old = item_str(value); /* before the removal compacts the page */
  data->writes++;
  if (vorb_delete(data->db, str_item(key)) != 0) {
    if (!(data->db->flags & FLAG_READONLY)) check_engine(data);
    rb_raise(rb_eRuntimeError, "dbm_delete failed");
  }
  RB_GC_GUARD(key);
  return old;
}

/*
 * call-seq:
 *   vorb[key] = value -> value
 *   vorb.store(key, value) -> string or nil
 *
 * Stores +value+ under +key+, replacing any value the key had; both are
 * converted with +to_s+.  Returns the String stored.  A +nil+ value removes
 * the key instead, as #delete does, and gives +nil+.  A key and value of
 * more than 1008 bytes together, or a page that no split gives room, raise
 * RuntimeError "vorb_store failed" and change nothing; a read-only store
 * raises Errno::EPERM.
 */
static VALUE m_store(VALUE self, VALUE key, VALUE value) {
  rb_check_frozen(self);
  if (NIL_P(value)) {
    m_delete(self, key);
    return Qnil;
  }
  key = rb_obj_as_string(key);
  value = rb_obj_as_string(value);
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  before_store(data, str_item(key));
  data->writes++;
  int32_t rc = vorb_store(data->db, str_item(key), str_item(value), VORB_REPLACE);
  RB_GC_GUARD(key);
  if (rc != 0) {
    if (data->db->flags & FLAG_READONLY) rb_syserr_fail(EPERM, nullptr);
    vorb_error_info info;
    int kind = vorb_error(data->db, &info);
    if (kind == VORB_ERR_IO || kind == VORB_ERR_DAMAGED) raise_failure(data, info);
    rb_raise(rb_eRuntimeError, "vorb_store failed");
  }
  return value;
}

/* ---------------------------------------------------------------------
 * Enumeration and conversion: length, empty?, each..., keys, values,
 * to_a, to_hash, invert, key, has_value?
 * --------------------------------------------------------------------- */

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
 * The number of pairs.  Counts them with one pass unless this object holds
 * a count above zero, and keeps the count it made.
 */
static VALUE m_length(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (data->entry_count > 0) return INT2NUM(data->entry_count);
  long n = 0;
  pass_over(self, 0, visit_count, Qnil, Qnil, &n);
  data->entry_count = static_cast<int32_t>(n);
  return LONG2NUM(n);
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
  long n = 0;
  pass_over(self, 0, visit_any, Qnil, Qnil, &n);
  return n == 0 ? Qtrue : Qfalse;
}

static bool visit_yield_values(pass_state *, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  VALUE v = item_str(value);
  rb_yield_values(2, k, v);
  return true;
}

static bool visit_yield_pair(pass_state *, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  VALUE v = item_str(value);
  rb_yield(rb_assoc_new(k, v));
  return true;
}

/*
 * call-seq:
 *   vorb.each { |pair| ... } -> vorb
 *   vorb.each_pair { |pair| ... } -> vorb
 *
 * Yields each pair as a new <tt>[key, value]</tt> Array of Strings, in the
 * store's order.  Without a block the first pair raises LocalJumpError.
 *
 * The block may use the receiver in any way: each pair present when the
 * pass began and not deleted since is yielded once, with its value of that
 * moment, and no pair the store does not hold is yielded; pairs stored by
 * the block may or may not be.  A block that closes or reopens the receiver
 * makes the pass stop with "closed VORB file".  The same holds for every
 * method that walks the whole store.
 */
static VALUE m_each_pair(VALUE self) {
  /* A block that takes the key and the value apart, |k, v|, gets them as
     two values: the same to it as a pair it would take apart, without the
     Array (as Hash#each does). */
  pass_visit visit = visit_yield_pair;
  if (rb_block_given_p()) {
    VALUE block = rb_block_proc();
    if (!RTEST(rb_proc_lambda_p(block)) && rb_proc_arity(block) >= 2) visit = visit_yield_values;
  }
  pass_over(self, PASS_FETCH, visit, Qnil, Qnil);
  return self;
}

static bool visit_yield_value(pass_state *, vorb_item, vorb_item value) {
  rb_yield(item_str(value));
  return true;
}

/*
 * call-seq:
 *   vorb.each_value { |value| ... } -> vorb
 *
 * Yields each value as a new String, in the store's order; see #each.
 */
static VALUE m_each_value(VALUE self) {
  pass_over(self, PASS_FETCH, visit_yield_value, Qnil, Qnil);
  return self;
}

static bool visit_yield_key(pass_state *, vorb_item key, vorb_item) {
  rb_yield(item_str(key));
  return true;
}

/*
 * call-seq:
 *   vorb.each_key { |key| ... } -> vorb
 *
 * Yields each key as a new String, in the store's order; see #each.
 */
static VALUE m_each_key(VALUE self) {
  /* Fetched only to skip keys that the block deleted. */
  pass_over(self, PASS_FETCH, visit_yield_key, Qnil, Qnil);
  return self;
}

static bool visit_push_key(pass_state *p, vorb_item key, vorb_item) {
  rb_ary_push(p->acc, item_str(key));
  return true;
}

/*
 * call-seq:
 *   vorb.keys -> array
 *
 * A new Array of the keys, in the store's order.
 */
static VALUE m_keys(VALUE self) {
  return pass_over(self, 0, visit_push_key, Qnil, rb_ary_new());
}

static bool visit_push_value(pass_state *p, vorb_item, vorb_item value) {
  rb_ary_push(p->acc, item_str(value));
  return true;
}

/*
 * call-seq:
 *   vorb.values -> array
 *
 * A new Array of the values, in the order of #keys.
 */
static VALUE m_values(VALUE self) {
  return pass_over(self, PASS_FETCH, visit_push_value, Qnil, rb_ary_new());
}

static bool visit_push_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  rb_ary_push(p->acc, rb_assoc_new(k, item_str(value)));
  return true;
}

/*
 * call-seq:
 *   vorb.to_a -> array
 *
 * A new Array of <tt>[key, value]</tt> pairs, in the store's order.
 */
static VALUE m_to_a(VALUE self) {
  return pass_over(self, PASS_FETCH, visit_push_pair, Qnil, rb_ary_new());
}

static bool visit_hash_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  rb_hash_aset(p->acc, k, item_str(value));
  return true;
}

/*
 * call-seq:
 *   vorb.to_hash -> hash
 *
 * A new Hash of every pair.
 */
static VALUE m_to_hash(VALUE self) {
  return pass_over(self, PASS_FETCH, visit_hash_pair, Qnil, rb_hash_new());
}

static bool visit_invert_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  rb_hash_aset(p->acc, item_str(value), k);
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
  return pass_over(self, PASS_FETCH, visit_invert_pair, Qnil, rb_hash_new());
}

/* Whether a stored value is exactly the bytes of the String `want`. */
static bool same_bytes(vorb_item value, VALUE want) {
  long len = RSTRING_LEN(want);
  return value.size == len && (len == 0 || memcmp(value.ptr, RSTRING_PTR(want), len) == 0);
}

static bool visit_find_key(pass_state *p, vorb_item key, vorb_item value) {
  if (!same_bytes(value, p->arg)) return true;
  p->acc = item_str(key);
  return false;
}

/*
 * call-seq:
 *   vorb.key(value) -> key or nil
 *   vorb.index(value) -> key or nil
 *
 * The key of the first pair, in the store's order, whose value has exactly
 * the bytes of +value+ (a String or an object with +to_str+); +nil+ when
 * there is none.
 */
static VALUE m_key(VALUE self, VALUE want) {
  StringValue(want);
  return pass_over(self, PASS_FETCH, visit_find_key, want, Qnil);
}

static bool visit_find_value(pass_state *p, vorb_item, vorb_item value) {
  if (!same_bytes(value, p->arg)) return true;
  p->n = 1;
  return false;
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
  long found = 0;
  pass_over(self, PASS_FETCH, visit_find_value, want, Qnil, &found);
  return found ? Qtrue : Qfalse;
}

/* ---------------------------------------------------------------------
 * Bulk mutation: shift, delete_if, reject!, reject, clear, update,
 * merge!, replace
 * --------------------------------------------------------------------- */

static bool visit_first_pair(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  p->acc = rb_assoc_new(k, item_str(value));
  return false;
}

/*
 * call-seq:
 *   vorb.shift -> [key, value] or nil
 *
 * Removes the first pair in the store's order and returns it; +nil+ for an
 * empty store.  Raises RuntimeError "vorb_delete failed" when the store is
 * read-only.
 */
static VALUE m_shift(VALUE self) {
  rb_check_frozen(self);
  VALUE pair = pass_over(self, PASS_FETCH, visit_first_pair, Qnil, Qnil);
  if (NIL_P(pair)) return Qnil;
  vorb_data *data = get_vorb_data(self);
  VALUE key = RARRAY_AREF(pair, 0);
  data->writes++;
  if (vorb_delete(data->db, str_item(key)) != 0) {
    data->entry_count = -1;
    check_delete(data, "vorb_delete failed");
    rb_raise(rb_eRuntimeError, "vorb_delete failed");
  }
  RB_GC_GUARD(key);
  if (data->entry_count >= 0) data->entry_count--;
  return pair;
}

static bool visit_select(pass_state *p, vorb_item key, vorb_item value) {
  VALUE k = item_str(key);
  VALUE v = item_str(value);
  VALUE pair = rb_assoc_new(rb_str_dup(k), v);
  if (RTEST(rb_yield(pair))) rb_ary_push(p->acc, k);
  return true;
}

struct select_call {
  VALUE self;
  VALUE doomed;
};

static VALUE select_pass(VALUE arg) {
  const select_call *call = reinterpret_cast<const select_call *>(arg);
  pass_over(call->self, PASS_FETCH, visit_select, Qnil, call->doomed);
  return Qnil;
}

/*
 * call-seq:
 *   vorb.delete_if { |pair| ... } -> vorb
 *   vorb.reject! { |pair| ... } -> vorb
 *
 * Yields each pair (with a copy of the key) and, once the pass is over,
 * removes the pairs for which the block returned a true value.  Returns the
 * receiver, also when nothing was removed.  The block may use the receiver
 * as for #each, and may delete pairs itself.  When the block raises, breaks
 * or throws, the pairs selected before are still removed and the exit then
 * goes on.  Raises RuntimeError "vorb_delete failed" when the store is
 * read-only, and "closed VORB file" when the block closed the receiver.
 */
static VALUE m_delete_if(VALUE self) {
  rb_check_frozen(self);
  select_call call = {self, rb_ary_new()};
  vorb_data *data = get_vorb_data(self);
  int32_t old_count = data->entry_count;
  uint32_t writes = data->writes;
  uint64_t generation = data->generation;
  data->entry_count = -1;

  int status = 0;
  rb_protect(select_pass, reinterpret_cast<VALUE>(&call), &status);

  /* A count the block's own calls left (length, say) would be stale once
     the selected pairs are gone. */
  data = record_of(self);
  data->entry_count = -1;
  bool block_wrote = data->writes != writes;
  long n = RARRAY_LEN(call.doomed);
  int32_t removed = 0;
  if (n > 0) {
    data = get_vorb_data(self);
    if (data->generation != generation) rb_raise(rb_eRuntimeError, "closed VORB file");
    data->writes++;
    for (long i = 0; i < n; i++) {
      if (vorb_delete(data->db, str_item(RARRAY_AREF(call.doomed, i))) == 0) removed++;
      else check_delete(data, "vorb_delete failed");
    }
  }
  RB_GC_GUARD(call.doomed);
  if (status) rb_jump_tag(status);
  /* Writes by the block make old_count - removed meaningless. */
  if (old_count > 0 && !block_wrote) data->entry_count = old_count - removed;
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

static bool visit_delete(pass_state *p, vorb_item key, vorb_item) {
  vorb_data *data = p->data;
  data->writes++;
  if (vorb_delete(data->db, key) != 0) check_delete(data, "vorb_delete failed");
  return true;
}

/*
 * call-seq:
 *   vorb.clear -> vorb
 *
 * Removes every pair.  Raises RuntimeError "vorb_delete failed" when the
 * store is read-only.
 */
static VALUE m_clear(VALUE self) {
  rb_check_frozen(self);
  vorb_data *data = get_vorb_data(self);
  data->entry_count = -1;
  /* The pass works from its own copy of each page's keys, so deleting as
     it goes skips nothing. */
  pass_over(self, 0, visit_delete, Qnil, Qnil);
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

/*
 * call-seq:
 *   vorb.update(other) -> vorb
 *   vorb.merge!(other) -> vorb
 *
 * Stores every pair that <tt>other.each_pair</tt> yields, as #store does
 * (a +nil+ value removes the key).  +other+ may be a Hash, another VORB or
 * the receiver itself.  Raises TypeError for a yielded value that is not an
 * Array and ArgumentError "pair must be [key, value]" for a shorter one;
 * pairs stored before stay stored.
 */
static VALUE m_update(VALUE self, VALUE other) {
  rb_check_frozen(self);
  rb_block_call(other, id_each_pair, 0, nullptr, update_pair, self);
  return self;
}

static int collect_hash_pair(VALUE key, VALUE value, VALUE pairs) {
  rb_ary_push(pairs, rb_assoc_new(key, value));
  return ST_CONTINUE;
}

static VALUE collect_yielded_pair(VALUE pair, VALUE pairs, int, const VALUE *, VALUE) {
  Check_Type(pair, T_ARRAY);
  if (RARRAY_LEN(pair) < 2) rb_raise(rb_eArgError, "pair must be [key, value]");
  rb_ary_push(pairs, rb_assoc_new(RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1)));
  return Qnil;
}

/* The pairs of `other` as [key String, value String], checked as #store
   would check them, without a pair whose nil value only removes its key. */
static VALUE pairs_to_store(VALUE other) {
  VALUE raw = rb_ary_new();
  VALUE hash = rb_check_hash_type(other);
  if (!NIL_P(hash)) {
    rb_hash_foreach(hash, collect_hash_pair, raw);
  } else if (rb_respond_to(other, id_each_pair)) {
    rb_block_call(other, id_each_pair, 0, nullptr, collect_yielded_pair, raw);
  } else {
    rb_raise(rb_eTypeError, "no implicit conversion of %" PRIsVALUE " into Hash",
             rb_obj_class(other));
  }
  long n = RARRAY_LEN(raw);
  VALUE pairs = rb_ary_new_capa(n);
  for (long i = 0; i < n; i++) {
    VALUE pair = RARRAY_AREF(raw, i);
    VALUE key = RARRAY_AREF(pair, 0);
    VALUE value = RARRAY_AREF(pair, 1);
    if (NIL_P(value)) {
      StringValue(key); /* as #delete converts it */
      continue;
    }
    key = rb_obj_as_string(key);
    value = rb_obj_as_string(value);
    if (RSTRING_LEN(key) + RSTRING_LEN(value) > PAIR_MAX)
      rb_raise(rb_eRuntimeError, "vorb_store failed");
    rb_ary_push(pairs, rb_assoc_new(key, value));
  }
  RB_GC_GUARD(raw);
  return pairs;
}

/*
 * call-seq:
 *   vorb.replace(other) -> vorb
 *
 * Makes the store hold exactly the pairs of +other+: a Hash, another VORB,
 * or anything with +to_hash+ or +each_pair+.  Takes and checks every pair
 * first (TypeError, ArgumentError "pair must be [key, value]", RuntimeError
 * "vorb_store failed" for a pair above 1008 bytes), so that a bad argument
 * changes nothing; then clears the store and stores the pairs.  Replacing
 * a store with itself changes nothing.
 */
static VALUE m_replace(VALUE self, VALUE other) {
  rb_check_frozen(self);
  get_vorb_data(self);
  if (other == self) return self;
  VALUE pairs = pairs_to_store(other);
  m_clear(self);
  long n = RARRAY_LEN(pairs);
  for (long i = 0; i < n; i++) {
    if (i % 256 == 255) rb_thread_check_ints();
    VALUE pair = RARRAY_AREF(pairs, i);
    m_store(self, RARRAY_AREF(pair, 0), RARRAY_AREF(pair, 1));
  }
  RB_GC_GUARD(pairs);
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
  id_each_pair = rb_intern("each_pair");
  id_mapped = rb_intern("mapped");
  id_lock = rb_intern("lock");
  id_key = rb_intern("key");
  id_receiver = rb_intern("receiver");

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
  rb_define_method(vorb_class, "[]", m_aref, 1);
  rb_define_method(vorb_class, "fetch", m_fetch, -1);
  rb_define_method(vorb_class, "[]=", m_store, 2);
  rb_define_method(vorb_class, "store", m_store, 2);
  rb_define_method(vorb_class, "index", m_key, 1);
  rb_define_method(vorb_class, "indexes", m_values_at, -1);
  rb_define_method(vorb_class, "indices", m_values_at, -1);
  rb_define_method(vorb_class, "length", m_length, 0);
  rb_define_alias(vorb_class, "size", "length");
  rb_define_method(vorb_class, "empty?", m_empty_p, 0);
  rb_define_method(vorb_class, "each", m_each_pair, 0);
  rb_define_method(vorb_class, "each_value", m_each_value, 0);
  rb_define_method(vorb_class, "each_key", m_each_key, 0);
  rb_define_method(vorb_class, "each_pair", m_each_pair, 0);
  rb_define_method(vorb_class, "keys", m_keys, 0);
  rb_define_method(vorb_class, "values", m_values, 0);
  rb_define_method(vorb_class, "shift", m_shift, 0);
  rb_define_method(vorb_class, "delete", m_delete, 1);
  rb_define_method(vorb_class, "delete_if", m_delete_if, 0);
  rb_define_method(vorb_class, "reject!", m_delete_if, 0);
  rb_define_method(vorb_class, "reject", m_reject, 0);
  rb_define_method(vorb_class, "clear", m_clear, 0);
  rb_define_method(vorb_class, "invert", m_invert, 0);
  rb_define_method(vorb_class, "update", m_update, 1);
  rb_define_method(vorb_class, "replace", m_replace, 1);
  rb_define_method(vorb_class, "include?", m_has_key, 1);
  rb_define_method(vorb_class, "has_key?", m_has_key, 1);
  rb_define_method(vorb_class, "member?", m_has_key, 1);
  rb_define_method(vorb_class, "has_value?", m_has_value, 1);
  rb_define_method(vorb_class, "key?", m_has_key, 1);
  rb_define_method(vorb_class, "value?", m_has_value, 1);
  rb_define_method(vorb_class, "to_a", m_to_a, 0);
  rb_define_method(vorb_class, "to_hash", m_to_hash, 0);

  /* Hash's names for what the methods above do. */
  rb_define_method(vorb_class, "values_at", m_values_at, -1);
  rb_define_method(vorb_class, "key", m_key, 1);
  rb_define_method(vorb_class, "merge!", m_update, 1);
  rb_define_method(vorb_class, "closed?", m_closed_p, 0);
  rb_define_method(vorb_class, "inspect", m_inspect, 0);
}
