// Kernels of GPU operators. Each kernel an operator runs has a 72-byte handle inside the
// operator's record in the model; the handle owns an OclKernel, which holds one cl_kernel of a
// program and its work sizes. Operators create, bind, size, run and destroy kernels only through
// the handle functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvnn/gpu/ocl_program.h"
#include "platform/opencl.h"

namespace orvnn::gpu {

class OclKernel;

// Records are 4-byte aligned in the arena, so the kernel pointer at +0 is stored as bytes.
struct OclKernelHandle {
  uint8_t kernel_bytes[8];
  uint32_t w, h, c;
  uint32_t local[3];  // all non-zero: a tuned local size; all zero: none
  uint32_t variant;
  uint32_t next_arg;
  uint32_t d, b;
  uint32_t tuned;  // 1: run without a local size
  uint32_t reserved[5];

  OclKernel* kernel() const {
    OclKernel* k = nullptr;
    std::memcpy(&k, kernel_bytes, sizeof k);
    return k;
  }
  void set_kernel(OclKernel* k) { std::memcpy(kernel_bytes, &k, sizeof k); }
};
static_assert(sizeof(OclKernelHandle) == 72 && alignof(OclKernelHandle) == 4);
static_assert(offsetof(OclKernelHandle, w) == 8 && offsetof(OclKernelHandle, local) == 20 &&
              offsetof(OclKernelHandle, variant) == 32 && offsetof(OclKernelHandle, d) == 40 &&
              offsetof(OclKernelHandle, tuned) == 48);

// The half-precision code of NnDataType.
inline constexpr uint32_t kTypeHalf = 34;

class OclKernel {
 public:
  explicit OclKernel(bool half);
  ~OclKernel();
  OclKernel(const OclKernel&) = delete;
  OclKernel& operator=(const OclKernel&) = delete;

  int Create(const char* base_name, uint32_t variant);
  int SetArg(uint32_t index, size_t size, const void* value);
  int SetArgSVM(uint32_t index, const void* pointer);
  int ComputeGlobalSize(const uint32_t dims[5]);
  int ComputeLocalSize(const uint32_t request[3], uint32_t tuned);
  // The work-group limit, queried once; 0 when the query fails.
  size_t GetMaxWorkGroupSize();
  int Enqueue();
  // The same enqueue, waited for; its run time in microseconds. Needs a profiling queue.
  int EnqueueProfiled(uint64_t* microseconds);
  // Times candidate `index` over `dims` without a local size and with every power-of-two one
  // that fits; the fastest local size ((0, 0, 0): none) and its time. 0 past the candidates.
  int TuneVariants(uint32_t index, const uint32_t dims[5], uint32_t local_out[3],
                   uint64_t* microseconds);
  int ReleaseKernel();

  const std::string& program_name() const { return program_name_; }
  const size_t* global_size() const { return global_ptr_; }
  const size_t* local_size() const { return local_ptr_; }

 private:
  OclRuntime* runtime_;
  std::string program_name_;
  std::string memory_suffix_;
  size_t global_[3] = {};
  size_t* global_ptr_ = nullptr;
  size_t local_[3] = {};
  size_t* local_ptr_ = nullptr;
  size_t max_work_group_ = 1;
  bool max_work_group_known_ = false;
  cl_kernel kernel_ = nullptr;
  const KernelVariant* variant_ = nullptr;
  // The tuner's candidates: the current kernel and its variant record.
  std::vector<cl_kernel> tuning_kernels_;
  std::vector<KernelVariant> tuning_variants_;
};

void OclKernelCreate(OclKernelHandle* handle, const char* base_name, uint32_t data_type);
int OclKernelSetArg(OclKernelHandle* handle, size_t size, const void* value);
int OclKernelSetDims(OclKernelHandle* handle, uint32_t w, uint32_t h, uint32_t d, uint32_t c,
                     uint32_t b);
size_t OclKernelMaxWorkGroup(OclKernelHandle* handle);
int OclKernelRun(OclKernelHandle* handle);
// Chooses the handle's variant and local size by timing its candidates over the stored extents,
// and marks it tuned. Nothing calls it in a network.
void OclKernelTune(OclKernelHandle* handle);
void OclKernelDestroy(OclKernelHandle* handle);

// Binds arguments in order from index 0 and leaves the index at 0 for the next binding; 0, or
// -1 when one binding failed.
template <typename... Args>
int OclKernelBind(OclKernelHandle* handle, const Args&... args) {
  handle->next_arg = 0;
  int status = 0;
  ((status |= OclKernelSetArg(handle, sizeof(Args), &args)), ...);
  handle->next_arg = 0;
  return status;
}

}  // namespace orvnn::gpu
