// Operations on one 1024-byte page held in memory.
//
// Layout: a signed little-endian 16-bit entry count n at byte 0, then n
// 16-bit offsets, two a pair (key start, value start).  The pair data is
// packed downward from the end of the page: the first pair's key ends at
// byte 1024, its value lies right below the key, the next pair right below
// that value, and so on.  Nothing else marks where a string ends.
//
// None of these functions does I/O, allocates, or looks beyond the page.
#ifndef VORB_PAGE_H
#define VORB_PAGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorb.h"

// Entry i of the page (entry 0 is the count).
int page_entry(const char *page, int i);
void page_set_entry(char *page, int i, int value);

// 1 when a pair of `need` key + value bytes fits, else 0.
int page_fits(const char *page, int32_t need);
// Appends a pair; the caller has made sure it fits.
void page_put_pair(char *page, vorb_item key, vorb_item value);
// 1 when the page is well formed, else 0.  Every other operation may trust
// the offsets of a page that passed.
int page_is_valid(const char *page);
// Index of the key's entry (odd, from 1), or 0 when absent.
int page_find_key(const char *page, int count, vorb_item key);
// The key's value as an item into the page, or nullitem.
vorb_item page_get_value(const char *page, vorb_item key);
// Removes the key's pair, compacting the page; 1 when removed, 0 if absent.
int page_delete_pair(char *page, vorb_item key);
// The key at 0-based `ordinal` in table order, or nullitem.
vorb_item page_nth_key(const char *page, int ordinal);
// The same for a valid page, with that pair's value in *value: inline, as
// a pass takes every key of the page it holds this way.
inline vorb_item page_nth_pair(const char *page, int ordinal, vorb_item *value);

// Looks for the key on a page that need not have passed the page check and
// that another process may be rewriting while it is read (a page of a
// shared mapping): reads each entry once, checks it before use and never
// reads outside the page.  PAGE_ABSENT only when the page, as read, passes
// every test of page_is_valid and has no such key; PAGE_INVALID when it
// fails one; PAGE_FOUND when the key turned up first, the rest unchecked.
// On PAGE_FOUND the offsets read (*span, when given) lie inside the page
// and in order, and the key's bytes matched when they were compared; the
// caller that copies them out checks the copy again, since the page may be
// rewritten meanwhile.
enum { PAGE_INVALID = -1, PAGE_ABSENT = 0, PAGE_FOUND = 1 };
// Where a pair lies: its value at [value, key), its key at [key, end).
struct page_span {
  int value, key, end;
};
// *entry (when given) is the key's entry on PAGE_FOUND.
int page_search_in_place(const char *page, vorb_item key, int *entry = nullptr,
                         page_span *span = nullptr);

// Copies `page`, which need not have passed the page check and which
// another process may be rewriting (a page of a shared mapping), into buf:
// reads each entry once and checks it as it goes, as page_search_in_place
// does.  1 when buf then holds a valid page with the pairs read (its free
// space zeroed: only the entry table and the pair data are copied), 0 when
// the page as read fails a test of page_is_valid (buf is then garbage).
int page_copy_checked(char *buf, const char *page);

// Entry i of a page, inline for the pass.
inline int page_entry_at(const char *page, int i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(page) + 2 * i;
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline vorb_item page_nth_pair(const char *page, int ordinal, vorb_item *value) {
  if (static_cast<unsigned>(ordinal) >= VORB_PAGE_SIZE) return vorb_item{nullptr, 0};
  const int idx = 2 * ordinal + 1;
  if (idx > page_entry_at(page, 0)) return vorb_item{nullptr, 0};
  const int end = idx > 1 ? page_entry_at(page, idx - 1) : VORB_PAGE_SIZE;
  const int start = page_entry_at(page, idx);
  const int v = page_entry_at(page, idx + 1);
  *value = vorb_item{const_cast<char *>(page) + v, start - v};
  return vorb_item{const_cast<char *>(page) + start, end - start};
}

// vorb_hash is the sum of byte i times 65587^(n-1-i), modulo 2^32; its low
// 16 bits are the same sum modulo 2^16, which sixteen-bit lanes give.
// page_powers.e[VORB_PAGE_SIZE - 1 - d] = 65587^d mod 2^16, so that the
// weights of bytes i .. i+15 of an n-byte key lie at e + VORB_PAGE_SIZE - n + i.
struct page_hash_powers {
  uint16_t e[VORB_PAGE_SIZE];  // no key is longer
  constexpr page_hash_powers() : e() {
    uint32_t m = 1;
    for (int d = 0; d < VORB_PAGE_SIZE; d++) {
      e[VORB_PAGE_SIZE - 1 - d] = static_cast<uint16_t>(m);
      m = (m * 65587u) & 0xffffu;
    }
  }
};
inline constexpr page_hash_powers page_powers;
// From offset r: 16 - r lanes cleared, then r kept.
inline constexpr unsigned char page_keep_last[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// vorb_hash(key) modulo 2^16, for a key lying in the page buffer `page`:
// what a pass needs to tell whether the directory leads a key to a page of
// depth 16 or less.  Sixteen bytes a step where the processor has the
// vector instructions for it; inline, as the pass takes it for every key.
inline uint32_t page_key_hash16(const char *page, vorb_item key) {
#if defined(__SSE2__)
  const int32_t n = key.size;
  const ptrdiff_t start = key.ptr - page;
  // Every load lies in the page: the last sixteen bytes end where the key
  // does, and reach back no further than the page's start.
  if (n >= 0 && start >= 0 && start + n <= VORB_PAGE_SIZE && start + n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    auto add = [&](__m128i bytes, const uint16_t *w) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 8));
      acc = _mm_add_epi16(acc, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), lo));
      acc = _mm_add_epi16(acc, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), hi));
    };
    const uint16_t *w = page_powers.e + (VORB_PAGE_SIZE - n);
    int i = 0;
    for (; i + 16 <= n; i += 16)
      add(_mm_loadu_si128(reinterpret_cast<const __m128i *>(key.ptr + i)), w + i);
    if (const int r = n - i) {
      // The last r bytes, as the last sixteen with those before them cleared.
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key.ptr + n - 16));
      const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i *>(page_keep_last + r));
      add(_mm_and_si128(last, keep), page_powers.e + (VORB_PAGE_SIZE - 16));
    }
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 4));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 2));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) & 0xffffu;
  }
#else
  (void)page;
#endif
  // One byte a step, as vorb_hash's tail does: no call in a pass's loop.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(key.ptr);
  uint32_t h = 0;
  for (int32_t i = 0; i < key.size; i++) h = p[i] + h * 65587u;
  return h & 0xffffu;
}

#endif  // VORB_PAGE_H
