// case_names.cc
#include "case_names.h"

#include <cctype>

namespace vesk::test {

// Replaces each character other than a letter or digit, so "a-b c" becomes "a_b_c".
std::string TestName(const std::string& what) {
  std::string name = what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace vesk::test
