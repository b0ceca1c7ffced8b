// The OpenCL layer on the machine's driver (PoCL here): loading, device presentation, program
// binaries built from embedded source, memory objects and launches.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layer_checks_cl.h"
#include "platform/opencl.h"
#include "platform/opencl_layer.h"
#include "platform/opencl_owners.h"
#include "platform/opencl_program.h"

namespace dl::platform {
namespace {

constexpr const char* kLibrarySetting = "DEBUG_DUSKLITE_OPENCL_LIBRARY";
constexpr const char* kGpuSetting = "DEBUG_DUSKLITE_OPENCL_GPU";

constexpr ClProgramBinary kChecks =
    MakeClProgram(cl_source::layer_checks, "-D GAIN=3.0f -D BIAS=0.5f");

std::string DeviceText(const ClApi& cl, cl_device_id device, cl_device_info what) {
  char text[1024] = {};
  EXPECT_EQ(cl.clGetDeviceInfo(device, what, sizeof text, text, nullptr), CL_SUCCESS);
  return text;
}

// The first device that answers a request for a GPU.
cl_device_id FirstGpu(const ClApi& cl) {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  EXPECT_EQ(cl.clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  EXPECT_EQ(cl.clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr), CL_SUCCESS);
  return device;
}

// One context and queue on the first GPU, presented as the fixture's setting asks.
class OpenClTest : public testing::Test {
 protected:
  virtual const char* GpuSetting() const { return nullptr; }

  void SetUp() override {
    if (GpuSetting() != nullptr) setenv(kGpuSetting, GpuSetting(), 1);
    hold_.emplace();
    unsetenv(kGpuSetting);
    ASSERT_NE(hold_->api(), nullptr) << "no OpenCL library";
    device_ = FirstGpu(cl());
    ASSERT_NE(device_, nullptr);
    cl_int status = CL_SUCCESS;
    context_.reset(cl().clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
    queue_.reset(
        cl().clCreateCommandQueueWithProperties(context_.get(), device_, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
  }

  const ClApi& cl() const { return *hold_->api(); }

  ClProgram Build(const ClProgramBinary& binary, const char* options = "") {
    const unsigned char* bytes = ClProgramBytes(binary);
    const size_t size = kClProgramSize;
    cl_int status = CL_SUCCESS;
    ClProgram program(cl().clCreateProgramWithBinary(context_.get(), 1, &device_, &size, &bytes,
                                                     nullptr, &status));
    EXPECT_EQ(status, CL_SUCCESS);
    if (program != nullptr) {
      EXPECT_EQ(cl().clBuildProgram(program.get(), 1, &device_, options, nullptr, nullptr),
                CL_SUCCESS);
    }
    return program;
  }

  ClKernel Kernel(const ClProgram& program, const char* name) {
    cl_int status = CL_SUCCESS;
    ClKernel kernel(cl().clCreateKernel(program.get(), name, &status));
    EXPECT_EQ(status, CL_SUCCESS) << name;
    return kernel;
  }

  DeviceBuffer Buffer(size_t bytes, const void* contents = nullptr) {
    cl_int status = CL_SUCCESS;
    const cl_mem_flags flags = CL_MEM_READ_WRITE | (contents ? CL_MEM_COPY_HOST_PTR : 0);
    DeviceBuffer buffer(
        cl().clCreateBuffer(context_.get(), flags, bytes, const_cast<void*>(contents), &status));
    EXPECT_EQ(status, CL_SUCCESS);
    return buffer;
  }

  template <typename T>
  std::vector<T> Read(const DeviceBuffer& buffer, size_t count) {
    std::vector<T> values(count);
    EXPECT_EQ(cl().clEnqueueReadBuffer(queue_.get(), buffer.get(), CL_TRUE, 0, count * sizeof(T),
                                       values.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return values;
  }

  // A one-dimensional launch without events.
  cl_int Launch(const ClKernel& kernel, size_t global, const size_t* local = nullptr) {
    return cl().clEnqueueNDRangeKernel(queue_.get(), kernel.get(), 1, nullptr, &global, local, 0,
                                       nullptr, nullptr);
  }

  void SetArgs(const ClKernel& kernel, cl_mem a, cl_mem b) {
    ASSERT_EQ(cl().clSetKernelArg(kernel.get(), 0, sizeof a, &a), CL_SUCCESS);
    ASSERT_EQ(cl().clSetKernelArg(kernel.get(), 1, sizeof b, &b), CL_SUCCESS);
  }

  std::optional<ClLibraryHold> hold_;
  cl_device_id device_ = nullptr;
  ClContext context_;
  ClQueue queue_;
};

TEST_F(OpenClTest, EmbeddedKernelRunsWithItsDefines) {
  const ClProgram program = Build(kChecks);
  const ClKernel kernel = Kernel(program, "affine");
  std::vector<float> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(i) - 40.0f;
  const DeviceBuffer source = Buffer(in.size() * sizeof(float), in.data());
  const DeviceBuffer result = Buffer(in.size() * sizeof(float));
  SetArgs(kernel, source.get(), result.get());
  const size_t global = in.size();
  ClEvent done;
  cl_event event = nullptr;
  ASSERT_EQ(cl().clEnqueueNDRangeKernel(queue_.get(), kernel.get(), 1, nullptr, &global, nullptr, 0,
                                        nullptr, &event),
            CL_SUCCESS);
  done.reset(event);
  ASSERT_EQ(cl().clWaitForEvents(1, &event), CL_SUCCESS);
  const std::vector<float> out = Read<float>(result, in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], 3.0f * in[i] + 0.5f) << i;
}

TEST_F(OpenClTest, HalfStorageRoundTrips) {
  const ClProgram program = Build(kChecks);
  const ClKernel kernel = Kernel(program, "halve_halfs");
  // 1.0, -2.0, 65504 (largest half), 2^-14 (smallest normal): halving each is exact in half.
  const std::vector<uint16_t> in = {0x3C00, 0xC000, 0x7BFF, 0x0400};
  const std::vector<uint16_t> expected = {0x3800, 0xBC00, 0x77FF, 0x0200};
  const DeviceBuffer source = Buffer(in.size() * 2, in.data());
  const DeviceBuffer result = Buffer(in.size() * 2);
  SetArgs(kernel, source.get(), result.get());
  ASSERT_EQ(Launch(kernel, in.size()), CL_SUCCESS);
  EXPECT_EQ(Read<uint16_t>(result, in.size()), expected);
}

// The kernel writes through a sub-buffer 128 bytes into its parent; the rest stays untouched.
TEST_F(OpenClTest, SubBufferViewsItsParent) {
  const ClProgram program = Build(kChecks);
  const ClKernel kernel = Kernel(program, "affine");
  const std::vector<float> ones(96, 1.0f);
  const DeviceBuffer parent = Buffer(ones.size() * sizeof(float), ones.data());
  const cl_buffer_region region = {128, 64 * sizeof(float)};
  cl_int status = CL_SUCCESS;
  const DeviceBuffer view(cl().clCreateSubBuffer(parent.get(), CL_MEM_READ_WRITE,
                                                 CL_BUFFER_CREATE_TYPE_REGION, &region, &status));
  ASSERT_EQ(status, CL_SUCCESS);
  SetArgs(kernel, view.get(), view.get());
  ASSERT_EQ(Launch(kernel, 64), CL_SUCCESS);
  ASSERT_EQ(cl().clFinish(queue_.get()), CL_SUCCESS);
  auto* mapped = static_cast<float*>(
      cl().clEnqueueMapBuffer(queue_.get(), parent.get(), CL_TRUE, CL_MAP_READ, 0,
                              ones.size() * sizeof(float), 0, nullptr, nullptr, &status));
  ASSERT_EQ(status, CL_SUCCESS);
  for (size_t i = 0; i < ones.size(); ++i)
    EXPECT_EQ(mapped[i], i >= 32 && i < 96 ? 3.5f : 1.0f) << i;
  EXPECT_EQ(cl().clEnqueueUnmapMemObject(queue_.get(), parent.get(), mapped, 0, nullptr, nullptr),
            CL_SUCCESS);
}

TEST_F(OpenClTest, RgbaFloatImageIsRead) {
  const ClProgram program = Build(kChecks);
  const ClKernel kernel = Kernel(program, "image_to_buffer");
  constexpr size_t kWidth = 5, kHeight = 3;
  std::vector<float> pixels(kWidth * kHeight * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i) - 7.5f;
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = kWidth;
  desc.image_height = kHeight;
  cl_int status = CL_SUCCESS;
  const DeviceBuffer image(
      cl().clCreateImage(context_.get(), CL_MEM_READ_ONLY, &format, &desc, nullptr, &status));
  ASSERT_EQ(status, CL_SUCCESS);
  const size_t origin[3] = {0, 0, 0}, extent[3] = {kWidth, kHeight, 1};
  ASSERT_EQ(cl().clEnqueueWriteImage(queue_.get(), image.get(), CL_TRUE, origin, extent, 0, 0,
                                     pixels.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  const DeviceBuffer result = Buffer(pixels.size() * sizeof(float));
  SetArgs(kernel, image.get(), result.get());
  const size_t global[2] = {kWidth, kHeight};
  ASSERT_EQ(cl().clEnqueueNDRangeKernel(queue_.get(), kernel.get(), 2, nullptr, global, nullptr, 0,
                                        nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(Read<float>(result, pixels.size()), pixels);
}

// Work-group sizes chosen for another GPU: a local size that does not divide the range is left
// to the driver, one that divides it is kept.
TEST_F(OpenClTest, LocalSizeThatDoesNotDivideTheRangeIsDropped) {
  const ClProgram program = Build(kChecks);
  const ClKernel kernel = Kernel(program, "affine");
  const std::vector<float> in(10, 2.0f);
  for (size_t local : {4, 5}) {
    const DeviceBuffer source = Buffer(in.size() * sizeof(float), in.data());
    const DeviceBuffer result = Buffer(in.size() * sizeof(float));
    SetArgs(kernel, source.get(), result.get());
    ASSERT_EQ(Launch(kernel, in.size(), &local), CL_SUCCESS) << local;
    EXPECT_EQ(Read<float>(result, in.size()), std::vector<float>(in.size(), 6.5f)) << local;
  }
}

TEST_F(OpenClTest, VendorOptionsAndPropertiesAreDropped) {
  const ClProgram program = Build(
      kChecks, "-cl-fast-relaxed-math -cl-arm-non-uniform-work-group-size -qcom-sched-rule=1");
  EXPECT_NE(program, nullptr);
  const cl_context_properties hints[] = {0x40C2, 0x40C3, 0x40C9, 0x40CC, 0};
  cl_int status = CL_INVALID_VALUE;
  const ClContext context(cl().clCreateContext(hints, 1, &device_, nullptr, nullptr, &status));
  EXPECT_EQ(status, CL_SUCCESS);
  const cl_queue_properties low_priority[] = {0x1096, 4, 0};
  const ClQueue queue(
      cl().clCreateCommandQueueWithProperties(context.get(), device_, low_priority, &status));
  EXPECT_EQ(status, CL_SUCCESS);
}

TEST_F(OpenClTest, ProgramIsBuiltOncePerContext) {
  const ClProgram first = Build(kChecks);
  const ClProgram again = Build(kChecks);
  EXPECT_EQ(first.get(), again.get());
  // Other defines make another program.
  constexpr ClProgramBinary kOther = MakeClProgram(cl_source::layer_checks, "-D GAIN=1 -D BIAS=0");
  const ClProgram other = Build(kOther);
  EXPECT_NE(other.get(), first.get());
  // Each program is released by its owner and once more by the cache when the context goes.
  EXPECT_NE(Kernel(again, "affine"), nullptr);
}

// Each context builds its own program from the same binary, and each one runs. A context
// made after the first build loads the driver's binary of that build instead of compiling (the
// program itself stays unbuilt), and its kernel computes what the source says with its defines;
// other options are compiled.
TEST_F(OpenClTest, ProgramOfAnotherContextIsItsOwn) {
  constexpr ClProgramBinary kOwn = MakeClProgram(cl_source::layer_checks, "-D GAIN=2 -D BIAS=1");
  const ClProgram first_program = Build(kOwn);
  const std::vector<float> in = {-3.5f, 0.0f, 0.25f, 1000.0f};
  struct Case {
    const char* options;
    cl_build_status status;
  };
  for (const Case c : {Case{"", CL_BUILD_NONE}, Case{"-D EXTRA=1", CL_BUILD_SUCCESS}}) {
    SCOPED_TRACE(c.options);
    cl_int status = CL_SUCCESS;
    ClContext other(cl().clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
    ClQueue other_queue(
        cl().clCreateCommandQueueWithProperties(other.get(), device_, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
    std::swap(context_, other);
    std::swap(queue_, other_queue);
    {
      const ClProgram program = Build(kOwn, c.options);
      EXPECT_NE(program.get(), first_program.get());
      cl_context owner = nullptr;
      ASSERT_EQ(
          cl().clGetProgramInfo(program.get(), CL_PROGRAM_CONTEXT, sizeof owner, &owner, nullptr),
          CL_SUCCESS);
      EXPECT_EQ(owner, context_.get());
      cl_build_status built = CL_BUILD_ERROR;
      ASSERT_EQ(cl().clGetProgramBuildInfo(program.get(), device_, CL_PROGRAM_BUILD_STATUS,
                                           sizeof built, &built, nullptr),
                CL_SUCCESS);
      EXPECT_EQ(built, c.status);

      const ClKernel kernel = Kernel(program, "affine");
      const DeviceBuffer source = Buffer(in.size() * sizeof(float), in.data());
      const DeviceBuffer result = Buffer(in.size() * sizeof(float));
      SetArgs(kernel, source.get(), result.get());
      ASSERT_EQ(Launch(kernel, in.size()), CL_SUCCESS);
      const std::vector<float> out = Read<float>(result, in.size());
      for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], 2.0f * in[i] + 1.0f) << i;
    }
    std::swap(context_, other);
    std::swap(queue_, other_queue);
  }
}

TEST_F(OpenClTest, ProgramBinaryOfAnotherVersionIsRefused) {
  ClProgramBinary future = kChecks;
  future.version = kClProgramVersion + 1;
  const unsigned char* bytes = ClProgramBytes(future);
  const size_t size = kClProgramSize;
  cl_int status = CL_SUCCESS, binary_status = CL_SUCCESS;
  const ClProgram program(cl().clCreateProgramWithBinary(context_.get(), 1, &device_, &size, &bytes,
                                                         &binary_status, &status));
  EXPECT_EQ(program, nullptr);
  EXPECT_EQ(status, CL_INVALID_BINARY);
  EXPECT_EQ(binary_status, CL_INVALID_BINARY);
}

TEST(OpenClDevice, PresentedAsTheChosenGpu) {
  struct Case {
    const char* setting;
    const char* vendor;
    const char* name;
    const char* version_part;
  };
  const Case kCases[] = {
      {nullptr, "ARM", "Mali-G78", " v1.r32p1"},
      {"mali", "ARM", "Mali-G78", " v1.r32p1"},
      {"adreno", "QUALCOMM", "QUALCOMM Adreno(TM)", " Adreno(TM) 640"},
  };
  for (const Case& c : kCases) {
    if (c.setting != nullptr)
      setenv(kGpuSetting, c.setting, 1);
    else
      unsetenv(kGpuSetting);
    const ClLibraryHold hold;
    ASSERT_NE(hold.api(), nullptr);
    const ClApi& cl = *hold.api();
    cl_device_id device = FirstGpu(cl);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(DeviceText(cl, device, CL_DEVICE_VENDOR), c.vendor);
    EXPECT_EQ(DeviceText(cl, device, CL_DEVICE_NAME), c.name);
    const std::string version = DeviceText(cl, device, CL_DEVICE_VERSION);
    EXPECT_EQ(version.rfind("OpenCL ", 0), 0u) << version;
    EXPECT_NE(version.find(c.version_part), std::string::npos) << version;
    cl_device_type type = 0;
    EXPECT_EQ(cl.clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, static_cast<cl_device_type>(CL_DEVICE_TYPE_GPU));
    // A buffer without room for the NUL is refused, as by the driver.
    std::vector<char> short_buffer(std::string_view(c.vendor).size());
    EXPECT_EQ(cl.clGetDeviceInfo(device, CL_DEVICE_VENDOR, short_buffer.size(), short_buffer.data(),
                                 nullptr),
              CL_INVALID_VALUE);
  }
  unsetenv(kGpuSetting);
}

TEST_F(OpenClTest, QueriesOfNoDeviceAreRefused) {
  char vendor[64];
  EXPECT_EQ(cl().clGetDeviceInfo(nullptr, CL_DEVICE_VENDOR, sizeof vendor, vendor, nullptr),
            CL_INVALID_DEVICE);
}

// The Adreno pitch queries agree with the rows that the driver maps.
class PresentedAdrenoTest : public OpenClTest {
  const char* GpuSetting() const override { return "adreno"; }
};

TEST_F(PresentedAdrenoTest, ImagePitchQueriesAreAnswered) {
  cl_int status = CL_SUCCESS;
  for (const cl_image_format format :
       {cl_image_format{CL_RGBA, CL_FLOAT}, cl_image_format{CL_RGBA, CL_HALF_FLOAT},
        cl_image_format{CL_R, CL_SIGNED_INT16}}) {
    constexpr size_t kWidth = 13, kHeight = 3;
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = kWidth;
    desc.image_height = kHeight;
    const DeviceBuffer image(
        cl().clCreateImage(context_.get(), CL_MEM_READ_WRITE, &format, &desc, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
    const size_t origin[3] = {0, 0, 0}, extent[3] = {kWidth, kHeight, 1};
    size_t mapped_pitch = 0;
    void* mapped =
        cl().clEnqueueMapImage(queue_.get(), image.get(), CL_TRUE, CL_MAP_READ, origin, extent,
                               &mapped_pitch, nullptr, 0, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    ASSERT_EQ(cl().clEnqueueUnmapMemObject(queue_.get(), image.get(), mapped, 0, nullptr, nullptr),
              CL_SUCCESS);
    size_t row_pitch = 0, slice_pitch = 0;
    ASSERT_NE(cl().clGetDeviceImageInfoQCOM, nullptr);
    EXPECT_EQ(cl().clGetDeviceImageInfoQCOM(device_, kWidth, kHeight, &format, 0x40C0,
                                            sizeof row_pitch, &row_pitch, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(cl().clGetDeviceImageInfoQCOM(device_, kWidth, kHeight, &format, 0x40C1,
                                            sizeof slice_pitch, &slice_pitch, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(row_pitch, mapped_pitch);
    EXPECT_EQ(slice_pitch, kHeight * mapped_pitch);
  }
}

// A buffer over an image of a presented Adreno shares the image's memory both ways, and keeps
// it after the image is released.
TEST_F(PresentedAdrenoTest, BuffersOverImagesShareTheirMemory) {
  cl_int status = CL_SUCCESS;
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D_ARRAY;
  desc.image_width = 3;
  desc.image_height = 2;
  desc.image_array_size = 2;
  cl_mem image = cl().clCreateImage(context_.get(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR,
                                    &format, &desc, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  std::vector<float> pixels(3 * 2 * 2 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i);
  const size_t origin[3] = {0, 0, 0}, extent[3] = {3, 2, 2};
  ASSERT_EQ(cl().clEnqueueWriteImage(queue_.get(), image, CL_TRUE, origin, extent, 0, 0,
                                     pixels.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  const DeviceBuffer buffer(cl().clCreateBufferFromImageQCOM(image, CL_MEM_READ_WRITE, &status));
  ASSERT_EQ(status, CL_SUCCESS);
  std::vector<float> seen(pixels.size());
  ASSERT_EQ(cl().clEnqueueReadBuffer(queue_.get(), buffer.get(), CL_TRUE, 0, seen.size() * 4,
                                     seen.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(seen, pixels);
  const float marker = -5.0f;
  ASSERT_EQ(cl().clEnqueueWriteBuffer(queue_.get(), buffer.get(), CL_TRUE, 4, 4, &marker, 0,
                                      nullptr, nullptr),
            CL_SUCCESS);
  float first[4] = {};
  const size_t one[3] = {1, 1, 1};
  ASSERT_EQ(cl().clEnqueueReadImage(queue_.get(), image, CL_TRUE, origin, one, 0, 0, first, 0,
                                    nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(first[1], marker);
  ASSERT_EQ(cl().clReleaseMemObject(image), CL_SUCCESS);
  ASSERT_EQ(cl().clEnqueueReadBuffer(queue_.get(), buffer.get(), CL_TRUE, 0, 8, seen.data(), 0,
                                     nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(seen[1], marker);
}

TEST(OpenClLibrary, MissingLibraryIsAnError) {
  ASSERT_EQ(LoadedOpenCl(), nullptr);
  ClLibraryNames names;
  names.vendor_loader = "libdusklite-no-such-loader.so";
  names.opencl[0] = "libdusklite-no-such-opencl.so";
  names.opencl[1] = nullptr;
  ClLoadReport report;
  EXPECT_EQ(AcquireOpenCl(names, &report), nullptr);
  EXPECT_FALSE(report.loaded);
  EXPECT_FALSE(report.vendor_loader_found);
  EXPECT_EQ(LoadedOpenCl(), nullptr);
  // The setting does the same for the default names.
  setenv(kLibrarySetting, "libdusklite-no-such-opencl.so", 1);
  EXPECT_EQ(AcquireOpenCl(&report), nullptr);
  EXPECT_FALSE(report.loaded);
  unsetenv(kLibrarySetting);
  ReleaseOpenCl();  // without a user: nothing happens
  EXPECT_EQ(LoadedOpenCl(), nullptr);
}

// Where libvndksupport.so exists, its HAL loader alone is asked for the OpenCL library.
TEST(OpenClLibrary, VendorLoaderIsAskedInsteadOfDlopen) {
  struct Case {
    const char* loader;
    bool loaded;
    const char* missing_symbol;
    int loads;
  };
  const Case kCases[] = {
      {LOADS_VENDOR_LOADER, true, nullptr, 1},
      // A refusal stands, although dlopen would find the library.
      {REFUSE_ALL_VENDOR_LOADER, false, nullptr, 1},
      {NO_UNLOAD_VENDOR_LOADER, false, "android_unload_sphal_library", 0},
  };
  for (const Case& c : kCases) {
    ClLibraryNames names;
    names.vendor_loader = c.loader;
    names.opencl[0] = "libOpenCL.so.1";
    names.opencl[1] = nullptr;
    ClLoadReport report;
    const ClApi* api = AcquireOpenCl(names, &report);
    EXPECT_EQ(api != nullptr, c.loaded) << c.loader;
    EXPECT_EQ(report.loaded, c.loaded) << c.loader;
    EXPECT_TRUE(report.vendor_loader_found) << c.loader;
    EXPECT_STREQ(report.missing_symbol, c.missing_symbol) << c.loader;
    void* loader = dlopen(c.loader, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loader, nullptr) << c.loader;
    const auto loads = reinterpret_cast<int (*)()>(dlsym(loader, "fake_vendor_loader_loads"));
    ASSERT_NE(loads, nullptr);
    EXPECT_EQ(loads(), c.loads) << c.loader;
    dlclose(loader);
    if (api != nullptr) {
      EXPECT_NE(api->clGetPlatformIDs, nullptr);
      ReleaseOpenCl();
    }
  }
}

TEST(OpenClLibrary, LoadsAgainAfterTheLastRelease) {
  const ClApi* first = AcquireOpenCl();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(AcquireOpenCl(), first);
  ReleaseOpenCl();
  EXPECT_EQ(LoadedOpenCl(), first);
  ReleaseOpenCl();
  EXPECT_EQ(LoadedOpenCl(), nullptr);
  const ClApi* again = AcquireOpenCl();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->clGetPlatformIDs, nullptr);
  // Not a Qualcomm driver: buffers over images are the layer's, for presented Adrenos only.
  cl_int status = CL_SUCCESS;
  EXPECT_EQ(again->clCreateBufferFromImageQCOM(nullptr, CL_MEM_READ_WRITE, &status), nullptr);
  EXPECT_EQ(status, CL_INVALID_MEM_OBJECT);
  ReleaseOpenCl();
}

TEST(OpenClOptions, OnlyStandardOptionsAreKept) {
  struct Case {
    const char* options;
    const char* kept;
  };
  const Case kCases[] = {
      {"", ""},
      {"-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero ",
       "-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero"},
      {" -cl-arm-non-uniform-work-group-size", ""},
      {"-D cn=1 -D WTV=float -qcom-accelerate -DT=uchar", "-D cn=1 -D WTV=float -DT=uchar"},
      // The argument of -D is kept even when it looks like an option.
      {"-D -cl-arm-x -cl-std=CL2.0 -I include -cl-stdx", "-D -cl-arm-x -cl-std=CL2.0 -I include"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(opencl_layer::StandardBuildOptions(c.options), c.kept) << c.options;
}

TEST(OpenClRegistry, FirstRegistrationOfAKeyWins) {
  static constexpr ClProgramBinary kFirst = MakeClProgram("kernel void a() {}");
  static constexpr ClProgramBinary kSecond = MakeClProgram("kernel void b() {}");
  EXPECT_TRUE(RegisterClProgram("test_program_arm64_x", kFirst));
  EXPECT_FALSE(RegisterClProgram("test_program_arm64_x", kSecond));
  EXPECT_EQ(FindClProgram("test_program_arm64_x"), &kFirst);
  EXPECT_EQ(FindClProgram("test_program_arm64"), nullptr);
}

}  // namespace
}  // namespace dl::platform
