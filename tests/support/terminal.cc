// terminal.cc
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "process.h"

namespace vesk::test {
namespace {

// Runs a tool on a pseudo-terminal. StartOnTerminal forks it, and the child sets up the terminal
// here before the exec. The caller gathers output with ReadAvailable, reaps the child with Finish
// and then releases both ends with CloseTerminal.
[[noreturn]] void ExecOnTerminal(const std::string& executable, const std::vector<std::string>& arguments,
                                 const TerminalOptions& options) {
  if (options.rawOutput) {
    struct termios settings;
    tcgetattr(STDIN_FILENO, &settings);
    // Without output processing a "\n" reaches the master as it is, not as "\r\n".
    settings.c_oflag &= ~OPOST;
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  }
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  for (const auto& variable : options.environment) setenv(variable.first.c_str(), variable.second.c_str(), 1);
  if (chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  ExecTool(executable, arguments);
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

TerminalRun StartOnTerminal(const std::string& executable, const std::vector<std::string>& arguments,
                            const TerminalOptions& options) {
  TerminalRun run;
  run.child = forkpty(&run.master, nullptr, nullptr, nullptr);
  if (run.child == 0) ExecOnTerminal(executable, arguments, options);
  // Holding the slave open keeps reads of the master from failing with EIO once the child has
  // exited.
  if (run.child > 0) run.slave = open(ptsname(run.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return run;
}

void ReadAvailable(TerminalRun& run, int firstWait, int nextWait) {
  struct pollfd ready = {run.master, POLLIN, 0};
  // The first wait allows for a slow start; after that, a silence of `nextWait` ms ends the
  // reading.
  for (int wait = firstWait; poll(&ready, 1, wait) > 0; wait = nextWait) {
    char buffer[4096];
    const ssize_t count = read(run.master, buffer, sizeof buffer);
    if (count <= 0) return;
    run.output.append(buffer, static_cast<size_t>(count));
  }
}

int Finish(TerminalRun& run, int seconds) {
  int status = 0;
  // Output is read during the wait, because a child blocked on a full terminal could not exit.
  const double deadline = Now() + seconds;
  while (waitpid(run.child, &status, WNOHANG) == 0 && Now() < deadline) ReadAvailable(run, 10);
  // If the loop already reaped the child, this gives -1 and `status` keeps its value; 0 means it
  // is still running.
  if (waitpid(run.child, &status, WNOHANG) == 0) {
    kill(run.child, SIGKILL);
    waitpid(run.child, &status, 0);
  }
  ReadAvailable(run, 0);
  return status;
}

void CloseTerminal(TerminalRun& run) {
  for (int* fd : {&run.master, &run.slave}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace vesk::test
