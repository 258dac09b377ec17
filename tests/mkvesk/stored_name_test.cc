// stored_name_test.cc - a PATH's stored name: made relative, with what
// could lead out of the destination dropped and told.
#include <gtest/gtest.h>

#include <string>

#include "scan.h"

namespace vesk {
namespace {

TEST(StoredName, DropsALeadingSlashAndAllUpToTheLastDotDot) {
  const struct {
    const char* path;
    const char* dropped;
    const char* name;
  } kCases[] = {
      {"a/./b/", "", "a/b"},         {"/abs/x", "/", "abs/x"},  {"//x", "//", "x"},
      {"../x", "../", "x"},          {"a/../b/c", "a/../", "b/c"}, {"/../x/../y", "/../x/../", "y"},
      {"a/b/..", "a/b/..", ""},      {"..", "..", ""},          {"/", "/", ""},
      {"a..b/..c", "", "a..b/..c"},
  };
  for (const auto& c : kCases) {
    std::string name;
    EXPECT_EQ(StoredName(c.path, &name), c.dropped) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace vesk
