/*
 * The record each VORB object wraps and its lifecycle: the record's type,
 * the pair count it keeps, the open options, and new, open, initialize,
 * close, closed?, inspect, path, read_only?, sync.
 */

#include "vorb_ext.h"

#include <sys/stat.h>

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
  if (data->db) {
    end_before_close(data);
    vorb_close(data->db);
  }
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

extern const rb_data_type_t vorb_data_type = {
    "VORB",
    {mark_vorb_data, free_vorb_data, vorb_data_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    /* The free function only closes descriptors and releases memory; it
       never calls into Ruby, so it may run while the collector sweeps. */
    RUBY_TYPED_FREE_IMMEDIATELY,
};

/* Whether the held count still tells the truth: only where no other writer
   can have changed the store since it was taken.  A lock held by this
   process keeps every other locking writer out; in the shared mode the
   store's change counter tells. */
bool count_trusted(const vorb_data *data) {
  if (data->entry_count < 0) return false;
  if (data->options & VORB_OPT_SHARED)
    return vorb_generation(data->db) == data->count_generation && data->count_generation >= 0;
  return (data->options & VORB_OPT_LOCK) && data->pid == getpid();
}

void hold_count(vorb_data *data, long n) {
  data->entry_count = n > INT32_MAX ? -1 : static_cast<int32_t>(n);
  data->count_generation = (data->options & VORB_OPT_SHARED) ? vorb_generation(data->db) : -1;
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
 * Pathname.  A name that ends in <tt>.dir</tt> or <tt>.pag</tt> names a
 * file of a store: it raises ArgumentError naming the files it would make
 * (<tt>t.dir.dir</tt> and <tt>t.dir.pag</tt>), unless a store of that very
 * name exists.  Tries, in order: read-write creating missing files with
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
 * +deep+::       a page that ten splits cannot give room for a pair is
 *                split deeper, as far as the pair needs; the files stay
 *                readable by every reader (VORB_OPT_DEEP in vorb.h).
 * +encoding+::   the encoding every returned String is tagged with (an
 *                Encoding or its name); the default is binary (ASCII-8BIT).
 *                Lookups compare bytes, whatever the argument's encoding.
 * +serializer+:: an object with +dump+ and +load+ (JSON, Marshal, ...):
 *                values are stored as +dump+ gives them and handed out as
 *                +load+ makes them.  Never use Marshal on a store someone
 *                else could have written: loading it can run code.
 * +read_only+::  true: open the files for reading only, whatever their
 *                permissions (one attempt, which creates nothing), so that
 *                every write raises Errno::EPERM.  Such a reader goes on
 *                beside a writer with +sync+ (which keeps every other
 *                writer out) and beside any writer without +lock+; with
 *                +lock+ it shares the lock with other readers, and a locked
 *                writer keeps it out (Errno::EWOULDBLOCK) as it keeps every
 *                locked object out; with +shared+ it reads beside the
 *                shared writers.  Not with +sync+ (ArgumentError).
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
  bool read_only;    /* open the files for reading only */
};

/* Reads the keyword options; ArgumentError for others and for a
   serializer without dump and load. */
static open_request open_options(VALUE opts) {
  /* Reads through the mappings unless told otherwise: a file cut short under
     them fails the call with EIO rather than killing the process. */
  open_request req = {VORB_OPT_QUIET | VORB_OPT_MAPPED, false, 0, rb_ascii8bit_encindex(), Qnil, false};
  if (NIL_P(opts)) return req;
  ID ids[9] = {id_mapped, id_lock, id_shared, id_sync, id_deep, id_timeout, id_encoding,
               id_serializer, id_read_only};
  VALUE values[9];
  rb_get_kwargs(opts, ids, 0, 9, values);
  static const uint32_t bits[5] = {VORB_OPT_MAPPED, VORB_OPT_LOCK, VORB_OPT_SHARED, VORB_OPT_SYNC,
                                   VORB_OPT_DEEP};
  for (int i = 0; i < 5; i++) {
    if (values[i] == Qundef) continue;
    if (RTEST(values[i])) req.options |= bits[i];
    else req.options &= ~bits[i];
  }
  if (values[5] != Qundef && !NIL_P(values[5])) {
    double seconds = NUM2DBL(values[5]);
    if (isnan(seconds) || seconds < 0) rb_raise(rb_eArgError, "timeout must be 0 or more seconds");
    req.timed = true;
    req.wait_ms = seconds * 1000 >= INT32_MAX ? -1 : static_cast<int32_t>(ceil(seconds * 1000));
  }
  if (values[6] != Qundef && !NIL_P(values[6])) req.encindex = rb_to_encoding_index(values[6]);
  if (values[6] != Qundef && !NIL_P(values[6]) && req.encindex < 0)
    rb_raise(rb_eArgError, "unknown encoding %" PRIsVALUE, values[6]);
  if (values[7] != Qundef && !NIL_P(values[7])) {
    if (!rb_respond_to(values[7], id_dump) || !rb_respond_to(values[7], id_load))
      rb_raise(rb_eArgError, "serializer must respond to dump and load");
    req.serializer = values[7];
  }
  req.read_only = values[8] != Qundef && RTEST(values[8]);
  if (req.read_only && (req.options & VORB_OPT_SYNC))
    rb_raise(rb_eArgError, "read_only and sync exclude each other: a read-only object makes no change");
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
  for (int i = req.read_only ? 2 : mode >= 0 ? 0 : 1; i < 3; i++) {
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
  end_before_close(data);
  vorb_close(data->db);
  data->db = nullptr;
  data->generation++;
}

/* Whether the file `path` + `ext` exists (as any kind of file). */
static bool file_there(const char *path, const char *ext) {
  VALUE name = rb_str_plus(rb_str_new_cstr(path), rb_str_new_cstr(ext));
  struct stat st;
  bool there = lstat(StringValueCStr(name), &st) == 0;
  RB_GC_GUARD(name);
  return there;
}

/* A name that ends in .dir or .pag names a file of a store, not a store:
   opening it would make NAME.dir.dir and NAME.dir.pag.  ArgumentError,
   unless a store of that very name exists. */
static void refuse_file_name(VALUE name, const char *path) {
  size_t len = strlen(path);
  if (len < 4 || (strcmp(path + len - 4, ".dir") != 0 && strcmp(path + len - 4, ".pag") != 0)) return;
  if (file_there(path, ".pag") || file_there(path, ".dir")) return;
  rb_raise(rb_eArgError,
           "%" PRIsVALUE " names a file of a store, not a store: it would make %s.dir and %s.pag; "
           "name the store without %s",
           rb_str_inspect(name), path, path, path + len - 4);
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
  refuse_file_name(name, path);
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
 * Whether the store was opened read-only (with +read_only+, or because the
 * files could not be written), so that every write raises Errno::EPERM.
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
 * closed.  The first sync also marks the store (the extended attribute
 * +user.vorb.store+ of its page file), so that what it made durable stays so:
 * from then on every writer of the store, in any program and in every mode
 * but +shared+, journals as this object does, and must be its only writer
 * (the README's Durability section says what that costs and how to drop the
 * mark).  Raises the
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

/* Defines the methods of this file on the class (which Init_vorb made:
   rb_define_class returns it; rdoc finds a method's class only from a
   definition in the same file). */
void init_record(void) {
  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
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
}
