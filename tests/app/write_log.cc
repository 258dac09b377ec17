// Linked into the scripted tool with --wrap=write: each write() that the
// tool's objects make to standard output is also recorded, as "LENGTH:" and
// the bytes written, in the file VESK_WRITE_LOG names. The bytes that reach
// a terminal or a pipe cannot show how they were cut into writes; this can.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" ssize_t __real_write(int descriptor, const void* bytes, size_t length);

extern "C" ssize_t __wrap_write(int descriptor, const void* bytes, size_t length) {
  ssize_t written = __real_write(descriptor, bytes, length);
  const char* logName = getenv("VESK_WRITE_LOG");
  if (descriptor != STDOUT_FILENO || written <= 0 || logName == nullptr) return written;
  int writeError = errno;
  FILE* log = fopen(logName, "ab");
  if (log != nullptr) {
    fprintf(log, "%zd:", written);
    fwrite(bytes, 1, static_cast<size_t>(written), log);
    fclose(log);
  }
  errno = writeError;
  return written;
}
