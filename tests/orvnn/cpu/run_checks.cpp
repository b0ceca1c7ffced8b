/*
 * Replaces malloc, calloc and realloc for the whole program with versions that bump one shared
 * counter while counting is on. Start zeroes the counter before switching it on, and Stop switches
 * it off and returns the total. Sanitizer builds keep their own allocator, and Counted then
 * answers false.
 */
#include "run_checks.h"

#include <cstdlib>

namespace {
bool g_counting = false;
int g_allocations = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t n);
extern "C" void* malloc(size_t n) {
  g_allocations += g_counting ? 1 : 0;
  // Forwarding to the C library's own entry point avoids calling this replacement recursively.
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocations += g_counting ? 1 : 0;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocations += g_counting ? 1 : 0;
  return __libc_realloc(p, n);
}
#endif

namespace orvnn::testing {

void AllocationCount::Start() {
  g_allocations = 0;
  g_counting = true;
}

int AllocationCount::Stop() {
  g_counting = false;
  return g_allocations;
}

bool AllocationCount::Counted() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace orvnn::testing
