// The engine's OpenCL door: fallbacks without a library, no success after a failed load, and
// forwarding once loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvnn/core/nn_opencl.h"
#include "orvnn/core/ocl_accessors.h"

namespace orvnn {
namespace {

TEST(OpenClDoorTest, FailedLoadHoldsNothingAndForwardersFallBack) {
  EXPECT_EQ(NnCl_Unload(), 1) << "without a prior load";
  dl::platform::ClLibraryNames missing;
  missing.vendor_loader = "libdusklite-no-such-loader.so";
  missing.opencl[0] = "libdusklite-no-such-cl.so";
  missing.opencl[1] = "libdusklite-no-such-cl.so.1";
  EXPECT_EQ(NnCl_LoadFrom(missing), 0);
  // The failure must not be remembered as a completed load, or this second call would answer 1
  // with no library behind it.
  EXPECT_EQ(NnCl_LoadFrom(missing), 0) << "a failed load reports no later success";
  EXPECT_EQ(NnClTable(), nullptr);
  // Values such as 7 here and 12345 below are ones no fallback would plausibly write, so finding
  // them unchanged shows the out-arguments were not touched.
  cl_uint count = 7;
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_INVALID_VALUE);
  EXPECT_EQ(count, 7u);
  cl_int error = 12345;
  EXPECT_EQ(clCreateContext(nullptr, 0, nullptr, nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error, 12345) << "the error out-argument is left unwritten";
  clSVMFree(nullptr, nullptr);
  EXPECT_EQ(clCreateBufferFromImageQCOM(nullptr, 0, nullptr), nullptr);
}

TEST(OpenClDoorTest, ForwardsToTheLoadedLibrary) {
  if (NnCl_Load() == 0) GTEST_SKIP() << "no OpenCL library on this machine";
  EXPECT_EQ(NnCl_Load(), 1) << "already loaded";
  cl_uint count = 0;
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_SUCCESS);
  EXPECT_GE(count, 1u);
  // One unload undoes both successful loads above, because the repeated load took no further use.
  // The next call falls back again.
  EXPECT_EQ(NnCl_Unload(), 1);
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_INVALID_VALUE);
  ASSERT_EQ(NnCl_Load(), 1) << "load, unload, load again";
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_SUCCESS);
  EXPECT_EQ(NnCl_Unload(), 1);
}

// Loads on several threads at once take one use of the library between them: the one unload
// gives it back, and nothing holds the library afterwards.
TEST(OpenClDoorTest, ConcurrentLoadsTakeOneUse) {
  // A use held by other code would keep the library loaded after the last unload, and the null
  // check in each round would fail for that reason.
  if (dl::platform::LoadedOpenCl() != nullptr) GTEST_SKIP() << "the library is held elsewhere";
  if (NnCl_Load() == 0) GTEST_SKIP() << "no OpenCL library on this machine";
  ASSERT_EQ(NnCl_Unload(), 1);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::thread> loaders;
    // Each thread spins on the flag, so that the six loads start as close together as possible
    // instead of one after another.
    for (int t = 0; t < 6; ++t)
      loaders.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        EXPECT_EQ(NnCl_Load(), 1);
      });
    go.store(true);
    // All loads must have finished before the unload, since a late one would load the library
    // again. The threads also refer to the local flag.
    for (std::thread& l : loaders) l.join();
    ASSERT_EQ(NnCl_Unload(), 1);
    ASSERT_EQ(dl::platform::LoadedOpenCl(), nullptr) << "round " << round;
  }
}

}  // namespace
}  // namespace orvnn

namespace orvnn {
namespace {

TEST(OclAccessorsTest, AnswerThroughTheGpuRuntimesTable) {
  EXPECT_EQ(OrvNN_OclInit(), kNnOpenClFailed) << "no GPU runtime installed";
  EXPECT_EQ(OrvNN_OclGetQueue(), nullptr);
  EXPECT_EQ(OrvNN_GetTensorClBuffer(nullptr), nullptr);
  // Static, so that the captureless hooks below can reach it.
  static int users = 0;
  static const OclAccessors kRuntime = {
      .runtime_init = [] { return ++users, 1; },
      .runtime_uninit = [] { return --users, 1; },
      .platform = nullptr,
      .device = nullptr,
      .context = nullptr,
      .queue = [] { return reinterpret_cast<cl_command_queue>(0x40); },
      .tensor_buffer = nullptr,
      .tensor_byte_size = [](NetTensor*) { return size_t{4096}; },
      .tensor_row_stride = nullptr,
      .tensor_plane_stride = nullptr,
  };
  InstallOclAccessors(&kRuntime);
  EXPECT_EQ(OrvNN_OclInit(), kNnOk);
  EXPECT_EQ(users, 1);
  // The handle is only a marker that is compared and never followed.
  EXPECT_EQ(OrvNN_OclGetQueue(), reinterpret_cast<cl_command_queue>(0x40));
  EXPECT_EQ(OrvNN_OclGetContext(), nullptr);
  NetTensor* some = reinterpret_cast<NetTensor*>(&users);
  EXPECT_EQ(OrvNN_GetTensorClByteSize(some), 4096u);
  // The hook ignores its argument and would answer 4096, so 0 shows that a null tensor is turned
  // away before the table is asked.
  EXPECT_EQ(OrvNN_GetTensorClByteSize(nullptr), 0u);
  EXPECT_EQ(OrvNN_OclUninit(), kNnOk);
  EXPECT_EQ(users, 0);
  // Takes the table out again, so that the process is back in the state the first expectation of
  // this test needs.
  InstallOclAccessors(nullptr);
}

}  // namespace
}  // namespace orvnn
