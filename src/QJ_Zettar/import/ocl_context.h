// The module's OpenCL context: the first platform's first GPU device, one context and one
// in-order queue over it, and one program and one kernel for every entry of a kernel table.
// Each GPU state owns its own context; nothing of it is process-wide but the loader's slots.
// Every failed call is logged with a label and its status, and the first failure is kept in
// `status` for the module's caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "QJ_Zettar/import/ocl_loader.h"

namespace zettar::ocl {

// Releases an OpenCL object through the module's checked entry points.
template <typename Object, auto& Release>
struct OclRelease {
  void operator()(Object object) const { Release(object); }
};
template <typename Object, auto& Release>
using OclOwner = std::unique_ptr<std::remove_pointer_t<Object>, OclRelease<Object, Release>>;

using OclContextHandle = OclOwner<cl_context, clReleaseContext>;
using OclQueue = OclOwner<cl_command_queue, clReleaseCommandQueue>;
using OclProgram = OclOwner<cl_program, clReleaseProgram>;
using OclKernel = OclOwner<cl_kernel, clReleaseKernel>;
using OclEvent = OclOwner<cl_event, clReleaseEvent>;

// One kernel: its name, the program binary that holds it and the options added to the common
// ones when that program is built.
struct ZettarKernelEntry {
  char name[128];
  uint32_t binary_size;
  const unsigned char* binary;
  const char* extra_options;
};

enum class Vendor : uint32_t { kUnknown = 0, kIntel = 1, kQualcomm = 4, kArm = 5 };

struct OptClContext {
  std::vector<cl_platform_id> platforms;
  std::vector<cl_device_id> devices;
  OclContextHandle context;
  OclQueue queue;
  std::vector<OclProgram> programs;
  std::vector<OclKernel> kernels;
  OclEvent event;  // released at the end when set; nothing sets it
  void* vndk = nullptr;
  void* opencl = nullptr;
  Vendor vendor = Vendor::kUnknown;
  uint32_t platform_count = 0, device_count = 0;
  uint64_t allocated_bytes = 0;  // the sizes of the memory records created
  uint32_t builds = 0;
  cl_int status = CL_SUCCESS;  // the first failure since it was made or last cleared

  // Logs the failure and keeps the first one.
  void Fail(const char* label, cl_int code);
  cl_device_id device() const { return devices.empty() ? nullptr : devices[0]; }
  ~OptClContext();
};

// A context with every kernel of `table` built; on any failure `status` tells (and later calls
// on its null handles fail in turn, each with its line).
std::unique_ptr<OptClContext> Ocl_CreateContext(std::span<const ZettarKernelEntry> table);
// Finishes the queue and releases everything in the order of creation, then the loader's hold.
int Ocl_ReleaseContext(std::unique_ptr<OptClContext>* holder);
// The build status of one program from `binary`, with the common options and `extra`.
cl_int Ocl_BuildProgram(OptClContext& context, const unsigned char* binary, size_t size,
                        OclProgram* program, const char* extra);

}  // namespace zettar::ocl
