/*
 * The Ruby extension: class VORB, a Hash-like object over one vorb store.
 * This file makes the class and its constants and interns the names the
 * other files use; each of them defines its own methods (vorb_ext.h says
 * which file holds what).
 */

#include "vorb_ext.h"

#ifndef VORB_VERSION
#error "the build defines VORB_VERSION from the file VERSION"
#endif

int binary_encindex; /* what rb_str_new makes */
VALUE no_interrupts_mask; /* { Object => :never } */
ID id_each_pair, id_mapped, id_lock, id_shared, id_sync, id_deep, id_timeout, id_encoding,
    id_serializer, id_key, id_receiver, id_dump, id_load, id_handle_interrupt, id_compact, id_dig,
    id_to_s, id_to_str, id_read_only;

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
  id_deep = rb_intern("deep");
  id_timeout = rb_intern("timeout");
  id_encoding = rb_intern("encoding");
  id_serializer = rb_intern("serializer");
  id_key = rb_intern("key");
  id_receiver = rb_intern("receiver");
  id_dump = rb_intern("dump");
  id_load = rb_intern("load");
  id_handle_interrupt = rb_intern("handle_interrupt");
  id_compact = rb_intern("compact");
  id_dig = rb_intern("dig");
  id_to_s = rb_intern("to_s");
  id_to_str = rb_intern("to_str");
  id_read_only = rb_intern("read_only");

  binary_encindex = rb_ascii8bit_encindex();
  no_interrupts_mask = rb_hash_new();
  rb_hash_aset(no_interrupts_mask, rb_cObject, ID2SYM(rb_intern("never")));
  rb_obj_freeze(no_interrupts_mask);
  rb_gc_register_mark_object(no_interrupts_mask);

  VALUE vorb_class = rb_define_class("VORB", rb_cObject);
  /* Objects come only from new and open, which attach the record type. */
  rb_undef_alloc_func(vorb_class);
  rb_include_module(vorb_class, rb_mEnumerable);
  /* The version of vorb, as the gem has it. */
  rb_define_const(vorb_class, "VERSION", rb_obj_freeze(rb_usascii_str_new_cstr(VORB_VERSION)));

  init_record();
  init_access();
  init_enum();
  init_writes();
  init_txn();
}
