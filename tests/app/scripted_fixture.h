// A temporary directory with a script for the scripted engine, and runs of
// the tool built on it.
#ifndef TESTS_APP_SCRIPTED_FIXTURE_H
#define TESTS_APP_SCRIPTED_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"

class ScriptedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = MakeTemporaryDirectory();
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override { RemoveTree(directory_); }

  std::string ScriptPath() const { return directory_ + "/script"; }
  std::string LogPath() const { return directory_ + "/calls.log"; }

  // Each run starts with an empty call log.
  void PrepareScript(const std::string& script) {
    WriteFile(ScriptPath(), script);
    RemoveTree(LogPath());
  }

  std::vector<std::pair<std::string, std::string>> ScriptEnvironment() const {
    return {{"VESK_SCRIPT", ScriptPath()}, {"VESK_SCRIPT_LOG", LogPath()}};
  }

  RunResult Run(const std::string& script, const std::vector<std::string>& arguments,
                RunOptions options = RunOptions()) {
    PrepareScript(script);
    options.workingDirectory = directory_;
    options.environment = ScriptEnvironment();
    return RunTool(SCRIPTED_TOOL, arguments, options);
  }

  std::string CallLog() const { return ReadFile(LogPath()); }

  std::string directory_;
};

// The progress line's name field: right-aligned in 45 columns.
inline std::string NameField(const std::string& name) {
  return std::string(name.size() < 45 ? 45 - name.size() : 0, ' ') + name;
}

#endif
