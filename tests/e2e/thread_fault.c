// Preloaded into the window tests' processes: while the file named by TESSARY_E2E_THREAD_FAULT
// exists, a thread that the C++ library starts (std::thread) in the launcher cannot be created
// (EAGAIN, as when the process is out of threads). Threads of GLib and WebKit start as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int started_by_the_cxx_library(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libstdc++") != NULL;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static create_fn real;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* flag = getenv("TESSARY_E2E_THREAD_FAULT");
  if (flag && strncmp(program_invocation_short_name, "tessary-launcher", 16) == 0 && access(flag, F_OK) == 0 &&
      started_by_the_cxx_library(__builtin_return_address(0)))
    return EAGAIN;
  return real(thread, attr, fn, arg);
}
