// glob_test.cc - the wildcard matcher of the exclusion patterns, and which
// names a pattern leaves out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glob.h"

namespace vesk {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesAsTheShellDoesWithSlashesOrdinary) {
  const GlobCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},  // case counts
      {"*", "", true},
      {"*", "a/b/c", true},  // '*' takes slashes too
      {"*.o", "x.o", true},
      {"*.o", "src/x.o", true},
      {"*.o", "x.oo", false},
      {"*.o", ".o", true},  // a leading dot is not special
      {"a*b*c", "aXXbYYbc", true},  // the last '*' takes one more byte on a mismatch
      {"a*b*c", "aXXbYYb", false},
      {"**x", "yyx", true},
      {"*x*", "x", true},
      {"?", "", false},
      {"?", "/", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a-c]", "b", false},
      {"[]]", "]", true},  // ']' first stands for itself
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},  // '-' last stands for itself
      {"[z-a]", "m", false},  // an empty range
      {"[[:digit:]]", "7", true},
      {"[[:digit:]]", "x", false},
      {"[[:alpha:][:digit:]_]", "_", true},
      {"[![:space:]]", " ", false},
      {"[[:upper:]]", "\xc3", false},  // no byte above 127 is in a class
      {"[\xc0-\xff]", "\xc3", true},  // ranges by byte value
      {"[[:bogus:]]", ":]", true},  // no such class: '[' ':' 'b' ... and then ']'
      {"[abc", "[abc", true},  // no ']': the '[' is a byte
      {"[abc", "a", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\[a]", "[a]", true},
      {"[\\]]", "]", true},
      {"a\\", "a\\", true},  // a backslash at the end stands for itself
      {"\\a", "a", true},
  };
  for (const GlobCase& test : cases)
    EXPECT_EQ(GlobMatches(test.pattern, test.text), test.matches) << test.pattern << " on " << test.text;
}

// A pattern on which a matcher that backtracks into every star takes
// exponential time.
TEST(Glob, ManyStarsOnALongNameAreDecided) {
  const std::string name(255, 'a');
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  EXPECT_FALSE(GlobMatches(pattern + "b", name));
  EXPECT_TRUE(GlobMatches(pattern, name));
}

TEST(Glob, PatternsLeaveOutWholeNamesAndNamesWithAComponentThatMatches) {
  const struct {
    std::vector<std::string> patterns;
    const char* name;
    bool excluded;
  } cases[] = {
      {{"*.o"}, "a.o", true},
      {{"*.o"}, "src/lib/a.o", true},
      {{"*.o"}, "src/a.o/readme", true},  // a directory of that name
      {{"build"}, "build", true},
      {{"build"}, "x/build/y/z", true},
      {{"build"}, "x/builder", false},
      {{"src/gen"}, "src/gen", true},
      {{"src/gen"}, "top/src/gen", false},  // whole names are matched from the start
      {{"src/*"}, "src/a/b", true},
      {{"x", "y"}, "a/y", true},
      {{}, "a", false},
      {{"*"}, "", false},  // the top given as "." has no name of its own
  };
  for (const auto& test : cases)
    EXPECT_EQ(ExcludedByPatterns(test.patterns, test.name), test.excluded)
        << test.name << " with " << (test.patterns.empty() ? "no pattern" : test.patterns[0]);
}

}  // namespace
}  // namespace vesk
