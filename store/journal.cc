#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "dir.h"
#include "handle.h"
#include "io.h"
#include "le.h"
#include "sidefile.h"
#include "view.h"

int64_t durable_checkpoint_bytes = INT64_C(4) << 20;
const int64_t journal_max_bytes = INT64_C(256) << 20;

namespace {

// The journal starts with a header of kHead bytes that binds it to its
// store (docs/FORMAT.md):
//    0 magic "vorbjnlh"        32 .pag device, inode, birth time s, ns
//    8 header size (512)       64 .dir device, inode, birth time s, ns
//   12 flags (kHas*)           96 zero
//   16 the store's identity   504 checksum of bytes 0..503
// Inode numbers are reused once a file is deleted: the birth times (where
// the file system keeps them) and the identity tell a new store from a
// deleted one.  The identity is a random number kept as the extended
// attribute kIdAttr of the page file, set by the first vorb_sync; it also
// says that the store has been synced, so that every later writer journals.
const char kHeadMagic[8] = {'v', 'o', 'r', 'b', 'j', 'n', 'l', 'h'};
const int kHead = 512, kHeadSum = 504;
enum { kHasId = 1, kHasPagBirth = 2, kHasDirBirth = 4 };
const char kIdAttr[] = "user.vorb.store";
const int kIdSize = 16;

// Record layout, integers little-endian:
//   0 magic "vorbjnl1"      24 .pag length to cut to    40 image count
//   8 epoch                 32 .dir length to cut to    44 record size
//  16 sequence number
// then per image: file (1 .dir, 2 .pag), size, offset (4+4+8), the bytes;
// and last a 64-bit checksum of everything before it.
const char kMagic[8] = {'v', 'o', 'r', 'b', 'j', 'n', 'l', '1'};
const int kHeader = 48, kImageHead = 16, kTail = 8;
const int kMaxImages = 3 * VORB_SPLTMAX;
// A transaction's commit is one record of all its images.
const uint32_t kMaxRecordImages =
    VORB_TXN_MAX_BYTES / VORB_PAGE_SIZE + kMaxImages;
// The journal grows in steps of this many zero bytes written ahead of its
// records: a sync of a record then seldom has a new file length to record,
// which costs the file system a commit of its own.
const int64_t kJournalChunk = 64 << 10;
// Pages are numbered below 2^31.
const int64_t kPagLimit = (INT64_C(1) << 31) * VORB_PAGE_SIZE;
// Replay reads the journal in order through a window of this many bytes,
// whatever the size of the journal and of its records (a transaction's).
const int kWindow = 128 << 10;

enum { kDirtyPag = 1, kDirtyDir = 2, kDirtyJnl = 4 };

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= UINT64_C(0xff51afd7ed558ccd);
  h ^= h >> 33;
  h *= UINT64_C(0xc4ceb9fe1a85ec53);
  return h ^ (h >> 33);
}

// Each step is a bijection of the running value, so a record that differs
// from the one written in any one word never matches; torn records differ in
// whole sectors.
}  // namespace

namespace {

// The checksum in three steps, so that a record can be summed a window at
// a time: the start (for n bytes in all), whole words (n a multiple of 8),
// and the last n < 8 bytes.
uint64_t sum_start(size_t n) { return UINT64_C(0x9e3779b97f4a7c15) ^ n; }
uint64_t sum_words(uint64_t h, const unsigned char *p, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) h = mix(h ^ get64(p + i));
  return h;
}
uint64_t sum_end(uint64_t h, const unsigned char *p, size_t n) {
  uint64_t last = 0;
  for (size_t j = 0; j < n; j++) last |= static_cast<uint64_t>(p[j]) << (8 * j);
  return mix(h ^ last ^ UINT64_C(0x2545f4914f6cdd1d));
}

}  // namespace

uint64_t journal_checksum(const unsigned char *p, size_t n) {
  const size_t words = n / 8 * 8;
  return sum_end(sum_words(sum_start(n), p, words), p + words, n - words);
}

namespace {

uint64_t checksum(const unsigned char *p, size_t n) { return journal_checksum(p, n); }

// A new epoch for each fresh start of the journal, so that no record left
// from an earlier start is taken for one of this one.
uint64_t new_epoch(uint64_t prev) {
  static uint64_t counter;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return mix(prev ^ mix(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec) ^
             mix(static_cast<uint64_t>(getpid()) << 20 ^ ++counter));
}

int block_size(int file) { return file == VORB_FILE_DIR ? VORB_DIR_BLOCK_SIZE : VORB_PAGE_SIZE; }

/* ------------------------------------------------- the journal's store */

// The store's identity, read from its page file: 1 when it has one (it has
// been synced), 0 when not or when the file system keeps no such attribute.
int read_identity(int page_fd, unsigned char *id) {
  const int saved = errno;
  const ssize_t n = fgetxattr(page_fd, kIdAttr, id, kIdSize);
  errno = saved;
  if (n == kIdSize) return 1;
  memset(id, 0, kIdSize);
  return 0;
}

// Gives the page file an identity when it has none.  1 when one was set
// now (the caller makes it durable), 0 when it had one or the file system
// keeps none (id is then zero), -1 with errno.
int make_identity(int page_fd, unsigned char *id) {
  if (read_identity(page_fd, id)) return 0;
  for (int n = 0; n < kIdSize;) {
    ssize_t r = getrandom(id + n, kIdSize - n, 0);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) n += static_cast<int>(r);
  }
  const int saved = errno;
  if (fsetxattr(page_fd, kIdAttr, id, kIdSize, XATTR_CREATE) == 0) return 1;
  const int err = errno;
  errno = saved;
  // Another handle set one meanwhile; or the file system keeps none, and
  // the journal is bound by the files' inodes and birth times alone.
  if (err == EEXIST && read_identity(page_fd, id)) return 0;
  if (err == ENOTSUP || err == EPERM || err == EACCES || err == EEXIST) {
    memset(id, 0, kIdSize);
    return 0;
  }
  errno = err;
  return -1;
}

struct binding {
  uint32_t flags;
  unsigned char id[kIdSize];
  uint64_t dev[2], ino[2], birth_s[2], birth_ns[2];  // [0] the page file, [1] the directory file
};

// What binds a journal to these two files, as they are now.  0, or -1 with
// errno.
int bind_to(int page_fd, int dir_fd, const unsigned char *id, bool has_id, binding *b) {
  memset(b, 0, sizeof *b);
  if (has_id) {
    b->flags |= kHasId;
    memcpy(b->id, id, kIdSize);
  }
  const int fds[2] = {page_fd, dir_fd};
  for (int i = 0; i < 2; i++) {
    struct stat st;
    if (vorb_sys.fstat(fds[i], &st) < 0) return -1;
    b->dev[i] = static_cast<uint64_t>(st.st_dev);
    b->ino[i] = static_cast<uint64_t>(st.st_ino);
    const int known = io_birth_time(fds[i], &b->birth_s[i], &b->birth_ns[i]);
    if (known < 0) return -1;
    if (known > 0) b->flags |= i == 0 ? kHasPagBirth : kHasDirBirth;
  }
  return 0;
}

void put_header(unsigned char *h, const binding &b) {
  memset(h, 0, kHead);
  memcpy(h, kHeadMagic, 8);
  put32(h + 8, kHead);
  put32(h + 12, b.flags);
  memcpy(h + 16, b.id, kIdSize);
  for (int i = 0; i < 2; i++) {
    put64(h + 32 + 32 * i, b.dev[i]);
    put64(h + 40 + 32 * i, b.ino[i]);
    put64(h + 48 + 32 * i, b.birth_s[i]);
    put64(h + 56 + 32 * i, b.birth_ns[i]);
  }
  put64(h + kHeadSum, journal_checksum(h, kHeadSum));
}

// Checks the journal open as jfd (`size` bytes) against the store's
// files, before anything in it is used.  0 when it is this store's, 1 when
// it has no header yet (empty, or a first sector of zeros followed by zeros
// or a record: a crash came before its first record was synced, which
// takes the header along, so it holds nothing); -1 with the refusal recorded (EBADMSG not a journal,
// ESTALE another store's), and nothing in it touched.
int check_header(int jfd, int64_t size, const char *path, int page_fd, int dir_fd) {
  char why[200];
  if (size > journal_max_bytes) {
    snprintf(why, sizeof why,
             "%lld bytes, more than any journal of this store holds (%lld), so not the store's own",
             static_cast<long long>(size), static_cast<long long>(journal_max_bytes));
    return side_refuse(path, EBADMSG, why);
  }
  unsigned char h[kHead + 8];
  const int64_t got = io_read_count(jfd, reinterpret_cast<char *>(h), sizeof h, 0);
  if (got < 0) return -1;
  bool zeros = true;
  for (int i = 0; i < kHead && zeros; i++) zeros = h[i] == 0;
  if (zeros && (get64(h + kHead) == 0 || memcmp(h + kHead, kMagic, 8) == 0)) return 1;
  if (got >= 8 && memcmp(h, kMagic, 8) == 0)
    return side_refuse(path, EBADMSG,
                       "a journal of an older vorb, which did not bind it to its store: not "
                       "replayed (replay it with that version, or remove it if the store's "
                       "files are not those it was written for)");
  if (got < kHead || memcmp(h, kHeadMagic, 8) != 0 || get32(h + 8) != kHead ||
      get64(h + kHeadSum) != journal_checksum(h, kHeadSum))
    return side_refuse(path, EBADMSG, "not a vorb journal, so not the store's own");
  const uint32_t flags = get32(h + 12);
  unsigned char id[kIdSize];
  const bool has_id = read_identity(page_fd, id) == 1;
  binding now;
  if (bind_to(page_fd, dir_fd, id, has_id, &now) < 0) return -1;
  bool same = !(flags & kHasId) || (has_id && memcmp(h + 16, id, kIdSize) == 0);
  for (int i = 0; i < 2; i++) {
    same = same && get64(h + 32 + 32 * i) == now.dev[i] && get64(h + 40 + 32 * i) == now.ino[i];
    const uint32_t birth = i == 0 ? kHasPagBirth : kHasDirBirth;
    if ((flags & birth) && (now.flags & birth))
      same = same && get64(h + 48 + 32 * i) == now.birth_s[i] &&
             get64(h + 56 + 32 * i) == now.birth_ns[i];
  }
  if (!same)
    return side_refuse(path, ESTALE,
                       "the journal of another store (the files it was written for were removed "
                       "or replaced): not replayed; remove it if that store is gone");
  return 0;
}

}  // namespace

struct durable {
  char *jnl_path;   // NAME.jnl, beside the page file
  char *folders[2]; // the folders of the page and directory files (second null when the same)
  bool may_be_new;  // opening may have created the files: their folder needs a sync
  bool sync_each;   // VORB_OPT_SYNC
  bool active;      // journaling
  bool pending;     // journals from its first change: the store has been synced
  bool has_id;      // id holds the store's identity
  unsigned char id[kIdSize];
  char head[kHead];  // the header a new journal gets with its first zeros
  bool broken;      // the journal failed: start it afresh before the next record
  unsigned dirty;   // kDirty*: written since the last sync of that file
  int jnl_fd;
  int64_t jnl_end;
  int64_t jnl_alloc;  // bytes of the journal written (records or zeros)
  uint64_t epoch, seq;
  int64_t len[3], synced_len[3];  // by VORB_FILE_*: lengths now, and at the last sync point
  // Blocks logged since the journal started afresh: (file << 40 | block)+1,
  // open addressing; 0 is an empty slot.
  uint64_t *logged;
  uint32_t logged_cap, logged_count;
  // The blocks of the record logged for a split, whose writes follow.
  int planned;
  bool committing;  // a transaction's record is logged: its writes follow
  int plan_file[kMaxImages];
  int64_t plan_off[kMaxImages];

  unsigned char *buf;
  size_t buf_cap;
};

namespace {

char *copy_str(const char *s, size_t n) {
  char *p = static_cast<char *>(malloc(n + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// The folder of `path` ("." for a bare name).
char *folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return copy_str(".", 1);
  if (slash == path) return copy_str("/", 1);
  return copy_str(path, static_cast<size_t>(slash - path));
}

int file_fd(const vorb_handle *db, int file) {
  return file == VORB_FILE_DIR ? db->dir_fd : db->page_fd;
}

int sync_fd(int fd) {
  for (;;) {
    if (vorb_sys.fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int sync_folder(const char *path) {
  int fd = vorb_sys.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  while ((r = vorb_sys.fsync(fd)) < 0 && errno == EINTR) {
  }
  int err = errno;
  vorb_sys.close(fd);
  errno = err;
  return r;
}

// Records a failure on `file` and returns -1, errno kept.
int fail(vorb_handle *db, int file) {
  int err = errno;
  note_error(db, VORB_ERR_IO, err, file, -1);
  errno = err;
  return -1;
}

bool grow_buf(durable *d, size_t need) {
  if (need <= d->buf_cap) return true;
  size_t cap = d->buf_cap ? d->buf_cap : 8192;
  while (cap < need) cap *= 2;
  unsigned char *p = static_cast<unsigned char *>(realloc(d->buf, cap));
  if (p == nullptr) return false;
  d->buf = p;
  d->buf_cap = cap;
  return true;
}

/* ------------------------------------------------------ the logged set */

uint64_t logged_key(int file, int64_t off) {
  return (static_cast<uint64_t>(file) << 40 | static_cast<uint64_t>(off / block_size(file))) + 1;
}

uint32_t slot_of(uint64_t key, uint32_t cap) { return static_cast<uint32_t>(mix(key)) & (cap - 1); }

bool is_logged(const durable *d, uint64_t key) {
  if (d->logged_cap == 0) return false;
  for (uint32_t i = slot_of(key, d->logged_cap);; i = (i + 1) & (d->logged_cap - 1)) {
    if (d->logged[i] == key) return true;
    if (d->logged[i] == 0) return false;
  }
}

// Adds key; false when memory runs out (the block then counts as not
// logged, which costs a sync and is always safe).
bool add_logged(durable *d, uint64_t key) {
  if (is_logged(d, key)) return true;
  if (2 * (d->logged_count + 1) > d->logged_cap) {
    uint32_t cap = d->logged_cap ? 2 * d->logged_cap : 256;
    uint64_t *table = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    if (table == nullptr) return false;
    for (uint32_t i = 0; i < d->logged_cap; i++) {
      uint64_t k = d->logged[i];
      if (k == 0) continue;
      uint32_t j = slot_of(k, cap);
      while (table[j] != 0) j = (j + 1) & (cap - 1);
      table[j] = k;
    }
    free(d->logged);
    d->logged = table;
    d->logged_cap = cap;
  }
  uint32_t i = slot_of(key, d->logged_cap);
  while (d->logged[i] != 0) i = (i + 1) & (d->logged_cap - 1);
  d->logged[i] = key;
  d->logged_count++;
  return true;
}

/* ------------------------------------------------------- checkpoints */

// Makes the files durable as they are and starts the journal afresh, cut
// to nothing, durably, before any record of the new start is written: the
// torn first record of a new start must not leave a readable prefix of the
// old records, whose replay would take the files back.
int checkpoint(vorb_handle *db) {
  durable *d = state_of(db)->dur;
  if ((d->dirty & kDirtyPag) && sync_fd(db->page_fd) < 0) return fail(db, VORB_FILE_PAG);
  d->dirty &= ~kDirtyPag;
  if ((d->dirty & kDirtyDir) && sync_fd(db->dir_fd) < 0) return fail(db, VORB_FILE_DIR);
  d->dirty &= ~kDirtyDir;
  if (d->jnl_fd >= 0 && (d->jnl_alloc > kHead || d->broken)) {
    // (Its header, once written, stays.)
    const int64_t keep = d->jnl_alloc >= kHead ? kHead : 0;
    if (vorb_sys.ftruncate(d->jnl_fd, keep) < 0 || sync_fd(d->jnl_fd) < 0)
      return fail(db, VORB_FILE_JNL);
    d->jnl_alloc = keep;
  }
  d->dirty &= ~kDirtyJnl;
  d->jnl_end = kHead;
  d->epoch = new_epoch(d->epoch);
  d->seq = 0;
  d->logged_count = 0;
  if (d->logged) memset(d->logged, 0, d->logged_cap * sizeof(uint64_t));
  d->synced_len[VORB_FILE_PAG] = d->len[VORB_FILE_PAG];
  d->synced_len[VORB_FILE_DIR] = d->len[VORB_FILE_DIR];
  d->broken = false;
  return 0;
}

// Everything logged so far is durable: the lengths as they are now are those
// a replay cuts the files to.
void journal_synced(durable *d) {
  d->dirty &= ~kDirtyJnl;
  d->synced_len[VORB_FILE_PAG] = d->len[VORB_FILE_PAG];
  d->synced_len[VORB_FILE_DIR] = d->len[VORB_FILE_DIR];
}

/* ------------------------------------------------------------ records */

int open_journal(vorb_handle *db);

// Writes zeros ahead of the records, up to the chunk that holds the next
// `size` bytes, or as far as the process may make files grow (ulimit -f).
// 0, or -1 with errno (EFBIG when the record itself passes that limit).
int extend_journal(durable *d, size_t size) {
  static const char kZeros[kJournalChunk] = {};
  const int64_t need = d->jnl_end + static_cast<int64_t>(size);
  int64_t want = (need + kJournalChunk - 1) / kJournalChunk * kJournalChunk;
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(want) > lim.rlim_cur) {
    // A write past the limit would also raise SIGXFSZ.
    if (static_cast<uint64_t>(need) > lim.rlim_cur) {
      errno = EFBIG;
      return -1;
    }
    want = need;
  }
  while (d->jnl_alloc < want) {
    const int64_t n = want - d->jnl_alloc < kJournalChunk ? want - d->jnl_alloc : kJournalChunk;
    const char *bytes = kZeros;
    char *first = nullptr;
    if (d->jnl_alloc == 0) {
      // A new journal's header goes with its first zeros, in one write.
      first = static_cast<char *>(calloc(1, static_cast<size_t>(n)));
      if (first == nullptr) return -1;
      memcpy(first, d->head, kHead);
      bytes = first;
    }
    const int r = io_write_at(d->jnl_fd, bytes, static_cast<size_t>(n), d->jnl_alloc);
    free(first);
    if (r < 0) return -1;
    d->jnl_alloc += n;
  }
  return 0;
}

struct image {
  int file;
  int64_t off;
  const char *data;
};

// Appends one record of `n` images and syncs it when the handle syncs every
// change, when it is the first of a fresh start, or when it overwrites a
// block that lies inside what the last sync point covered and that the
// journal does not hold: a power cut could tear that block, and only a
// durable record can put it back.  `force` syncs in any case.
int log_record(vorb_handle *db, const image *imgs, int n, bool force) {
  durable *d = state_of(db)->dur;
  if (d->jnl_fd < 0 && open_journal(db) < 0) return -1;
  size_t size = kHeader + kTail;
  for (int i = 0; i < n; i++) size += kImageHead + block_size(imgs[i].file);
  if (d->broken || d->jnl_end - kHead + static_cast<int64_t>(size) > durable_checkpoint_bytes) {
    if (checkpoint(db) < 0) return -1;
  }
  if (d->jnl_end + static_cast<int64_t>(size) > journal_max_bytes) {
    errno = EFBIG;
    return fail(db, VORB_FILE_JNL);
  }
  if (!grow_buf(d, size)) {
    errno = ENOMEM;
    return fail(db, 0);
  }
  bool need_sync = force || d->sync_each || d->seq == 0;
  unsigned char *p = d->buf;
  memcpy(p, kMagic, 8);
  put64(p + 8, d->epoch);
  put64(p + 16, d->seq);
  put64(p + 24, static_cast<uint64_t>(d->synced_len[VORB_FILE_PAG]));
  put64(p + 32, static_cast<uint64_t>(d->synced_len[VORB_FILE_DIR]));
  put32(p + 40, static_cast<uint32_t>(n));
  put32(p + 44, static_cast<uint32_t>(size));
  size_t at = kHeader;
  for (int i = 0; i < n; i++) {
    const int bs = block_size(imgs[i].file);
    put32(p + at, static_cast<uint32_t>(imgs[i].file));
    put32(p + at + 4, static_cast<uint32_t>(bs));
    put64(p + at + 8, static_cast<uint64_t>(imgs[i].off));
    memcpy(p + at + kImageHead, imgs[i].data, bs);
    at += kImageHead + bs;
    if (!d->sync_each) {
      const uint64_t key = logged_key(imgs[i].file, imgs[i].off);
      if (imgs[i].off < d->synced_len[imgs[i].file] && !is_logged(d, key)) need_sync = true;
      if (!add_logged(d, key)) need_sync = true;
    }
  }
  put64(p + at, checksum(p, at));
  if (d->jnl_end + static_cast<int64_t>(size) > d->jnl_alloc && extend_journal(d, size) < 0) {
    d->broken = true;
    return fail(db, VORB_FILE_JNL);
  }
  if (io_write_at(d->jnl_fd, reinterpret_cast<char *>(p), size, d->jnl_end) < 0) {
    d->broken = true;  // the bytes at jnl_end are unknown now
    return fail(db, VORB_FILE_JNL);
  }
  d->dirty |= kDirtyJnl;
  if (need_sync && sync_fd(d->jnl_fd) < 0) {
    // A failed sync may have dropped earlier records too: nothing the
    // journal holds is trusted until the files are synced themselves.
    d->broken = true;
    return fail(db, VORB_FILE_JNL);
  }
  d->jnl_end += static_cast<int64_t>(size);
  d->seq++;
  if (need_sync) journal_synced(d);
  return 0;
}

void wrote(durable *d, int file, int64_t end) {
  d->dirty |= file == VORB_FILE_DIR ? kDirtyDir : kDirtyPag;
  if (end > d->len[file]) d->len[file] = end;
}

// Whether the split's record holds the block: its writes, the images of
// each level in turn, end on the images the record holds (undoes go through
// durable_undo, which logs them).
bool planned(const durable *d, int file, int64_t off) {
  for (int i = 0; i < d->planned; i++)
    if (d->plan_file[i] == file && d->plan_off[i] == off) return true;
  return false;
}

/* ------------------------------------------------------------ replay */

struct parsed {
  int64_t pag_len, dir_len;
  int records;
};

struct window {
  int fd;
  unsigned char *buf;  // kWindow bytes
  int64_t start, len;
  bool failed;  // a read failed (errno set)
};

// The n bytes (n <= kWindow) at offset off of the journal, or null when it
// ends before them or a read failed.
const unsigned char *window_at(window *w, int64_t off, int64_t n) {
  if (off >= w->start && off + n <= w->start + w->len) return w->buf + (off - w->start);
  const int64_t got = io_read_count(w->fd, reinterpret_cast<char *>(w->buf), kWindow, off);
  w->start = off;
  w->len = got < 0 ? 0 : got;
  if (got < 0) w->failed = true;
  return w->len >= n ? w->buf : nullptr;
}

// Whether the record of `rsize` bytes at `at` holds its checksum, summed a
// window at a time.
bool sealed(window *w, int64_t at, uint32_t rsize) {
  const int64_t body = rsize - kTail;
  uint64_t h = sum_start(static_cast<size_t>(body));
  int64_t pos = 0;
  while (body - pos >= 8) {
    const int64_t step = (body - pos < kWindow ? body - pos : kWindow) / 8 * 8;
    const unsigned char *p = window_at(w, at + pos, step);
    if (p == nullptr) return false;
    h = sum_words(h, p, static_cast<size_t>(step));
    pos += step;
  }
  const unsigned char *t = window_at(w, at + pos, body - pos + kTail);
  return t != nullptr &&
         get64(t + (body - pos)) == sum_end(h, t, static_cast<size_t>(body - pos));
}

// The records of the journal's first epoch, in order from the end of its
// header, up to the first that is torn, missing or not the next in
// sequence, read through a window of kWindow bytes at `buf`: a journal of
// any size costs that memory alone.  Calls `apply` for each image of each
// such record.  records is -1 when a read or an apply failed (errno set).
template <typename Fn>
parsed parse_journal(int jfd, int64_t size, unsigned char *buf, Fn apply) {
  const parsed failed = {0, 0, -1};
  parsed out = {0, 0, 0};
  window w = {jfd, buf, 0, 0, false};
  uint64_t epoch = 0;
  int64_t at = kHead;
  for (uint64_t seq = 0;; seq++) {
    if (size - at < kHeader + kTail) break;
    const unsigned char *r = window_at(&w, at, kHeader);
    if (r == nullptr || memcmp(r, kMagic, 8) != 0) break;
    const uint32_t n = get32(r + 40), rsize = get32(r + 44);
    if (n == 0 || n > kMaxRecordImages || rsize < kHeader + kTail || rsize > size - at) break;
    if (get64(r + 16) != seq || (seq > 0 && get64(r + 8) != epoch)) break;
    // Lengths and places no store can have are damage, however well sealed.
    const uint64_t rec_epoch = get64(r + 8), pag_len = get64(r + 24), dir_len = get64(r + 32);
    if (pag_len > kPagLimit || dir_len >= static_cast<uint64_t>(DIR_FILE_LIMIT)) break;
    if (!sealed(&w, at, rsize)) break;
    // The images must fill the record exactly, each a whole block at a
    // block's place.
    bool ok = true;
    uint32_t pos = kHeader;
    for (uint32_t i = 0; ok && i < n; i++) {
      const unsigned char *h = rsize - kTail - pos < static_cast<uint32_t>(kImageHead)
                                   ? nullptr
                                   : window_at(&w, at + pos, kImageHead);
      if (h == nullptr) {
        ok = false;
        break;
      }
      const int file = static_cast<int>(get32(h));
      const uint32_t bs = get32(h + 4);
      const int64_t off = static_cast<int64_t>(get64(h + 8));
      ok = (file == VORB_FILE_DIR || file == VORB_FILE_PAG) &&
           bs == static_cast<uint32_t>(block_size(file)) && off >= 0 && off % bs == 0 &&
           off < (file == VORB_FILE_DIR ? DIR_FILE_LIMIT : kPagLimit) &&
           rsize - kTail - pos - kImageHead >= bs;
      pos += kImageHead + bs;
    }
    if (!ok || pos != rsize - kTail) break;
    epoch = rec_epoch;
    out.pag_len = static_cast<int64_t>(pag_len);
    out.dir_len = static_cast<int64_t>(dir_len);
    out.records++;
    pos = kHeader;
    for (uint32_t i = 0; i < n; i++) {
      const unsigned char *h = window_at(&w, at + pos, kImageHead);
      const int bs = h == nullptr ? 0 : block_size(static_cast<int>(get32(h)));
      const unsigned char *img = h == nullptr ? nullptr : window_at(&w, at + pos, kImageHead + bs);
      if (img == nullptr) {
        if (!w.failed) errno = EIO;  // shorter than when it was checked
        return failed;
      }
      if (!apply(static_cast<int>(get32(img)), static_cast<int64_t>(get64(img + 8)),
                 reinterpret_cast<const char *>(img + kImageHead), bs))
        return failed;
      pos += kImageHead + bs;
    }
    at += rsize;
  }
  if (w.failed) return failed;
  return out;
}

// Whether `path` still names the file open as fd: the name may have been
// taken by a new journal, or, in a folder others may write, by anything.
bool still_names(const char *path, int fd) {
  struct stat a, b;
  return vorb_sys.fstat(fd, &a) == 0 && vorb_sys.stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Opens `name` for writing, for a reader's replay: only the file the handle
// holds open as `held` will do, not one a rename has put under the name
// since.  The descriptor, or -1 with errno (ESTALE for another file).
int reopen_for_writing(const char *name, int held) {
  struct stat a, b;
  if (vorb_sys.fstat(held, &a) < 0) return -1;
  int fd = vorb_sys.open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (vorb_sys.fstat(fd, &b) < 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    vorb_sys.close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// Replays the journal open as jfd (locked, checked, `size` bytes) onto the
// files, and empties it; `jnl_writable` when jfd may be written.  -1 with
// errno.
int replay(int jfd, int64_t size, bool jnl_writable, const char *dir_name, const char *page_name,
           int dir_fd, int page_fd, bool writable) {
  unsigned char *r = static_cast<unsigned char *>(malloc(kWindow));
  if (r == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  parsed p = parse_journal(jfd, size, r, [](int, int64_t, const char *, int) { return true; });
  int rc = 0, err = errno;
  if (p.records < 0) rc = -1;
  // The journal must be emptied once it is replayed.
  if (rc == 0 && p.records > 0 && !jnl_writable) rc = -1, err = EACCES;
  int fds[3] = {-1, dir_fd, page_fd};  // by VORB_FILE_*
  bool own = false;
  if (rc == 0 && p.records > 0 && !writable) {
    // Replay needs to write: a reader opens the files for writing just for
    // it, and fails (with that open's errno) when it may not.
    fds[VORB_FILE_PAG] = reopen_for_writing(page_name, page_fd);
    fds[VORB_FILE_DIR] = fds[VORB_FILE_PAG] < 0 ? -1 : reopen_for_writing(dir_name, dir_fd);
    own = true;
    if (fds[VORB_FILE_DIR] < 0) rc = -1, err = errno;
  }
  if (rc == 0 && p.records > 0) {
    // Whatever the files gained after the last sync point and no record
    // holds is cut off, then every record is written back in order.
    if (vorb_sys.ftruncate(fds[VORB_FILE_PAG], p.pag_len) < 0 ||
        vorb_sys.ftruncate(fds[VORB_FILE_DIR], p.dir_len) < 0) {
      rc = -1, err = errno;
    } else {
      parsed again = parse_journal(jfd, size, r, [&](int file, int64_t off, const char *data, int n) {
        return io_write_at(fds[file], data, static_cast<size_t>(n), off) == 0;
      });
      if (again.records < 0 || sync_fd(fds[VORB_FILE_PAG]) < 0 || sync_fd(fds[VORB_FILE_DIR]) < 0)
        rc = -1, err = errno;
    }
  }
  // The journal is emptied only once the files are durable; a replay cut
  // short by a crash runs again at the next open.
  if (rc == 0 && jnl_writable && (vorb_sys.ftruncate(jfd, kHead) < 0 || sync_fd(jfd) < 0))
    rc = -1, err = errno;
  if (own) {
    if (fds[VORB_FILE_PAG] >= 0) vorb_sys.close(fds[VORB_FILE_PAG]);
    if (fds[VORB_FILE_DIR] >= 0) vorb_sys.close(fds[VORB_FILE_DIR]);
  }
  free(r);
  errno = err;
  return rc < 0 ? -1 : p.records > 0;
}

// Replays a journal left by a handle that stopped without closing, once it
// is known to be this store's.  1 when the files changed, 0 when nothing
// was done, -1 with errno (and, for a journal that is not the store's own,
// the refusal recorded).
int recover(const durable *d, const char *dir_name, const char *page_name, int dir_fd,
            int page_fd, bool writable, bool truncated, const struct stat *pag_st) {
  // No journal is the common case: one look.  (A dangling link is no
  // journal to replay; the handle that would make one refuses it.)
  struct stat look;
  const int saved = errno;
  if (vorb_sys.stat(d->jnl_path, &look) < 0 && errno == ENOENT) {
    errno = saved;
    return 0;
  }
  int jfd = -1;
  bool jnl_writable = true;
  int found = side_open(d->jnl_path, O_RDWR, pag_st, &jfd);
  if (found < 0 && errno == EACCES) {
    jnl_writable = false;
    found = side_open(d->jnl_path, O_RDONLY, pag_st, &jfd);
  }
  if (found <= 0) return found;
  int rc = 0;
  bool locked = false;
  struct stat js;
  // A handle that journals holds this lock for its life: its journal is not
  // a leftover, and no other handle may write meanwhile, since a replay of
  // its records after a crash would undo that handle's changes.  Readers go
  // on beside it.
  if (vorb_sys.flock(jfd, LOCK_EX | LOCK_NB) < 0) {
    rc = errno == EWOULDBLOCK && !writable ? 0 : -1;
  } else if (vorb_sys.fstat(jfd, &js) < 0) {
    rc = -1;
  } else {
    locked = true;
    const int head = check_header(jfd, js.st_size, d->jnl_path, page_fd, dir_fd);
    if (head < 0) {
      rc = -1;
    } else if (head > 0) {
      // Nothing in it: emptied, to be removed below.
      if (js.st_size > 0) rc = jnl_writable ? vorb_sys.ftruncate(jfd, 0) : 0;
    } else if (truncated) {
      // The store was emptied by this open: the journal's images are of
      // files that are gone.
      rc = js.st_size <= kHead ? 0 : jnl_writable ? vorb_sys.ftruncate(jfd, kHead) : (errno = EACCES, -1);
    } else if (js.st_size > kHead) {
      rc = replay(jfd, js.st_size, jnl_writable, dir_name, page_name, dir_fd, page_fd, writable);
    }
  }
  // A journal with no record that no one holds is removed: a store nobody
  // writes is its two files.  (Its removal need not be durable: an empty
  // journal replays nothing.)  Only the file still named so: a new journal
  // may have taken the name.
  if (locked && rc >= 0 && jnl_writable && vorb_sys.fstat(jfd, &js) == 0 && js.st_size <= kHead &&
      still_names(d->jnl_path, jfd))
    vorb_sys.unlink(d->jnl_path);
  int err = errno;
  vorb_sys.close(jfd);
  errno = err;
  return rc;
}

// Records a failure on the journal and returns -1, errno kept: a refused
// journal as VORB_ERR_FOREIGN.
int fail_journal(vorb_handle *db) {
  int err = errno;
  note_error(db, side_refused(err) ? VORB_ERR_FOREIGN : VORB_ERR_IO, err, VORB_FILE_JNL, -1);
  errno = err;
  return -1;
}

// Creates (or opens) the journal, locked, when the first record is to be
// written: a handle that syncs but changes nothing (a tool's one
// vorb_sync before it exits) never makes one.  It is made without
// following a name planted meanwhile, and an existing one is used only
// when it is this store's.  The folder is synced when the journal is new,
// before any record in it is relied on.
int open_journal(vorb_handle *db) {
  durable *d = state_of(db)->dur;
  struct stat ps;
  if (vorb_sys.fstat(db->page_fd, &ps) < 0) return fail(db, VORB_FILE_PAG);
  // Whoever may open the store must be able to replay its journal: it gets
  // the page file's permissions.
  bool created = false;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 3; tries++) {
    fd = side_create(d->jnl_path, O_RDWR, static_cast<mode_t>(ps.st_mode & 0666), &ps);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
    // (Removed meanwhile by the handle that closed it: made again.)
    if (side_open(d->jnl_path, O_RDWR, &ps, &fd) < 0) return fail_journal(db);
  }
  if (fd < 0) return fail_journal(db);
  struct stat js;
  int head = -1;
  if (vorb_sys.flock(fd, LOCK_EX | LOCK_NB) < 0 || vorb_sys.fstat(fd, &js) < 0 ||
      (head = check_header(fd, js.st_size, d->jnl_path, db->page_fd, db->dir_fd)) < 0) {
    int err = errno;
    vorb_sys.close(fd);
    errno = err;
    return fail_journal(db);
  }
  // Without a header, it is written again from the start.
  const int64_t had = head > 0 ? 0 : js.st_size;
  binding b;
  if (had == 0 && bind_to(db->page_fd, db->dir_fd, d->id, d->has_id, &b) < 0) {
    int err = errno;
    vorb_sys.close(fd);
    if (created) vorb_sys.unlink(d->jnl_path);
    errno = err;
    return fail(db, VORB_FILE_PAG);
  }
  if (had == 0) put_header(reinterpret_cast<unsigned char *>(d->head), b);
  // The journal lies beside the page file; the directory file's folder is
  // synced too when opening may have made the files.
  if ((created && sync_folder(d->folders[0]) < 0) ||
      (d->may_be_new && d->folders[1] != nullptr && sync_folder(d->folders[1]) < 0)) {
    int err = errno;
    vorb_sys.close(fd);
    if (created) vorb_sys.unlink(d->jnl_path);
    errno = err;
    return fail(db, 0);
  }
  if (created) d->may_be_new = false;
  d->jnl_fd = fd;
  // Records left in it (by a handle killed after this one opened) are cut,
  // durably, before the first record.
  d->jnl_alloc = had;
  d->broken = d->broken || js.st_size > had || had > kHead;
  if (d->broken && checkpoint(db) < 0) return -1;
  return 0;
}

int sync_whole(int fd) {
  for (;;) {
    if (vorb_sys.fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Starts journaling: the files as they are now become durable (their folder
// too when opening may have made them), and the store is marked as synced
// (its identity).  The journal itself is made with the first record; a
// handle opened with VORB_OPT_SYNC makes it at once, so that a second
// handle that would journal or write is refused at its open.
int activate(vorb_handle *db) {
  durable *d = state_of(db)->dur;
  const int marked = make_identity(db->page_fd, d->id);
  if (marked < 0) return fail(db, VORB_FILE_PAG);
  d->has_id = marked > 0 || read_identity(db->page_fd, d->id);
  // A new mark is an attribute of the page file: a full sync takes it along.
  if ((marked > 0 ? sync_whole(db->page_fd) : sync_fd(db->page_fd)) < 0) return fail(db, VORB_FILE_PAG);
  if (sync_fd(db->dir_fd) < 0) return fail(db, VORB_FILE_DIR);
  d->dirty &= ~(kDirtyPag | kDirtyDir);
  struct stat ps, ds;
  if (vorb_sys.fstat(db->page_fd, &ps) < 0 || vorb_sys.fstat(db->dir_fd, &ds) < 0)
    return fail(db, VORB_FILE_PAG);
  // (A journal made at once syncs the folder itself.)
  if (d->may_be_new && !d->sync_each) {
    for (char *folder : d->folders)
      if (folder != nullptr && sync_folder(folder) < 0) return fail(db, 0);
    d->may_be_new = false;
  }
  d->len[VORB_FILE_PAG] = ps.st_size;
  d->len[VORB_FILE_DIR] = ds.st_size;
  d->jnl_end = kHead;
  d->broken = false;
  d->dirty = 0;
  if (checkpoint(db) < 0) return -1;
  d->active = true;
  d->pending = false;
  // Writes through a mapping would bypass the journal.
  state_of(db)->map_writes = false;
  if (d->sync_each && open_journal(db) < 0) {
    d->active = false;
    return -1;
  }
  return 0;
}

}  // namespace

int durable_open(handle_state *st, const char *dir_name, const char *page_name, int flags,
                 struct stat *dir_st, struct stat *pag_st) {
  durable *d = static_cast<durable *>(calloc(1, sizeof(durable)));
  if (d == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  st->dur = d;
  d->jnl_fd = -1;
  d->jnl_end = kHead;
  d->sync_each = st->options & VORB_OPT_SYNC;
  d->may_be_new = (flags & O_CREAT) && pag_st->st_size == 0 && dir_st->st_size == 0;
  d->jnl_path = beside_store(page_name, ".jnl");
  d->folders[0] = folder_of(page_name);
  d->folders[1] = folder_of(dir_name);
  if (d->jnl_path == nullptr || d->folders[0] == nullptr || d->folders[1] == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (strcmp(d->folders[0], d->folders[1]) == 0) {
    free(d->folders[1]);
    d->folders[1] = nullptr;
  }
  vorb_handle *db = &st->pub;
  const bool writable = !(db->flags & VORB_FLAG_READONLY);
  int r = recover(d, dir_name, page_name, db->dir_fd, db->page_fd, writable, flags & O_TRUNC, pag_st);
  if (r < 0) return -1;
  if (r > 0 && (vorb_sys.fstat(db->dir_fd, dir_st) < 0 || vorb_sys.fstat(db->page_fd, pag_st) < 0))
    return -1;
  // What a vorb_sync made durable must stay so whichever handle writes
  // next: a writer of a store that has been synced journals from its first
  // change, as if it had called vorb_sync just before.  (The shared mode's
  // writers take turns with others and keep no journal.)
  if (writable && !(st->options & VORB_OPT_SHARED)) d->pending = read_identity(db->page_fd, d->id) == 1;
  if (d->sync_each && writable && activate(db) < 0) return -1;
  return 0;
}

void durable_free(handle_state *st) {
  durable *d = st->dur;
  if (d == nullptr) return;
  if (d->jnl_fd >= 0) vorb_sys.close(d->jnl_fd);
  free(d->jnl_path);
  free(d->folders[0]);
  free(d->folders[1]);
  free(d->logged);
  free(d->buf);
  free(d);
  st->dur = nullptr;
}

void durable_close(handle_state *st) {
  durable *d = st->dur;
  if (d == nullptr) return;
  // The journal is cut durably, then removed: a store closed cleanly is its
  // two files.  When the cut fails, the journal stays for the next open.
  if (d->active && checkpoint(&st->pub) == 0 && d->jnl_fd >= 0 && still_names(d->jnl_path, d->jnl_fd))
    vorb_sys.unlink(d->jnl_path);
  durable_free(st);
}

namespace {

// The shared mode's writers take turns with handles that do not journal,
// whose changes a replay would undo: there vorb_sync syncs the files
// themselves (and their folder once), and keeps no journal.
int sync_files(vorb_handle *db) {
  durable *d = state_of(db)->dur;
  if ((d->dirty & kDirtyPag) && sync_fd(db->page_fd) < 0) return fail(db, VORB_FILE_PAG);
  d->dirty &= ~kDirtyPag;
  if ((d->dirty & kDirtyDir) && sync_fd(db->dir_fd) < 0) return fail(db, VORB_FILE_DIR);
  d->dirty &= ~kDirtyDir;
  if (d->may_be_new) {
    for (char *folder : d->folders)
      if (folder != nullptr && sync_folder(folder) < 0) return fail(db, 0);
    d->may_be_new = false;
  }
  return 0;
}

}  // namespace

int durable_sync(vorb_handle *db) {
  durable *d = state_of(db)->dur;
  if (state_of(db)->options & VORB_OPT_SHARED) return sync_files(db);
  if (!d->active) return activate(db);
  if (d->broken) return checkpoint(db);
  if (d->dirty & kDirtyJnl) {
    if (sync_fd(d->jnl_fd) < 0) {
      d->broken = true;
      return fail(db, VORB_FILE_JNL);
    }
    journal_synced(d);
  }
  if (d->jnl_end - kHead > durable_checkpoint_bytes) return checkpoint(db);
  return 0;
}

int durable_write(vorb_handle *db, int file, const char *buf, int32_t n, int64_t off) {
  durable *d = state_of(db)->dur;
  if (d->pending && activate(db) < 0) return -1;
  if (d->active && !d->committing && !planned(d, file, off)) {
    image img = {file, off, buf};
    if (log_record(db, &img, 1, false) < 0) return -1;
  }
  if (view_write(db, file_fd(db, file), buf, static_cast<size_t>(n), off) < 0) return -1;
  wrote(d, file, off + n);
  return 0;
}

int durable_undo(vorb_handle *db, int file, const char *buf, int32_t n, int64_t off) {
  durable *d = state_of(db)->dur;
  if (d->active) {
    image img = {file, off, buf};
    int err = errno;
    // When it cannot be logged, the journal no longer tells what the files
    // hold: it is started afresh before the next record.
    if (log_record(db, &img, 1, false) < 0) d->broken = true;
    errno = err;
  }
  int r = view_write(db, file_fd(db, file), buf, static_cast<size_t>(n), off);
  wrote(d, file, off + n);
  return r;
}

int durable_plan_split(vorb_handle *db, int levels, const int32_t *high_no,
                       const char (*high)[VORB_PAGE_SIZE], const int32_t *low_no,
                       const char (*low)[VORB_PAGE_SIZE], const int32_t *bit) {
  durable *d = state_of(db)->dur;
  if (d->pending && activate(db) < 0) return -1;
  if (!d->active) return 0;
  // The directory blocks as the splits leave them: the block each bit lies
  // in, as the file has it, with every bit of the plan set.
  const int32_t block_bits = VORB_DIR_BLOCK_SIZE * 8;
  int32_t blocks[VORB_SPLTMAX];
  char (*dir_img)[VORB_DIR_BLOCK_SIZE] =
      static_cast<char (*)[VORB_DIR_BLOCK_SIZE]>(malloc(VORB_SPLTMAX * VORB_DIR_BLOCK_SIZE));
  if (dir_img == nullptr) {
    errno = ENOMEM;
    return fail(db, 0);
  }
  int nblocks = 0;
  for (int i = 0; i < levels; i++) {
    const int32_t k = bit[i] / block_bits;
    int b = 0;
    while (b < nblocks && blocks[b] != k) b++;
    if (b == nblocks) {
      // As the file has it now, as dir_bit_set will take it.
      db->dir_block_no = -1;
      if (dir_load_block(db, k) < 0) {
        free(dir_img);
        return -1;
      }
      memcpy(dir_img[b], db->dir_buf, VORB_DIR_BLOCK_SIZE);
      blocks[nblocks++] = k;
    }
    dir_img[b][(bit[i] / 8) % VORB_DIR_BLOCK_SIZE] |= static_cast<char>(1 << (bit[i] % 8));
  }
  // One image a block, the last written: a replay writes the whole record.
  image imgs[kMaxImages] = {};
  int n = 0;
  auto add = [&](int file, int64_t off, const char *data) {
    for (int i = 0; i < n; i++) {
      if (imgs[i].file == file && imgs[i].off == off) {
        imgs[i].data = data;
        return;
      }
    }
    imgs[n++] = image{file, off, data};
  };
  for (int i = 0; i < levels; i++) {
    add(VORB_FILE_PAG, page_offset(high_no[i]), high[i]);
    add(VORB_FILE_PAG, page_offset(low_no[i]), low[i]);
  }
  for (int b = 0; b < nblocks; b++) add(VORB_FILE_DIR, block_offset(blocks[b]), dir_img[b]);
  int r = log_record(db, imgs, n, false);
  free(dir_img);
  if (r < 0) return -1;
  d->planned = n;
  for (int i = 0; i < n; i++) {
    d->plan_file[i] = imgs[i].file;
    d->plan_off[i] = imgs[i].off;
  }
  return 0;
}

void durable_plan_done(vorb_handle *db) { state_of(db)->dur->planned = 0; }

bool durable_active(const handle_state *st) {
  return st->dur != nullptr && (st->dur->active || st->dur->pending);
}

int durable_log_commit(vorb_handle *db, int n, const int *file, const int64_t *off,
                       const char *const *data) {
  durable *d = state_of(db)->dur;
  if (d->pending && activate(db) < 0) return -1;
  image *imgs = static_cast<image *>(malloc(static_cast<size_t>(n) * sizeof(image)));
  if (imgs == nullptr) {
    errno = ENOMEM;
    return fail(db, 0);
  }
  for (int i = 0; i < n; i++) imgs[i] = image{file[i], off[i], data[i]};
  int r = log_record(db, imgs, n, false);
  free(imgs);
  if (r == 0) d->committing = true;
  return r;
}

void durable_commit_done(vorb_handle *db) { state_of(db)->dur->committing = false; }
