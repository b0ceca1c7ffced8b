// Thread layer of the library over POSIX threads; handles live on the C heap.
#include <pthread.h>

#include <cstdlib>

#include "tarsel/handle.h"

namespace dl::tarsel {

struct TarselThread {
  pthread_t id;
};

TarselThread* tarsel_thread_create(void* (*routine)(void*), void* argument) {
  if (routine == nullptr) return nullptr;
  auto* t = static_cast<TarselThread*>(std::malloc(sizeof(TarselThread)));
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->id, nullptr, routine, argument) != 0) {
    std::free(t);
    return nullptr;
  }
  return t;
}

// Waits without limit; the timeout is kept for callers that pass one.
int32_t tarsel_thread_join(TarselThread* thread, int32_t) {
  return thread == nullptr ? 0 : pthread_join(thread->id, nullptr);
}

int32_t tarsel_thread_free(TarselThread* thread) {
  std::free(thread);
  return 0;
}

}  // namespace dl::tarsel
