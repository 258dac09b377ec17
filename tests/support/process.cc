// process.cc
#include "process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace vesk::test {
namespace {

// Runs programs as child processes and gathers their output, exit status and peak memory. RunTool
// sets up the pipes and forks; ExecChild arranges descriptors, limits and environment in the
// child, while the parent drains the pipes with CollectOutput and then reaps the child with
// AwaitChild. The parent must close its copies of the write ends before reading, or the pipes
// would never reach their end. A child that cannot change directory exits with 126, and one that
// cannot execute with 127.
[[noreturn]] void ExecChild(const std::string& executable, const std::vector<std::string>& arguments,
                            const RunOptions& options, int inputFd, int outputFd, int errorFd) {
  if (chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  if (inputFd < 0)
    close(STDIN_FILENO);
  else
    dup2(inputFd, STDIN_FILENO);
  dup2(errorFd, STDERR_FILENO);
  if (outputFd < 0)
    close(STDOUT_FILENO);
  else
    dup2(outputFd, STDOUT_FILENO);
  // Must follow the dup2 calls, which still need the originals. It also drops descriptors the test
  // program opened without close-on-exec.
  for (int fd = 3; fd < 64; ++fd) close(fd);
  // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
  // instead of killing the tool.
  if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
  if (options.fileSizeLimit > 0) {
    struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                           static_cast<rlim_t>(options.fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  for (const auto& variable : options.environment)
    setenv(variable.first.c_str(), variable.second.c_str(), 1);
  // Set after the caller's variables, so it overrides an LC_ALL among them.
  setenv("LC_ALL", "C", 1);
  ExecTool(executable, arguments);
}

int OpenOutputFile(const std::string& name) {
  // For "-" the result is -1, which makes ExecChild close standard output.
  return name == "-" ? -1 : open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

double Now() {
  struct timespec now;
  // The monotonic clock keeps the deadline unaffected by changes to the system time.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Reads from the pipes until both ends are closed or the time is up.
void CollectOutput(int outputPipe, int errorPipe, const RunOptions& options, RunResult& result) {
  double deadline = Now() + options.timeoutSeconds;
  while (outputPipe >= 0 || errorPipe >= 0) {
    if (Now() > deadline) {
      result.timedOut = true;
      break;
    }
    // poll skips negative descriptors, so a pipe already closed can keep its place in the array.
    struct pollfd fds[2] = {{outputPipe, POLLIN, 0}, {errorPipe, POLLIN, 0}};
    // Waking at least every 100 ms lets the deadline be checked while the child is silent.
    if (poll(fds, 2, 100) <= 0) continue;
    int* pipes[2] = {&outputPipe, &errorPipe};
    std::string* sinks[2] = {&result.output, &result.errors};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included; the read then returns 0 and the pipe is
      // closed below.
      if (*pipes[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t count = read(*pipes[i], buffer, sizeof buffer);
      if (count > 0) sinks[i]->append(buffer, static_cast<size_t>(count));
      // Only standard output has a limit. With a limit of 10, 8 bytes held and 5 more read, the 13
      // are cut to 10 and the pipe is closed, so the tool's later writes meet a broken pipe.
      bool limitReached = i == 0 && options.outputReadLimit > 0 &&
                          result.output.size() >= options.outputReadLimit;
      if (limitReached) result.output.resize(options.outputReadLimit);
      if (count <= 0 || limitReached) {
        close(*pipes[i]);
        *pipes[i] = -1;
      }
    }
  }
  if (outputPipe >= 0) close(outputPipe);
  if (errorPipe >= 0) close(errorPipe);
}

void AwaitChild(pid_t child, bool kill_it, RunResult& result) {
  // The kill comes first, since waiting for a child that ran out of time could block.
  if (kill_it) kill(child, SIGKILL);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) == child) result.peakMemoryKiB = usage.ru_maxrss;
  // A child either exits or is ended by a signal, so at most one of the two fields is set.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.endingSignal = WTERMSIG(status);
}

// setpriv's command line for `executable` run as nobody.
std::vector<std::string> AsNobody(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::string nobody = "65534";
  std::vector<std::string> command = {"--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", executable};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

}  // namespace

RunResult RunTool(const std::string& executable, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
  // Without root the identity cannot be changed, and the tool runs as the current user.
  if (options.asNobody && geteuid() == 0) {
    RunOptions asNobody = options;
    // Cleared so that the inner call does not wrap the command again. The remaining options apply
    // to setpriv and carry over to the tool it executes.
    asNobody.asNobody = false;
    return RunTool(FindOnPath("setpriv"), AsNobody(executable, arguments), asNobody);
  }
  int inputPipe[2], outputPipe[2] = {-1, -1}, errorPipe[2];
  pipe2(inputPipe, O_CLOEXEC);
  pipe2(errorPipe, O_CLOEXEC);
  bool captured = options.outputFile.empty();
  if (captured) pipe2(outputPipe, O_CLOEXEC);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int outputFd = captured ? outputPipe[1] : OpenOutputFile(options.outputFile);
  int inputFile = options.inputFile.empty() ? -1 : open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
  // An opened input file takes precedence over the kind of input asked for; -1 makes ExecChild
  // close standard input.
  int inputFd = inputFile >= 0                                 ? inputFile
                : options.input == StandardInput::DevNull      ? devNull
                : options.input == StandardInput::HeldOpenPipe ? inputPipe[0]
                                                               : -1;

  // Linux counts in the child's peak the pages this process holds at the
  // fork: what the heap keeps of a test's large archive built in memory
  // goes back first.
  malloc_trim(0);
  pid_t child = fork();
  if (child == 0) ExecChild(executable, arguments, options, inputFd, outputFd, errorPipe[1]);

  close(devNull);
  if (inputFile >= 0) close(inputFile);
  close(inputPipe[0]);
  close(errorPipe[1]);
  if (outputFd >= 0) close(outputFd);
  RunResult result;
  CollectOutput(captured ? outputPipe[0] : -1, errorPipe[0], options, result);
  AwaitChild(child, result.timedOut, result);
  close(inputPipe[1]);  // held open until the end: the tool must not wait for it
  return result;
}

void ExecTool(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(executable.c_str(), argv.data());
  // Reached only when execv fails. _exit avoids running the exit handlers and flushing the buffers
  // copied from the parent.
  _exit(127);
}

int StartInBackground(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory) {
  const pid_t child = fork();
  if (child != 0) return child;
  // The child leads a group numbered like its process id, so a signal sent to the negated id also
  // reaches its descendants in that group.
  setpgid(0, 0);
  if (chdir(workingDirectory.c_str()) != 0) _exit(126);
  ExecTool(executable, arguments);
}

std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  const std::string directories = path != nullptr ? path : "";
  for (size_t start = 0; start <= directories.size();) {
    // The last directory has no colon after it, so the search result is capped at the length. For
    // "/bin:/usr/bin" the pieces end at 4 and 13, and the next start, 14, ends the loop.
    const size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int InChild(const std::function<int()>& body) {
  const pid_t child = fork();
  // Only the low eight bits of the result survive, so 256 would arrive as 0.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesk::test
