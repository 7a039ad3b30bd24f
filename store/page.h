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

#include <stdint.h>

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
// The value of the pair at entry i (odd, as page_find_key gives) of a valid
// page when that pair's key is `key`; nullitem otherwise.
vorb_item page_value_at(const char *page, int i, vorb_item key);

#endif  // VORB_PAGE_H
