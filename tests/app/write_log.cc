// Linked into the scripted tool with --wrap=write and --wrap=writev: each
// write() or writev() that the tool's objects make to standard output is
// also recorded, as "LENGTH:" and the bytes written, in the file
// VESK_WRITE_LOG names. The bytes that reach
// a terminal or a pipe cannot show how they were cut into writes; this can.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" ssize_t __real_write(int descriptor, const void* bytes, size_t length);
extern "C" ssize_t __real_writev(int descriptor, const struct iovec* parts, int count);

namespace {

// The first `written` bytes of the parts, as one write.
void LogWrite(int descriptor, ssize_t written, const struct iovec* parts, int count) {
  const char* logName = getenv("VESK_WRITE_LOG");
  if (descriptor != STDOUT_FILENO || written <= 0 || logName == nullptr) return;
  int writeError = errno;
  FILE* log = fopen(logName, "ab");
  if (log != nullptr) {
    fprintf(log, "%zd:", written);
    size_t left = static_cast<size_t>(written);
    for (int i = 0; i < count && left > 0; ++i) {
      size_t part = parts[i].iov_len < left ? parts[i].iov_len : left;
      fwrite(parts[i].iov_base, 1, part, log);
      left -= part;
    }
    fclose(log);
  }
  errno = writeError;
}

}  // namespace

extern "C" ssize_t __wrap_write(int descriptor, const void* bytes, size_t length) {
  ssize_t written = __real_write(descriptor, bytes, length);
  struct iovec whole = {const_cast<void*>(bytes), length};
  LogWrite(descriptor, written, &whole, 1);
  return written;
}

extern "C" ssize_t __wrap_writev(int descriptor, const struct iovec* parts, int count) {
  ssize_t written = __real_writev(descriptor, parts, count);
  LogWrite(descriptor, written, parts, count);
  return written;
}
