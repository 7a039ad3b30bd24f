/*
 * Transactions: VORB#transaction (with commit and abort inside it, as
 * PStore has them), and the one transaction each method that changes many
 * pairs runs in (in_one_transaction), so that other processes and a crash
 * see it whole or not at all.
 */

#include "vorb_ext.h"

/* Starts a transaction on the record's handle.  Raises as a write does when
   it cannot (another writer's turn in the shared mode, Errno::EWOULDBLOCK
   once the timeout runs out). */
static void begin(vorb_data *data) {
  if (vorb_in_transaction(data->db) == 1) rb_raise(rb_eRuntimeError, "nested transaction");
  if (vorb_begin(data->db) < 0) {
    int err = errno;
    check_engine(data);
    rb_syserr_fail_str(err, rb_str_new_cstr(data->name));
  }
}

/* After the store went back to what it held before the transaction: what
   the object counted or read since is not the store's. */
static void forget_counts(vorb_data *data) {
  data->entry_count = -1;
  data->writes++;
}

/* Commits the open transaction; raises its failure (the store then holds
   none of it). */
static void commit(vorb_data *data) {
  if (vorb_commit(data->db) < 0) {
    int err = errno;
    forget_counts(data);
    check_engine(data);
    rb_syserr_fail_str(err, rb_str_new_cstr(data->name));
  }
}

static void abort_open(vorb_data *data) {
  vorb_abort(data->db);
  forget_counts(data);
}

/* The record of `self` when it still has the handle the transaction began
   on (a block may close the object, or close and reopen it). */
static vorb_data *same_handle(VALUE self, uint64_t generation) {
  vorb_data *data = record_of(self);
  return data && data->db && data->generation == generation ? data : nullptr;
}

bool spill_transaction(vorb_data *data) {
  if (!data->auto_txn) return false;
  if (vorb_error(data->db, nullptr) != VORB_ERR_TXNFULL) return false;
  data->auto_txn = false;
  commit(data);
  return true;
}

void end_before_close(vorb_data *data) {
  if (data->db && data->auto_txn) {
    data->auto_txn = false;
    vorb_commit(data->db);
  }
  data->user_txn = false;
}

VALUE in_one_transaction(VALUE self, VALUE (*fn)(VALUE), VALUE arg, bool keep_on_error) {
  vorb_data *data = writable(self);
  if (vorb_in_transaction(data->db) == 1) return fn(arg);
  begin(data);
  data->auto_txn = true;
  const uint64_t generation = data->generation;
  int state = 0;
  VALUE result = rb_protect(fn, arg, &state);
  data = same_handle(self, generation);
  if (data && data->auto_txn) {
    data->auto_txn = false;
    if (state && !keep_on_error) {
      abort_open(data);
    } else if (state) {
      /* The error raised first is the one the caller sees. */
      if (vorb_commit(data->db) < 0) forget_counts(data);
    } else {
      commit(data);
    }
  }
  if (state) rb_jump_tag(state);
  return result;
}

static VALUE yield_self(VALUE, VALUE self, int, const VALUE *, VALUE) { return rb_yield(self); }

static VALUE caught_block(VALUE self) { return rb_catch_obj(self, yield_self, self); }

/*
 * call-seq:
 *   vorb.transaction { |vorb| ... } -> obj
 *
 * Runs the block as one transaction: its changes through this object are
 * kept in memory, seen by its own lookups and passes and by no other object
 * or process, and written all at once when the block returns (the block's
 * value is returned).  When the block raises, breaks or throws, or the
 * process is killed, none of them is made; the error goes on.  Inside the
 * block, #commit writes them at once and #abort drops them, each ending the
 * block there (the transaction then returns +nil+), as in PStore.
 *
 * With +shared+ the transaction is one writer turn: other writers wait for
 * it (up to their +timeout+), readers see the store before it or after it.
 * Without +shared+ or +lock+, transactions of other objects and processes
 * wait for it, but a plain store of another object does not.  Lookups
 * inside see the store as no other transaction can change it until the
 * end, so a read-modify-write inside one (an increment, a create-if-absent)
 * is exact across processes.  A transaction holds 32 MiB of changed pages
 * (VORB_TXN_MAX_BYTES); a change past it raises Errno::E2BIG, and the
 * block may go on without it.  Transactions do not nest: a transaction
 * inside one raises RuntimeError ("nested transaction"), as PStore's
 * does.  Closing the object inside the block drops the transaction, and
 * raises "closed VORB file" when the block returns.  Raises Errno::EPERM
 * for a read-only store and FrozenError for a frozen object.
 */
static VALUE m_transaction(VALUE self) {
  rb_need_block();
  vorb_data *data = writable(self);
  begin(data);
  data->user_txn = true;
  const uint64_t generation = data->generation;
  int state = 0;
  VALUE result = rb_protect(caught_block, self, &state);
  data = same_handle(self, generation);
  bool open = data && data->user_txn;
  if (data) data->user_txn = false;
  if (state) {
    if (open) abort_open(data);
    rb_jump_tag(state);
  }
  if (!open) {
    /* Ended by commit or abort inside it, or the object was closed. */
    get_vorb_data(self);
    return Qnil;
  }
  commit(data);
  return result;
}

static vorb_data *in_block(VALUE self) {
  vorb_data *data = get_vorb_data(self);
  if (!data->user_txn) rb_raise(rb_eRuntimeError, "not in a transaction");
  data->user_txn = false;
  return data;
}

/*
 * call-seq:
 *   vorb.commit
 *
 * Inside #transaction: writes the transaction's changes now and leaves the
 * block.  RuntimeError ("not in a transaction") elsewhere.
 */
static VALUE m_commit(VALUE self) {
  commit(in_block(self));
  rb_throw_obj(self, Qnil);
  return Qnil;
}

/*
 * call-seq:
 *   vorb.abort
 *
 * Inside #transaction: drops the transaction's changes and leaves the
 * block.  RuntimeError ("not in a transaction") elsewhere.
 */
static VALUE m_abort(VALUE self) {
  abort_open(in_block(self));
  rb_throw_obj(self, Qnil);
  return Qnil;
}

/*
 * call-seq:
 *   vorb.in_transaction? -> true or false
 *
 * Whether a #transaction block of this object is running.
 */
static VALUE m_in_transaction_p(VALUE self) { return get_vorb_data(self)->user_txn ? Qtrue : Qfalse; }

void init_txn(void) {
  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
  rb_define_method(vorb_class, "transaction", m_transaction, 0);
  rb_define_method(vorb_class, "commit", m_commit, 0);
  rb_define_method(vorb_class, "abort", m_abort, 0);
  rb_define_method(vorb_class, "in_transaction?", m_in_transaction_p, 0);
}
