#include "gpu_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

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
    return OclRuntimeInit(Runtime()) == 1;
  }();
  ASSERT_TRUE(ready);
}

}  // namespace orvnn::gpu::test
