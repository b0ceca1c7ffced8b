// Allocations that fail inside the engine's entry points: each call returns 4 and throws
// nothing. This process replaces the global allocator to make them fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "OrvOpencv/odl/engine_handle.h"
#include "common/status.h"
#include "engine_fixture.h"

namespace {

// Allocations of this many bytes on the failing thread fail; 0 fails none.
std::atomic<size_t> g_failing_size{0};
std::atomic<std::thread::id> g_failing_thread{};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Memory from the sanitizer's own operator new (in the libraries this process loads) reaches the
// replacement delete here, which frees it: the pairing that the sanitizer checks is ours to break.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}
#endif

void* operator new(size_t bytes) {
  if (bytes == g_failing_size.load() && std::this_thread::get_id() == g_failing_thread.load())
    throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc and free; the compiler sees only the free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace dl::test {
namespace {

// Makes allocations of `bytes` on this thread fail while it lives.
struct FailingAllocations {
  explicit FailingAllocations(size_t bytes) {
    g_failing_thread = std::this_thread::get_id();
    g_failing_size = bytes;
  }
  ~FailingAllocations() { g_failing_size = 0; }
};

TEST(EngineAllocation, InitWithoutTheSceneLibrarysWorkMemoryReturnsFour) {
  EngineRun run(SmallBurst({-4, -2, 0, 0, 0, 0}), 0);
  const FailingAllocations failing(static_cast<size_t>(kHolvaneBlockBytes));
  EXPECT_EQ(run.Init(), kOutOfMemory);
  EXPECT_NE(run.handle, nullptr);  // stored at once, released by Uninit
}

TEST(EngineAllocation, RunWithoutTheAiWorkersRecordReturnsFour) {
  EngineRun run(SmallBurst({-4, -2, 0, 0, 0, 0}), 0);
  run.param.ai_work_mode = 1;
  run.param.use_hta = 2;
  ASSERT_EQ(run.Init(), kOk);
  const FailingAllocations failing(sizeof(QuenloThreadArgs));
  EXPECT_EQ(run.Run(), kOutOfMemory);
  EXPECT_EQ(run.handle->ai_args, nullptr);
  EXPECT_EQ(run.handle->ai_thread, nullptr);
}

}  // namespace
}  // namespace dl::test
