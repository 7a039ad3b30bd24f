// The text formats that `dump` writes and `load` reads.
//   cdb  the cdbmake format: "+klen,dlen:key->data\n" per pair and a blank
//        line after the last.  Lengths are decimal byte counts, so keys and
//        values may hold any bytes, newlines included.
//   tsv  one pair a line, "key\tvalue\n", both written with the escapes of
//        --escape (or as hex digits with --hex), so that no tab or newline
//        of the data can be taken for a separator.
//   tsv-raw  one pair a line, "key\tvalue\n", as they are: the first tab
//        ends the key, nothing is unescaped (what cdb -m reads).  A key
//        with a tab or a newline, or a value with a newline, cannot be
//        written so.
#ifndef VORB_TOOLS_RECORDS_H
#define VORB_TOOLS_RECORDS_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "codec.h"

enum class Format { cdb, tsv, tsv_raw };

// One pair, as written to a dump; `form` applies to tsv only.
std::string format_record(Format format, Form form, const char *key, int32_t klen,
                          const char *data, int32_t dlen);
// Whether the pair can be written in `format` (tsv-raw cannot hold every
// pair); false with why in `*why`.
bool format_holds(Format format, const char *key, int32_t klen, const char *data, int32_t dlen,
                  std::string *why);
// What follows the last record.
const char *format_end(Format format);

// Reads records from a stream, one at a time, and says where the input went
// wrong: the line (counting every newline byte, those inside cdb keys and
// values too) and the byte within that line, both from 1.
class RecordReader {
 public:
  virtual ~RecordReader() = default;

  enum Result { kRecord, kEnd, kError };
  // kRecord with the pair, kEnd at the end of the records, kError with
  // error(), line() and column() set (a read failure too, with errno set
  // and read_failed() true).
  virtual Result next(std::string *key, std::string *data) = 0;
  // After kError, moves to where the next record may begin, so that the
  // records after a bad one can be read.  False when none can: the input
  // ended or could not be read.
  virtual bool resync() = 0;

  const std::string &error() const { return error_; }
  int64_t line() const { return err_line_; }
  int64_t column() const { return err_col_; }
  // The error was a well-formed record whose pair is too large (the reader
  // is past it, resync() is not needed).
  bool too_large() const { return too_large_; }
  // The line on which the last record read began.
  int64_t record_line() const { return rec_line_; }
  bool read_failed() const { return read_failed_; }
  // Bytes consumed so far.
  int64_t offset() const { return offset_; }

 protected:
  RecordReader(FILE *in, int32_t max_pair) : in_(in), max_pair_(max_pair) {}
  int get();
  // The next byte, left unread.
  int peek();
  Result fail(const std::string &msg);
  Result fail_at(int64_t line, int64_t col, const std::string &msg);
  Result too_large(int64_t bytes);

  FILE *in_;
  int32_t max_pair_;
  int64_t offset_ = 0;
  int64_t line_ = 1, col_ = 1;          // position of the next byte
  int64_t at_line_ = 1, at_col_ = 1;    // position of the byte last read
  int64_t err_line_ = 0, err_col_ = 0;
  int64_t rec_line_ = 0;
  bool read_failed_ = false;
  bool too_large_ = false;
  std::string error_;
};

// A reader of `format`; records larger than `max_pair` bytes (key and data
// together) are refused.  `form` applies to tsv only.
std::unique_ptr<RecordReader> make_reader(Format format, Form form, FILE *in, int32_t max_pair);

// "pair of N bytes exceeds the M-byte limit".
std::string pair_too_large(int64_t bytes, int32_t limit);

#endif  // VORB_TOOLS_RECORDS_H
