// One key press read from a POSIX terminal in key mode: the bytes a
// terminal sends for one key (an escape sequence, ESC before a key for Alt,
// a UTF-8 character) taken as one, described as a console key event would
// describe it.
//
// What the console gives, seen with the Windows build under wine in a
// pseudo-terminal: Alt+q gives Alt's own key-down (no character) first,
// then q's, carrying 'q' and the Alt state; Ctrl+A gives Ctrl's, then 0x01;
// arrows and function keys carry no character; é comes as its byte in the
// console's code page (0x82 in 437), a character the code page lacks as
// '?'; Escape as 0x1b after Alt, as 0 alone. Here the code page is ASCII,
// so every character beyond it is '?', and Escape is 0x1b either way.
// For Q the console gives Shift's key-down first. No Shift is made here: a
// terminal sends only the capital, which Caps Lock gives too (without a
// Shift key-down there), so Q answers as q does, as the prompt says.
// The console keeps the rest of a key's events for the next read, where a
// second prompt takes Q's own key-down; here one read takes the whole key,
// and one key press is one answer.
#ifndef DVKDLL_TERMINAL_KEYS_H
#define DVKDLL_TERMINAL_KEYS_H

#include "console_posix.h"

struct KeyPress {
  DWORD modifiers;  // LEFT_ALT_PRESSED, LEFT_CTRL_PRESSED
  // The 8-bit character: 0 for keys that carry none (arrows, function
  // keys), '?' for a character beyond ASCII, the one code page here.
  CHAR character;
};

// Waits for a key press and reads all of its bytes, each following byte
// within a short time of the one before it; a byte read past the key's end
// is kept for the next call. False on end of input or a read error.
bool ReadKeyPress(int descriptor, KeyPress* key);

#endif
