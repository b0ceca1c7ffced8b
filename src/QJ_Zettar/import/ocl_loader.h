// The module's door onto OpenCL: 49 entry points of its own, taken from the library's shared
// OpenCL table by LoadOpenCLLibrary and given back by UnloadOpenCLLibrary, and the 29 of them that
// the module calls, each behind a checked forwarder of the standard name and signature. While a
// slot is empty (nothing loaded, or the library lacks the entry point) a forwarder logs
// "Error: <name> = (nil)." and returns CL_INVALID_VALUE for a status, null for an object or a
// pointer (an error out-argument is left unwritten), and nothing for clSVMFree.
#pragma once

#include <cstddef>
#include <type_traits>

#include "platform/opencl.h"

namespace zettar::ocl {

// In the order in which they are looked up.
struct OclEntryPoints {
  decltype(&::clGetPlatformIDs) clGetPlatformIDs = nullptr;
  decltype(&::clGetPlatformInfo) clGetPlatformInfo = nullptr;
  decltype(&::clGetDeviceIDs) clGetDeviceIDs = nullptr;
  decltype(&::clGetDeviceInfo) clGetDeviceInfo = nullptr;
  decltype(&::clReleaseDevice) clReleaseDevice = nullptr;
  decltype(&::clCreateContext) clCreateContext = nullptr;
  decltype(&::clReleaseContext) clReleaseContext = nullptr;
  decltype(&::clCreateCommandQueue) clCreateCommandQueue = nullptr;
  decltype(&::clCreateCommandQueueWithProperties) clCreateCommandQueueWithProperties = nullptr;
  decltype(&::clReleaseCommandQueue) clReleaseCommandQueue = nullptr;
  decltype(&::clCreateProgramWithSource) clCreateProgramWithSource = nullptr;
  decltype(&::clCreateProgramWithBinary) clCreateProgramWithBinary = nullptr;
  decltype(&::clBuildProgram) clBuildProgram = nullptr;
  decltype(&::clGetProgramInfo) clGetProgramInfo = nullptr;
  decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo = nullptr;
  decltype(&::clReleaseProgram) clReleaseProgram = nullptr;
  decltype(&::clCreateKernel) clCreateKernel = nullptr;
  decltype(&::clSetKernelArg) clSetKernelArg = nullptr;
  decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel = nullptr;
  decltype(&::clGetKernelWorkGroupInfo) clGetKernelWorkGroupInfo = nullptr;
  decltype(&::clReleaseKernel) clReleaseKernel = nullptr;
  decltype(&::clCreateBuffer) clCreateBuffer = nullptr;
  decltype(&::clCreateSubBuffer) clCreateSubBuffer = nullptr;
  decltype(&::clCreateImage) clCreateImage = nullptr;
  decltype(&::clCreateImage2D) clCreateImage2D = nullptr;
  decltype(&::clReleaseMemObject) clReleaseMemObject = nullptr;
  decltype(&::clEnqueueMapBuffer) clEnqueueMapBuffer = nullptr;
  decltype(&::clEnqueueMapImage) clEnqueueMapImage = nullptr;
  decltype(&::clEnqueueUnmapMemObject) clEnqueueUnmapMemObject = nullptr;
  decltype(&::clEnqueueReadBuffer) clEnqueueReadBuffer = nullptr;
  decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer = nullptr;
  decltype(&::clEnqueueReadImage) clEnqueueReadImage = nullptr;
  decltype(&::clEnqueueWriteImage) clEnqueueWriteImage = nullptr;
  decltype(&::clEnqueueCopyImage) clEnqueueCopyImage = nullptr;
  decltype(&::clWaitForEvents) clWaitForEvents = nullptr;
  decltype(&::clGetEventInfo) clGetEventInfo = nullptr;
  decltype(&::clGetEventProfilingInfo) clGetEventProfilingInfo = nullptr;
  decltype(&::clReleaseEvent) clReleaseEvent = nullptr;
  decltype(&::clCreateSampler) clCreateSampler = nullptr;
  decltype(&::clCreateSamplerWithProperties) clCreateSamplerWithProperties = nullptr;
  decltype(&::clSVMAlloc) clSVMAlloc = nullptr;
  decltype(&::clSVMFree) clSVMFree = nullptr;
  decltype(&::clEnqueueSVMMap) clEnqueueSVMMap = nullptr;
  decltype(&::clEnqueueSVMUnmap) clEnqueueSVMUnmap = nullptr;
  decltype(&::clSetKernelArgSVMPointer) clSetKernelArgSVMPointer = nullptr;
  decltype(&::clFlush) clFlush = nullptr;
  decltype(&::clFinish) clFinish = nullptr;
  decltype(&::clGetDeviceImageInfoQCOM) clGetDeviceImageInfoQCOM = nullptr;
  dl::platform::ClCreateBufferFromImageQcom clCreateBufferFromImageQCOM = nullptr;
};
inline constexpr size_t kEntryPointCount = 49;
static_assert(sizeof(OclEntryPoints) == kEntryPointCount * sizeof(void*));

// 0 when OpenCL is loaded, -1 when it cannot be. `vndk` is non-null when the same-process HAL
// loader was found; `opencl` holds the load until UnloadOpenCLLibrary. Each successful load is
// balanced by one unload; the slots stay filled while any load holds them.
int LoadOpenCLLibrary(void** vndk, void** opencl);
// 0; -1 for a handle that no load gave.
int UnloadOpenCLLibrary(void* vndk, void* opencl);

// The slots while a load holds them; all null otherwise.
const OclEntryPoints& Slots();

// Logs the line of an empty slot.
void LogEmptySlot(const char* name);

template <size_t N>
struct SlotName {
  char text[N];
  constexpr SlotName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    for (size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <SlotName Name, auto Slot>
struct Checked;

template <SlotName Name, class R, class... A, R (*OclEntryPoints::*Slot)(A...)>
struct Checked<Name, Slot> {
  static R Call(A... args) {
    const auto fn = Slots().*Slot;
    if (fn != nullptr) return fn(args...);
    LogEmptySlot(Name.text);
    if constexpr (std::is_same_v<R, cl_int>) {
      return CL_INVALID_VALUE;
    } else if constexpr (!std::is_void_v<R>) {
      return nullptr;
    }
  }
};

// The checked entry points, in the order of the slots.
using E = OclEntryPoints;
inline constexpr auto& clGetPlatformIDs = Checked<"clGetPlatformIDs", &E::clGetPlatformIDs>::Call;
inline constexpr auto& clGetPlatformInfo =
    Checked<"clGetPlatformInfo", &E::clGetPlatformInfo>::Call;
inline constexpr auto& clGetDeviceIDs = Checked<"clGetDeviceIDs", &E::clGetDeviceIDs>::Call;
inline constexpr auto& clGetDeviceInfo = Checked<"clGetDeviceInfo", &E::clGetDeviceInfo>::Call;
inline constexpr auto& clCreateContext = Checked<"clCreateContext", &E::clCreateContext>::Call;
inline constexpr auto& clReleaseContext = Checked<"clReleaseContext", &E::clReleaseContext>::Call;
inline constexpr auto& clCreateCommandQueue =
    Checked<"clCreateCommandQueue", &E::clCreateCommandQueue>::Call;
inline constexpr auto& clReleaseCommandQueue =
    Checked<"clReleaseCommandQueue", &E::clReleaseCommandQueue>::Call;
inline constexpr auto& clCreateProgramWithBinary =
    Checked<"clCreateProgramWithBinary", &E::clCreateProgramWithBinary>::Call;
inline constexpr auto& clBuildProgram = Checked<"clBuildProgram", &E::clBuildProgram>::Call;
inline constexpr auto& clReleaseProgram = Checked<"clReleaseProgram", &E::clReleaseProgram>::Call;
inline constexpr auto& clCreateKernel = Checked<"clCreateKernel", &E::clCreateKernel>::Call;
inline constexpr auto& clSetKernelArg = Checked<"clSetKernelArg", &E::clSetKernelArg>::Call;
inline constexpr auto& clEnqueueNDRangeKernel =
    Checked<"clEnqueueNDRangeKernel", &E::clEnqueueNDRangeKernel>::Call;
inline constexpr auto& clReleaseKernel = Checked<"clReleaseKernel", &E::clReleaseKernel>::Call;
inline constexpr auto& clCreateBuffer = Checked<"clCreateBuffer", &E::clCreateBuffer>::Call;
inline constexpr auto& clCreateSubBuffer =
    Checked<"clCreateSubBuffer", &E::clCreateSubBuffer>::Call;
inline constexpr auto& clCreateImage = Checked<"clCreateImage", &E::clCreateImage>::Call;
inline constexpr auto& clReleaseMemObject =
    Checked<"clReleaseMemObject", &E::clReleaseMemObject>::Call;
inline constexpr auto& clEnqueueMapBuffer =
    Checked<"clEnqueueMapBuffer", &E::clEnqueueMapBuffer>::Call;
inline constexpr auto& clEnqueueMapImage =
    Checked<"clEnqueueMapImage", &E::clEnqueueMapImage>::Call;
inline constexpr auto& clEnqueueUnmapMemObject =
    Checked<"clEnqueueUnmapMemObject", &E::clEnqueueUnmapMemObject>::Call;
inline constexpr auto& clEnqueueReadBuffer =
    Checked<"clEnqueueReadBuffer", &E::clEnqueueReadBuffer>::Call;
inline constexpr auto& clEnqueueWriteBuffer =
    Checked<"clEnqueueWriteBuffer", &E::clEnqueueWriteBuffer>::Call;
inline constexpr auto& clReleaseEvent = Checked<"clReleaseEvent", &E::clReleaseEvent>::Call;
inline constexpr auto& clSVMAlloc = Checked<"clSVMAlloc", &E::clSVMAlloc>::Call;
inline constexpr auto& clSVMFree = Checked<"clSVMFree", &E::clSVMFree>::Call;
inline constexpr auto& clFlush = Checked<"clFlush", &E::clFlush>::Call;
inline constexpr auto& clFinish = Checked<"clFinish", &E::clFinish>::Call;

}  // namespace zettar::ocl
