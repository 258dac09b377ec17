#include "console_posix.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "descriptor_io.h"
#include "devesk.h"
#include "terminal_keys.h"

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

// The terminal's settings from before the wait, and its descriptor while
// the tool waits (-1 otherwise): the signal handler puts them back.
struct termios terminalBeforeWait;
volatile sig_atomic_t waitingTerminal = -1;

// Those that end the process when no one catches them, and that others
// send to stop it.
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                             SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

// The extractions' temporary names go and the terminal is put back; then
// SA_RESETHAND and SA_NODEFER make the raise() end the process with the
// signal's default disposition, as if the tool had never caught it. The
// other ending signals wait meanwhile.
void CleanUpAndEnd(int signalNumber) {
  VESKRemoveTemporaries();
  if (waitingTerminal >= 0) tcsetattr(waitingTerminal, TCSANOW, &terminalBeforeWait);
  raise(signalNumber);
}

// Key-at-a-time, silent input for the wait, with flow control off so that
// Ctrl+S and Ctrl+Q reach the tool as keys; false when the descriptor is
// not a terminal.
bool EnterKeyMode(int descriptor) {
  if (tcgetattr(descriptor, &terminalBeforeWait) != 0) return false;
  struct termios keyMode = terminalBeforeWait;
  keyMode.c_lflag &= ~(ICANON | ECHO);
  keyMode.c_iflag &= ~IXON;
  keyMode.c_cc[VMIN] = 1;
  keyMode.c_cc[VTIME] = 0;
  waitingTerminal = descriptor;
  if (tcsetattr(descriptor, TCSANOW, &keyMode) == 0) return true;
  waitingTerminal = -1;
  return false;
}

void LeaveKeyMode(int descriptor) {
  tcsetattr(descriptor, TCSANOW, &terminalBeforeWait);
  waitingTerminal = -1;
}

INPUT_RECORD KeyDownEvent(CHAR character, DWORD controlKeyState) {
  INPUT_RECORD event;
  memset(&event, 0, sizeof event);
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = TRUE;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.uChar.AsciiChar = character;
  event.Event.KeyEvent.dwControlKeyState = controlKeyState;
  return event;
}

// As the console reports a key press: the key-down of each modifier held,
// in this order, with the modifiers down so far, then the key's own.
DWORD KeyDownEvents(const KeyPress& key, INPUT_RECORD* events, DWORD capacity) {
  static const DWORD modifierOrder[] = {LEFT_ALT_PRESSED, LEFT_CTRL_PRESSED};
  DWORD count = 0;
  DWORD held = 0;
  for (DWORD modifier : modifierOrder) {
    if ((key.modifiers & modifier) == 0) continue;
    held |= modifier;
    if (count < capacity) events[count++] = KeyDownEvent('\0', held);
  }
  if (count < capacity) events[count++] = KeyDownEvent(key.character, held);
  return count;
}

}  // namespace

void CatchEndingSignals() {
  for (int signalNumber : endingSignals) {
    struct sigaction before;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (sigaction(signalNumber, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction ending;
    memset(&ending, 0, sizeof ending);
    ending.sa_handler = CleanUpAndEnd;
    ending.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&ending.sa_mask);
    for (int other : endingSignals)
      if (other != signalNumber) sigaddset(&ending.sa_mask, other);
    sigaction(signalNumber, &ending, nullptr);
  }
}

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
  KeyPress key;
  bool pressed = ReadKeyPress(descriptor, &key);
  LeaveKeyMode(descriptor);
  if (!pressed) return FALSE;
  *eventsRead = KeyDownEvents(key, events, length);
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
