// The cdbmake text format: one record "+klen,dlen:key->data\n" per pair and
// a blank line after the last.  Lengths are decimal byte counts, so keys and
// values may hold any bytes, newlines included.
#ifndef VORB_TOOLS_CDBMAKE_H
#define VORB_TOOLS_CDBMAKE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

// One record, as written to a dump.
std::string cdb_record(const char *key, int32_t klen, const char *data, int32_t dlen);
// What follows the last record.
inline const char *cdb_end() { return "\n"; }

// Reads records from a stream, one at a time, and says where the input went
// wrong: the line (counting every newline byte, those inside keys and
// values too) and the byte within that line, both from 1.
class CdbReader {
 public:
  // Records larger than `max_pair` bytes (key and data together) are refused.
  CdbReader(FILE *in, int32_t max_pair) : in_(in), max_pair_(max_pair) {}

  enum Result { kRecord, kEnd, kError };
  // kRecord with the pair, kEnd after the blank line that closes the input,
  // kError with error(), line() and column() set (a read failure too, with
  // errno set and read_failed() true).
  Result next(std::string *key, std::string *data);

  const std::string &error() const { return error_; }
  int64_t line() const { return err_line_; }
  int64_t column() const { return err_col_; }
  // The line on which the last record read began.
  int64_t record_line() const { return rec_line_; }
  bool read_failed() const { return read_failed_; }
  // Bytes consumed so far.
  int64_t offset() const { return offset_; }

 private:
  int get();
  Result fail(const std::string &msg);
  bool number(int64_t *n, char stop, const char *what);
  bool bytes(int64_t n, std::string *out, const char *what);

  FILE *in_;
  int32_t max_pair_;
  int64_t offset_ = 0;
  int64_t line_ = 1, col_ = 1;          // position of the next byte
  int64_t at_line_ = 1, at_col_ = 1;    // position of the byte last read
  int64_t err_line_ = 0, err_col_ = 0;
  int64_t rec_line_ = 0;
  bool read_failed_ = false;
  std::string error_;
};

#endif  // VORB_TOOLS_CDBMAKE_H
