// glob.h - shell wildcards on stored names, for leaving entries out of a
// walk.  The matcher is the project's own so that a pattern means the same
// on every platform, and its time stays bounded by the pattern's length
// times the name's, whatever either holds.
#ifndef VESK_GLOB_H
#define VESK_GLOB_H

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Whether `text` matches the shell wildcard `pattern` whole, byte by byte:
// '*' any run of bytes, '/' included; '?' any one byte; "[...]" one byte of
// a set ("a-z" ranges by byte value, "[:digit:]" and the other C-locale
// classes, '!' or '^' first for the complement, ']' first for itself); a
// backslash makes the next byte stand for itself.  A '[' without its ']',
// and a backslash at the end, stand for themselves.  A leading '.' is not
// special.
bool GlobMatches(std::string_view pattern, std::string_view text);

// Whether one of `patterns` matches the stored `name` whole or one of its
// components ("*.o" matches "src/a.o", "build" matches "x/build/y").
bool ExcludedByPatterns(const std::vector<std::string>& patterns, const std::string& name);

}  // namespace vesk

#endif  // VESK_GLOB_H
