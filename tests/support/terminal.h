// terminal.h - a program run on a pseudo-terminal of its own, as from a
// user's shell, with the test at the terminal's other end.
#ifndef VESK_TESTS_SUPPORT_TERMINAL_H
#define VESK_TESTS_SUPPORT_TERMINAL_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

struct TerminalRun {
  pid_t child = -1;
  int master = -1;      // the keyboard and the screen
  int slave = -1;       // the test's own view of the terminal's settings
  std::string output;   // all that was read from the screen so far
};

struct TerminalOptions {
  std::string workingDirectory = ".";
  std::vector<std::pair<std::string, std::string>> environment;
  // Output processing off, so that the program's own CR LF reach the test
  // unchanged; input keeps the usual line editing and echo.
  bool rawOutput = true;
};

// Starts `executable` with `arguments` on a new terminal, without core
// dumps; child is -1 when it could not be started.
TerminalRun StartOnTerminal(const std::string& executable, const std::vector<std::string>& arguments,
                            const TerminalOptions& options = TerminalOptions());
// Reads what the program wrote, waiting up to `firstWait` milliseconds for
// the first bytes and `nextWait` for each later piece.
void ReadAvailable(TerminalRun& run, int firstWait, int nextWait = 0);
// The wait status once the child has ended, or been killed after `seconds`,
// with everything it wrote read.
int Finish(TerminalRun& run, int seconds = 10);
// Closes the test's ends of the terminal.
void CloseTerminal(TerminalRun& run);

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_TERMINAL_H
