// escaped.h - names and other text made safe to print on a terminal, for
// every message of the writer (libdevesk's VESKEscapeText hands it to
// callers such as mkvesk).
#ifndef VESK_ESCAPED_H
#define VESK_ESCAPED_H

#include <string>

namespace vesk {

// `text` with each control byte (1-31 and 127) shown as \xHH with lower-case
// hex digits and each backslash doubled, so that the result reads back to
// exactly one text.  NUL is shown as \x00 too.  Bytes 128-255 are left as
// they are: they are the letters of UTF-8 and of 8-bit code pages.
std::string Escaped(const std::string& text);

// Escaped(text) between single quotes, as messages show a name.
std::string Quoted(const std::string& text);

}  // namespace vesk

#endif  // VESK_ESCAPED_H
