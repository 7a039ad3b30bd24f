/*
 * Writes records in the cdbmake format and takes them apart again. next() walks one record in
 * input order, handing the lengths to number() and the key and data to bytes(); all of them read
 * through get(), which tracks the position that fail() copies into the error. No byte is pushed
 * back and no step skips ahead to the next record, so after a kError for malformed input the
 * stream stands wherever the check failed.
 */
#include "cdbmake.h"

#include <errno.h>

std::string cdb_record(const char *key, int32_t klen, const char *data, int32_t dlen) {
  std::string r = "+" + std::to_string(klen) + "," + std::to_string(dlen) + ":";
  r.append(key, klen);
  r += "->";
  r.append(data, dlen);
  r += '\n';
  return r;
}

int CdbReader::get() {
  int c = getc_unlocked(in_);
  // Saved before the position moves on, so that fail() names the byte just read or, at the end of
  // input, the place where one more byte was due.
  at_line_ = line_;
  at_col_ = col_;
  if (c == EOF) {
    if (ferror(in_)) read_failed_ = true;
    return EOF;
  }
  offset_++;
  if (c == '\n') {
    line_++;
    col_ = 1;
  } else {
    col_++;
  }
  return c;
}

CdbReader::Result CdbReader::fail(const std::string &msg) {
  error_ = msg;
  err_line_ = at_line_;
  err_col_ = at_col_;
  return kError;
}

// Reads decimal digits up to `stop`.
bool CdbReader::number(int64_t *n, char stop, const char *what) {
  *n = 0;
  // For "12," the value goes 0, 1, 12 and the comma ends it; a `stop` with no digit before it is
  // an error.
  int digits = 0;
  for (;;) {
    int c = get();
    if (c >= '0' && c <= '9') {
      // Anything past ten digits is far beyond a pair's size anyway.
      if (++digits > 10) {
        fail(std::string(what) + " is too large");
        return false;
      }
      *n = *n * 10 + (c - '0');
      continue;
    }
    if (c == stop && digits > 0) return true;
    if (c == EOF) {
      fail(read_failed_ ? "read error" : std::string("unexpected end of input in the ") + what);
    } else if (digits == 0) {
      fail(std::string("expected a digit of the ") + what);
    } else {
      fail(std::string("expected '") + stop + "' after the " + what);
    }
    return false;
  }
}

bool CdbReader::bytes(int64_t n, std::string *out, const char *what) {
  out->clear();
  for (int64_t i = 0; i < n; i++) {
    int c = get();
    if (c == EOF) {
      fail(read_failed_ ? "read error" : std::string("unexpected end of input in the ") + what);
      return false;
    }
    *out += static_cast<char>(c);
  }
  return true;
}

CdbReader::Result CdbReader::next(std::string *key, std::string *data) {
  int c = get();
  if (c == EOF) {
    if (read_failed_) return fail("read error");
    return fail("unexpected end of input: the records must end with a blank line");
  }
  if (c == '\n') {
    if (get() != EOF) return fail("unexpected data after the blank line that ends the records");
    return read_failed_ ? fail("read error") : kEnd;
  }
  if (c != '+') return fail("expected '+' at the start of a record");
  int64_t rec_line = at_line_, rec_col = at_col_;
  rec_line_ = rec_line;
  int64_t klen, dlen;
  if (!number(&klen, ',', "key length") || !number(&dlen, ':', "data length")) return kError;
  // Each length has at most ten digits, so the sum fits in 64 bits. It is checked before bytes()
  // starts filling the strings.
  if (klen + dlen > max_pair_) {
    // Points the error at the record's '+' instead of the ':' read last.
    at_line_ = rec_line;
    at_col_ = rec_col;
    return fail("a record of " + std::to_string(klen + dlen) + " bytes is larger than the " +
                std::to_string(max_pair_) + " a key and value may hold");
  }
  if (!bytes(klen, key, "key")) return kError;
  // Evaluation stops at the first wrong byte, which stays in c, so the lines below can tell the
  // end of input from a mismatch.
  if ((c = get()) != '-' || (c = get()) != '>') {
    if (c == EOF && !read_failed_) return fail("unexpected end of input after the key");
    return c == EOF ? fail("read error") : fail("expected '->' after the key");
  }
  if (!bytes(dlen, data, "data")) return kError;
  if ((c = get()) != '\n') {
    if (c == EOF && !read_failed_) return fail("unexpected end of input after the data");
    return c == EOF ? fail("read error") : fail("expected a newline after the data");
  }
  return kRecord;
}
