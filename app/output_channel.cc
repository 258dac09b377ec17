/*
 * Gathers text in one static buffer and hands it to standard output when the buffer fills, when a
 * terminal message ends, or on an explicit flush. OpenStandardChannels must run first: until it
 * sets the capacity, that is zero and an append would loop without progress. A failed write ends
 * the process, so callers get no error back.
 */
#include "output_channel.h"

#include <string.h>

#include "standard_channels.h"

namespace {

const size_t FileBufferSize = 128;
// The longest message whole: a comment block (16384 bytes of comment in a
// 16-byte frame), a progress line around a 259-byte name.
const size_t TerminalBufferSize = 16384 + 512;

struct OutputChannel {
  char buffer[TerminalBufferSize];
  // The part of buffer in use: to a file or pipe just the first FileBufferSize bytes.
  size_t capacity;
  size_t pending;
  bool toTerminal;
};

OutputChannel standardOutput;

void WritePendingText() {
  int error = WriteStandardOutput(standardOutput.buffer, standardOutput.pending);
  if (error != 0) StopOnChannelFailure(StandardOutputChannel, error);
  standardOutput.pending = 0;
}

// Pending stays below capacity between calls, so each pass has room. With capacity 128 and 120
// pending, 20 bytes go in as 8, a write, then 12 left pending.
void AppendBytes(const char* bytes, size_t length) {
  while (length > 0) {
    size_t room = standardOutput.capacity - standardOutput.pending;
    size_t part = length < room ? length : room;
    memcpy(standardOutput.buffer + standardOutput.pending, bytes, part);
    standardOutput.pending += part;
    bytes += part;
    length -= part;
    if (standardOutput.pending == standardOutput.capacity) WritePendingText();
  }
}

void AppendSpaces(size_t count) {
  static const char spaces[] = "                                                ";
  while (count > 0) {
    size_t part = count < sizeof spaces - 1 ? count : sizeof spaces - 1;
    AppendBytes(spaces, part);
    count -= part;
  }
}

}  // namespace

void OpenStandardChannels() {
  PrepareStandardChannels();
  standardOutput.pending = 0;
  standardOutput.toTerminal = StandardOutputIsConsole();
  standardOutput.capacity = standardOutput.toTerminal ? TerminalBufferSize : FileBufferSize;
}

void WriteText(const char* text) { AppendBytes(text, strlen(text)); }

void WriteTextRightAligned(const char* text, size_t width) {
  size_t length = strlen(text);
  if (length < width) AppendSpaces(width - length);
  AppendBytes(text, length);
}

void WriteBytes(const char* bytes, size_t length) { AppendBytes(bytes, length); }

// By hand, not through snprintf: a listing formats one for every entry,
// and the format machinery cost more than the rest of the line.
char* FormatUnsignedDecimal(uint64_t value, char (&digits)[20]) {
  char* first = digits + sizeof digits;
  // Tests after the first digit, so that 0 gives "0". The largest 64-bit value fills all 20
  // places; no terminator is added.
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return first;
}

void EndMessage() {
  if (standardOutput.toTerminal) FlushOutputChannel();
}

void FlushOutputChannel() {
  if (standardOutput.pending > 0) WritePendingText();
}

void WriteDataAfterPendingText(const unsigned char* data, size_t length) {
  // The data bypasses the buffer, whatever its length.
  int error = WriteStandardOutputWithData(standardOutput.buffer, standardOutput.pending, data, length);
  if (error != 0) StopOnChannelFailure(StandardOutputChannel, error);
  standardOutput.pending = 0;
}
