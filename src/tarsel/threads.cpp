// Thread and mutex layer of the library over POSIX threads; handles live on the C heap.
#include <pthread.h>

#include <cstdlib>

#include "tarsel/handle.h"

namespace dl::tarsel {

struct TarselThread {
  pthread_t id;
};

struct TarselMutex {
  pthread_mutex_t mutex;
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

TarselMutex* tarsel_mutex_create() {
  auto* m = static_cast<TarselMutex*>(std::malloc(sizeof(TarselMutex)));
  if (m != nullptr && pthread_mutex_init(&m->mutex, nullptr) != 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}

int32_t tarsel_mutex_free(TarselMutex* mutex) {
  if (mutex != nullptr) {
    pthread_mutex_destroy(&mutex->mutex);
    std::free(mutex);
  }
  return 0;
}

int32_t tarsel_mutex_lock(TarselMutex* mutex) {
  return mutex == nullptr ? 0 : pthread_mutex_lock(&mutex->mutex);
}

int32_t tarsel_mutex_unlock(TarselMutex* mutex) {
  return mutex == nullptr ? 0 : pthread_mutex_unlock(&mutex->mutex);
}

}  // namespace dl::tarsel
