/* stop_shim.c - preloaded in front of a program so that a signal comes at
 * an exact moment: just before the Nth call of one file-system function,
 * which then goes on (unless the signal ends the process).  With no call
 * named it only counts, and writes each function's count at the exit.
 *   VESK_STOP_CALL    renameat, fsync, mkdirat, unlinkat, openat, pwrite or close
 *   VESK_STOP_AT      which call of it, from 1
 *   VESK_STOP_SIGNAL  the signal's number
 *   VESK_STOP_COUNTS  where the counts go ("name count" lines)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kRenameat, kFsync, kMkdirat, kUnlinkat, kOpenat, kPwrite, kClose, kFunctions };
static const char* const kNames[kFunctions] = {"renameat", "fsync", "mkdirat", "unlinkat",
                                               "openat", "pwrite", "close"};
static unsigned long counts[kFunctions];

static void BeforeCall(int function) {
  const unsigned long count = __atomic_add_fetch(&counts[function], 1, __ATOMIC_SEQ_CST);
  const char* call = getenv("VESK_STOP_CALL");
  const char* at = getenv("VESK_STOP_AT");
  const char* signal = getenv("VESK_STOP_SIGNAL");
  if (call == NULL || at == NULL || signal == NULL || strcmp(call, kNames[function]) != 0) return;
  if (count == strtoul(at, NULL, 10)) kill(getpid(), atoi(signal));
}

static void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((destructor)) static void WriteCounts(void) {
  const char* path = getenv("VESK_STOP_COUNTS");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  for (int function = 0; function < kFunctions; ++function) fprintf(file, "%s %lu\n", kNames[function], counts[function]);
  fclose(file);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  BeforeCall(kRenameat);
  return ((int (*)(int, const char*, int, const char*))Real("renameat"))(fromDirectory, from, toDirectory, to);
}

int fsync(int fd) {
  BeforeCall(kFsync);
  return ((int (*)(int))Real("fsync"))(fd);
}

int mkdirat(int directory, const char* name, mode_t mode) {
  BeforeCall(kMkdirat);
  return ((int (*)(int, const char*, mode_t))Real("mkdirat"))(directory, name, mode);
}

int unlinkat(int directory, const char* name, int flags) {
  BeforeCall(kUnlinkat);
  return ((int (*)(int, const char*, int))Real("unlinkat"))(directory, name, flags);
}

int openat(int directory, const char* name, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  BeforeCall(kOpenat);
  return ((int (*)(int, const char*, int, mode_t))Real("openat"))(directory, name, flags, mode);
}

/* The same call where the large-file name is asked for (a 64-bit system's
 * offsets are large already). */
int openat64(int directory, const char* name, int flags, ...) __attribute__((alias("openat")));

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  BeforeCall(kPwrite);
  return ((ssize_t(*)(int, const void*, size_t, off_t))Real("pwrite"))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  BeforeCall(kPwrite);
  return ((ssize_t(*)(int, const void*, size_t, off64_t))Real("pwrite64"))(fd, data, size, offset);
}

int close(int fd) {
  BeforeCall(kClose);
  return ((int (*)(int))Real("close"))(fd);
}
