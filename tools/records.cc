/*
 * Turns pairs into dump text and reads them back, either with length prefixes
 * ("+klen,dlen:key->data") or as tab-separated lines. make_reader() picks the reader for a format.
 * Both readers take their bytes through get(), which keeps the position that errors report, and
 * next() yields a record, the end or an error. After an error resync() looks for the next record;
 * a pair over the limit does not need it, because next() has already consumed its bytes.
 */
#include "records.h"

#include <errno.h>

std::string pair_too_large(int64_t bytes, int32_t limit) {
  return "pair of " + std::to_string(bytes) + " bytes exceeds the " + std::to_string(limit) +
         "-byte limit";
}

// Raw TSV has no escapes, so a tab in the key or a newline in either part would read back as a
// separator. A tab in the value is harmless, because the reader splits raw lines at the first tab.
// *why is set only when the result is false.
bool format_holds(Format format, const char *key, int32_t klen, const char *data, int32_t dlen,
                  std::string *why) {
  if (format != Format::tsv_raw) return true;
  std::string k(key, klen), d(data, dlen);
  if (k.find('\t') != std::string::npos) *why = "its key holds a tab";
  else if (k.find('\n') != std::string::npos) *why = "its key holds a newline";
  else if (d.find('\n') != std::string::npos) *why = "its value holds a newline";
  else return true;
  return false;
}

std::string format_record(Format format, Form form, const char *key, int32_t klen,
                          const char *data, int32_t dlen) {
  std::string r;
  if (format == Format::tsv_raw) {
    r.assign(key, klen);
    r += '\t';
    r.append(data, dlen);
  } else if (format == Format::tsv) {
    // Raw text could carry tabs and newlines into the line, so plain TSV falls back to escaping,
    // as make_reader() does when reading.
    Form f = form == Form::raw ? Form::escape : form;
    r = encode(std::string(key, klen), f);
    r += '\t';
    r += encode(std::string(data, dlen), f);
  } else {
    r = "+" + std::to_string(klen) + "," + std::to_string(dlen) + ":";
    r.append(key, klen);
    r += "->";
    r.append(data, dlen);
  }
  r += '\n';
  return r;
}

const char *format_end(Format format) { return format == Format::cdb ? "\n" : ""; }

int RecordReader::get() {
  int c = getc_unlocked(in_);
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

int RecordReader::peek() {
  int c = getc_unlocked(in_);
  if (c == EOF) {
    if (ferror(in_)) read_failed_ = true;
    return EOF;
  }
  ungetc(c, in_);
  return c;
}

RecordReader::Result RecordReader::fail(const std::string &msg) {
  return fail_at(at_line_, at_col_, msg);
}

RecordReader::Result RecordReader::fail_at(int64_t line, int64_t col, const std::string &msg) {
  error_ = msg;
  err_line_ = line;
  err_col_ = col;
  // Cleared for each new error, so a caller that means "too large" must set the flag after this
  // call.
  too_large_ = false;
  return kError;
}

RecordReader::Result RecordReader::too_large(int64_t bytes) {
  fail_at(rec_line_, 1, pair_too_large(bytes, max_pair_));
  too_large_ = true;
  return kError;
}

namespace {

class CdbReader : public RecordReader {
 public:
  CdbReader(FILE *in, int32_t max_pair) : RecordReader(in, max_pair) {}

  Result next(std::string *key, std::string *data) override {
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
    rec_line_ = at_line_;
    int64_t rec_col = at_col_;
    int64_t klen, dlen;
    if (!number(&klen, ',', "key length") || !number(&dlen, ':', "data length")) return kError;
    // A pair too large is read past, so that the records after it can be
    // read; its bytes are not kept.
    bool keep = klen + dlen <= max_pair_;
    if (!bytes(klen, keep ? key : nullptr, "key")) return kError;
    // The test stops at the first wrong byte, so c tells afterwards whether the input ended or
    // held another character.
    if ((c = get()) != '-' || (c = get()) != '>') {
      if (c == EOF && !read_failed_) return fail("unexpected end of input after the key");
      return c == EOF ? fail("read error") : fail("expected '->' after the key");
    }
    if (!bytes(dlen, keep ? data : nullptr, "data")) return kError;
    if ((c = get()) != '\n') {
      if (c == EOF && !read_failed_) return fail("unexpected end of input after the data");
      return c == EOF ? fail("read error") : fail("expected a newline after the data");
    }
    // Reported only once the whole record is consumed, so that the next call starts at the record
    // after it.
    if (!keep) {
      too_large(klen + dlen);
      err_col_ = rec_col;
      return kError;
    }
    return kRecord;
  }

  // A record starts after a newline, with '+' (or the blank line that ends
  // them all); the bytes of a bad record may hold newlines of their own, so
  // a few false starts may follow.
  bool resync() override {
    for (;;) {
      int c = get();
      if (c == EOF) return false;
      if (c != '\n') continue;
      // Only peeked at, since next() must still read the '+' or the closing newline itself.
      c = peek();
      if (c == '+' || c == '\n') return true;
      if (c == EOF) return false;
    }
  }

 private:
  // Reads decimal digits up to `stop`.
  bool number(int64_t *n, char stop, const char *what) {
    *n = 0;
    // Ten digits cap a length at 9999999999, so the sum of both lengths cannot overflow int64_t.
    // Leading zeros count as digits too.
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

  // Reads n bytes into `out`, or past them when `out` is null.
  bool bytes(int64_t n, std::string *out, const char *what) {
    if (out != nullptr) out->clear();
    for (int64_t i = 0; i < n; i++) {
      int c = get();
      if (c == EOF) {
        fail(read_failed_ ? "read error" : std::string("unexpected end of input in the ") + what);
        return false;
      }
      if (out != nullptr) *out += static_cast<char>(c);
    }
    return true;
  }
};

class TsvReader : public RecordReader {
 public:
  // `form` raw is the raw TSV: nothing is unescaped.
  TsvReader(FILE *in, Form form, int32_t max_pair)
      : RecordReader(in, max_pair), form_(form) {}

  Result next(std::string *key, std::string *data) override {
    // Longer lines cannot hold a pair in any form: they are read past.
    const size_t longest = 8 * static_cast<size_t>(max_pair_) + 64;
    std::string line;
    bool too_long = false;
    int c = get();
    if (c == EOF) return read_failed_ ? fail("read error") : kEnd;
    rec_line_ = at_line_;
    for (; c != EOF && c != '\n'; c = get()) {
      // Bytes past the limit are dropped but still read up to the newline, which bounds the memory
      // and leaves the next call at a fresh line. A max_pair_ of 1000 allows 8064 bytes.
      if (line.size() < longest) {
        line += static_cast<char>(c);
      } else {
        too_long = true;
      }
    }
    // The last line may lack its newline, as the end of input closes it too; after a read failure
    // the line may be cut short and must not count as a record.
    if (read_failed_) return fail("read error");
    if (too_long) {
      fail_at(rec_line_, 1, "line of more than " + std::to_string(longest) +
                                " bytes: a pair exceeds the " + std::to_string(max_pair_) +
                                "-byte limit in any form");
      too_large_ = true;
      return kError;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
      return fail_at(rec_line_, static_cast<int64_t>(line.size()) + 1,
                     "expected a tab between the key and the value");
    size_t second = line.find('\t', tab + 1);
    if (second != std::string::npos && form_ == Form::escape)
      return fail_at(rec_line_, static_cast<int64_t>(second) + 1,
                     "a second tab: write a tab in a key or value as \\t");
    if (!field(line.substr(0, tab), 0, "key", key) ||
        !field(line.substr(tab + 1), tab + 1, "value", data))
      return kError;
    // Measured after decoding, because the limit applies to the pair's own bytes and not to their
    // longer escaped text.
    int64_t size = static_cast<int64_t>(key->size() + data->size());
    if (size > max_pair_) return too_large(size);
    return kRecord;
  }

  // Each record is a line, and next() reads whole lines.
  bool resync() override { return !read_failed_ && peek() != EOF; }

 private:
  // Decodes one side of the line. The decoder's position counts from the start of the field, so
  // `start` shifts it into the line and 1 makes it a column: after a two-byte key the value starts
  // at 3, and an error at its offset 4 is reported as byte 8. Without a position, the error is
  // placed just past the field's end.
  bool field(const std::string &text, size_t start, const char *what, std::string *out) {
    DecodeError e;
    if (decode(text, form_, out, &e)) return true;
    size_t at = e.at == std::string::npos ? text.size() : e.at;
    fail_at(rec_line_, static_cast<int64_t>(start + at) + 1,
            std::string("bad ") + what + ": " + e.what + (e.hint.empty() ? "" : " (" + e.hint + ")"));
    return false;
  }

  Form form_;
};

}  // namespace

// `form` matters only for Format::tsv; the raw TSV and cdb formats ignore it.
std::unique_ptr<RecordReader> make_reader(Format format, Form form, FILE *in, int32_t max_pair) {
  if (format == Format::tsv)
    return std::unique_ptr<RecordReader>(
        new TsvReader(in, form == Form::raw ? Form::escape : form, max_pair));
  if (format == Format::tsv_raw)
    return std::unique_ptr<RecordReader>(new TsvReader(in, Form::raw, max_pair));
  return std::unique_ptr<RecordReader>(new CdbReader(in, max_pair));
}
