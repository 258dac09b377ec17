#include "console_posix.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "descriptor_io.h"

namespace {

struct StandardDescriptor {
  int descriptor;
};

StandardDescriptor standardInput = {STDIN_FILENO};
StandardDescriptor standardOutput = {STDOUT_FILENO};

int DescriptorOf(HANDLE handle) {
  if (handle == &standardInput || handle == &standardOutput)
    return static_cast<StandardDescriptor*>(handle)->descriptor;
  return -1;
}

// The terminal as it was before the wait; the signal handler puts it back.
struct termios terminalBeforeWait;
int waitingTerminal = -1;

const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const size_t endingSignalCount = sizeof endingSignals / sizeof endingSignals[0];
struct sigaction actionsBeforeWait[endingSignalCount];

// SA_RESETHAND and SA_NODEFER make the raise() end the process with the
// signal's default disposition, as if the tool had never caught it.
void RestoreTerminalAndEnd(int signalNumber) {
  tcsetattr(waitingTerminal, TCSANOW, &terminalBeforeWait);
  raise(signalNumber);
}

void CatchEndingSignals() {
  struct sigaction restoring;
  memset(&restoring, 0, sizeof restoring);
  restoring.sa_handler = RestoreTerminalAndEnd;
  restoring.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&restoring.sa_mask);
  for (size_t i = 0; i < endingSignalCount; ++i) {
    sigaction(endingSignals[i], nullptr, &actionsBeforeWait[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (actionsBeforeWait[i].sa_handler != SIG_IGN)
      sigaction(endingSignals[i], &restoring, nullptr);
  }
}

void ReleaseEndingSignals() {
  for (size_t i = 0; i < endingSignalCount; ++i)
    sigaction(endingSignals[i], &actionsBeforeWait[i], nullptr);
}

// Key-at-a-time, silent input for the wait; false when the descriptor is
// not a terminal.
bool EnterKeyMode(int descriptor) {
  if (tcgetattr(descriptor, &terminalBeforeWait) != 0) return false;
  struct termios keyMode = terminalBeforeWait;
  keyMode.c_lflag &= ~(ICANON | ECHO);
  keyMode.c_cc[VMIN] = 1;
  keyMode.c_cc[VTIME] = 0;
  waitingTerminal = descriptor;
  CatchEndingSignals();
  if (tcsetattr(descriptor, TCSANOW, &keyMode) == 0) return true;
  ReleaseEndingSignals();
  return false;
}

void LeaveKeyMode(int descriptor) {
  tcsetattr(descriptor, TCSANOW, &terminalBeforeWait);
  ReleaseEndingSignals();
}

ssize_t ReadKeys(int descriptor, unsigned char* keys, size_t capacity) {
  ssize_t count;
  do {
    count = read(descriptor, keys, capacity);
  } while (count < 0 && errno == EINTR);
  return count;
}

INPUT_RECORD KeyDownEvent(unsigned char key) {
  INPUT_RECORD event;
  memset(&event, 0, sizeof event);
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = TRUE;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.uChar.AsciiChar = static_cast<CHAR>(key);
  return event;
}

}  // namespace

HANDLE GetStdHandle(DWORD whichHandle) {
  if (whichHandle == STD_INPUT_HANDLE) return &standardInput;
  if (whichHandle == STD_OUTPUT_HANDLE) return &standardOutput;
  return INVALID_HANDLE_VALUE;
}

BOOL ReadConsoleInputA(HANDLE consoleInput, INPUT_RECORD* events, DWORD length,
                       DWORD* eventsRead) {
  *eventsRead = 0;
  int descriptor = DescriptorOf(consoleInput);
  if (descriptor < 0 || length == 0 || !EnterKeyMode(descriptor)) return FALSE;
  unsigned char keys[64];
  ssize_t count = ReadKeys(descriptor, keys, length < sizeof keys ? length : sizeof keys);
  LeaveKeyMode(descriptor);
  if (count <= 0) return FALSE;
  for (ssize_t i = 0; i < count; ++i) events[i] = KeyDownEvent(keys[i]);
  *eventsRead = static_cast<DWORD>(count);
  return TRUE;
}

BOOL WriteConsoleA(HANDLE consoleOutput, const void* buffer, DWORD length,
                   DWORD* written, void*) {
  DWORD mode;
  *written = 0;
  if (!GetConsoleMode(consoleOutput, &mode)) return FALSE;
  return WriteFile(consoleOutput, buffer, length, written, nullptr);
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
  *mode = 0;
  int descriptor = DescriptorOf(console);
  return descriptor >= 0 && isatty(descriptor) ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written, void*) {
  size_t done = 0;
  int descriptor = DescriptorOf(file);
  int error = descriptor < 0 ? EBADF : WriteWhole(descriptor, buffer, length, &done);
  *written = static_cast<DWORD>(done);
  return error == 0 ? TRUE : FALSE;
}
