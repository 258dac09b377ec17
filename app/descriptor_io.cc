#include "descriptor_io.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

int WriteWhole(int descriptor, const void* bytes, size_t length, size_t* written) {
  return WriteWholePair(descriptor, bytes, length, nullptr, 0, written);
}

int WriteWholePair(int descriptor, const void* first, size_t firstLength, const void* second,
                   size_t secondLength, size_t* written) {
  // The parts still to go, the first of them cut by what went out of it.
  struct iovec parts[2];
  int count = 0;
  if (firstLength > 0) parts[count++] = {const_cast<void*>(first), firstLength};
  if (secondLength > 0) parts[count++] = {const_cast<void*>(second), secondLength};
  struct iovec* next = parts;
  size_t done = 0;
  int error = 0;
  while (count > 0 && error == 0) {
    ssize_t taken = writev(descriptor, next, count);
    if (taken > 0) {
      done += static_cast<size_t>(taken);
      size_t rest = static_cast<size_t>(taken);
      while (count > 0 && rest >= next->iov_len) {
        rest -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + rest;
        next->iov_len -= rest;
      }
    } else if (taken < 0 && errno != EINTR) {
      error = errno;
    } else if (taken == 0) {
      error = EIO;  // a descriptor that takes nothing would loop for ever
    }
  }
  *written = done;
  return error;
}
