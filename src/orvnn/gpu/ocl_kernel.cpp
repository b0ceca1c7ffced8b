/*
 * Builds an OpenCL kernel for one variant of a program, works out its global and local work sizes,
 * and runs or times it. The free functions drive an OclKernel through a handle, which keeps the
 * variant, the next argument index, the first dims and the tuned local size between calls.
 * Arguments and dims have to be set before a run, because the global size comes from the dims.
 * Class methods that report a status return 1 for success, while the handle functions return 0 for
 * success and -1 for failure.
 */
#include "orvnn/gpu/ocl_kernel.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "orvnn/core/nn_opencl.h"

namespace orvnn::gpu {
namespace {

uint32_t CeilDiv(uint32_t x, uint32_t f) { return (x + f - 1) / f; }

}  // namespace

OclKernel::OclKernel(bool half)
    : runtime_(&Runtime()),
      memory_suffix_(std::string(runtime_->memory_mode == kImageMode ? "_image" : "_buffer") +
                     (half ? "_half" : "")) {}

OclKernel::~OclKernel() {
  if (kernel_ != nullptr) clReleaseKernel(kernel_);
}

// Once a kernel exists, later calls succeed without looking at their arguments. A variant past the
// end of the list falls back to 0, and the kernel name follows that corrected number.
int OclKernel::Create(const char* base_name, uint32_t variant) {
  if (kernel_ != nullptr) return 1;
  program_name_ = std::string(base_name) + memory_suffix_;
  OclProgramEntry* entry = OclRuntimeGetProgram(*runtime_, program_name_);
  if (entry == nullptr || entry->variants.empty()) return 0;
  if (variant >= entry->variants.size()) variant = 0;
  // Points into the program entry, so that list must stay in place while this kernel is in use;
  // tuning_variants_ holds a copy.
  variant_ = &entry->variants[variant];
  char name[32];
  std::snprintf(name, sizeof name, "encrypted_kernel_name_%u", variant);
  cl_int err = CL_SUCCESS;
  kernel_ = clCreateKernel(entry->program, name, &err);
  if (err != CL_SUCCESS) kernel_ = nullptr;
  if (kernel_ == nullptr) return 0;
  tuning_kernels_ = {kernel_};
  tuning_variants_ = {*variant_};
  return 1;
}

int OclKernel::SetArg(uint32_t index, size_t size, const void* value) {
  return clSetKernelArg(kernel_, index, size, value) == CL_SUCCESS ? 1 : 0;
}

int OclKernel::SetArgSVM(uint32_t index, const void* pointer) {
  return clSetKernelArgSVMPointer(kernel_, index, pointer) == CL_SUCCESS ? 1 : 0;
}

// Takes dims as w, h, d, c, b and folds the last three into one range. Dims {10, 6, 1, 8, 1} with
// factors {4, 1, 1, 4, 1} give 3 x 6 x 2. Any zero dim fails and leaves the previous global size
// in force.
int OclKernel::ComputeGlobalSize(const uint32_t dims[5]) {
  if (variant_ == nullptr || std::find(dims, dims + 5, 0u) != dims + 5) return 0;
  const uint32_t* f = variant_->f;
  global_[0] = CeilDiv(dims[0], f[0]);
  global_[1] = CeilDiv(dims[1], f[1]);
  global_[2] = size_t{CeilDiv(dims[2], f[2])} * CeilDiv(dims[3], f[3]) * CeilDiv(dims[4], f[4]);
  global_ptr_ = global_;
  return 1;
}

int OclKernel::ComputeLocalSize(const uint32_t request[3], uint32_t tuned) {
  // A null local size leaves the choice to the driver. A request counts only when all three parts
  // are nonzero, and it is cut to the global size, so ComputeGlobalSize must come first. The
  // Qualcomm default of up to 4 a side applies only before tuning; afterwards, zeros mean that
  // tuning found the driver's choice fastest.
  local_ptr_ = nullptr;
  if (request[0] != 0 && request[1] != 0 && request[2] != 0) {
    for (int i = 0; i < 3; ++i) local_[i] = std::min<size_t>(global_[i], request[i]);
    local_ptr_ = local_;
  } else if (tuned == 0 && runtime_->vendor == kVendorQualcomm) {
    for (int i = 0; i < 3; ++i) local_[i] = std::min<size_t>(global_[i], 4);
    local_ptr_ = local_;
  }
  return 1;
}

size_t OclKernel::GetMaxWorkGroupSize() {
  if (kernel_ == nullptr || max_work_group_known_) return max_work_group_;
  size_t device_limit = 0;
  size_t kernel_limit = 0;
  if (clGetDeviceInfo(runtime_->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof device_limit,
                      &device_limit, nullptr) != CL_SUCCESS ||
      clGetKernelWorkGroupInfo(kernel_, runtime_->device, CL_KERNEL_WORK_GROUP_SIZE,
                               sizeof kernel_limit, &kernel_limit, nullptr) != CL_SUCCESS) {
    // A failed query is not remembered, so the next call asks again.
    return 0;
  }
  max_work_group_ = std::min(device_limit, kernel_limit);
  max_work_group_known_ = true;
  return max_work_group_;
}

int OclKernel::Enqueue() {
  // Nothing to run counts as success here, whereas EnqueueProfiled fails, as it has no time to
  // give.
  if (kernel_ == nullptr || global_ptr_ == nullptr) return 1;
  return clEnqueueNDRangeKernel(runtime_->queue, kernel_, 3, nullptr, global_ptr_, local_ptr_, 0,
                                nullptr, nullptr) == CL_SUCCESS
             ? 1
             : 0;
}

int OclKernel::EnqueueProfiled(uint64_t* microseconds) {
  if (kernel_ == nullptr || global_ptr_ == nullptr) return 0;
  cl_event event = nullptr;
  if (clEnqueueNDRangeKernel(runtime_->queue, kernel_, 3, nullptr, global_ptr_, local_ptr_, 0,
                             nullptr, &event) != CL_SUCCESS) {
    return 0;
  }
  cl_ulong start = 0;
  cl_ulong end = 0;
  // Blocks until the kernel has finished. The timestamps are in nanoseconds and exist only if the
  // queue was made with profiling on. The event is released whether or not the timing worked, and
  // the caller's value is written only on success.
  const bool timed =
      clFlush(runtime_->queue) == CL_SUCCESS && clWaitForEvents(1, &event) == CL_SUCCESS &&
      clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr) ==
          CL_SUCCESS &&
      clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr) ==
          CL_SUCCESS;
  const bool released = clReleaseEvent(event) == CL_SUCCESS;
  if (!timed || !released) return 0;
  *microseconds = (end - start) / 1000;
  return 1;
}

namespace {

// Powers of two from 1 up to `limit`.
std::vector<size_t> PowersUpTo(size_t limit) {
  std::vector<size_t> out;
  for (size_t v = 1; v <= limit; v *= 2) out.push_back(v);
  return out;
}

}  // namespace

int OclKernel::TuneVariants(uint32_t index, const uint32_t dims[5], uint32_t local_out[3],
                            uint64_t* microseconds) {
  if (index >= tuning_variants_.size() || index >= tuning_kernels_.size()) return 0;
  const KernelVariant* current = variant_;
  const cl_kernel current_kernel = kernel_;
  // Switches the object to the variant under test, since ComputeGlobalSize and EnqueueProfiled
  // work on the current one; both pointers are put back before any return below.
  variant_ = &tuning_variants_[index];
  kernel_ = tuning_kernels_[index];
  const int ok = ComputeGlobalSize(dims);
  local_ptr_ = nullptr;
  uint64_t none = 0;
  size_t limits[3] = {};
  size_t device_group = 0, kernel_group = 0;
  cl_uint dimensions = 0;
  // The first timed run has no local size and is the time to beat. The dimension count is checked
  // before the sizes are fetched, as limits has room for exactly three.
  bool fine = ok == 1 && EnqueueProfiled(&none) == 1 &&
              clGetDeviceInfo(runtime_->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof device_group,
                              &device_group, nullptr) == CL_SUCCESS &&
              clGetKernelWorkGroupInfo(kernel_, runtime_->device, CL_KERNEL_WORK_GROUP_SIZE,
                                       sizeof kernel_group, &kernel_group, nullptr) == CL_SUCCESS &&
              clGetDeviceInfo(runtime_->device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS,
                              sizeof dimensions, &dimensions, nullptr) == CL_SUCCESS &&
              dimensions == 3 &&
              clGetDeviceInfo(runtime_->device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof limits,
                              limits, nullptr) == CL_SUCCESS;
  const size_t max_group = std::min(device_group, kernel_group);
  uint64_t best = std::numeric_limits<uint64_t>::max();
  size_t best_local[3] = {};
  if (fine) {
    // A side is a power of two within both the device limit and the global size: a global size of
    // 10 tries 1, 2, 4 and 8. Groups whose product exceeds max_group are skipped, and one failed
    // run stops further trials.
    const auto zs = PowersUpTo(std::min(limits[2], global_[2]));
    const auto ys = PowersUpTo(std::min(limits[1], global_[1]));
    const auto xs = PowersUpTo(std::min(limits[0], global_[0]));
    for (size_t z : zs) {
      for (size_t y : ys) {
        for (size_t x : xs) {
          if (!fine || x * y * z > max_group) continue;
          local_[0] = x, local_[1] = y, local_[2] = z;
          local_ptr_ = local_;
          uint64_t time = 0;
          fine = EnqueueProfiled(&time) == 1;
          if (fine && time < best)
            best = time, best_local[0] = x, best_local[1] = y, best_local[2] = z;
        }
      }
    }
  }
  local_ptr_ = nullptr;
  variant_ = current;
  kernel_ = current_kernel;
  if (!fine) return 0;
  // A tie goes to the driver's choice, reported as three zeros, which ComputeLocalSize later reads
  // as no request.
  const bool without = none <= best;
  for (int i = 0; i < 3; ++i) local_out[i] = without ? 0 : static_cast<uint32_t>(best_local[i]);
  *microseconds = without ? none : best;
  return 1;
}

int OclKernel::ReleaseKernel() {
  if (kernel_ == nullptr) return 1;
  const bool released = clReleaseKernel(kernel_) == CL_SUCCESS;
  // The tuning list holds the same kernel without a reference of its own, so it is emptied too. If
  // the release fails, everything stays as it was.
  if (released) {
    kernel_ = nullptr;
    tuning_kernels_.clear();
  }
  return released ? 1 : 0;
}

void OclKernelCreate(OclKernelHandle* handle, const char* base_name, uint32_t data_type) {
  if (handle == nullptr || base_name == nullptr) return;
  auto* kernel = new OclKernel(data_type == kTypeHalf);
  if (kernel->Create(base_name, handle->variant) != 1) {
    delete kernel;
    kernel = nullptr;
  }
  handle->set_kernel(kernel);
}

int OclKernelSetArg(OclKernelHandle* handle, size_t size, const void* value) {
  if (handle == nullptr || handle->kernel() == nullptr) return -1;
  // The index moves on even when setting fails, so calls must follow the order of the kernel's
  // parameters.
  const uint32_t index = handle->next_arg++;
  return handle->kernel()->SetArg(index, size, value) == 1 ? 0 : -1;
}

int OclKernelSetDims(OclKernelHandle* handle, uint32_t w, uint32_t h, uint32_t d, uint32_t c,
                     uint32_t b) {
  if (handle == nullptr || w == 0 || h == 0 || c == 0 || handle->kernel() == nullptr) return -1;
  d = std::max(d, 1u);
  b = std::max(b, 1u);
  // Only the first dims are kept, for OclKernelTune to time with; the work sizes below follow the
  // dims of each call.
  if (handle->w == 0 && handle->h == 0 && handle->c == 0 && handle->d == 0 && handle->b == 0) {
    handle->w = w;
    handle->h = h;
    handle->c = c;
    handle->d = d;
    handle->b = b;
  }
  handle->d = std::max(handle->d, 1u);
  handle->b = std::max(handle->b, 1u);
  const uint32_t dims[5] = {w, h, d, c, b};
  OclKernel* kernel = handle->kernel();
  kernel->ComputeGlobalSize(dims);
  kernel->ComputeLocalSize(handle->local, handle->tuned);
  return 0;
}

size_t OclKernelMaxWorkGroup(OclKernelHandle* handle) {
  if (handle == nullptr || handle->kernel() == nullptr) return 0;
  const size_t limit = handle->kernel()->GetMaxWorkGroupSize();
  // Larger limits are rounded down to a power of two: 100 gives 64.
  if (limit < 2) return limit;
  size_t power = 1;
  while (power * 2 <= limit) power *= 2;
  return power;
}

int OclKernelRun(OclKernelHandle* handle) {
  if (handle == nullptr || handle->kernel() == nullptr) return 0;
  return handle->kernel()->Enqueue() == 1 ? 0 : -1;
}

// Really runs the kernel many times, so its arguments must be set beforehand. The loop ends at the
// first index TuneVariants refuses, and equal times keep the earlier variant. The chosen local
// size takes effect at the next OclKernelSetDims.
void OclKernelTune(OclKernelHandle* handle) {
  if (handle == nullptr || handle->kernel() == nullptr) return;
  const uint32_t dims[5] = {handle->w, handle->h, handle->d, handle->c, handle->b};
  uint64_t best = std::numeric_limits<uint64_t>::max();
  uint32_t local[3];
  uint64_t time = 0;
  for (uint32_t v = 0; handle->kernel()->TuneVariants(v, dims, local, &time) == 1; ++v) {
    if (time >= best) continue;
    best = time;
    handle->variant = v;
    std::copy(local, local + 3, handle->local);
  }
  handle->tuned = 1;
}

void OclKernelDestroy(OclKernelHandle* handle) {
  if (handle == nullptr) return;
  // The destructor releases the OpenCL kernel; clearing the pointer makes a second call harmless.
  delete handle->kernel();
  handle->set_kernel(nullptr);
}

}  // namespace orvnn::gpu
