// The three forms in which keys and values are typed and printed: raw
// bytes, hexadecimal digits, and text with backslash escapes.
#ifndef VORB_TOOLS_CODEC_H
#define VORB_TOOLS_CODEC_H

#include <string>

enum class Form { raw, hex, escape };

// The bytes written out in form `f`.
std::string encode(const std::string &bytes, Form f);

// The bytes that `text` stands for.  Hex ignores white space and takes
// either case; escapes are \\ \n \t \r \0 and \xHH.  Returns false with a
// message in `err` for malformed text.
bool decode(const std::string &text, Form f, std::string *out, std::string *err);

#endif  // VORB_TOOLS_CODEC_H
