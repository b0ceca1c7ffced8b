// Allocations that fail inside the engine's entry points: each call returns 4 and throws
// nothing. This process replaces the global allocator, and the C heap's malloc, to make them fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "OrvOpencv/odl/engine_handle.h"
#include "common/status.h"
#include "engine_fixture.h"

namespace {

// Allocations of this many bytes on the failing thread fail; 0 fails none.
std::atomic<size_t> g_failing_size{0};
std::atomic<std::thread::id> g_failing_thread{};
// The next C heap block of this many bytes on the failing thread fails; 0 fails none.
std::atomic<size_t> g_failing_block{0};

}  // namespace

// The sanitizers keep the C heap to themselves; a malloc of ours would hand their free blocks
// it never saw.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DUSKLITE_TEST_FAILING_MALLOC 1
extern "C" void* __libc_malloc(size_t bytes);
extern "C" void* malloc(size_t bytes) {
  size_t failing = bytes;
  if (bytes != 0 && std::this_thread::get_id() == g_failing_thread.load() &&
      g_failing_block.compare_exchange_strong(failing, 0))
    return nullptr;
  return __libc_malloc(bytes);
}
#endif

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

// The host callback between the burst merge's preparation and its merge makes the merge's
// quarter-size weight map (the C heap's block) fail to allocate.
struct FailMergeWeightMap {
  int64_t host_words[3] = {};  // the host's user data opens with these; 0 asks for nothing
  int calls = 0;
  int arm_at = 0;
  size_t bytes = 0;
  static int32_t Callback(int32_t, int32_t, void* self) {
    auto* f = static_cast<FailMergeWeightMap*>(self);
    if (++f->calls == f->arm_at) {
      g_failing_thread = std::this_thread::get_id();
      g_failing_block = f->bytes;
    }
    return 0;
  }
  ~FailMergeWeightMap() { g_failing_block = 0; }
};

TEST(EngineAllocation, FailedBurstMergeKeepsTheCropAndEndsWithItsStatus) {
#ifndef DUSKLITE_TEST_FAILING_MALLOC
  GTEST_SKIP() << "the C heap cannot be made to fail under a sanitizer";
#endif
  // Scene 0 ends the run with the merge's status and the reference in the output; the short
  // path (scene 9) tone-maps the unmerged frame and returns the status too. Either way the
  // crop stays the whole frame: the failed merge has no valid rectangle.
  struct Road {
    int scene, arm_at;
  };
  for (const Road road : {Road{0, 2}, Road{9, 1}}) {
    SCOPED_TRACE(road.scene);
    const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0});
    EngineRun run(settings, 0);
    run.param.scene_mode = road.scene;
    run.param.loglevel = 1;
    ASSERT_EQ(run.Init(), kOk);
    const std::vector<PitchedPlane> before = run.planes;
    FailMergeWeightMap fail;
    fail.arm_at = road.arm_at;
    fail.bytes = 2 * static_cast<size_t>(settings.width / 4) * (settings.height / 4);
    testing::internal::CaptureStdout();
    const int status = run.Run(&FailMergeWeightMap::Callback, &fail);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(log.find("mfdenoise out,errode=4"), std::string::npos) << log;
    EXPECT_EQ(status, kOutOfMemory);
    const OrvRect& crop = run.param.crop_rect;
    EXPECT_EQ(crop.left, 0);
    EXPECT_EQ(crop.top, 0);
    EXPECT_EQ(crop.right, settings.width);
    EXPECT_EQ(crop.bottom, settings.height);
    if (road.scene == 0) {
      EXPECT_LE(WorstSingleFrameError(run.output, before[run.param.ref_idx], settings), 2);
    }
  }
}

}  // namespace
}  // namespace dl::test
