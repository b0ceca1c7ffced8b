// One owner for every OpenCL object: each releases its object through the loaded table, so an
// early return leaks nothing. Owners must not outlive the user's hold on the table.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/opencl.h"

namespace dl::platform {

// Calls the table's `Release` slot on an object; a no-op once no table is loaded.
template <typename Object, auto ClApi::*Release>
struct ClRelease {
  void operator()(Object object) const {
    const ClApi* api = LoadedOpenCl();
    if (api != nullptr && api->*Release != nullptr) (api->*Release)(object);
  }
};

template <typename Object, auto ClApi::*Release>
using ClOwner = std::unique_ptr<std::remove_pointer_t<Object>, ClRelease<Object, Release>>;

using ReleaseMemObject = ClRelease<cl_mem, &ClApi::clReleaseMemObject>;

using ClContext = ClOwner<cl_context, &ClApi::clReleaseContext>;
using ClQueue = ClOwner<cl_command_queue, &ClApi::clReleaseCommandQueue>;
using ClProgram = ClOwner<cl_program, &ClApi::clReleaseProgram>;
using ClKernel = ClOwner<cl_kernel, &ClApi::clReleaseKernel>;
using ClEvent = ClOwner<cl_event, &ClApi::clReleaseEvent>;
using ClSampler = ClOwner<cl_sampler, &ClApi::clReleaseSampler>;
// Buffers, sub-buffers and images.
using DeviceBuffer = std::unique_ptr<std::remove_pointer_t<cl_mem>, ReleaseMemObject>;

// Shared virtual memory belongs to its context.
struct SvmFree {
  cl_context context = nullptr;
  void operator()(void* block) const {
    const ClApi* api = LoadedOpenCl();
    if (api != nullptr && api->clSVMFree != nullptr) api->clSVMFree(context, block);
  }
};
using SvmBlock = std::unique_ptr<void, SvmFree>;

// A user's hold on the table: acquired on construction, released with the object.
class ClLibraryHold {
 public:
  ClLibraryHold() : api_(AcquireOpenCl()) {}
  explicit ClLibraryHold(const ClLibraryNames& names) : api_(AcquireOpenCl(names)) {}
  ~ClLibraryHold() {
    if (api_ != nullptr) ReleaseOpenCl();
  }
  ClLibraryHold(const ClLibraryHold&) = delete;
  ClLibraryHold& operator=(const ClLibraryHold&) = delete;

  // Null when OpenCL could not be loaded.
  const ClApi* api() const { return api_; }

 private:
  const ClApi* api_;
};

}  // namespace dl::platform
