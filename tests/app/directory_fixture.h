// A test that works in a fresh temporary directory of its own.
#ifndef TESTS_APP_DIRECTORY_FIXTURE_H
#define TESTS_APP_DIRECTORY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "tool_runner.h"

class InTemporaryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = MakeTemporaryDirectory();
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override { RemoveTree(directory_); }

  std::string directory_;
};

#endif
