// process.h - runs a tool executable as a child process with chosen
// standard channels and collects what it writes and how it ends; runs a
// piece of the test in a child of its own.
#ifndef VESK_TESTS_SUPPORT_PROCESS_H
#define VESK_TESTS_SUPPORT_PROCESS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

enum class StandardInput { DevNull, HeldOpenPipe, Closed };

struct RunOptions {
  std::string workingDirectory = ".";
  std::vector<std::pair<std::string, std::string>> environment;
  StandardInput input = StandardInput::DevNull;
  // Non-empty: standard input is opened onto this file instead.
  std::string inputFile;
  // Empty: standard output is captured through a pipe. Otherwise the file
  // that standard output is opened onto (e.g. /dev/full); "-" closes it.
  std::string outputFile;
  // With a captured output: stop reading after this many bytes and close
  // the pipe (as `| head -c N` does); 0 reads everything.
  size_t outputReadLimit = 0;
  int timeoutSeconds = 20;
  // Bytes; 0 leaves the file-size limit as it is.
  long fileSizeLimit = 0;
  // SIGXFSZ ignored, so that writes past the limit fail with EFBIG instead
  // of ending a program that does not see to it itself.
  bool ignoreFileSizeSignal = false;
  // When the test runs as root, whom permissions do not bind: run as the
  // ordinary user nobody, through setpriv.
  bool asNobody = false;
};

struct RunResult {
  std::string output;
  std::string errors;
  int exitStatus = -1;    // when the child exited
  int endingSignal = 0;   // when a signal ended it
  bool timedOut = false;
  long peakMemoryKiB = -1;  // the child's peak resident memory
};

RunResult RunTool(const std::string& executable, const std::vector<std::string>& arguments,
                  const RunOptions& options = RunOptions());

// Replaces this process (a child of the test) by `executable` with
// `arguments`, argv[0] being `executable`; exits with 127 when it cannot.
[[noreturn]] void ExecTool(const std::string& executable, const std::vector<std::string>& arguments);

// Starts `executable` with `arguments` in `workingDirectory`, its standard
// channels the test's own, and returns at once: its pid (-1 when it could
// not be started), for a test that stops it midway and waits for it.  In a
// process group of its own, so that kill(-pid, ...) ends what it starts too.
int StartInBackground(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory);

// The first executable `program` on PATH; "" when there is none.
std::string FindOnPath(const std::string& program);

// Runs `body` in a child process, for faults that must not touch the
// test process; its exit status, or -1 when a signal ended it.
int InChild(const std::function<int()>& body);

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_PROCESS_H
