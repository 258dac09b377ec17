// Pieces of the tool's output that many expectations share.
#ifndef TESTS_APP_EXPECTED_OUTPUT_H
#define TESTS_APP_EXPECTED_OUTPUT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "process.h"

const std::string Usage =
    "\r\nDVKDLL.   This is a simple example of DEVESK.DLL usage\r\n"
    "\r\nSyntax:\r\n"
    "\r\nDVKDLL X <Archive>     extract archive contents"
    "\r\nDVKDLL T <Archive>     test archive contents"
    "\r\nDVKDLL P <Archive>     print archive contents to stdout"
    "\r\nDVKDLL L <Archive>     view archive contents\r\n";

const std::string TableHead =
    "\r\nFile                       Size"
    "\r\n-------------------------------";

inline std::string CommentBlock(const std::string& text) { return "\r\nComment:\r\n" + text + "\r\n\r\n"; }

// The progress line's name field: right-aligned in 45 columns.
inline std::string NameField(const std::string& name) {
  return std::string(name.size() < 45 ? 45 - name.size() : 0, ' ') + name;
}

inline std::string PromptFor(const std::string& volume) {
  return "\r\nInsert disk with " + volume + " and press 'Enter' or enter 'Q' to exit ";
}

// 0123456789 repeated: a comment whose cut shows where it fell.
inline std::string Digits(size_t count) {
  std::string digits;
  for (size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + i % 10);
  return digits;
}

// Equal outputs; a large mismatch is told by its first differing byte, since
// gtest's line diff of two outputs of megabytes takes gigabytes.
inline void ExpectSameOutput(const std::string& got, const std::string& expected) {
  constexpr size_t kDiffableSize = 64 * 1024;
  if (got.size() <= kDiffableSize && expected.size() <= kDiffableSize) {
    EXPECT_EQ(got, expected);
    return;
  }
  if (got == expected) return;
  const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const size_t at = size_t(differ.first - got.begin());
  const size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << "outputs of " << got.size() << " and " << expected.size()
                << " bytes differ from byte " << at << ":\n  got      ..."
                << ::testing::PrintToString(got.substr(from, 160)) << "\n  expected ..."
                << ::testing::PrintToString(expected.substr(from, 160));
}

// The whole output, the status, and nothing on standard error (where the
// scripted engine also reports a broken calling order).
inline void ExpectRun(const vesk::test::RunResult& result, const std::string& output, int exitStatus) {
  EXPECT_FALSE(result.timedOut);
  ExpectSameOutput(result.output, output);
  EXPECT_EQ(result.exitStatus, exitStatus);
  EXPECT_EQ(result.errors, "");
}

#endif
