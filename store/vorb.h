/*
 * vorb: a persistent key/value store kept in two ordinary files.
 *
 * A store named N is the page file N.pag, an array of 1024-byte pages that
 * hold the pairs, and the directory file N.dir, a bitmap with one set bit
 * for every page that has been split.  A key's 32-bit hash, walked through
 * the bitmap, names the one page where the key can live.
 *
 * Every change is written to the files when it is made (inside a transaction,
 * when it commits: see vorb_begin); there is no cache to
 * flush.  A handle is used by one thread at a time.
 *
 * Two handles, two processes.  What each way of opening promises (the
 * options are described at vorb_open_with):
 *   - default and VORB_OPT_MAPPED, no lock: not coordinated.  A write is
 *     always built on the files as they are: vorb_store and vorb_delete read
 *     the key's page again, re-check in the file the directory bit their walk
 *     stopped at (walking on when another handle has set it), and a split
 *     sets its bit in the directory block as the file holds it; so handles
 *     used in turn, in one process or several, lose nothing of each other's.
 *     Used at the same moment they may: a reader beside a writer can read a
 *     page half written.  Measured with one writer rewriting 400 keys and
 *     four reader processes for 5 s (tests/shared_test): mapped readers
 *     returned 1 876 values that were never stored and missed 5 120 present
 *     keys in 19.5 M lookups, and 5 % of their passes did not return each key
 *     once; default-mode readers returned 164 never-stored values in 5.8 M
 *     lookups and missed 2.2 M, since a default-mode reader learns of other
 *     handles' splits only when it writes.  Two writers at the same moment
 *     can meet each other's split half done.
 *   - VORB_OPT_LOCK: a writer excludes every other locked handle, readers
 *     share; exact, but readers cannot run beside a writer.  A locked
 *     writer, alone among the handles that take the lock, does not re-check
 *     the bit its walk stopped at (one read less per write); an unlocked
 *     writer beside it is not coordinated with it.
 *   - VORB_OPT_SHARED: readers and writers in any number of processes at
 *     once; a lookup never returns a value that was never stored, never
 *     misses a pair whose store returned before it began, never sees a split
 *     half done; writers take turns; a pass returns each key present for its
 *     whole length exactly once.  (In the same test for 5 s: no fault in
 *     12.7 M lookups and 63 000 passes beside 1.27 M stores.)
 * Handles opened without an option, and other programs, are not coordinated
 * with shared handles: they keep working as they always have.
 *
 * Errors: functions returning a handle return NULL, functions returning an
 * int32_t return -1, functions returning an item return nullitem.  Refused
 * arguments set errno (EINVAL, EPERM, ENOMEM) before anything is touched.  A
 * failed system call or a damaged page sets VORB_FLAG_IOERR in the handle's
 * flags, leaves errno as the system left it, and is recorded for vorb_error,
 * which tells it from "absent" and from the end of a pass (which also sets
 * VORB_FLAG_IOERR, as it always has).
 *
 * A write that fails leaves the files as they were: the image the file held
 * is written back (a write cut short by a size limit is cut at the same byte
 * again), and a split that fails part way stops at a state in which every
 * pair is still found.
 *
 * What survives, in each mode:
 * - A process that is killed, or ends without vorb_close, loses nothing
 *   whose call returned, in every mode: the writes are in the system.
 * - A power cut or a kernel crash: by default nothing is promised.  Writes
 *   reach the disk when the system chooses, in any order, and a page
 *   rewritten in place may be torn, so pairs that were stored long ago can
 *   be damaged too.
 * - With vorb_sync, everything acknowledged before the last vorb_sync that
 *   returned 0 survives; each pair changed after it has its value at that
 *   sync or a later one, never a torn or mixed one.  From its first call on
 *   (call it once right after opening to cover everything), a handle keeps
 *   the journal NAME.jnl beside the store: each change's blocks are
 *   appended to it before they are written in place, and vorb_sync syncs
 *   the journal alone.  Cost: one sync a vorb_sync, plus one a change that
 *   rewrites a block for the first time since the journal was started
 *   afresh (every few MiB), plus one journal write a change.  The promise
 *   holds whatever comes later: the first vorb_sync marks the store (the
 *   extended attribute user.vorb.store of the page file), and every later
 *   writer of a marked store, in any program, journals from its first
 *   change as if it had called vorb_sync on opening (the shared mode's
 *   writers excepted, see vorb_sync).  Where the file system keeps no
 *   extended attributes, call vorb_sync right after opening instead.
 * - With VORB_OPT_SYNC, every change is durable when its call returns, and
 *   the change in flight at a power cut has its old or its new value.  Cost:
 *   one journal write and one sync a change.
 * The .dir and .pag files are the same byte for byte in every mode.  A store
 * whose journal holds records (a journaling handle stopped without
 * vorb_close) is repaired by the next open, in any mode; a store closed
 * cleanly has no journal.  A journal is replayed only when it is the
 * store's own: a file of the store's owner whose header names these very
 * files; any other is refused and left as it is (VORB_ERR_FOREIGN,
 * vorb_refusal).  See docs/FORMAT.md.
 *
 * Usable from C and C++.
 */
#ifndef VORB_H
#define VORB_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VORB_EXPORT
#else
#define VORB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VORB_PAGE_SIZE 1024      /* bytes in a page of the .pag file */
#define VORB_DIR_BLOCK_SIZE 4096 /* bytes in a block of the .dir file */
#define VORB_PAIR_MAX 1008       /* most bytes a key and its value hold together */
#define VORB_SPLTMAX 10          /* most page splits one vorb_store makes */

#define VORB_FLAG_READONLY 0x1 /* writes are refused with EPERM */
#define VORB_FLAG_IOERR 0x2    /* a failure, a damaged page or an iteration end was seen */

/*
 * The same constants under their short names, for existing callers.  A name
 * the system has already defined (PAGE_SIZE, from <sys/user.h> or
 * <limits.h>, is the memory page size there) is left as the system has it:
 * use the VORB_ names wherever a system header may define the short ones.
 */
#ifndef PAGE_SIZE
#define PAGE_SIZE VORB_PAGE_SIZE
#endif
#ifndef DIR_BLOCK_SIZE
#define DIR_BLOCK_SIZE VORB_DIR_BLOCK_SIZE
#endif
#ifndef PAIR_MAX
#define PAIR_MAX VORB_PAIR_MAX
#endif
#ifndef SPLTMAX
#define SPLTMAX VORB_SPLTMAX
#endif
#ifndef FLAG_READONLY
#define FLAG_READONLY VORB_FLAG_READONLY
#endif
#ifndef FLAG_IOERR
#define FLAG_IOERR VORB_FLAG_IOERR
#endif

#define VORB_INSERT 0  /* vorb_store: keep a key that is already present */
#define VORB_REPLACE 1 /* vorb_store: replace the key's value */

/*
 * A byte string passed by value.  A null ptr means "no item"; a non-null ptr
 * with size 0 is the empty string.  Nothing marks the end of the bytes.
 */
typedef struct vorb_item {
  char *ptr;    /* first byte, or NULL for no item */
  int32_t size; /* length in bytes */
} vorb_item;

/*
 * One open store.  Made by vorb_open or vorb_prep, released by vorb_close;
 * callers hold it only by pointer and may read its fields.
 */
typedef struct vorb_handle {
  int dir_fd;           /* descriptor of the .dir file */
  int page_fd;          /* descriptor of the .pag file */
  uint32_t flags;       /* VORB_FLAG_READONLY | VORB_FLAG_IOERR */
  int32_t dir_bits;     /* directory bits that count; later ones read as clear */
  int32_t cur_bit;      /* directory node where the last page location stopped */
  uint32_t hash_mask;   /* low hash bits that chose that page (2^depth - 1) */
  int32_t iter_page;    /* page the key iteration is on */
  int32_t iter_key;     /* ordinal of the next key on iter_page */
  int32_t page_no;      /* page held in page_buf, or -1 */
  char page_buf[VORB_PAGE_SIZE] __attribute__((aligned(4))); /* the cached page */
  int32_t dir_block_no; /* directory block held in dir_buf, or -1 */
  char dir_buf[VORB_DIR_BLOCK_SIZE]; /* the cached directory block */
} vorb_handle;

/*
 * What the last call on a handle failed on.  vorb_fetch, vorb_store,
 * vorb_delete, vorb_firstkey and vorb_nextkey forget the previous failure
 * when they start, so after any of them vorb_error tells "absent" or "end of
 * the pass" (no failure) from "the store could not be read or written",
 * whatever errno held before.
 */
#define VORB_ERR_NONE 0    /* the last call did not fail */
#define VORB_ERR_IO 1      /* a system call failed: code is its errno */
#define VORB_ERR_DAMAGED 2 /* a page failed the page check: code is EIO */
#define VORB_ERR_NOROOM 3  /* no split gives the pair room: code is ENOSPC */
#define VORB_ERR_TOODEEP 4 /* the split would go deeper than the directory records: EFBIG */
/* A file beside the store (journal, lock file, undo slot) is not the store's
   own, and was left untouched: code says why (ELOOP a symbolic link, EMLINK
   more than one link, EPERM another user's or writable by every user,
   EINVAL not a regular file, EBADMSG not such a file at
   all, ESTALE another store's); vorb_refusal names the file. */
#define VORB_ERR_FOREIGN 5
/* A change inside a transaction found it full: code E2BIG past
   VORB_TXN_MAX_BYTES, ENOMEM when memory ran out.  The transaction stays
   open, without that change. */
#define VORB_ERR_TXNFULL 6

#define VORB_FILE_DIR 1 /* the failure was on the .dir file */
#define VORB_FILE_PAG 2 /* the failure was on the .pag file */
#define VORB_FILE_JNL 3 /* the failure was on the journal, NAME.jnl */
#define VORB_FILE_LCK 4 /* the failure was on the shared mode's lock file, NAME.lck */
#define VORB_FILE_UNDO 5 /* the failure was on the mapped writer's undo slot, NAME.undo */
#define VORB_FILE_TXN 6 /* the failure was on the commit record, NAME.txn */

typedef struct vorb_error_info {
  int kind;      /* VORB_ERR_* */
  int code;      /* an errno value, 0 for VORB_ERR_NONE */
  int file;      /* VORB_FILE_*, or 0 when no file is concerned */
  int64_t index; /* page (.pag) or block (.dir) number, or -1 */
} vorb_error_info;

/*
 * Why a file beside a store was last refused on this thread, by an open or by
 * any call: one line that names the file and says why ("s.jnl: a symbolic
 * link, so not the store's own"), or "" when nothing was refused since the
 * last vorb_open* began.  The text stays valid until the thread's next call.
 */
VORB_EXPORT const char *vorb_refusal(void);

/* The item that stands for "no item": ptr NULL, size 0.  Never written. */
VORB_EXPORT extern vorb_item nullitem;

/*
 * Opens the store `name` (files name.dir and name.pag) with open(2) flags and
 * the creation mode for files that O_CREAT makes.  O_WRONLY is taken as
 * O_RDWR; a store opened O_RDONLY refuses writes with EPERM.  The files are
 * opened without blocking and must be regular files.
 * Returns NULL with errno EINVAL for a null or empty name or a file that is
 * not a regular file (a FIFO, a device), EISDIR for a directory, ENOMEM when
 * out of memory, EFBIG for a directory file of 2^28 bytes or more, or the
 * errno of the failed open(2), fstat(2) or fcntl(2).  With O_CREAT (and
 * without O_TRUNC), ENOENT when one file of the pair is missing and the other
 * holds a store (a page file of more than one page, or a directory file with
 * a bit set): a new file beside it would hide its pairs, so none is made.
 * O_CREAT makes a missing file with O_EXCL, where the name is: a name that is
 * a symbolic link to no file fails with ELOOP (vorb_refusal names it), and
 * nothing is made where it points; a link to an existing file is opened.
 * An open that succeeds leaves errno as it found it.
 * When NAME.jnl holds records that no open handle owns (its writer stopped
 * without vorb_close), opening writes them back into the files and syncs
 * them first, whatever the mode: a reader opens the files for writing just
 * for that, and fails with the errno of that open(2) (EACCES, EROFS) when it
 * may not.  With O_TRUNC the journal is dropped instead.  A writable open
 * fails with EWOULDBLOCK while another handle journals on the store (see
 * VORB_OPT_SYNC).  A NAME.jnl or NAME.undo that is not the store's own
 * fails the open, untouched, vorb_refusal naming it: ELOOP a link, EPERM
 * another user's or writable by all, EMLINK, EINVAL as for every side
 * file, EBADMSG not such a file (no header, an earlier version's
 * journal, larger than any journal grows), ESTALE the journal of other
 * files (the store was deleted and made again since it was written).
 */
VORB_EXPORT vorb_handle *vorb_open(const char *name, int flags, int mode);

/* As vorb_open, with the two file names given: the directory file first. */
VORB_EXPORT vorb_handle *vorb_prep(const char *dir_name, const char *page_name,
                                   int flags, int mode);

/*
 * Closes both files and frees the handle.  Nothing needs flushing: every
 * change was written when it was made.  A handle that journals (VORB_OPT_SYNC,
 * or once it has called vorb_sync) first makes every change durable and
 * removes the journal; call vorb_sync before it to learn of a failure.  A
 * failure of close(2) is not reported.  A NULL handle sets EINVAL.
 */
VORB_EXPORT void vorb_close(vorb_handle *db);

/*
 * Looks up `key`.  Returns its value, or nullitem when the key is absent or
 * its page cannot be read (vorb_error then tells which).  errno EINVAL for a
 * NULL handle, a null key ptr or a negative size.
 * The value points into the handle's page buffer: it stays valid until the
 * next call on the handle, except that a fetch of a key on the same page
 * leaves it valid.  `key` may point into the page buffer itself.
 */
VORB_EXPORT vorb_item vorb_fetch(vorb_handle *db, vorb_item key);

/*
 * Removes `key` and its value.  Returns 0 when removed, -1 otherwise: errno
 * EINVAL (bad arguments), EPERM (read-only handle), a failure recorded for
 * vorb_error (VORB_FLAG_IOERR: I/O failure or damaged page), or neither when
 * the key was absent.  `key` may point into the page buffer.  Removing a pair
 * that a running pass has already returned (the key just returned, say)
 * keeps that pass on the pair that followed: the pass skips nothing.
 */
VORB_EXPORT int32_t vorb_delete(vorb_handle *db, vorb_item key);

/*
 * Stores the pair.  mode VORB_REPLACE replaces any value the key had; any
 * other mode keeps a present key and returns 1.  Returns 0 when the pair is
 * written, -1 on failure: errno EPERM (read-only handle, tested first),
 * EINVAL (bad items, or key and value above VORB_PAIR_MAX bytes together),
 * or a failure recorded for vorb_error with VORB_FLAG_IOERR: an I/O failure,
 * a damaged page, VORB_ERR_NOROOM when no room is found after VORB_SPLTMAX
 * splits (which also prints one line on standard error and changes
 * nothing: the key shares too many low hash bits with keys of its page, as
 * vorb_hash_bits_shared tells; VORB_OPT_DEEP splits on), or
 * VORB_ERR_TOODEEP (errno EFBIG) when the page would need a split deeper
 * than the directory records.
 * A failed replace keeps the old value.  A value with size 0 may have a
 * NULL ptr.  Both items are copied into the page; they may point into the
 * handle's page buffer.  errno EINVAL for a NULL handle.
 */
VORB_EXPORT int32_t vorb_store(vorb_handle *db, vorb_item key, vorb_item value,
                               int32_t mode);

/*
 * How many low bits of the hash of `key` it shares with the key of its page
 * whose hash agrees with it longest, the key itself left out: 0 to 32, 0
 * when the page holds no other key.  After VORB_ERR_NOROOM it tells why: a
 * page at depth d that gives up after VORB_SPLTMAX splits holds a key that
 * shares d + VORB_SPLTMAX bits or more with the pair's, and a store with
 * VORB_OPT_DEEP splits the page to depth (what this returns + 1) at most:
 * there the pair's page holds no other key.  -1 on failure (recorded for
 * vorb_error),
 * errno EINVAL for a NULL handle or a bad key.  Reads as vorb_fetch does.
 */
VORB_EXPORT int vorb_hash_bits_shared(vorb_handle *db, vorb_item key);

/*
 * Starts a pass over all keys: pages in file order, keys of a page in table
 * order (in the shared mode: pages in bit-reversed hash order, see
 * VORB_OPT_SHARED; the key then points into the pass's snapshot).  A pass
 * returns exactly the keys that lookups find: a pair whose hash the
 * directory does not lead to its page (a copy an interrupted split left
 * behind) is skipped.  Returns the first key, or nullitem at the end (which
 * sets VORB_FLAG_IOERR and records no failure) or on failure (recorded for
 * vorb_error; errno from the system).  The key points into the page buffer
 * and stays valid as a fetched value does.  errno EINVAL for a NULL handle.
 */
VORB_EXPORT vorb_item vorb_firstkey(vorb_handle *db);

/*
 * The next key of the pass, or nullitem at its end or on failure.  The pass
 * is the cursor (iter_page, iter_key): when another call has moved the page
 * buffer to another page (a fetch, a store, a failure), the step reads page
 * iter_page again and goes on at ordinal iter_key, so fetches and failed
 * calls between steps do not disturb it, and a caller may keep a cursor of
 * its own and put it back before each step (in the file-order modes only:
 * the shared mode's cursor is a position in hash order that the handle keeps
 * to itself, and iter_page and iter_key only show where it is).  After a
 * failed step the pass
 * stays on the page it could not read: the next step tries that page again.
 * A delete between steps adjusts the cursor (see vorb_delete).  Other writes
 * between two steps, through this handle or any other, may make a pass in
 * file order return a key twice or miss one: a replace on the pass's page
 * moves its pair to the end of the page, and any store that splits a page
 * the pass has already passed moves some of its keys to a page further on,
 * where the pass meets them again.  The shared mode's pass (VORB_OPT_SHARED)
 * has neither fault.  errno EINVAL for a NULL handle.
 */
VORB_EXPORT vorb_item vorb_nextkey(vorb_handle *db);

/*
 * The 32-bit hash of `len` bytes: h = c + h * 65587 from h = 0, bytes taken
 * unsigned, modulo 2^32.  Checks nothing: `len` must not be negative and
 * `data` must hold `len` readable bytes (it is not read when `len` is 0).
 */
VORB_EXPORT int32_t vorb_hash(const char *data, int32_t len);

/*
 * The failure of the last call on the handle: returns its kind (VORB_ERR_*)
 * and, when `info` is not NULL, fills it in.  VORB_ERR_NONE after a call that
 * succeeded, found the key absent, or ended its pass normally.  A NULL handle
 * gives VORB_ERR_NONE and sets EINVAL.
 */
VORB_EXPORT int vorb_error(const vorb_handle *db, vorb_error_info *info);

/* Forgets the recorded failure, so that vorb_error answers VORB_ERR_NONE.
   A call refused for its arguments (EINVAL, EPERM) touches nothing, the
   record included: errno tells of it. */
VORB_EXPORT void vorb_clear_error(vorb_handle *db);

/* The bytes the engine allocates for one handle: the vorb_handle and the
   private state behind it (for memory accounting, a garbage collector's
   say).  A handle that reads with pread (no VORB_OPT_MAPPED) also keeps a
   copy of each directory block it has read, at most the .dir file's size
   (16 KiB at 10^5 pairs of about 100 bytes), allocated as it reads them. */
VORB_EXPORT size_t vorb_handle_size(void);

/*
 * Open options, any combination; 0 is exactly vorb_open (and vorb_prep).
 *
 * VORB_OPT_MAPPED: both files are read through shared mappings of the whole
 * file: a walk tests the directory's bits in place, a lookup searches a page
 * it does not hold where it lies in the mapping and copies into page_buf
 * only the pair it finds there, and a pass skips without a copy the pages no
 * walk can reach and the empty ones; no system call in the common case.
 * (The first few pages are read with pread and the files mapped after
 * them, so that a handle opened for a lookup or two does not pay for
 * mapping them; those reads are just as fresh.)  Writes are made in the same
 * order and with the same error reporting as in the default mode, and the
 * files written are the same byte for byte.  A writer on a file system that
 * overwrites in place (not btrfs, XFS, ZFS or bcachefs) makes its changes
 * to pages that already hold pairs (or share a memory page with one that
 * does, so their block is on the disk) through a writable mapping: a pair
 * appended (its bytes first, the page's count last, in one store) and the
 * last pair of a page removed keep the page whole at every moment; any
 * other change (a replace, a delete, the old half of a split) is made with
 * the page's old image kept in NAME.undo meanwhile, which the next open
 * writes back if the process was killed part way (docs/FORMAT.md; the file
 * is made at the first such change and removed at vorb_close).  So is a
 * directory bit set in a block that holds set bits.  Every write to a page
 * or block that may lie in a hole or past the end of the file is made with
 * pwrite, so that a full disk stays an error; so is every change of a
 * handle that syncs, and of one that cannot have NAME.undo (another
 * unlocked writer holds it, or the folder takes no new file).  Every open
 * takes one look for NAME.undo.
 * Every read sees the file as it is now, so the handle
 * sees the writes of other handles and processes as soon as they are made,
 * and a growth of the files is noticed at the latest when a walk reaches the
 * end of the directory the handle knows (one fstat).  The fields keep their
 * meaning, but for a lookup of a page not held: page_no then names the key's
 * page and page_buf holds, at its place in that page, only the pair found
 * (none on a miss); the rest of page_buf is not the page's.  (A pass, a
 * store and a delete hold their page whole; a pass's copy has the page's
 * entries and pairs, and zeros for the free space between them.)  A walk that
 * stops at the end of the directory the handle knows always takes that look
 * (one fstat), so a pair left behind by another process's interrupted split
 * is never taken for the present one.
 * A file cut short under the mapping by another program (or a read error of
 * the disk) fails the call that touches it with EIO (VORB_ERR_IO) instead of
 * killing the process: the engine installs a SIGBUS handler once, active
 * only while it reads its mappings, which passes every other SIGBUS on to
 * the handler installed before it.  The pages read show as the files'
 * mapped memory (RssFile), not as the process's own.
 *
 * VORB_OPT_LOCK: flock(2) on the page file, shared for O_RDONLY and
 * exclusive otherwise, taken before the directory's size is read and held
 * until vorb_close; it is advisory: only handles that ask for it are kept
 * out.  With O_TRUNC the page file is emptied only once the lock is held.
 * Two handles in one process conflict as two processes do.  A handle that
 * gets the lock on files another program has meanwhile replaced by rename
 * opens the files the name leads to now.
 *
 * Fork: the descriptors are opened close-on-exec, so a program the process
 * starts inherits none.  A forked child that uses its parent's handle may
 * read through it; a handle opened with VORB_OPT_LOCK or VORB_OPT_SHARED
 * refuses every change in the child with VORB_EFORKED (the lock belongs to
 * the descriptors the two processes share, so both would write at once):
 * reopen the store in the child.  An unlocked handle goes on in the child
 * as a second, uncoordinated handle would.
 *
 * vorb_open_with and vorb_prep_with return NULL with errno, beyond those of
 * vorb_open: EINVAL for an option bit not defined here (nothing touched);
 * EWOULDBLOCK when another open file holds a conflicting lock (the files are
 * closed again; nothing was read or written), or when the kernel holds the
 * open back while another process gives up a lease on the page file (`vorb
 * rebuild` making sure that no one else has the store open); the errno of a
 * failed mmap(2),
 * flock(2) or ftruncate(2).
 */
#define VORB_OPT_MAPPED 0x1
#define VORB_OPT_LOCK 0x2
/*
 * VORB_OPT_SHARED: any number of handles in any number of processes, readers
 * and writers, are open on one store at once and coordinate through the file
 * NAME.lck beside it (the page file's name with ".lck" for ".pag"; see
 * docs/FORMAT.md), which the first opener creates with the page file's
 * permissions (less writing for every user) and, when root creates it, the
 * page file's owner.  Every shared handle needs to open it read-write: a
 * read-only opener that cannot create or open it fails with the errno
 * (EACCES in a read-only folder or for a user who may not write the store).
 * A NAME.lck that is not the store's own (as vorb_refusal explains: a link,
 * another user's, writable by all; ELOOP, EMLINK, EPERM, EINVAL) or
 * that holds something else than a lock file (EBADMSG) fails the open and is
 * left untouched; ENOSPC when the disk has no room for its one page.  Anyone
 * who may read the .lck can hold flock(2) on it: an opener then waits up to
 * the handle's wait (at least a second) and fails with EWOULDBLOCK.  The
 * files .dir and .pag are the same byte for byte.
 *   - Writers take turns: a change waits for a change in progress through
 *     another handle up to the handle's wait (vorb_open_timed;
 *     VORB_SHARED_WAIT_MS for vorb_open_with), then fails with EWOULDBLOCK,
 *     recorded for vorb_error as VORB_ERR_IO.  A writer that dies at any
 *     instruction blocks no one: the next writer or reader to find it dead
 *     takes over, and the files stay as a crash leaves them (nothing
 *     acknowledged lost).
 *   - Readers take no lock and make no system call in the common case: they
 *     read, and read again when a writer was at work meanwhile.  A reader
 *     waits for a live writer's change (a few writes) to finish only when
 *     the change splits a page or writes the page the reader needs, and no
 *     longer than the handle's wait (at least a second, whatever the wait;
 *     a negative one has no end): then the lookup or the pass step fails
 *     with EWOULDBLOCK, recorded for vorb_error as VORB_ERR_IO.
 *   - A pass visits the store's pages in the order of the bit-reversed hash
 *     instead of file order, so that it returns each key present for its
 *     whole length exactly once, whatever other handles and processes store,
 *     replace, delete or split meanwhile (keys added or deleted during the
 *     pass may or may not come).  Each step returns one key pointing into a
 *     snapshot the handle took of the page; it stays valid until the next
 *     step, and vorb_fetch of it works as after any pass step.  iter_page
 *     and iter_key show the snapshot's page and ordinal.
 * May be combined with VORB_OPT_MAPPED (readers copy from the mappings) and
 * VORB_OPT_LOCK.
 */
#define VORB_OPT_SHARED 0x4
/*
 * VORB_OPT_SYNC: every call that changes the store returns only once its
 * change is on stable storage: its blocks are appended to the journal
 * NAME.jnl and the journal synced (one fdatasync) before the files are
 * written, so a power cut at any moment loses no pair whose call returned
 * and leaves the pair in flight with its old or its new value.  Opening
 * syncs both files once and makes the journal (syncing its folder).  While
 * a handle journals it must be the store's only writer, since a replay of
 * its records after a crash would undo another writer's changes: another
 * handle that would journal, and a writer opened after it, fail with
 * EWOULDBLOCK (readers go on).  A writer opened before it cannot be seen:
 * use VORB_OPT_LOCK where other writers may be open.  Not with
 * VORB_OPT_SHARED (EINVAL, nothing touched): the shared mode's writers take
 * turns with handles that do not journal, whose changes a replay would undo.
 */
#define VORB_OPT_SYNC 0x8
/*
 * VORB_OPT_QUIET: the engine writes nothing to standard error, not even the
 * line about a pair no split can place (the failure is still recorded as
 * VORB_ERR_NOROOM).
 */
#define VORB_OPT_QUIET 0x10
/*
 * VORB_OPT_DEEP: a store whose pair finds no room after VORB_SPLTMAX splits
 * splits on, VORB_SPLTMAX levels at a time, as deep as the pair needs, once
 * it has worked out in memory that some depth the directory records gives
 * it room; when none does (the pairs left with it share every hash bit the
 * tree can use), it fails with VORB_ERR_TOODEEP and changes nothing.
 * What changes: the files keep their format, and every reader and writer of
 * it, with the option or without, reads them (a deeper page is only a
 * longer walk); one vorb_store may set more than VORB_SPLTMAX directory bits
 * and write pages far out in the page file (a pair separated from its page
 * at depth d lands on a page below 2^d, so a few files grow sparse, with a
 * hole, to 2^d KiB, and the directory to 2^d / 8 bytes); and a write that
 * fails part way through such a store keeps the splits made before the
 * failing one (every pair still found), where a store of VORB_SPLTMAX
 * splits or fewer fails whole.  Without the option a store gives up after
 * VORB_SPLTMAX splits, as it always has.
 */
#define VORB_OPT_DEEP 0x20

/* How long a shared-mode writer opened by vorb_open_with waits for another
   handle's change to finish. */
#define VORB_SHARED_WAIT_MS 10000

VORB_EXPORT vorb_handle *vorb_open_with(const char *name, int flags, int mode,
                                        uint32_t options);
VORB_EXPORT vorb_handle *vorb_prep_with(const char *dir_name, const char *page_name,
                                        int flags, int mode, uint32_t options);

/*
 * As vorb_open_with and vorb_prep_with, waiting up to `wait_ms` milliseconds
 * for a conflicting lock (VORB_OPT_LOCK) to be released (and for a lease on
 * the page file to be given up), and, in the shared
 * mode, for another handle's change to finish: 0 fails at once, a negative
 * wait waits for as long as it takes.  A wait that runs out fails with
 * EWOULDBLOCK, as a refusal at once does.
 */
VORB_EXPORT vorb_handle *vorb_open_timed(const char *name, int flags, int mode,
                                         uint32_t options, int32_t wait_ms);
VORB_EXPORT vorb_handle *vorb_prep_timed(const char *dir_name, const char *page_name,
                                         int flags, int mode, uint32_t options,
                                         int32_t wait_ms);

/*
 * Makes every change made so far through the handle durable: when it
 * returns 0, they are on stable storage, and so is the existence of the
 * files.  -1 with errno (and the failure recorded for vorb_error) otherwise.
 * A read-only handle has nothing to sync and returns 0.
 * The first call syncs both files (and their folder when they are new) and
 * starts journaling: from then on the handle's changes are logged in the
 * journal NAME.jnl (made with the first of them, its folder synced) before
 * they are written, so that a power cut cannot tear what this call made
 * durable, and a later call syncs only the journal, and nothing when nothing
 * is new.  A change fails with EWOULDBLOCK when another handle journals on
 * the store, and with VORB_ERR_FOREIGN when the file named NAME.jnl is not
 * the store's own (nothing written).  It also marks the store, so that
 * every later writer journals from its first change (see the top of this
 * file).  In the shared mode it syncs the two files (and
 * their folder once) and keeps no journal: what it made durable survives,
 * but a page rewritten after it may be torn by a power cut.
 */
VORB_EXPORT int vorb_sync(vorb_handle *db);

/*
 * A number that changes whenever a change to the store completes, through
 * any handle of any process, in the shared mode (the change counter of
 * NAME.lck: it grows by one a change, and may also grow when a writer's
 * death is recovered or the .lck is set up again); -1 for a handle opened
 * without VORB_OPT_SHARED, which cannot know of other handles' changes.
 */
VORB_EXPORT int64_t vorb_generation(vorb_handle *db);

/*
 * Transactions: many changes as one, all or nothing.
 *
 * vorb_begin starts a write transaction on a writable handle.  Until
 * vorb_commit or vorb_abort, vorb_store and vorb_delete on the handle are
 * kept in memory (new images of the pages and directory blocks they
 * change), and vorb_fetch and the passes on the handle see them; the files
 * and every other handle see none of them.  vorb_commit writes them all;
 * vorb_abort drops them.  The files a commit leaves are byte for byte those
 * the same calls made one by one would leave.
 *
 * Limit: the images a transaction changes, VORB_TXN_MAX_BYTES in all (a
 * page is 1024 bytes, a directory block 4096: 32 768 pages, some 200 000
 * small pairs stored at random, more in key order).  A change past it fails
 * with E2BIG (VORB_ERR_TXNFULL); so does one that finds no memory (ENOMEM).
 * The transaction stays open without that change, to commit or abort.
 *
 * Atomic: a commit makes every change visible at once.  An abort, a failed
 * commit, or a process killed before vorb_commit returns leaves none; a
 * process killed part way through the commit's writes leaves a commit that
 * the next open completes (in the shared mode, the next handle to find the
 * writer dead, before any reader sees the files again).  The images are
 * first written whole as one checksummed record: in the journal for a
 * handle that journals (VORB_OPT_SYNC, or once it has called vorb_sync),
 * otherwise in the commit record NAME.txn beside the store (made at the
 * first commit, removed by a clean close; docs/FORMAT.md).  A commit whose
 * writes fail puts the old images back; when that fails too, the record is
 * kept and the next open completes the commit.
 * Power cuts: with VORB_OPT_SYNC a commit is durable when it returns (one
 * journal sync a commit, whatever its size), and a power cut before that
 * leaves all of it or none; after vorb_sync, what the durability rules
 * above give each change they give the commit as a whole.  A handle that
 * does not journal does not sync its commits (nothing is promised at a
 * power cut without syncing, as ever).
 *
 * Isolated:
 *   - VORB_OPT_SHARED: a transaction is one writer turn, from vorb_begin to
 *     its end: other writers wait for it (up to their wait, then
 *     EWOULDBLOCK), and so vorb_begin waits for theirs; readers take no
 *     lock and see the store before the commit or after it, never between.
 *     Keep transactions short: they hold every other writer.  A reader
 *     that needs several lookups to agree (a sum) reads vorb_generation
 *     before and after them and reads again when it changed.
 *   - VORB_OPT_LOCK: the handle holds the exclusive lock anyway.
 *   - no lock (default, VORB_OPT_MAPPED): transactions of handles that do
 *     not journal take turns with each other (each holds the flock of
 *     NAME.txn from vorb_begin to its end, waiting VORB_SHARED_WAIT_MS for
 *     another), so a read-modify-write inside transactions is exact
 *     between them; a plain vorb_store of another unlocked handle is not
 *     held off and may be lost under a transaction's images of the same
 *     page, and unlocked readers may see a commit half written, as they
 *     may see any write.
 * In every mode a transaction's fetches see the store as no other
 * transaction (in the shared mode: no other writer) can change it until
 * the commit, so increment, compare-and-set and create-if-absent are
 * exact.
 *
 * vorb_begin returns 0, or -1 with errno: EINVAL (NULL handle), EPERM
 * (read-only handle), VORB_EFORKED, EBUSY when the handle already has a
 * transaction (they do not nest), EWOULDBLOCK when the wait for another
 * writer ran out, or the errno of the failed open or lock of NAME.txn
 * (recorded for vorb_error).  vorb_commit returns 0, or -1: EINVAL when no
 * transaction is open, VORB_EFORKED in a forked child of the process that
 * began it with VORB_OPT_LOCK or VORB_OPT_SHARED (the transaction stays
 * open; the child's vorb_close drops it without touching the parent's
 * turn), or the failure recorded for vorb_error (the transaction is over
 * then; nothing of it is in the files).
 * vorb_abort returns 0, or -1 with EINVAL when no transaction is open.
 * vorb_close aborts an open transaction.  vorb_in_transaction says whether
 * one is open (1, 0; -1 with EINVAL for a NULL handle).
 */
VORB_EXPORT int vorb_begin(vorb_handle *db);
VORB_EXPORT int vorb_commit(vorb_handle *db);
VORB_EXPORT int vorb_abort(vorb_handle *db);
VORB_EXPORT int vorb_in_transaction(const vorb_handle *db);
#define VORB_TXN_MAX_BYTES (32 * 1024 * 1024)

/* The library's version, "MAJOR.MINOR.PATCH", for programs that must know
   which library they loaded. */
VORB_EXPORT const char *vorb_version(void);

/*
 * The errno of a change refused because the handle was opened by another
 * process (the parent of a fork) and holds a lock or the shared mode:
 * reopen the store in the child.
 */
#define VORB_EFORKED EBADFD

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORB_H */
