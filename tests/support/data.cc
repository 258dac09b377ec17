// data.cc
#include "data.h"

#include <random>

namespace vesk::test {

// Fills strings from a std::mt19937, whose number sequence the C++ standard fixes for a given
// seed.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char(generator());
  return bytes;
}

std::string TextBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "volume ", "entry ", "header ", "stream ", "data ", "\n"};
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < size) text += kWords[generator() % 7];
  // The last word may overshoot: for size 10, "archive " twice makes 16 bytes, cut here to 10.
  text.resize(size);
  return text;
}

}  // namespace vesk::test
