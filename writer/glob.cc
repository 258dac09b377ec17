// glob.cc - the wildcard matcher.
#include "glob.h"

#include <cctype>
#include <algorithm>

namespace vesk {
namespace {

struct CharacterClass {
  const char* name;
  int (*test)(int);
};

// The classes of the C locale; bytes above 127 are in none of them.
bool InClass(std::string_view name, unsigned char c, bool* known) {
  static const CharacterClass kClasses[] = {
      {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
      {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
      {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
  for (const CharacterClass& characterClass : kClasses) {
    if (name != characterClass.name) continue;
    *known = true;
    return c < 128 && characterClass.test(c) != 0;
  }
  *known = false;
  return false;
}

// The byte at `*at`, taking a backslash as making the next byte itself;
// `*at` moves past it.
unsigned char TakeByte(std::string_view pattern, size_t* at) {
  if (pattern[*at] == '\\' && *at + 1 < pattern.size()) ++*at;
  return static_cast<unsigned char>(pattern[(*at)++]);
}

enum class Bracket { NotOne, Matches, DoesNotMatch };

// Reads the set that opens with the '[' at `open` and says whether `c` is
// in it; `*end` gets the index past its ']'.  NotOne: there is no ']' to
// close it, so the '[' is a byte like any other.
Bracket MatchBracket(std::string_view pattern, size_t open, unsigned char c, size_t* end) {
  size_t at = open + 1;
  const bool complement = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
  if (complement) ++at;
  bool matched = false;
  for (bool first = true; at < pattern.size(); first = false) {
    if (pattern[at] == ']' && !first) {
      *end = at + 1;
      return matched != complement ? Bracket::Matches : Bracket::DoesNotMatch;
    }
    if (pattern.compare(at, 2, "[:") == 0) {
      const size_t close = pattern.find(":]", at + 2);
      bool known = false;
      if (close != std::string_view::npos) {
        const bool in = InClass(pattern.substr(at + 2, close - at - 2), c, &known);
        if (known) {
          matched = matched || in;
          at = close + 2;
          continue;
        }
      }
    }
    const unsigned char low = TakeByte(pattern, &at);
    unsigned char high = low;
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
      ++at;
      high = TakeByte(pattern, &at);
    }
    matched = matched || (c >= low && c <= high);
  }
  return Bracket::NotOne;
}

// Whether the one element of `pattern` at `*at` (not a '*') matches `c`;
// `*at` moves past the element.
bool MatchElement(std::string_view pattern, size_t* at, unsigned char c) {
  if (pattern[*at] == '?') {
    ++*at;
    return true;
  }
  if (pattern[*at] == '[') {
    size_t end = 0;
    const Bracket bracket = MatchBracket(pattern, *at, c, &end);
    if (bracket != Bracket::NotOne) {
      *at = end;
      return bracket == Bracket::Matches;
    }
  }
  return TakeByte(pattern, at) == c;
}

}  // namespace

// Every element but '*' takes exactly one byte, so on a mismatch only the
// last '*' needs to take one byte more: no deeper backtracking can find a
// match that this misses.
bool GlobMatches(std::string_view pattern, std::string_view text) {
  constexpr size_t kNoStar = std::string_view::npos;
  size_t at = 0;
  size_t t = 0;
  size_t afterStar = kNoStar;
  size_t starTaken = 0;
  while (t < text.size()) {
    if (at < pattern.size() && pattern[at] == '*') {
      afterStar = ++at;
      starTaken = t;
      continue;
    }
    if (at < pattern.size() && MatchElement(pattern, &at, static_cast<unsigned char>(text[t]))) {
      ++t;
      continue;
    }
    if (afterStar == kNoStar) return false;
    at = afterStar;
    t = ++starTaken;
  }
  while (at < pattern.size() && pattern[at] == '*') ++at;
  return at == pattern.size();
}

bool ExcludedByPatterns(const std::vector<std::string>& patterns, const std::string& name) {
  if (name.empty()) return false;
  const bool oneComponent = name.find('/') == std::string::npos;
  for (const std::string& pattern : patterns) {
    if (GlobMatches(pattern, name)) return true;
    if (oneComponent) continue;
    for (size_t start = 0; start <= name.size();) {
      const size_t slash = std::min(name.find('/', start), name.size());
      if (GlobMatches(pattern, std::string_view(name).substr(start, slash - start))) return true;
      start = slash + 1;
    }
  }
  return false;
}

}  // namespace vesk
