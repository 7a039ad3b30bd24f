/*
 * Converts between bytes and their printed forms. decode() empties the output and, for hex and
 * escapes, hands the text to a helper that appends as it goes, so after a failure `out` may hold
 * the part decoded so far. Those failures pass through bad(), which records a 0-based offset, or
 * npos when no single byte is to blame; describe() prints the offset counted from 1.
 */
#include "codec.h"

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the UTF-8 sequence of a printable character (not a C1
// control) that starts at s[i], or 0.
static size_t utf8_length(const std::string &s, size_t i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + i;
  size_t left = s.size() - i;
  // Checks the bound before the read, so a sequence cut short by the end of the string yields 0.
  auto cont = [&](size_t k) { return k < left && (p[k] & 0xc0) == 0x80; };
  // c0 and c1 could start only overlong forms, so the range opens at c2. c2 followed by 80 to 9f
  // is a C1 control: c2 85 gives 0, c2 a0 gives 2.
  if (p[0] >= 0xc2 && p[0] <= 0xdf && cont(1)) return p[0] == 0xc2 && p[1] < 0xa0 ? 0 : 2;
  if (p[0] >= 0xe0 && p[0] <= 0xef && cont(1) && cont(2)) {
    if (p[0] == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (p[0] == 0xed && p[1] >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (p[0] >= 0xf0 && p[0] <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    if (p[0] == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (p[0] == 0xf4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

std::string encode(const std::string &bytes, Form f) {
  static const char digits[] = "0123456789abcdef";
  if (f == Form::raw) return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (f == Form::escape && c >= 0x80) {
      // Text in UTF-8 stays readable.
      size_t n = utf8_length(bytes, i);
      if (n > 0) {
        out.append(bytes, i, n);
        // The loop's own i++ adds the last step.
        i += n - 1;
        continue;
      }
    }
    if (f == Form::escape) {
      // Each continue here goes on to the next byte; only the "\\x" of the default case leaves the
      // switch for the two digits below, so byte 07 becomes \x07.
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default:
          if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
          }
          out += "\\x";
      }
    }
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string describe(const DecodeError &e) {
  std::string s = e.what;
  if (e.at != std::string::npos) s += " at byte " + std::to_string(e.at + 1);
  if (!e.hint.empty()) s += " (" + e.hint + ")";
  return s;
}

static bool bad(DecodeError *err, const char *what, size_t at, const char *hint = "") {
  err->what = what;
  err->at = at;
  err->hint = hint;
  return false;
}

static bool decode_hex(const std::string &text, std::string *out, DecodeError *err) {
  // The first digit of a pair, or -1 between pairs. It outlives white space, so "4 1" gives the
  // single byte 0x41.
  int high = -1;
  for (size_t i = 0; i < text.size(); i++) {
    if (is_space(text[i])) continue;
    int d = hex_digit(text[i]);
    if (d < 0) return bad(err, "not a hex digit", i);
    if (high < 0) {
      high = d;
    } else {
      *out += static_cast<char>(high << 4 | d);
      high = -1;
    }
  }
  if (high >= 0) return bad(err, "odd number of hex digits", std::string::npos);
  return true;
}

static bool decode_escape(const std::string &text, std::string *out, DecodeError *err) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // Kept so that errors point at the backslash rather than at the character after it.
    size_t at = i;
    if (++i == text.size()) return bad(err, "backslash at the end", std::string::npos);
    switch (text[i]) {
      case '\\': *out += '\\'; break;
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case '0': *out += '\0'; break;
      case 'x': {
        // -1 stands for a missing character as well as a wrong one, so a text that ends in "\x4"
        // is refused.
        int h = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int l = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (h < 0 || l < 0) return bad(err, "\\x needs two hex digits", at);
        *out += static_cast<char>(h << 4 | l);
        i += 2;
        break;
      }
      default:
        return bad(err, "unknown escape", at, "use \\\\ \\n \\t \\r \\0 or \\xHH");
    }
  }
  return true;
}

bool decode(const std::string &text, Form f, std::string *out, DecodeError *err) {
  out->clear();
  switch (f) {
    case Form::raw: *out = text; return true;
    case Form::hex: return decode_hex(text, out, err);
    case Form::escape: return decode_escape(text, out, err);
  }
  return false;
}
