// The three forms in which keys and values are typed and printed: raw
// bytes, hexadecimal digits, and text with backslash escapes.
#ifndef VORB_TOOLS_CODEC_H
#define VORB_TOOLS_CODEC_H

#include <string>

enum class Form { raw, hex, escape };

// The bytes written out in form `f`.  The escaped form keeps printable
// ASCII and valid UTF-8 (but C1 controls) as they are.
std::string encode(const std::string &bytes, Form f);

// What is wrong with a text that does not decode.
struct DecodeError {
  std::string what;                  // "odd number of hex digits"
  size_t at = std::string::npos;     // 0-based byte of the text, when one is to blame
  std::string hint;                  // what would be right, or empty
};
// "WHAT at byte N (HINT)", the byte counted from 1.
std::string describe(const DecodeError &e);

// The bytes that `text` stands for.  Hex ignores white space and takes
// either case; escapes are \\ \n \t \r \0 and \xHH.  Returns false with
// `*err` filled in for malformed text.
bool decode(const std::string &text, Form f, std::string *out, DecodeError *err);

#endif  // VORB_TOOLS_CODEC_H
