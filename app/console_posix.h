// GetStdHandle, ReadConsoleInputA and WriteConsoleA over the POSIX
// descriptors 0 and 1, with the kernel32 names, types and meanings the tool
// relies on, so that DuvIdov.cc reads the same on either system.
#ifndef DVKDLL_CONSOLE_POSIX_H
#define DVKDLL_CONSOLE_POSIX_H

#include <stdint.h>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int BOOL;
typedef char CHAR;
typedef uint16_t WCHAR;

enum { FALSE = 0, TRUE = 1 };

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

enum { KEY_EVENT = 0x0001 };
enum { LEFT_ALT_PRESSED = 0x0002, LEFT_CTRL_PRESSED = 0x0008 };

typedef struct KEY_EVENT_RECORD {
  BOOL bKeyDown;
  WORD wRepeatCount;
  WORD wVirtualKeyCode;
  WORD wVirtualScanCode;
  union {
    WCHAR UnicodeChar;
    CHAR AsciiChar;
  } uChar;
  DWORD dwControlKeyState;
} KEY_EVENT_RECORD;

typedef struct INPUT_RECORD {
  WORD EventType;
  union {
    KEY_EVENT_RECORD KeyEvent;
  } Event;
} INPUT_RECORD;

// Not a kernel32 call: from now on a signal that would end the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT and the like; not one ignored from the
// start) first removes the engine's temporary names
// (VESKRemoveTemporaries) and puts back a terminal that the volume prompt
// holds in key mode, then ends the process by that same signal.
void CatchEndingSignals();

// STD_INPUT_HANDLE is descriptor 0, STD_OUTPUT_HANDLE descriptor 1; any
// other request gives INVALID_HANDLE_VALUE.
HANDLE GetStdHandle(DWORD whichHandle);

// On a terminal: waits for a key press with echo, line editing and flow
// control (Ctrl+S, Ctrl+Q) off, restoring the terminal afterwards (also
// when a signal ends the process meanwhile, see CatchEndingSignals).
// One call takes one key press, all of its bytes, and gives up to `length`
// of its key-down events as the console gives them: first one for each
// modifier held (Alt, then Ctrl; no character), then the key's own, whose
// character is 0 for keys that carry none and '?' beyond ASCII
// (terminal_keys.h). The rest of that key's events and all key-up events
// are not made; virtual-key and scan codes stay 0.
// Fails (FALSE) when the handle is not a terminal, or on a read error or
// end of input, so that nobody waits on a pipe or a file.
BOOL ReadConsoleInputA(HANDLE consoleInput, INPUT_RECORD* events, DWORD length,
                       DWORD* eventsRead);

// Fails (FALSE) when the handle is not a terminal, as kernel32's does when
// it is not a console; otherwise writes the whole block.
BOOL WriteConsoleA(HANDLE consoleOutput, const void* buffer, DWORD length,
                   DWORD* written, void* reserved);

// TRUE when the handle is a terminal; *mode gets 0, there being no modes.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);

// Writes the whole block to whatever the handle is, going on after short
// writes and EINTR.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
               void* overlapped);

#endif
