// Preloaded into a program by the end-to-end tests: its first QORV_TEST_REFUSED_THREADS thread
// creations fail with EAGAIN, as they do on a machine that has no thread to spare. The program's
// own children are not affected: the setting is taken out of the environment at load.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int refusals_left;

__attribute__((constructor)) static void read_setting(void) {
  const char* count = getenv("QORV_TEST_REFUSED_THREADS");
  if (count != NULL) atomic_store(&refusals_left, atoi(count));
  unsetenv("QORV_TEST_REFUSED_THREADS");
  unsetenv("LD_PRELOAD");
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  int left = atomic_load(&refusals_left);
  while (left > 0) {
    if (atomic_compare_exchange_weak(&refusals_left, &left, left - 1)) return EAGAIN;
  }
  create_function real = (create_function)dlsym(RTLD_NEXT, "pthread_create");
  if (real == NULL) return EAGAIN;
  return real(thread, attributes, start, argument);
}
