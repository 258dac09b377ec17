// peak_memory.h - how much memory a child process took at its peak.
#ifndef VESK_TESTS_SUPPORT_PEAK_MEMORY_H
#define VESK_TESTS_SUPPORT_PEAK_MEMORY_H

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

// Waits for `child` (a fork()'s result) and gives its peak resident memory
// in KiB; -1 unless it exited with status 0.
inline long PeakMemoryOfChild(pid_t child) {
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

#endif  // VESK_TESTS_SUPPORT_PEAK_MEMORY_H
