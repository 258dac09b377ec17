// Runs a tool executable as a child process with chosen standard channels
// and collects what it writes and how it ends.
#ifndef TESTS_APP_TOOL_RUNNER_H
#define TESTS_APP_TOOL_RUNNER_H

#include <string>
#include <utility>
#include <vector>

enum class StandardInput { DevNull, HeldOpenPipe, Closed };

struct RunOptions {
  std::string workingDirectory = ".";
  std::vector<std::pair<std::string, std::string>> environment;
  StandardInput input = StandardInput::DevNull;
  // Empty: standard output is captured through a pipe. Otherwise the file
  // that standard output is opened onto (e.g. /dev/full); "-" closes it.
  std::string outputFile;
  // With a captured output: stop reading after this many bytes and close
  // the pipe (as `| head -c N` does); 0 reads everything.
  size_t outputReadLimit = 0;
  int timeoutSeconds = 20;
  // Bytes; 0 leaves the file-size limit as it is.
  long fileSizeLimit = 0;
};

struct RunResult {
  std::string output;
  std::string errors;
  int exitStatus = -1;    // when the child exited
  int endingSignal = 0;   // when a signal ended it
  bool timedOut = false;
};

RunResult RunTool(const std::string& executable, const std::vector<std::string>& arguments,
                  const RunOptions& options = RunOptions());

// A fresh directory below the system's temporary one, removed with its
// contents by RemoveTree.
std::string MakeTemporaryDirectory();
void RemoveTree(const std::string& path);

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);

#endif
