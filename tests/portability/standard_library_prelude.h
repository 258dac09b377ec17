// standard_library_prelude.h - included first by the strict POSIX
// compiles.  On glibc, the locks of libstdc++ and of libc++ call GNU
// pthread functions that glibc declares only with _GNU_SOURCE: they are
// declared here, so that only the project's own code is held to POSIX.
#include <pthread.h>
#include <time.h>

#if defined(__GLIBC__)
extern "C" {
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until);
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until) noexcept;
int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* until) noexcept;
int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* until) noexcept;
}
#endif
