// escaped_test.cc - how messages show names: control bytes as \xHH, a
// backslash doubled, every other byte as it is.
#include <gtest/gtest.h>

#include <string>

#include "escaped.h"

namespace vesk {
namespace {

TEST(Escaped, ShowsControlBytesAndBackslashesOnly) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},  // would set the terminal's title
      {"a\r\n Ok", "a\\x0d\\x0a Ok"},               // would forge a line
      {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"tab\there", "tab\\x09here"},
      {"back\\slash", "back\\\\slash"},
      // Written as the escape of ESC, it must not read as one.
      {"\\x1b", "\\\\x1b"},
      {" ~'\"", " ~'\""},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // UTF-8 and 8-bit code pages stay
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.text), c.shown) << c.shown;
  EXPECT_EQ(Quoted("a\x1b"), "'a\\x1b'");
}

}  // namespace
}  // namespace vesk
