// The runtime's identification of GPUs, its use counting and the program cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "gpu_fixture.h"
#include "orvnn/core/nn_opencl.h"
#include "orvnn/core/ocl_accessors.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_dump.h"
#include "orvnn/gpu/ocl_program.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "orvnn/gpu/ocl_tensor.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "platform/opencl.h"
#include "platform/opencl_watch.h"

namespace orvnn::gpu::test {
namespace {

TEST(GpuSuffix, DeviceStringsGiveTheirSuffixes) {
  struct Case {
    const char* vendor_text;
    DeviceTexts texts;
    const char* suffix;
  };
  // Several models share one suffix: 740, 830 and C500 all give 730, while 509 gives 540 and 642
  // gives 640. A driver revision is appended for r32p1, r26p0 and r20p0 but dropped for r99p0, and
  // the fourth text is added in lower case. An empty set of texts still gets a default suffix.
  const Case cases[] = {
      {"ARM", {"Mali-G710", "OpenCL 3.0 v1.r32p1", "", ""}, "_mali_valhall_r32p1"},
      {"ARM", {"Mali-G715", "OpenCL 3.0", "", ""}, "_mali_bifrost"},
      {"ARM", {"Mali-G610", "OpenCL 3.0 v1.r99p0", "", ""}, "_mali_valhall"},
      {"ARM", {"Mali-G78", "OpenCL 2.1 v1.r26p0", "", "QZ7065"}, "_mali_valhall_r26p0_qz7065"},
      {"ARM", {"Mali-T880", "", "", ""}, "_mali_midgard"},
      {"QUALCOMM", {"QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 640", "", ""}, "_qc_adreno_640"},
      {"QUALCOMM", {"", "OpenCL 3.0 Adreno(TM) 740", "", ""}, "_qc_adreno_730"},
      {"QUALCOMM", {"", "OpenCL 2.0 Adreno(TM) 509", "", ""}, "_qc_adreno_540"},
      {"QUALCOMM", {"", "OpenCL 2.0 Adreno(TM) 642", "", ""}, "_qc_adreno_640"},
      {"QUALCOMM", {"", "OpenCL 3.0 Adreno(TM) C500", "", ""}, "_qc_adreno_730"},
      {"QUALCOMM", {"", "OpenCL 3.0 Adreno(TM) 830", "", ""}, "_qc_adreno_730"},
      {"ARM", {"Mali-G52", "OpenCL 2.0 v1.r32p1", "", ""}, "_mali_bifrost_r32p1"},
      {"ARM", {"Mali-G57", "OpenCL 2.0 v1.r20p0", "", ""}, "_mali_valhall_r20p0"},
      {"AMD and ARM", {"gfx1040", "", "", ""}, "_amd_gfx1040"},
      {"NVIDIA Corporation", {"Tesla V100-SXM2", "", "", ""}, "_nvidia_tesla_v100"},
      {"QUALCOMM", {"", "", "", ""}, "_qc_adreno_730"},
      {"Advanced Micro Devices", {"Samsung Xclipse 920", "", "", ""}, "_amd_gfx1040"},
      {"AMD", {"gfx90c", "", "", ""}, "_amd"},
      {"NVIDIA Corporation", {"Tesla T4", "", "", ""}, "_nvidia"},
      {"NVIDIA Corporation", {"NVIDIA GeForce RTX 3080", "", "", ""}, "_nvidia_geforce_rtx3080"},
      {"Intel(R) Corporation", {"Intel(R) UHD Graphics 630", "", "", ""}, "_intel_uhd_630"},
      {"Imagination Technologies",
       {"PowerVR Rogue GE8320", "", "1.13@5776728", ""},
       "_powervr_rogue_ge8320_113"},
      {"Vivante Corporation", {"Vivante OpenCL Device GC7000L", "", "", ""}, "_vivante_gc7000l"},
  };
  // The lookup takes two steps, first the vendor from its text and then the suffix from that
  // vendor and the device's texts, so a row can fail in either one.
  for (const Case& c : cases) {
    const uint32_t vendor = VendorFromText(c.vendor_text);
    EXPECT_EQ(GpuSuffixFor(vendor, c.texts), c.suffix) << c.vendor_text << " " << c.texts.name;
  }
  // A vendor text that matches nothing gives the unknown vendor instead of a guess. The vendor
  // also decides the kind of memory, buffers for one and images for the other.
  EXPECT_EQ(VendorFromText("pocl"), kVendorUnknown);
  EXPECT_EQ(MemoryModeOf(kVendorArm), kBufferMode);
  EXPECT_EQ(MemoryModeOf(kVendorQualcomm), kImageMode);
}

TEST_F(GpuTest, LoadingRegistersKernelsWithoutCallingOpenCl) {
  EXPECT_TRUE(RegistryFilledBeforeOpenCl());
}

TEST_F(GpuTest, UsersShareOneRuntimeAndOnlyTheLastReleasesIt) {
  OclRuntime& rt = Runtime();
  // The count is read and not assumed to be 1, since others in the process may hold the runtime
  // too. At least one use must exist, or the Uninit below would be the last one and release the
  // context.
  const uint32_t users = OclRuntimeUsers();
  ASSERT_GE(users, 1u);
  const cl_context context = rt.context;
  EXPECT_EQ(OclRuntimeInit(rt), 1);
  EXPECT_EQ(rt.context, context);
  EXPECT_EQ(OclRuntimeUsers(), users + 1);
  EXPECT_EQ(OclRuntimeUninit(rt), 1);
  // Uninit has taken back just the use added above, so the context must be the same object as
  // before.
  EXPECT_EQ(rt.context, context);
  EXPECT_EQ(rt.gpu_suffix, "_mali_valhall_r32p1");  // a device that is not a phone GPU
  EXPECT_EQ(OclRuntimeUsesBuffers(), 1);
}

// Build counts are compared before and after creating kernels, which shows whether a kernel reused
// a program already built.
TEST_F(GpuTest, AProgramIsBuiltOnceOnFirstUse) {
  const uint64_t before = ProgramBuildCount();
  // Two variants of one name come from the same program, so creating both may add one build at
  // most.
  Kernel a("conv_k3x3_s1x1_d1x1", false, 0), b("conv_k3x3_s1x1_d1x1", false, 1);
  ASSERT_TRUE(a.created() && b.created());
  Kernel c("conv_k3x3_s1x1_d1x1", false, 7);  // beyond the variants: variant 0
  ASSERT_TRUE(c.created());
  // The bound is not an equality because an earlier test in the same process may already have
  // built this program.
  EXPECT_LE(ProgramBuildCount(), before + 1);
  const uint64_t built = ProgramBuildCount();
  Kernel again("conv_k3x3_s1x1_d1x1", false);
  EXPECT_EQ(ProgramBuildCount(), built);
  // A name without a kernel, or a shape the library does not hold, finds no program.
  Kernel missing("padding_symmetric", false), shape("conv_k6x6_s1x1_d1x1", false);
  EXPECT_FALSE(missing.created());
  EXPECT_FALSE(shape.created());
  // A failed lookup must not trigger a build either.
  EXPECT_EQ(ProgramBuildCount(), built);
}

TEST_F(GpuTest, WorkSizesFollowTheVariantAndTheRequest) {
  Kernel k("conv_k1x1_s1x1_d1x1", false);  // (4, 1, 1, 4, 1)
  ASSERT_TRUE(k.created());
  OclKernelHandle* h = k.handle();
  // The extents are divided by the variant's steps and rounded up: 10 columns by 4 give 3, 7 rows
  // stay 7, and 6 channels by 4 give 2.
  EXPECT_EQ(OclKernelSetDims(h, 10, 7, 1, 6, 1), 0);
  const size_t* g = h->kernel()->global_size();
  EXPECT_EQ(g[0], 3u);
  EXPECT_EQ(g[1], 7u);
  EXPECT_EQ(g[2], 2u);
  EXPECT_EQ(h->kernel()->local_size(), nullptr);  // no request on a Mali: none
  // The new extents give a global size of 12 x 96 x 4. The requested 32 and 8 exceed it along
  // their axes and come back as 12 and 4, while the 1 stays.
  h->local[0] = 32, h->local[1] = 1, h->local[2] = 8;
  EXPECT_EQ(OclKernelSetDims(h, 48, 96, 1, 16, 1), 0);
  const size_t* l = h->kernel()->local_size();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l[0], 12u);
  EXPECT_EQ(l[1], 1u);
  EXPECT_EQ(l[2], 4u);
  // The first extents stay in the handle; a zero channel count changes nothing.
  EXPECT_EQ(h->w, 10u);
  EXPECT_EQ(OclKernelSetDims(h, 8, 8, 1, 0, 1), -1);
  // The refused call leaves the 12 from the call before it.
  EXPECT_EQ(h->kernel()->global_size()[0], 12u);
}

// The work-group limit is asked of the driver once per kernel.
TEST_F(GpuTest, TheWorkGroupLimitIsQueriedOnce) {
  Kernel k("hardswish", false);
  ASSERT_TRUE(k.created());
  // The count is taken after the kernel exists, so calls made while creating it do not disturb the
  // comparison. The second question below must be answered without the driver for the total to
  // rise by one.
  const uint64_t before =
      dl::platform::OpenClCalls(dl::platform::ClEntry::clGetKernelWorkGroupInfo);
  const size_t limit = OclKernelMaxWorkGroup(k.handle());
  EXPECT_GE(limit, 1u);
  EXPECT_EQ(limit & (limit - 1), 0u);  // a power of two
  EXPECT_EQ(OclKernelMaxWorkGroup(k.handle()), limit);
  EXPECT_EQ(dl::platform::OpenClCalls(dl::platform::ClEntry::clGetKernelWorkGroupInfo), before + 1);
}

// Tuning times the kernel without a local size and with every power-of-two one that fits. On
// the runtime's queue, which does not profile, it stops at its first timing and only marks the
// handle; on a profiling queue it keeps the fastest choice, and the kernel still computes.
TEST_F(GpuTest, TuningKeepsTheFastestLocalSizeOrStopsWithoutProfiling) {
  // Few candidates: a driver that compiles a kernel per local size compiles each once.
  const uint32_t w = 8, h = 2, c = 2;
  DeviceTensor in({w, h, c}, false), out({w, h, c}, false);
  const std::vector<float> values = RandomValues(size_t(w) * h * c, 81, -5.0f, 5.0f);
  in.Upload(values);
  Kernel k("hardswish", false);
  ASSERT_TRUE(k.created());
  // The order is fixed: row and plane stride of the input, then those of the output.
  const uint32_t strides[4] = {in.row(), in.plane(), out.row(), out.plane()};
  ASSERT_EQ(OclKernelBind(k.handle(), in.mem(), out.mem(), strides), 0);
  // Tuning times the kernel at its current global size, so the extents must be set first.
  ASSERT_EQ(OclKernelSetDims(k.handle(), w, h, 1, c, 1), 0);
  OclKernelHandle& handle = *k.handle();
  OclKernelTune(&handle);
  EXPECT_EQ(handle.tuned, 1u);
  EXPECT_EQ(handle.variant, 0u);
  // The OR of the three sizes is zero only if all of them are zero, which means no local size is
  // requested.
  EXPECT_EQ(handle.local[0] | handle.local[1] | handle.local[2], 0u);

  OclRuntime& rt = Runtime();
  // OpenCL gives event times only for a queue created with profiling enabled. The property list
  // ends with a zero.
  const cl_queue_properties profiling[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
  cl_int err = CL_SUCCESS;
  cl_command_queue timed =
      clCreateCommandQueueWithProperties(rt.context, rt.device, profiling, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The runtime's queue is swapped for the profiling one during this tuning alone and put back
  // before anything is checked, so a failing check cannot leave the shared runtime with the wrong
  // queue.
  const cl_command_queue own = std::exchange(rt.queue, timed);
  // The first tuning has marked the handle as done; clearing the mark makes it count as untuned
  // again.
  handle.tuned = 0;
  OclKernelTune(&handle);
  rt.queue = own;
  EXPECT_EQ(handle.tuned, 1u);
  const uint32_t* l = handle.local;
  // Which choice is fastest depends on the device, and keeping no local size is a valid outcome.
  // The test therefore checks the limits of a choice and not a particular one.
  const bool none = l[0] == 0 && l[1] == 0 && l[2] == 0;
  const size_t limit = OclKernelMaxWorkGroup(&handle);
  if (!none) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l[i] & (l[i] - 1), 0u) << i;
    // The product is formed in size_t so that it cannot overflow 32 bits.
    EXPECT_LE(size_t{l[0]} * l[1] * l[2], limit);
    EXPECT_LE(l[0], 2u);  // the global size: four columns an item
  }
  k.Run(w, h, 1, c);
  std::vector<float> want(values.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const float x = values[i];
    // The hard swish in plain form: zero up to -3, x itself from 3 on, and x * (x + 3) / 6 between
    // them, so 1 gives 0.667. The inputs from -5 to 5 can reach all three pieces.
    want[i] = x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
  }
  ExpectClose(out.Download(), want, false);
  clReleaseCommandQueue(timed);
}

// The debugging dump writes a tensor's elements as lines into its folder, whatever the name
// holds.
TEST_F(GpuTest, TheDumpWritesEveryElementInsideItsFolder) {
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array.
  char folder[] = "/tmp/dump_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path before = std::filesystem::current_path();
  // The dump is looked for below the working directory, which belongs to the whole process. It is
  // restored before the first assertion on the files, which might leave the test early.
  std::filesystem::current_path(folder);
  DeviceTensor data({3, 2, 2}, false);
  // These values have short decimal forms and are exact in binary, so writing them as text and
  // reading them back can give equal floats.
  const std::vector<float> values = {0.5f, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11.25f};
  data.Upload(values);
  NetTensor t{};
  t.data_type = dtype::kFloat32;
  // Batch 1, 2 channels, height 2, width 3 and depth 1, matching the device tensor's 3 x 2 x 2.
  const uint32_t dims[5] = {1, 2, 2, 3, 1};
  std::memcpy(t.dims, dims, sizeof dims);
  // The factors are the padded width and height, recovered from the strides: the row stride, and
  // the plane stride divided by it.
  t.factors[0] = data.row();
  t.factors[1] = data.plane() / data.row();
  t.data = data.data();
  DumpOclTensor(nullptr, &t, "../x/y");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::filesystem::current_path(before);
  ASSERT_EQ(files.size(), 1u);
  // Had the dots in the name been followed as a path, the file would lie outside this folder. The
  // slashes turn into underscores instead, as the next check shows.
  EXPECT_EQ(files[0].parent_path().filename(), "kesp_ocl_dump");
  EXPECT_TRUE(files[0].filename().string().ends_with("_.._x_y.data")) << files[0];
  std::ifstream in(files[0]);
  std::vector<float> lines;
  for (float v; in >> v;) lines.push_back(v);
  // Equality also shows that padding between rows and planes is left out: just the 12 elements are
  // written, in plane order.
  EXPECT_EQ(lines, values);
  std::filesystem::remove_all(folder);
}

// Running a kernel that has no extents yet counts as success and does nothing, whereas setting an
// argument through a null handle is an error.
TEST_F(GpuTest, RunBeforeSizingEnqueuesNothing) {
  Kernel k("hardswish", false);
  ASSERT_TRUE(k.created());
  EXPECT_EQ(OclKernelRun(k.handle()), 0);
  EXPECT_EQ(OclKernelSetArg(nullptr, 4, nullptr), -1);
}

}  // namespace
}  // namespace orvnn::gpu::test

namespace orvnn::gpu::test {
namespace {

TEST_F(GpuTest, TheEnginesAccessorsShareTheRuntime) {
  InstallGpuAccessors();
  // The accessors add a use to the same count the fixture's runtime is held by, so the test
  // compares against the count found here.
  const uint32_t users = OclRuntimeUsers();
  ASSERT_EQ(OrvNN_OclInit(), kNnOk);
  EXPECT_EQ(OclRuntimeUsers(), users + 1);
  EXPECT_EQ(OrvNN_OclGetContext(), Runtime().context);
  EXPECT_EQ(OrvNN_OclGetQueue(), Runtime().queue);
  EXPECT_EQ(OrvNN_OclUninit(), kNnOk);
  EXPECT_EQ(OclRuntimeUsers(), users);
  EXPECT_NE(OrvNN_OclGetDevice(), nullptr);  // others still hold it
}

TEST_F(GpuTest, TensorStridesComeFromPaddedExtentsOrFromTheMemory) {
  // The last three arguments are the alignments of the extents: 7 x 5 x 3 aligned to 4 becomes 8 x
  // 8 x 4, and the constant's 9 x 3 x 16 with alignments 1, 1 and 4 stays as it is.
  OclData* activation = OclDataCreateBuffer(20, 7, 5, 3, 4, 4, 4);
  OclData* constant = OclDataCreateBuffer(20, 9, 3, 16, 1, 1, 4);
  ASSERT_TRUE(activation != nullptr && constant != nullptr);
  NetTensor a{};
  // Layout 0 takes the strides from the factors, which must agree with the padded memory. Layout 1
  // leaves the factors at zero and takes them from the memory object: 9 for a row and 9 * 3 = 27
  // for a plane.
  a.layout = 0;
  a.factors[0] = 8;
  a.factors[1] = 8;
  a.data = activation;
  NetTensor w{};
  w.layout = 1;
  w.data = constant;
  EXPECT_EQ(OclTensorRowStride(&a), 8u);
  EXPECT_EQ(OclTensorPlaneStride(&a), 64u);
  EXPECT_EQ(OclTensorByteSize(&a), 4u * 8 * 8 * 4);
  EXPECT_EQ(OclTensorRowStride(&w), 9u);
  EXPECT_EQ(OclTensorPlaneStride(&w), 27u);
  EXPECT_EQ(OrvNN_GetTensorClBuffer(&w), constant->GetMem());
  NetTensor none{};
  // A layout that is neither of the two gives a stride of 0 even though memory is attached, and so
  // does a null tensor.
  none.layout = 7;
  none.data = constant;
  EXPECT_EQ(OclTensorRowStride(&none), 0u);
  EXPECT_EQ(OclTensorRowStride(nullptr), 0u);
  // The tensor records merely point at the memory, so the test deletes both objects itself.
  OclDataDelete(activation);
  OclDataDelete(constant);
}

TEST_F(GpuTest, OversizeTransfersCopyNothingAndFail) {
  OclData* small = OclDataCreateBuffer(20, 4, 1, 1, 1, 1, 1);
  ASSERT_NE(small, nullptr);
  // The host side holds all 64 values, so it is the four-element device buffer that is too small
  // for these transfers.
  std::vector<float> host(64, 1.0f);
  EXPECT_EQ(small->Write(host.data(), 4, 1, 1, 64), 0);
  EXPECT_EQ(small->Read(host.data(), 4, 1, 1, 64), 0);
  EXPECT_EQ(OclDataUploadStrided(4, 8, 8, 1, 1, 1, host.data(), {8, 64, 64}, small, {8, 64, 64}),
            0);
  // An extent of zero gives no object at all.
  EXPECT_EQ(OclDataCreateBuffer(20, 0, 1, 1, 1, 1, 1), nullptr);
  OclDataDelete(small);
}

}  // namespace
}  // namespace orvnn::gpu::test

namespace orvnn::gpu::test {
namespace {

TEST(GpuBackend, InstallsItsTablesAndAnswersQueries) {
  GpuBackendInstall();
  // Installing a second time must leave the same tables in place; the lookups below compare
  // addresses, not contents.
  GpuBackendInstall();
  EXPECT_EQ(GetBackendInterface(backend_type::kGpu), &GpuBackendInterface());
  EXPECT_EQ(GetDeviceInterface(backend_type::kGpu), &GpuDeviceInterface());
  // This one is an ASSERT because the next line dereferences the result.
  ASSERT_NE(FindObjectType(kOclConvRawId), nullptr);
  EXPECT_EQ(FindObjectType(kOclConvRawId)->op, &kOclConvDesc);
  EXPECT_EQ(FindObjectType(kGpuMemEnvRawId)->mem_env, &kGpuMemEnvDesc);
  NnModelHeader header{};
  header.work_size = 4096;
  struct Case {
    uint32_t selector, answer;
  };
  // Most answers are fixed flags, but 0x40000001 returns the header's work size, so it changes
  // with the model. An unknown selector such as 7 gives 0 instead of an error.
  for (const Case& c : {Case{0x80000001u, 1}, Case{0x80000002u, 1}, Case{0x80000003u, 0},
                        Case{0x80000004u, 1}, Case{0x40000001u, 4096}, Case{7, 0}}) {
    EXPECT_EQ(GpuNetQuery(&header, c.selector), c.answer) << std::hex << c.selector;
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
