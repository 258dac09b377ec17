#include "output_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "descriptor_io.h"

namespace {

const size_t ChannelBufferSize = 128;

struct OutputChannel {
  char buffer[ChannelBufferSize];
  size_t pending;
  bool toTerminal;
};

OutputChannel standardOutput;

// _exit: nothing else may run once the channel has failed, least of all a
// second flush of it.
[[noreturn]] void StopOnChannelFailure(const char* channelName, int error) {
  dprintf(STDERR_FILENO, "dvkdll: %s: %s\n", channelName, strerror(error));
  _exit(error);
}

void CheckOpen(int descriptor, const char* channelName) {
  if (fcntl(descriptor, F_GETFD) < 0) StopOnChannelFailure(channelName, errno);
}

void WritePendingText() {
  size_t written;
  int error = WriteWhole(STDOUT_FILENO, standardOutput.buffer, standardOutput.pending, &written);
  if (error != 0) StopOnChannelFailure("standard output", error);
  standardOutput.pending = 0;
}

void AppendBytes(const char* bytes, size_t length) {
  while (length > 0) {
    size_t room = ChannelBufferSize - standardOutput.pending;
    size_t part = length < room ? length : room;
    memcpy(standardOutput.buffer + standardOutput.pending, bytes, part);
    standardOutput.pending += part;
    bytes += part;
    length -= part;
    if (standardOutput.pending == ChannelBufferSize) WritePendingText();
  }
  if (standardOutput.toTerminal) FlushOutputChannel();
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
  // A closed pipe must give EPIPE's number rather than kill the tool, and a
  // file-size limit must reach the engine as a write error.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  CheckOpen(STDIN_FILENO, "standard input");
  CheckOpen(STDOUT_FILENO, "standard output");
  standardOutput.pending = 0;
  standardOutput.toTerminal = isatty(STDOUT_FILENO) != 0;
}

void WriteText(const char* text) { AppendBytes(text, strlen(text)); }

void WriteTextRightAligned(const char* text, size_t width) {
  size_t length = strlen(text);
  if (length < width) AppendSpaces(width - length);
  AppendBytes(text, length);
}

void WriteUnsignedDecimal(uint64_t value) {
  char digits[24];
  int length = snprintf(digits, sizeof digits, "%" PRIu64, value);
  AppendBytes(digits, static_cast<size_t>(length));
}

void FlushOutputChannel() {
  if (standardOutput.pending > 0) WritePendingText();
}
