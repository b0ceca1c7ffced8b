// The VPU path with the vendor libraries present: the ION registry and networks run through
// the VPU-side program on the CPU backend.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "vpu_net.h"

namespace orvnn::testing {
namespace {

constexpr uint32_t kElements = 2 * 3 * 5;

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

TEST(IonRegistry, LoadedAtStart) {
  EXPECT_NE(VpuIonClient(), 0);
  EXPECT_EQ(VpuLib_Probe(), 0);
  EXPECT_EQ(VpuMutexPoolInUse(), 2u);
}

// 100 bytes asked for: 256 mapped, 100 registered; lookups by start or by containment.
TEST(IonRegistry, RegistersWhatWasAskedFor) {
  const uint64_t a = IonBuffer_AllocCached(100);
  ASSERT_NE(a, 0u);
  const uint32_t fd = IonBufferRegistry_GetFd(a);
  EXPECT_GT(fd, 0u);
  EXPECT_EQ(IonBufferRegistry_GetSize(a), 100u);
  EXPECT_EQ(IonBufferRegistry_GetSize(a + 1), 0u);
  EXPECT_EQ(IonBufferRegistry_GetFd(a + 1), 0u);
  EXPECT_EQ(IonBufferRegistry_IsCached(a + 50), 1u);
  EXPECT_EQ(IonBufferRegistry_IsCached(a + 100), 0u);
  EXPECT_EQ(IonBufferRegistry_VaToMva(a + 16), fd + 16u);
  EXPECT_EQ(IonBufferRegistry_MvaToVa(fd + 16u), a + 16);
  reinterpret_cast<uint8_t*>(a)[255] = 1;  // the whole minimum length is mapped
  IonBuffer_SyncForDevice(a, 0);
  IonBuffer_SyncForCpu(a, 0);
  const uint64_t b = IonBuffer_Alloc(4096);
  EXPECT_EQ(IonBufferRegistry_IsCached(b), 0u);
  IonBuffer_Free(a);
  IonBuffer_Free(b);
  EXPECT_EQ(IonBufferRegistry_GetSize(a), 0u);
  EXPECT_EQ(IonBufferRegistry_Count(), 0u);
}

// The 501st allocation fails and gives its buffer back: no descriptor stays open.
TEST(IonRegistry, FullRegistryRefusesWithoutLeaking) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kIonRegistryEntries + 64) GTEST_SKIP() << "too few descriptors";
  const int before = OpenDescriptors();
  std::vector<uint64_t> buffers;
  for (uint32_t i = 0; i < kIonRegistryEntries; ++i) {
    buffers.push_back(IonBuffer_Alloc(64));
    ASSERT_NE(buffers.back(), 0u) << i;
  }
  const int full = OpenDescriptors();
  EXPECT_EQ(IonBuffer_Alloc(64), 0u);
  EXPECT_EQ(IonBufferRegistry_Count(), kIonRegistryEntries);
  EXPECT_EQ(OpenDescriptors(), full);
  for (uint64_t b : buffers) IonBuffer_Free(b);
  EXPECT_EQ(IonBufferRegistry_Count(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
}

// Float sums of 1, 2 and 8 inputs (port 6 to 13, the output on port 14) equal a plain sum.
TEST(VpuBackend, RunsOnTheVpuSide) {
  for (uint32_t inputs : {1u, 2u, 8u}) {
    SCOPED_TRACE(inputs);
    VpuNet n(FloatSum(inputs));
    ASSERT_EQ(n.status(), kNnOk);
    std::vector<std::unique_ptr<IonBlock>> in;
    std::vector<float> want(kElements, 0.0f);
    for (uint32_t i = 0; i < inputs; ++i) {
      in.push_back(std::make_unique<IonBlock>(kElements * 4));
      for (uint32_t e = 0; e < kElements; ++e) {
        in[i]->data<float>()[e] = 0.25f * static_cast<float>(e) + static_cast<float>(i * i);
        want[e] += in[i]->data<float>()[e];
      }
      OrvNN_SetInputBuffer(n.net(), i, in[i]->data());
    }
    IonBlock out(kElements * 4);
    OrvNN_SetOutputBuffer(n.net(), 0, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t e = 0; e < kElements; ++e) EXPECT_FLOAT_EQ(out.data<float>()[e], want[e]) << e;
  }
}

// The setters write the host's arena, and the next run follows them.
TEST(VpuBackend, SettersReachTheNextRun) {
  VpuNet n(FloatSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  IonBlock in(kElements * 4), out(kElements * 4);
  for (uint32_t e = 0; e < kElements; ++e) in.data<float>()[e] = static_cast<float>(e);
  OrvNN_SetInputBuffer(n.net(), 0, in.data());
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  const uint32_t small[5] = {1, 1, 3, 5, 1};
  OrvNN_SetInputShape(n.net(), 0, small);
  uint32_t shape[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, shape, 5), 4u);
  EXPECT_EQ(shape[1], 1u);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  EXPECT_EQ(out.data<float>()[14], 14.0f);
  EXPECT_EQ(out.data<float>()[15], 0.0f) << "one channel written";
  // GetOutputShape answers nothing.
  std::fill(std::begin(shape), std::end(shape), 9u);
  EXPECT_EQ(OrvNN_GetOutputShape(n.net(), 0, shape, 5), 0u);
  EXPECT_EQ(shape[0], 9u);
  EXPECT_EQ(OrvNN_QueryModel(n.structure().data(), query::kCapability1), 1u);
  EXPECT_EQ(OrvNN_QueryModel(n.structure().data(), 0x80000003), 0u);
  EXPECT_EQ(OrvNN_QueryModel(n.structure().data(), query::kBackendWorkSize),
            n.structure().data<NnModelHeader>()->work_size);
}

// A buffer that is not a registered ION buffer is never sent: the run fails with 100; so does
// an output shorter than the network writes, on the VPU side.
TEST(VpuBackend, UnregisteredOrShortBuffersFail) {
  VpuNet n(FloatSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  IonBlock ion_in(kElements * 4), heap_in(kElements * 4, false), out(kElements * 4), short_out(16);
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  OrvNN_SetInputBuffer(n.net(), 0, heap_in.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnDeviceRequestFailed);
  OrvNN_SetInputBuffer(n.net(), 0, ion_in.data<uint8_t>() + 4);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnDeviceRequestFailed) << "not the buffer's start";
  OrvNN_SetInputBuffer(n.net(), 0, ion_in.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  OrvNN_SetOutputBuffer(n.net(), 0, short_out.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
  EXPECT_EQ(IonBufferRegistry_Count(), 6u) << "the request records went back";

  // Blobs outside ION are refused at create; the handle stays set until it is destroyed.
  VpuNet heap(FloatSum(1), false);
  EXPECT_EQ(heap.status(), kNnDeviceRequestFailed);
  EXPECT_NE(heap.net(), nullptr);
}

TEST(VpuBackend, InitNeedsAWorkBufferAndCreateIsRefused) {
  VpuBackendInstall();
  writer::ModelBlobs blobs;
  ASSERT_EQ(writer::WriteModel(FloatSum(1), {}, &blobs), kNnOk);
  IonBlock s(static_cast<uint32_t>(blobs.structure.size())),
      w(static_cast<uint32_t>(blobs.weights.size()));
  std::memcpy(s.data(), blobs.structure.data(), s.size());
  std::memcpy(w.data(), blobs.weights.data(), w.size());
  s.data<NnModelHeader>()->backend_type = backend_type::kVpu;
  OrvNN_Handle net = nullptr;
  EXPECT_EQ(OrvNN_CreateNet(&net, s.data(), s.size(), w.data(), w.size(), nullptr, 0, nullptr),
            kNnBadArgument);
  EXPECT_EQ(net, nullptr);
  EXPECT_EQ(OrvNN_CreateNetOwnMem(&net, s.data(), s.size(), w.data(), w.size(), nullptr),
            kNnNotSupported);
  EXPECT_EQ(net, nullptr);
}

}  // namespace
}  // namespace orvnn::testing
