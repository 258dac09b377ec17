/* thread_count_shim.c - preloaded in front of a program to learn the most
 * threads it ran at once: after each thread it starts, it counts the
 * process's threads as the kernel lists them (a count only grows when a
 * thread starts), and at exit writes the largest count, the main thread
 * included, to VESK_THREAD_COUNT_FILE.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int mostThreads = 1;

static int ThreadsNow(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int count = 0;
  for (const struct dirent* task; (task = readdir(tasks)) != NULL;)
    if (task->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  static CreateFunction realCreate;
  if (realCreate == NULL) realCreate = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
  const int created = realCreate(thread, attributes, routine, argument);
  const int now = created == 0 ? ThreadsNow() : 0;
  /* A count that cannot be had is the largest of all: the test then fails. */
  const int counted = now < 0 ? 1 << 20 : now;
  for (int seen = __atomic_load_n(&mostThreads, __ATOMIC_SEQ_CST);
       counted > seen &&
       !__atomic_compare_exchange_n(&mostThreads, &seen, counted, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);) {
  }
  return created;
}

__attribute__((destructor)) static void WriteMostThreads(void) {
  const char* path = getenv("VESK_THREAD_COUNT_FILE");
  FILE* file = path != NULL ? fopen(path, "w") : NULL;
  if (file == NULL) return;
  fprintf(file, "%d\n", __atomic_load_n(&mostThreads, __ATOMIC_SEQ_CST));
  fclose(file);
}
