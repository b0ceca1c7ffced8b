// One runtime for the whole test binary (programs are built once and shared by the tests), and
// device tensors in float or half storage with the backend's padding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu::test {

// W x H planes, `planes` of them, padded to 4 x 4 x 4 (activations) or 1 x 1 x 4 (constants).
struct Shape {
  uint32_t w, h, planes;
};

class DeviceTensor {
 public:
  DeviceTensor(Shape shape, bool half, bool constant = false);
  ~DeviceTensor();
  void Upload(const std::vector<float>& values);
  std::vector<float> Download();
  cl_mem mem() const { return data_->GetMem(); }
  OclData* data() const { return data_; }
  // Hands the memory over to the caller (a tensor whose operator replaces it).
  OclData* Release() { return std::exchange(data_, nullptr); }
  uint32_t row() const { return static_cast<uint32_t>(data_->GetRowStride()); }
  uint32_t plane() const { return static_cast<uint32_t>(data_->GetPlaneStride()); }

 private:
  Shape shape_;
  bool half_;
  OclData* data_;
};

// A kernel in a handle, destroyed with the object.
class Kernel {
 public:
  Kernel(const char* name, bool half, uint32_t variant = 0);
  ~Kernel() { OclKernelDestroy(&handle_); }
  OclKernelHandle* handle() { return &handle_; }
  bool created() const { return handle_.kernel() != nullptr; }
  // Sizes, runs and waits.
  void Run(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t b = 1);

 private:
  OclKernelHandle handle_{};
};

// Rounds through half precision when `half`.
float Stored(float v, bool half);
std::vector<float> RandomValues(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);
void ExpectClose(const std::vector<float>& got, const std::vector<float>& want, bool half);

// True when installing the backend and registering the built-in kernels left OpenCL unloaded.
bool RegistryFilledBeforeOpenCl();

class GpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
};

}  // namespace orvnn::gpu::test
