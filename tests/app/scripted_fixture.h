// A temporary directory with a script for the scripted engine, and runs of
// the tool built on it.
#ifndef TESTS_APP_SCRIPTED_FIXTURE_H
#define TESTS_APP_SCRIPTED_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "expected_output.h"
#include "process.h"

class ScriptedTool : public InTemporaryDirectory {
 protected:
  std::string ScriptPath() const { return directory_ + "/script"; }
  std::string LogPath() const { return directory_ + "/calls.log"; }
  std::string WriteLogPath() const { return directory_ + "/writes.log"; }

  // Each run starts with empty logs.
  void PrepareScript(const std::string& script) {
    WriteFile(ScriptPath(), script);
    std::error_code ignored;
    std::filesystem::remove(LogPath(), ignored);
    std::filesystem::remove(WriteLogPath(), ignored);
  }

  std::vector<std::pair<std::string, std::string>> ScriptEnvironment() const {
    return {{"VESK_SCRIPT", ScriptPath()}, {"VESK_SCRIPT_LOG", LogPath()},
            {"VESK_WRITE_LOG", WriteLogPath()}};
  }

  RunResult Run(const std::string& script, const std::vector<std::string>& arguments,
                RunOptions options = RunOptions()) {
    PrepareScript(script);
    options.workingDirectory = directory_;
    options.environment = ScriptEnvironment();
    return RunTool(SCRIPTED_TOOL, arguments, options);
  }

  std::string CallLog() const { return ReadFileIfAny(LogPath()); }

  // The tool's write() calls to standard output, each with its bytes.
  std::vector<std::string> OutputWrites() const {
    std::string log = ReadFileIfAny(WriteLogPath());
    std::vector<std::string> writes;
    size_t next = 0;
    while (next < log.size()) {
      size_t colon = log.find(':', next);
      size_t length = std::stoul(log.substr(next, colon - next));
      writes.push_back(log.substr(colon + 1, length));
      next = colon + 1 + length;
    }
    return writes;
  }
};

#endif
