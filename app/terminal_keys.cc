#include "terminal_keys.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace {

const int NoByte = -1;
const unsigned char Escape = 0x1b;

// The bytes of one key reach the terminal together; a lone ESC is followed
// by nothing, and a person typing is far slower than this.
const int FollowingByteWaitMilliseconds = 50;

// A byte read past the end of a key: the first of the next one.
int byteReadAhead = NoByte;

bool ByteArrives(int descriptor, int waitMilliseconds) {
  struct pollfd input = {descriptor, POLLIN, 0};
  int ready;
  do {
    ready = poll(&input, 1, waitMilliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// The next byte, NoByte at end of input, on an error, or when none came
// within waitMilliseconds (negative: waits as long as it takes).
int NextByte(int descriptor, int waitMilliseconds) {
  if (byteReadAhead != NoByte) {
    int byte = byteReadAhead;
    byteReadAhead = NoByte;
    return byte;
  }
  if (waitMilliseconds >= 0 && !ByteArrives(descriptor, waitMilliseconds)) return NoByte;
  unsigned char byte;
  ssize_t count;
  do {
    count = read(descriptor, &byte, 1);
  } while (count < 0 && errno == EINTR);
  return count == 1 ? byte : NoByte;
}

int FollowingByte(int descriptor) { return NextByte(descriptor, FollowingByteWaitMilliseconds); }

KeyPress AsciiKey(unsigned char c) {
  if (c == 0x7f) return {0, '\b'};  // the terminal's Backspace
  bool typedWithCtrl = c < 0x20 && c != '\b' && c != '\t' && c != '\r' && c != Escape;
  return {typedWithCtrl ? DWORD{LEFT_CTRL_PRESSED} : 0, static_cast<CHAR>(c)};
}

// How many continuation bytes a UTF-8 lead byte announces; 0 for a byte
// that starts no sequence.
int ContinuationCount(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 1;
  if (lead >= 0xe0 && lead <= 0xef) return 2;
  if (lead >= 0xf0 && lead <= 0xf4) return 3;
  return 0;
}

// A character beyond ASCII: its continuation bytes are read, up to the
// first byte that is none.
KeyPress WideCharacterKey(int descriptor, unsigned char lead) {
  for (int left = ContinuationCount(lead); left > 0; --left) {
    int byte = FollowingByte(descriptor);
    if (byte == NoByte) break;
    if ((byte & 0xc0) != 0x80) {
      byteReadAhead = byte;
      break;
    }
  }
  return {0, '?'};
}

KeyPress CharacterKey(int descriptor, unsigned char first) {
  return first < 0x80 ? AsciiKey(first) : WideCharacterKey(descriptor, first);
}

// After ESC [: parameter and intermediate bytes up to the final byte; the
// Linux console sends F1 to F5 as ESC [ [ and one letter. False when no
// byte of a sequence followed the '[', which was then Alt+[.
bool ReadControlSequence(int descriptor) {
  for (bool first = true;; first = false) {
    int byte = FollowingByte(descriptor);
    if (first && byte == '[') {
      byte = FollowingByte(descriptor);
      if (byte != NoByte && (byte < 0x40 || byte > 0x7e)) byteReadAhead = byte;
      return true;
    }
    if (byte >= 0x40 && byte <= 0x7e) return true;
    if (byte >= 0x20 && byte <= 0x3f) continue;
    if (byte != NoByte) byteReadAhead = byte;
    return !first;
  }
}

// After ESC: a control sequence (ESC [ ... final), a single shift (ESC O
// and one byte), or Alt with the key that follows, which may itself begin
// with ESC. Nothing following in time: the Escape key itself.
KeyPress EscapedKey(int descriptor) {
  DWORD alt = 0;
  for (;;) {
    int next = FollowingByte(descriptor);
    if (next == NoByte) return {alt, static_cast<CHAR>(Escape)};
    if (next == '[' && ReadControlSequence(descriptor)) return {alt, '\0'};
    if (next == 'O' && FollowingByte(descriptor) != NoByte) return {alt, '\0'};
    alt = LEFT_ALT_PRESSED;
    if (next != Escape) {
      KeyPress key = CharacterKey(descriptor, static_cast<unsigned char>(next));
      key.modifiers |= alt;
      return key;
    }
  }
}

}  // namespace

bool ReadKeyPress(int descriptor, KeyPress* key) {
  int first = NextByte(descriptor, -1);
  if (first == NoByte) return false;
  *key = first == Escape ? EscapedKey(descriptor) : CharacterKey(descriptor, static_cast<unsigned char>(first));
  return true;
}
