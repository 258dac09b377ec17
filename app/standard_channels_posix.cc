#include "standard_channels.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console_posix.h"
#include "descriptor_io.h"

namespace {

void CheckOpen(int descriptor, StandardChannel channel) {
  if (fcntl(descriptor, F_GETFD) < 0) StopOnChannelFailure(channel, errno);
}

}  // namespace

void PrepareStandardChannels() {
  // A closed pipe must give EPIPE's number rather than kill the tool, and a
  // file-size limit must reach the engine as a write error.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  CatchEndingSignals();
  CheckOpen(STDIN_FILENO, StandardInputChannel);
  CheckOpen(STDOUT_FILENO, StandardOutputChannel);
}

bool StandardOutputIsConsole() { return isatty(STDOUT_FILENO) != 0; }

int WriteStandardOutput(const char* bytes, size_t length) {
  size_t written;
  return WriteWhole(STDOUT_FILENO, bytes, length, &written);
}

int WriteStandardOutputWithData(const char* text, size_t textLength, const unsigned char* data,
                                size_t dataLength) {
  size_t written;
  int error = WriteWholePair(STDOUT_FILENO, text, textLength, data, dataLength, &written);
  return written >= textLength ? 0 : error;
}

void WriteStandardError(const char* bytes, size_t length) {
  size_t written;
  WriteWhole(STDERR_FILENO, bytes, length, &written);
}

void DescribeError(int error, char* text, size_t capacity) {
  snprintf(text, capacity, "%s", strerror(error));
}
