// test_support.h - a scratch directory per test with file helpers, and
// running the mkvesk command.
#ifndef VESK_TESTS_MKVESK_SUPPORT_H
#define VESK_TESTS_MKVESK_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "files.h"
#include "process.h"
#include "scratch.h"
#include "writer.h"

namespace vesk {

// The support's names that the mkvesk tests use.
using test::RandomBytes;
using test::ReadFile;
using test::TextBytes;

class ScratchTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // Creates parent directories as needed.
  void Write(const std::string& relative, const std::string& bytes) const;
  void MakeDirectory(const std::string& relative) const;
  // Names directly in `relative`, sorted.
  std::vector<std::string> List(const std::string& relative = ".") const;

  test::ScratchDirectory scratch_;
  const std::string root_ = scratch_.path();
};

struct CommandResult {
  int exitCode;  // 128 + n when ended by signal n
  std::string errors;  // stderr
  std::string output;  // stdout
};

// Runs mkvesk (or a copy of it at `program`) with `arguments` in
// `directory`, with standard input from /dev/null.
CommandResult RunMkvesk(const std::string& directory, const std::vector<std::string>& arguments,
                        test::RunOptions options = test::RunOptions(),
                        const std::string& program = MKVESK_PATH);

// A file entry with its data in memory, odd attributes and a comment.
ArchiveEntry FileEntry(const std::string& name, const std::string& data, const std::string& comment = "");

}  // namespace vesk

#endif  // VESK_TESTS_MKVESK_SUPPORT_H
