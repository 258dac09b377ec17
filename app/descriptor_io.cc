/*
 * Loops over write(), advancing by the count each call took; a zero length makes no call and
 * returns 0.
 */
#include "descriptor_io.h"

#include <errno.h>
#include <unistd.h>

int WriteWhole(int descriptor, const void* bytes, size_t length, size_t* written) {
  const char* next = static_cast<const char*>(bytes);
  size_t done = 0;
  int error = 0;
  while (done < length && error == 0) {
    ssize_t count = write(descriptor, next + done, length - done);
    // EINTR matches no branch, so error stays 0 and the loop offers the same bytes again.
    if (count > 0)
      done += static_cast<size_t>(count);
    else if (count < 0 && errno != EINTR)
      error = errno;
    else if (count == 0)
      error = EIO;  // a descriptor that takes nothing would loop for ever
  }
  *written = done;
  return error;
}
