// library_test.cc - what the library tells of itself (the text of each
// result code), and the parameters it only reads taking constant text.
#include <gtest/gtest.h>

#include <string>

#include "devesk.h"

namespace {

TEST(Library, ResultTextNamesEachCodeAndNoOther) {
  const struct {
    int32_t code;
    const char* text;
  } codes[] = {
      {ResultSuccess, "success"},
      {ResultEndOfArchive, "end of archive"},
      {ResultNoMemory, "out of memory"},
      {ResultBadData, "damaged data"},
      {ResultBadArchive, "not a VESK archive, or a wrong volume"},
      {ResultUnknownFormat, "unknown format"},
      {ResultOpenError, "cannot open"},
      {ResultCreateError, "cannot create output"},
      {ResultCloseError, "cannot close output"},
      {ResultReadError, "read error"},
      {ResultWriteError, "write error"},
      {ResultAborted, "stopped by a callback"},
      {ResultBadCall, "bad call"},
      {ResultBadInput, "cannot be stored in an archive"},
      {ResultNotFound, "no such entry"},
      {1, "unknown result code"},
      {9, "unknown result code"},
      {ResultNotFound + 1, "unknown result code"},
      {-1, "unknown result code"},
      {INT32_MIN, "unknown result code"},
  };
  for (const auto& code : codes) EXPECT_STREQ(VESKResultText(code.code), code.text) << code.code;
}

// String literals where the library only reads: each call would be
// refused by a C++ compiler if its parameter were a plain char*.
TEST(Library, ParametersOnlyReadTakeConstantText) {
  const WriteEntryRecord entry{};
  EXPECT_EQ(VESKProcessFile(nullptr, OperationExtract, "destination", "name"), ResultBadCall);
  EXPECT_EQ(VESKAddPath(nullptr, "directory", "path", nullptr), ResultBadCall);
  EXPECT_EQ(VESKExcludePattern(nullptr, "*.o"), ResultBadCall);
  EXPECT_EQ(VESKAddFile(nullptr, &entry, "source"), ResultBadCall);
  EXPECT_EQ(VESKAddData(nullptr, &entry, nullptr), ResultBadCall);
  EXPECT_EQ(VESKAddDirectory(nullptr, &entry), ResultBadCall);
  EXPECT_EQ(VESKAddLink(nullptr, &entry, "target"), ResultBadCall);
  EXPECT_EQ(VESKSetEntryComment(nullptr, "name", "comment", 7), ResultBadCall);
  char shown[16];
  EXPECT_EQ(VESKEscapeText("a\\b\x01", shown, sizeof shown), 8);
  EXPECT_STREQ(shown, "a\\\\b\\x01");
}

}  // namespace
