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

// Into a pipe of the usual 64 KiB the tool waits for its reader every few
// blocks of printed data (P | cat over a 255 MB tree: 0.80 of the time with
// 1 MiB, the most an unprivileged process may ask for). Only grown, and
// left as it is where the system refuses.
void GrowOutputPipe() {
#ifdef F_SETPIPE_SZ
  const int wanted = 1 << 20;
  int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (size > 0 && size < wanted) fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wanted);
#endif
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
  GrowOutputPipe();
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
