// One key press read from a POSIX terminal in key mode: the bytes a
// terminal sends for one key (an escape sequence, ESC before a key for Alt,
// a UTF-8 character) taken as one, described as a console key event would
// describe it.
//
// What the console gives, as the Windows build showed under wine in a
// pseudo-terminal: Q brings Shift's own key-down (no character) before Q's;
// Alt+q Alt's before q's, which carries 'q' and the Alt state; Ctrl+A
// Ctrl's before 0x01; arrows and function keys carry no character; é its
// byte in the console's code page (0x82 in 437), a character the code page
// lacks '?'. Here the code page is ASCII, so any character beyond it is '?'.
// Escape carries 0x1b, as it does there after Alt (wine gives 0 for a lone
// one). The console keeps a key's later events for the next read; here one
// read takes the whole key, so one key press is one answer.
#ifndef DVKDLL_TERMINAL_KEYS_H
#define DVKDLL_TERMINAL_KEYS_H

#include "console_posix.h"

struct KeyPress {
  DWORD modifiers;  // SHIFT_PRESSED, LEFT_ALT_PRESSED, LEFT_CTRL_PRESSED
  // The 8-bit character: 0 for keys that carry none (arrows, function
  // keys), '?' for a character beyond ASCII, the one code page here.
  CHAR character;
};

// Waits for a key press and reads all of its bytes, each following byte
// within a short time of the one before it; a byte read past the key's end
// is kept for the next call. False on end of input or a read error.
bool ReadKeyPress(int descriptor, KeyPress* key);

#endif
