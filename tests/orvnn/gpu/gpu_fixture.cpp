#include "gpu_fixture.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/ocl_program.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "platform/half_float.h"
#include "platform/opencl.h"

namespace orvnn::gpu::test {
namespace {

uint16_t ToHalf(float v) {
  const dl::Half h = static_cast<dl::Half>(v);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}
float FromHalf(uint16_t bits) {
  dl::Half h;
  std::memcpy(&h, &bits, sizeof h);
  return static_cast<float>(h);
}

}  // namespace

float Stored(float v, bool half) { return half ? FromHalf(ToHalf(v)) : v; }

DeviceTensor::DeviceTensor(Shape shape, bool half, bool constant) : shape_(shape), half_(half) {
  const uint32_t type = half ? kTypeHalf : 20;
  // In the runtime's memory: buffers, or (presented as an Adreno) images.
  data_ = constant ? OclDataCreate2D(type, shape.w, shape.h, shape.planes, 0, 0, 0)
                   : OclDataCreate3D(type, shape.w, shape.h, shape.planes, 4, 4, 4);
  EXPECT_NE(data_, nullptr);
}

DeviceTensor::~DeviceTensor() { OclDataDelete(data_); }

void DeviceTensor::Upload(const std::vector<float>& values) {
  const uint32_t e = half_ ? 2 : 4;
  std::vector<unsigned char> host(values.size() * e);
  for (size_t i = 0; i < values.size(); ++i) {
    if (half_) {
      const uint16_t h = ToHalf(values[i]);
      std::memcpy(&host[i * 2], &h, 2);
    } else {
      std::memcpy(&host[i * 4], &values[i], 4);
    }
  }
  const size_t plane = size_t{shape_.w} * shape_.h;
  ASSERT_EQ(OclDataUploadStrided(
                e, shape_.w, shape_.h, 1, shape_.planes, 1, host.data(), {shape_.w, plane, plane},
                data_, {data_->GetRowStride(), data_->GetPlaneStride(), data_->GetPlaneStride()}),
            1);
}

std::vector<float> DeviceTensor::Download() {
  const uint32_t e = half_ ? 2 : 4;
  const size_t plane = size_t{shape_.w} * shape_.h;
  std::vector<unsigned char> host(plane * shape_.planes * e);
  EXPECT_EQ(OclDataDownloadStrided(
                e, shape_.w, shape_.h, 1, shape_.planes, 1, data_,
                {data_->GetRowStride(), data_->GetPlaneStride(), data_->GetPlaneStride()},
                host.data(), {shape_.w, plane, plane}),
            1);
  std::vector<float> out(plane * shape_.planes);
  for (size_t i = 0; i < out.size(); ++i) {
    if (half_) {
      uint16_t h;
      std::memcpy(&h, &host[i * 2], 2);
      out[i] = FromHalf(h);
    } else {
      std::memcpy(&out[i], &host[i * 4], 4);
    }
  }
  return out;
}

Kernel::Kernel(const char* name, bool half, uint32_t variant) {
  handle_.variant = variant;
  OclKernelCreate(&handle_, name, half ? kTypeHalf : 20);
}

void Kernel::Run(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b) {
  ASSERT_EQ(OclKernelSetDims(&handle_, w, h, d, c, b), 0);
  ASSERT_EQ(OclKernelRun(&handle_), 0);
  ASSERT_EQ(OclRuntimeFinish(), 0);
}

std::vector<float> RandomValues(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void ExpectClose(const std::vector<float>& got, const std::vector<float>& want, bool half) {
  ASSERT_EQ(got.size(), want.size());
  const double tol = half ? 1e-2 : 1e-4;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(double{want[i]}))) << "at " << i;
  }
}

namespace {
bool g_filled_before_opencl = false;

// The driver's own queries of a kernel's declaration, which the engine's table does not carry.
struct ArgQueries {
  decltype(&::clGetKernelArgInfo) arg_info = nullptr;
  decltype(&::clGetKernelInfo) kernel_info = nullptr;
  decltype(&::clGetMemObjectInfo) mem_info = nullptr;
  // The slots the check stands in front of.
  decltype(&::clSetKernelArg) set_arg = nullptr;
  decltype(&::clBuildProgram) build = nullptr;
};
ArgQueries g_queries;

// The program's name; programs of one source and defines are built once, so a name of those.
std::string ProgramOf(cl_kernel kernel) {
  cl_program program = nullptr;
  g_queries.kernel_info(kernel, CL_KERNEL_PROGRAM, sizeof program, &program, nullptr);
  for (const auto& [name, entry] : Runtime().programs) {
    if (entry->program == program) return name;
  }
  return "(unknown program)";
}

// The memory object kind an argument's declaration asks for; 0 for a value argument.
cl_mem_object_type DeclaredKind(cl_kernel kernel, cl_uint index) {
  cl_kernel_arg_address_qualifier qualifier = 0;
  char type[64] = {};
  if (g_queries.arg_info(kernel, index, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof qualifier,
                         &qualifier, nullptr) != CL_SUCCESS ||
      g_queries.arg_info(kernel, index, CL_KERNEL_ARG_TYPE_NAME, sizeof type, type, nullptr) !=
          CL_SUCCESS) {
    ADD_FAILURE() << ProgramOf(kernel) << ": no declaration of argument " << index;
    return 0;
  }
  // Images are global objects too: the type tells them from pointers.
  const std::string_view name(type);
  if (name.starts_with("image2d_array_t")) return CL_MEM_OBJECT_IMAGE2D_ARRAY;
  if (name.starts_with("image2d_t")) return CL_MEM_OBJECT_IMAGE2D;
  if (name.starts_with("image")) return CL_MEM_OBJECT_IMAGE1D;  // none of ours: a mismatch
  if (qualifier == CL_KERNEL_ARG_ADDRESS_GLOBAL || qualifier == CL_KERNEL_ARG_ADDRESS_CONSTANT)
    return CL_MEM_OBJECT_BUFFER;
  return 0;
}

// The programs whose memory arguments were bound and checked in this process.
std::set<cl_program> g_checked_programs;

void NoteChecked(cl_kernel kernel) {
  cl_program program = nullptr;
  if (g_queries.kernel_info(kernel, CL_KERNEL_PROGRAM, sizeof program, &program, nullptr) ==
      CL_SUCCESS)
    g_checked_programs.insert(program);
}

// Refuses a memory argument whose object is not of the declared kind, as a GPU driver does; a
// driver that computes in host memory would run on whatever the object's memory holds.
cl_int CheckedSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  const cl_mem_object_type want = DeclaredKind(kernel, index);
  if (want != 0) {
    cl_mem mem = nullptr;
    if (size == sizeof mem && value != nullptr) std::memcpy(&mem, value, sizeof mem);
    cl_mem_object_type got = 0;
    const bool known = mem != nullptr && g_queries.mem_info(mem, CL_MEM_TYPE, sizeof got, &got,
                                                            nullptr) == CL_SUCCESS;
    const bool fits = size == sizeof mem &&
                      (mem == nullptr ? want == CL_MEM_OBJECT_BUFFER : known && got == want);
    if (!fits) {
      ADD_FAILURE() << ProgramOf(kernel) << ": argument " << index << " declared as memory kind 0x"
                    << std::hex << want << ", bound to 0x" << got << std::dec << " (size " << size
                    << ")";
      return CL_INVALID_MEM_OBJECT;
    }
    NoteChecked(kernel);
  }
  return g_queries.set_arg(kernel, index, size, value);
}

// Builds keep the declarations of their kernels' arguments.
cl_int BuildWithArgInfo(cl_program program, cl_uint count, const cl_device_id* devices,
                        const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                        void* user_data) {
  const std::string with = std::string(options != nullptr ? options : "") + " -cl-kernel-arg-info";
  return g_queries.build(program, count, devices, with.c_str(), notify, user_data);
}

// Puts the check in front of the engine's clSetKernelArg; false when the driver lacks a query.
bool CheckArgumentKinds() {
  void* driver = nullptr;
  for (const char* name : {"libOpenCL.so", "libOpenCL.so.1"}) {
    if (driver == nullptr) driver = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  }
  if (driver == nullptr) return false;
  g_queries.arg_info =
      reinterpret_cast<decltype(g_queries.arg_info)>(dlsym(driver, "clGetKernelArgInfo"));
  g_queries.kernel_info =
      reinterpret_cast<decltype(g_queries.kernel_info)>(dlsym(driver, "clGetKernelInfo"));
  g_queries.mem_info =
      reinterpret_cast<decltype(g_queries.mem_info)>(dlsym(driver, "clGetMemObjectInfo"));
  auto* table = const_cast<dl::platform::ClApi*>(dl::platform::LoadedOpenCl());
  if (g_queries.arg_info == nullptr || g_queries.kernel_info == nullptr ||
      g_queries.mem_info == nullptr || table == nullptr || table->clSetKernelArg == nullptr ||
      table->clBuildProgram == nullptr)
    return false;
  g_queries.set_arg = std::exchange(table->clSetKernelArg, &CheckedSetKernelArg);
  g_queries.build = std::exchange(table->clBuildProgram, &BuildWithArgInfo);
  return true;
}

// With DUSKLITE_CHECKED_KERNELS naming a folder, the process writes there the kernel names whose
// bindings were checked, one a line, to a file named by the memory kind and the shard. Names
// that share one program (the same source and defines) share its declarations and count alike.
class CheckedKernelRecord : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* folder = std::getenv("DUSKLITE_CHECKED_KERNELS");
    if (folder == nullptr) return;
    const char* shard = std::getenv("GTEST_SHARD_INDEX");
    const std::string kind = Runtime().memory_mode == kImageMode ? "image" : "buffer";
    std::ofstream out(std::string(folder) + "/" + kind + "_" + (shard != nullptr ? shard : "0") +
                      ".txt");
    for (const auto& [name, entry] : Runtime().programs) {
      if (!g_checked_programs.contains(entry->program)) continue;
      const std::string base = name.substr(0, name.rfind("_" + kind));
      out << base << "\n";
    }
  }
};
::testing::Environment* const kCheckedKernelRecord =
    ::testing::AddGlobalTestEnvironment(new CheckedKernelRecord);

}  // namespace

bool RegistryFilledBeforeOpenCl() { return g_filled_before_opencl; }

void GpuTest::SetUpTestSuite() {
  static const bool ready = [] {
#ifdef DUSKLITE_TEST_PRESENT_ADRENO
    // Before OpenCL is loaded: the device shows itself as an Adreno, whose tensors are images.
    setenv("DEBUG_DUSKLITE_OPENCL_GPU", "adreno", 1);
#endif
    GpuBackendInstall();
    g_filled_before_opencl =
        dl::platform::LoadedOpenCl() == nullptr &&
        FindKernelBinary("conv_k3x3_s1x1_d1x1_buffer_half_arm64_mali_valhall_r32p1") != nullptr &&
        dl::platform::LoadedOpenCl() == nullptr;
    // Every binding of every test is checked against the kernel's declaration.
    return OclRuntimeInit(Runtime()) == 1 && CheckArgumentKinds();
  }();
  ASSERT_TRUE(ready);
}

}  // namespace orvnn::gpu::test
