/*
 * Engine failures raised as Ruby errors (the system-call error of the
 * failing call, with the file and the page or block), and the checks every
 * writing method makes before it changes anything.
 */

#include "vorb_ext.h"

/* ---------------------------------------------------------------------
 * Failures
 * --------------------------------------------------------------------- */

/* Raises the engine's failure as the system-call error of its errno, with
   the file and the page or block in the message. */
[[noreturn]] void raise_failure(const vorb_data *data, const vorb_error_info &info) {
  int code = info.code != 0 ? info.code : EIO;
  long long index = static_cast<long long>(info.index);
  VALUE msg;
  if (info.kind == VORB_ERR_TXNFULL) {
    msg = code == E2BIG ? rb_sprintf("%s: the transaction holds %d MiB of changed pages, its most",
                                     data->name, VORB_TXN_MAX_BYTES >> 20)
                        : rb_sprintf("%s: the transaction's changes", data->name);
  } else if (info.file == VORB_FILE_DIR) {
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
void check_engine(const vorb_data *data) {
  vorb_error_info info;
  if (vorb_error(data->db, &info) != VORB_ERR_NONE) raise_failure(data, info);
}

/* A locked or shared handle opened by the parent of a fork: the lock and
   the shared state belong to the parent. */
[[noreturn]] void raise_forked(const vorb_data *data) {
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
vorb_data *writable(VALUE self) {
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
void check_pair_size(VALUE key, VALUE value) {
  long n = RSTRING_LEN(key) + RSTRING_LEN(value);
  if (n > PAIR_MAX)
    rb_raise(rb_eRuntimeError, "vorb_store failed: pair of %ld bytes exceeds the %d-byte limit", n,
             PAIR_MAX);
}

/* Raises the failure of a vorb_store of `key`. */
[[noreturn]] void raise_store_failure(const vorb_data *data, VALUE key) {
  int saved = errno;
  vorb_error_info info;
  switch (vorb_error(data->db, &info)) {
  case VORB_ERR_NOROOM: {
    int shared = vorb_hash_bits_shared(data->db, str_item(key));
    RB_GC_GUARD(key);
    rb_raise(rb_eRuntimeError,
             "vorb_store failed: the store gave up after its ten splits without making room "
             "for the pair of key %" PRIsVALUE " (the key shares its %d low hash bits with a "
             "key of its page; open with deep: true to split further)",
             key_for_message(key), shared);
  }
  case VORB_ERR_TOODEEP:
    rb_raise(rb_eRuntimeError,
             "vorb_store failed: the page of key %" PRIsVALUE
             " would need a split deeper than the directory records",
             key_for_message(key));
  case VORB_ERR_IO:
  case VORB_ERR_DAMAGED:
  case VORB_ERR_TXNFULL:
    raise_failure(data, info);
  default:
    break;
  }
  if (saved == VORB_EFORKED) raise_forked(data);
  if (saved == EPERM) rb_syserr_fail_str(EPERM, rb_str_new_cstr(data->name));
  rb_raise(rb_eRuntimeError, "vorb_store failed: %s", strerror(saved));
}

