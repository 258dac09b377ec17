// A test that works in a fresh temporary directory of its own.
#ifndef TESTS_APP_DIRECTORY_FIXTURE_H
#define TESTS_APP_DIRECTORY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "data.h"
#include "files.h"
#include "process.h"
#include "scratch.h"

// The tool's tests live outside the vesk namespace: the support's names
// they use.
using vesk::test::RandomBytes;
using vesk::test::ReadFile;
using vesk::test::ReadFileIfAny;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::test::RunTool;
using vesk::test::StandardInput;
using vesk::test::WriteFile;

class InTemporaryDirectory : public ::testing::Test {
 protected:
  vesk::test::ScratchDirectory scratch_;
  const std::string directory_ = scratch_.path();
};

#endif
