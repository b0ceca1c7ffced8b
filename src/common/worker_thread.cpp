/*
 * Keeps each pthread_t in a heap block whose address is the opaque handle; joining reads the id
 * through that block, so a caller joins first and frees the handle afterwards.
 */
#include "common/worker_thread.h"

#include <pthread.h>

#include <cstdlib>

extern "C" {

void* createThread(WorkerRoutine routine, void* argument) {
  if (routine == nullptr) return nullptr;
  auto* thread = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
  if (thread == nullptr) return nullptr;
  if (pthread_create(thread, nullptr, routine, argument) != 0) {
    std::free(thread);
    return nullptr;
  }
  return thread;
}

void joinThread(void* handle, int32_t time_limit) {
  if (handle != nullptr) pthread_join(*static_cast<pthread_t*>(handle), nullptr);
}

int32_t freeThread(void* handle) {
  std::free(handle);
  return 0;
}

}  // extern "C"
