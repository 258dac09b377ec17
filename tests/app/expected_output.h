// Pieces of the tool's output that many expectations share.
#ifndef TESTS_APP_EXPECTED_OUTPUT_H
#define TESTS_APP_EXPECTED_OUTPUT_H

#include <gtest/gtest.h>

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

// The whole output, the status, and nothing on standard error (where the
// scripted engine also reports a broken calling order).
inline void ExpectRun(const vesk::test::RunResult& result, const std::string& output, int exitStatus) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.output, output);
  EXPECT_EQ(result.exitStatus, exitStatus);
  EXPECT_EQ(result.errors, "");
}

#endif
