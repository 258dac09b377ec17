// escaped.cc - control bytes of names shown as \xHH.
#include "escaped.h"

namespace vesk {
namespace {

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string Escaped(const std::string& text) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that the shift below gives an index of 0 to 15 whatever the byte: 0x1B splits
    // into 1 and 11 and is shown as \x1b.
    const auto byte = static_cast<unsigned char>(c);
    // Without the doubling, a name holding the four characters \x0a would look the same as one
    // holding a newline.
    if (byte == '\\') {
      shown += "\\\\";
    } else if (IsControlByte(byte)) {
      shown += "\\x";
      shown += kHexDigits[byte >> 4];
      shown += kHexDigits[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string Quoted(const std::string& text) { return "'" + Escaped(text) + "'"; }

}  // namespace vesk
