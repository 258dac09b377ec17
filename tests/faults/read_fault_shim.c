/* read_fault_shim.c - preloaded in front of a program so that reads of one
 * file fail with EIO once a number of its bytes have been read: a disk
 * that fails in the middle of an entry, below whatever the engine does.
 *   VESK_FAIL_READ_FILE   the file whose reads fail
 *   VESK_FAIL_READ_AFTER  how many of its bytes are read first
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);

static unsigned long long bytesPassed;

static int IsFailingFile(int fd) {
  const char* path = getenv("VESK_FAIL_READ_FILE");
  struct stat target, opened;
  if (path == NULL || stat(path, &target) != 0 || fstat(fd, &opened) != 0) return 0;
  return target.st_dev == opened.st_dev && target.st_ino == opened.st_ino;
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ReadFunction realRead;
  if (realRead == NULL) realRead = (ReadFunction)dlsym(RTLD_NEXT, "read");
  if (!IsFailingFile(fd)) return realRead(fd, buffer, size);
  const char* after = getenv("VESK_FAIL_READ_AFTER");
  const unsigned long long limit = after != NULL ? strtoull(after, NULL, 10) : 0;
  if (bytesPassed >= limit) {
    errno = EIO;
    return -1;
  }
  if (size > limit - bytesPassed) size = (size_t)(limit - bytesPassed);
  const ssize_t got = realRead(fd, buffer, size);
  if (got > 0) bytesPassed += (unsigned long long)got;
  return got;
}
