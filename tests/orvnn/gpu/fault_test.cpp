// Failures of the OpenCL driver, injected one call at a time through the platform's OpenCL layer:
// each gives its status, leaves no OpenCL object behind, and the clean attempt after it runs.
// A program of its own: the runtime starts here without users.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dusklite.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/ocl_accessors.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "platform/opencl_watch.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::gpu::test {
namespace {

using dl::platform::ClearOpenClFailures;
using dl::platform::ClEntry;
using dl::platform::FailOpenClCall;
using dl::platform::LiveOpenClObjects;
using dl::platform::OpenClCalls;

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef DUSKLITE_TEST_PRESENT_ADRENO
    setenv("DEBUG_DUSKLITE_OPENCL_GPU", "adreno", 1);
#endif
    GpuBackendInstall();
  }
  void TearDown() override { ClearOpenClFailures(); }
};

std::string Names(const std::vector<ClEntry>& entries) {
  std::string out;
  for (ClEntry e : entries) out += std::to_string(static_cast<uint32_t>(e)) + " ";
  return out;
}

bool OpenClMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libOpenCL") != std::string::npos) return true;
  return false;
}

// First in this program, before anything here loads OpenCL (which stays mapped once loaded):
// the built library's load-time initialisers, its kernel registry among them, and a first call
// leave OpenCL unopened.
TEST_F(FaultTest, LoadingTheLibraryCallsNoOpenCl) {
  ASSERT_FALSE(OpenClMapped());
  void* library = dlopen(DUSKLITE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto version =
      reinterpret_cast<decltype(&ORV_DL_GetVersion)>(dlsym(library, "ORV_DL_GetVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_NE(version(), nullptr);
  EXPECT_FALSE(OpenClMapped());
  // Left open: records it keeps for the whole process stay reachable for the leak checker.
}

// Fault 1 of the runtime: a failed initialisation keeps no use, so the next one initialises.
TEST_F(FaultTest, AFailedRuntimeInitHoldsNothingAndTheNextOneInitialises) {
  const std::vector<std::vector<ClEntry>> steps = {
      {ClEntry::clGetPlatformIDs},
      {ClEntry::clGetDeviceIDs},
      {ClEntry::clCreateContext},
      {ClEntry::clCreateCommandQueue, ClEntry::clCreateCommandQueueWithProperties},
  };
  OclRuntime& rt = Runtime();
  ASSERT_EQ(OclRuntimeUsers(), 0u);
  const auto before = LiveOpenClObjects();
  for (const auto& step : steps) {
    SCOPED_TRACE("entries " + Names(step));
    for (ClEntry e : step) FailOpenClCall(e, 1, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(OclRuntimeInit(rt), 0);
    EXPECT_EQ(OclRuntimeUsers(), 0u);
    EXPECT_EQ(rt.context, nullptr);
    EXPECT_EQ(rt.queue, nullptr);
    ClearOpenClFailures();
    EXPECT_EQ(LiveOpenClObjects(), before);
    ASSERT_EQ(OclRuntimeInit(rt), 1);
    EXPECT_NE(rt.context, nullptr);
    EXPECT_NE(rt.queue, nullptr);
    EXPECT_FALSE(rt.gpu_suffix.empty());
    EXPECT_EQ(OclRuntimeUninit(rt), 1);
    EXPECT_EQ(LiveOpenClObjects(), before);
  }
  // The engine's accessors report the failure as 9.
  FailOpenClCall(ClEntry::clCreateContext, 1, CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(OrvNN_OclInit(), kNnOpenClFailed);
  EXPECT_EQ(OrvNN_OclGetContext(), nullptr);
  EXPECT_EQ(OrvNN_OclInit(), kNnOk);
  EXPECT_NE(OrvNN_OclGetContext(), nullptr);
  EXPECT_EQ(OrvNN_OclUninit(), kNnOk);
  EXPECT_EQ(LiveOpenClObjects(), before);
}

// Half storage behind a float caller (staging buffer and conversion kernels), a padded
// convolution (a scratch block), a deconvolution and the softmax.
writer::Graph Network() {
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.c = 3, .h = 9, .w = 11}, dtype::kFloat16);
  const uint32_t conv = g.AddLayer(layer_id::kConvolution, {x});
  auto& c = g.Params<LayerConvolution>(conv);
  c.i32Group = 1;
  c.i32NumOutput = 4;
  c.i32KernelH = c.i32KernelW = 3;
  c.i32StrideH = c.i32StrideW = c.i32DilationH = c.i32DilationW = 1;
  SetPads(c, {1, 1, 1, 1});
  c.i32BiasTerm = 1;
  c.i32ActType = 1;
  g.Own(conv, {.shape = {.b = 4, .c = 3, .h = 3, .w = 3},
               .values = std::vector<float>(4 * 3 * 9, 0.05f)});
  g.Own(conv, {.shape = {.w = 4}, .values = {0.1f, -0.2f, 0.3f, 0.0f}});
  const uint32_t up = g.AddLayer(layer_id::kDeConv, {g.Output(conv)});
  auto& d = g.Params<LayerDeConv>(up);
  d.group = 1;
  d.num_output = 2;
  d.kernel_h = d.kernel_w = d.stride_h = d.stride_w = 2;
  d.dilation_h = d.dilation_w = 1;
  d.bias_term = 1;
  g.Own(up, {.shape = {.b = 2, .c = 4, .h = 2, .w = 2},
             .values = {0.3f, -0.1f, 0.2f, 0.4f, 0.1f,  0.2f, -0.3f, 0.1f, 0.2f,  0.1f, 0.0f,
                        0.3f, -0.2f, 0.1f, 0.4f, 0.2f,  0.1f, 0.3f,  0.2f, -0.1f, 0.2f, 0.4f,
                        0.1f, 0.0f,  0.3f, 0.1f, -0.2f, 0.2f, 0.1f,  0.2f, 0.3f,  -0.4f}});
  g.Own(up, {.shape = {.w = 2}, .values = {0.05f, -0.05f}});
  const uint32_t soft = g.AddLayer(layer_id::kSoftmax, {g.Output(up)});
  g.Params<LayerSoftmax>(soft).axis = 1;
  g.MarkOutput(g.Output(soft));
  return g;
}

constexpr uint32_t kInH = 9, kInW = 11, kOutC = 2, kOutH = 18, kOutW = 22;

// The written blobs, and a network created over copies of them.
class Net {
 public:
  // With `own_work`, the backend provides the work memory itself.
  explicit Net(const writer::ModelBlobs& blobs, bool own_work = false) : blobs_(blobs) {
    structure_.assign((blobs_.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), blobs_.structure.data(), blobs_.structure.size());
    const auto structure_size = static_cast<uint32_t>(blobs_.structure.size());
    const auto weights_size = static_cast<uint32_t>(blobs_.weights.size());
    if (own_work) {
      status_ = OrvNN_CreateNetOwnMem(&net_, structure_.data(), structure_size,
                                      blobs_.weights.data(), weights_size, nullptr);
      return;
    }
    work_.assign(OrvNN_QueryModel(structure_.data(), query::kWorkSize), 0);
    status_ =
        OrvNN_CreateNet(&net_, structure_.data(), structure_size, blobs_.weights.data(),
                        weights_size, work_.data(), static_cast<uint32_t>(work_.size()), nullptr);
  }
  // A network whose creation failed holds nothing: it is not destroyed.
  ~Net() {
    if (net_ != nullptr && status_ == kNnOk) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  Status status() const { return status_; }
  OrvNN_Handle handle() const { return net_; }

  // The forward status; the output is left as it was (-7) where nothing was written.
  Status Forward(std::vector<float>& out) {
    const uint32_t dims[5] = {1, 3, kInH, kInW, 1}, out_dims[5] = {1, kOutC, kOutH, kOutW, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    out.assign(size_t(kOutC) * kOutH * kOutW, -7.0f);
    OrvNN_SetInputDataType(net_, 0, dtype::kFloat32);
    OrvNN_SetInputShape(net_, 0, dims);
    OrvNN_SetInputAlign(net_, 0, align);
    OrvNN_SetInputBuffer(net_, 0, input_.data());
    OrvNN_SetOutputDataType(net_, 0, dtype::kFloat32);
    OrvNN_SetOutputShape(net_, 0, out_dims);
    OrvNN_SetOutputAlign(net_, 0, align);
    OrvNN_SetOutputBuffer(net_, 0, out.data());
    return OrvNN_Forward(net_, nullptr);
  }

 private:
  writer::ModelBlobs blobs_;
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> work_;
  std::vector<float> input_ = [] {
    std::vector<float> v(size_t(3) * kInH * kInW);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 17) / 8.0f - 1.0f;
    return v;
  }();
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

bool Untouched(const std::vector<float>& out) {
  return std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; });
}

struct Injection {
  const char* what;
  ClEntry entry;
  int nth;  // 0: the last call of a clean forward pass
  bool at_forward;
  Status status;
};

// Each injected failure gives its status and leaves nothing behind; then the same network (a
// failed creation: a new one) runs cleanly with the clean result.
TEST_F(FaultTest, InjectedFailuresGiveTheirStatusesThenACleanRetryRuns) {
  writer::WriteOptions options;
  options.target = writer::Target::kGpu;
  writer::ModelBlobs blobs;
  ASSERT_EQ(writer::WriteModel(Network(), options, &blobs), kNnOk);
  ASSERT_EQ(OclRuntimeUsers(), 0u);
  const auto before = LiveOpenClObjects();
  std::vector<float> clean;
  std::vector<uint64_t> forward_calls(static_cast<uint32_t>(ClEntry::kCount));
  {
    Net net(blobs);
    ASSERT_EQ(net.status(), kNnOk);
    ASSERT_EQ(net.Forward(clean), kNnOk);
    ASSERT_FALSE(Untouched(clean));
    // The watch sees the network's objects.
    using dl::platform::ClObjectKind;
    const auto live = LiveOpenClObjects();
    EXPECT_EQ(live.of(ClObjectKind::kContext), before.of(ClObjectKind::kContext) + 1);
    EXPECT_EQ(live.of(ClObjectKind::kQueue), before.of(ClObjectKind::kQueue) + 1);
    for (ClObjectKind kind : {ClObjectKind::kProgram, ClObjectKind::kKernel, ClObjectKind::kMemory})
      EXPECT_GT(live.of(kind), before.of(kind));
    // What a forward pass calls once the network is prepared.
    std::vector<float> again;
    for (uint32_t e = 0; e < forward_calls.size(); ++e) forward_calls[e] = OpenClCalls(ClEntry(e));
    ASSERT_EQ(net.Forward(again), kNnOk);
    for (uint32_t e = 0; e < forward_calls.size(); ++e)
      forward_calls[e] = OpenClCalls(ClEntry(e)) - forward_calls[e];
    EXPECT_EQ(again, clean);
    // A prepared pass builds no program, makes no memory and uploads no weights: its transfers
    // are the input's and the output's.
    for (ClEntry e : {ClEntry::clCreateProgramWithBinary, ClEntry::clBuildProgram,
                      ClEntry::clCreateKernel, ClEntry::clCreateBuffer, ClEntry::clCreateImage})
      EXPECT_EQ(forward_calls[uint32_t(e)], 0u) << uint32_t(e);
    EXPECT_EQ(forward_calls[uint32_t(ClEntry::clEnqueueMapBuffer)] +
                  forward_calls[uint32_t(ClEntry::clEnqueueMapImage)] +
                  forward_calls[uint32_t(ClEntry::clEnqueueWriteBuffer)],
              2u);
  }
  EXPECT_EQ(LiveOpenClObjects(), before);
  const ClEntry transfer =
      forward_calls[uint32_t(ClEntry::clEnqueueMapBuffer)] != 0  ? ClEntry::clEnqueueMapBuffer
      : forward_calls[uint32_t(ClEntry::clEnqueueMapImage)] != 0 ? ClEntry::clEnqueueMapImage
                                                                 : ClEntry::clEnqueueWriteBuffer;
  // Device memory: buffers, or images where the device is an Adreno.
  const ClEntry memory = OclRuntimeUsesBuffers() ? ClEntry::clCreateBuffer : ClEntry::clCreateImage;
  const Injection injections[] = {
      {"context", ClEntry::clCreateContext, 1, false, kNnOpenClFailed},
      {"queue", ClEntry::clCreateCommandQueue, 1, false, kNnOpenClFailed},
      {"first memory", memory, 1, false, kNnNoMemory},
      {"third memory", memory, 3, false, kNnNoMemory},
      {"program", ClEntry::clCreateProgramWithBinary, 1, false, kNnNoBackend},
      {"build", ClEntry::clBuildProgram, 2, false, kNnNoBackend},
      {"kernel", ClEntry::clCreateKernel, 2, false, kNnNoBackend},
      {"staging memory", memory, 1, true, kNnNoMemory},
      {"conversion kernel", ClEntry::clCreateKernel, 1, true, kNnNoBackend},
      {"argument", ClEntry::clSetKernelArg, 4, true, kNnBadArgument},
      {"enqueue", ClEntry::clEnqueueNDRangeKernel, 2, true, kNnNotReady},
      {"input transfer", transfer, 1, true, kNnNotReady},
      {"output transfer", transfer, 0, true, kNnNotReady},
  };
  for (const Injection& f : injections) {
    SCOPED_TRACE(f.what);
    const int nth = f.nth != 0 ? f.nth : int(forward_calls[uint32_t(f.entry)]);
    ASSERT_GT(nth, 0);
    std::vector<float> out;
    {
      if (!f.at_forward) FailOpenClCall(f.entry, nth, CL_OUT_OF_RESOURCES);
      Net net(blobs);
      if (!f.at_forward) {
        EXPECT_EQ(net.status(), f.status);
      } else {
        ASSERT_EQ(net.status(), kNnOk);
        FailOpenClCall(f.entry, nth, CL_OUT_OF_RESOURCES);
        EXPECT_EQ(net.Forward(out), f.status);
        EXPECT_TRUE(Untouched(out));
        ClearOpenClFailures();
        // The same network, again: prepared anew where the failure stopped its preparation.
        ASSERT_EQ(net.Forward(out), kNnOk);
        EXPECT_EQ(out, clean);
      }
    }
    ClearOpenClFailures();
    EXPECT_EQ(LiveOpenClObjects(), before);
    Net retry(blobs);
    ASSERT_EQ(retry.status(), kNnOk);
    ASSERT_EQ(retry.Forward(out), kNnOk);
    EXPECT_EQ(out, clean);
  }
  EXPECT_EQ(LiveOpenClObjects(), before);
}

// A creation that fails gives back its runtime use and its handle: a caller that destroys what
// it was handed cannot take the use that another network holds.
TEST_F(FaultTest, AFailedCreationLeavesNoHandleAndOtherNetworksRun) {
  writer::WriteOptions options;
  options.target = writer::Target::kGpu;
  writer::ModelBlobs blobs;
  ASSERT_EQ(writer::WriteModel(Network(), options, &blobs), kNnOk);
  ASSERT_EQ(OclRuntimeUsers(), 0u);
  Net first(blobs);
  ASSERT_EQ(first.status(), kNnOk);
  std::vector<float> clean;
  ASSERT_EQ(first.Forward(clean), kNnOk);
  const ClEntry memory = OclRuntimeUsesBuffers() ? ClEntry::clCreateBuffer : ClEntry::clCreateImage;
  FailOpenClCall(memory, 1, CL_OUT_OF_RESOURCES);
  Net failed(blobs);
  EXPECT_EQ(failed.status(), kNnNoMemory);
  EXPECT_EQ(failed.handle(), nullptr);
  (void)OrvNN_DestroyNet(failed.handle());
  EXPECT_EQ(OclRuntimeUsers(), 1u);
  std::vector<float> out;
  ASSERT_EQ(first.Forward(out), kNnOk);
  EXPECT_EQ(out, clean);
}

// The engine's door to a creation without the caller's work buffer: the same network, the same
// result, and nothing left behind.
TEST_F(FaultTest, ANetworkOverItsOwnWorkMemoryRunsAsOverTheCallers) {
  writer::WriteOptions options;
  options.target = writer::Target::kGpu;
  writer::ModelBlobs blobs;
  ASSERT_EQ(writer::WriteModel(Network(), options, &blobs), kNnOk);
  const auto before = LiveOpenClObjects();
  std::vector<float> clean, own;
  {
    Net net(blobs);
    ASSERT_EQ(net.status(), kNnOk);
    ASSERT_EQ(net.Forward(clean), kNnOk);
    Net own_work(blobs, true);
    ASSERT_EQ(own_work.status(), kNnOk);
    ASSERT_EQ(own_work.Forward(own), kNnOk);
  }
  EXPECT_EQ(own, clean);
  EXPECT_EQ(LiveOpenClObjects(), before);
}

// The runtime's shared constants are made once, also when networks on several threads ask for
// them at the same moment.
TEST_F(FaultTest, SharedConstantsAreMadeOnceUnderConcurrentFirstUse) {
  OclRuntime& rt = Runtime();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(OclRuntimeInit(rt), 1);
    const auto before = LiveOpenClObjects();
    constexpr int kThreads = 8;
    std::vector<cl_mem> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        got[i] = i % 2 == 0 ? OclDataZeroConstant() : OclDataAbsentConstant(nullptr);
      });
    }
    for (std::thread& t : threads) t.join();
    // Buffers: the zero vector for the even threads, the caller's (null) memory for the odd.
    // Images: one placeholder for all.
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(got[i], got[i % 2 == 0 || OclRuntimeUsesBuffers() == 0 ? 0 : 1]) << i;
    }
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(LiveOpenClObjects().of(dl::platform::ClObjectKind::kMemory),
              before.of(dl::platform::ClObjectKind::kMemory) + 1);
    ASSERT_EQ(OclRuntimeUninit(rt), 1);
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
