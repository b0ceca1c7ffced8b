// The engine's door onto the shared OpenCL loader: NnCl_Load takes one use of the process-wide
// OpenCL table, NnCl_Unload gives it back, and each of the engine's 51 entry points is a
// forwarder of the standard OpenCL name and signature. While nothing is loaded, or where the
// library lacks an entry point, a forwarder calls nothing and returns CL_INVALID_VALUE for a
// status, null for an object or pointer (an error out-argument is left unwritten), and
// nothing for clSVMFree. The engine's GPU runtime calls the load and unload under its lock.
#pragma once

#include <type_traits>

#include "platform/opencl.h"

namespace orvnn {

// 1 when the entry points are available (loaded now or before), 0 when loading failed; a
// failed load holds nothing, so the next call tries again.
int NnCl_Load();
// As NnCl_Load, with the library names of the caller's (tests).
int NnCl_LoadFrom(const dl::platform::ClLibraryNames& names);
// 1 always.
int NnCl_Unload();

// The table while the engine holds it, else null.
const dl::platform::ClApi* NnClTable();

template <auto Slot>
struct ClDoor;

template <class R, class... A, R (*dl::platform::ClApi::*Slot)(A...)>
struct ClDoor<Slot> {
  static R Call(A... args) {
    const dl::platform::ClApi* api = NnClTable();
    const auto fn = api != nullptr ? api->*Slot : nullptr;
    if (fn != nullptr) return fn(args...);
    if constexpr (std::is_same_v<R, cl_int>) {
      return CL_INVALID_VALUE;
    } else if constexpr (!std::is_void_v<R>) {
      return nullptr;
    }
  }
};

using ClApi = dl::platform::ClApi;

// The engine's entry points, in the order of its entry table.
inline constexpr auto& clGetPlatformIDs = ClDoor<&ClApi::clGetPlatformIDs>::Call;
inline constexpr auto& clGetPlatformInfo = ClDoor<&ClApi::clGetPlatformInfo>::Call;
inline constexpr auto& clGetDeviceIDs = ClDoor<&ClApi::clGetDeviceIDs>::Call;
inline constexpr auto& clGetDeviceInfo = ClDoor<&ClApi::clGetDeviceInfo>::Call;
inline constexpr auto& clReleaseDevice = ClDoor<&ClApi::clReleaseDevice>::Call;
inline constexpr auto& clCreateContext = ClDoor<&ClApi::clCreateContext>::Call;
inline constexpr auto& clReleaseContext = ClDoor<&ClApi::clReleaseContext>::Call;
inline constexpr auto& clCreateCommandQueue = ClDoor<&ClApi::clCreateCommandQueue>::Call;
inline constexpr auto& clCreateCommandQueueWithProperties =
    ClDoor<&ClApi::clCreateCommandQueueWithProperties>::Call;
inline constexpr auto& clReleaseCommandQueue = ClDoor<&ClApi::clReleaseCommandQueue>::Call;
inline constexpr auto& clCreateProgramWithSource = ClDoor<&ClApi::clCreateProgramWithSource>::Call;
inline constexpr auto& clCreateProgramWithBinary = ClDoor<&ClApi::clCreateProgramWithBinary>::Call;
inline constexpr auto& clCreateProgramWithIL = ClDoor<&ClApi::clCreateProgramWithIL>::Call;
inline constexpr auto& clBuildProgram = ClDoor<&ClApi::clBuildProgram>::Call;
inline constexpr auto& clReleaseProgram = ClDoor<&ClApi::clReleaseProgram>::Call;
inline constexpr auto& clGetProgramInfo = ClDoor<&ClApi::clGetProgramInfo>::Call;
inline constexpr auto& clGetProgramBuildInfo = ClDoor<&ClApi::clGetProgramBuildInfo>::Call;
inline constexpr auto& clCreateKernel = ClDoor<&ClApi::clCreateKernel>::Call;
inline constexpr auto& clSetKernelArg = ClDoor<&ClApi::clSetKernelArg>::Call;
inline constexpr auto& clEnqueueNDRangeKernel = ClDoor<&ClApi::clEnqueueNDRangeKernel>::Call;
inline constexpr auto& clReleaseKernel = ClDoor<&ClApi::clReleaseKernel>::Call;
inline constexpr auto& clCreateBuffer = ClDoor<&ClApi::clCreateBuffer>::Call;
inline constexpr auto& clCreateSubBuffer = ClDoor<&ClApi::clCreateSubBuffer>::Call;
inline constexpr auto& clCreateImage = ClDoor<&ClApi::clCreateImage>::Call;
inline constexpr auto& clReleaseMemObject = ClDoor<&ClApi::clReleaseMemObject>::Call;
inline constexpr auto& clEnqueueMapBuffer = ClDoor<&ClApi::clEnqueueMapBuffer>::Call;
inline constexpr auto& clEnqueueMapImage = ClDoor<&ClApi::clEnqueueMapImage>::Call;
inline constexpr auto& clEnqueueUnmapMemObject = ClDoor<&ClApi::clEnqueueUnmapMemObject>::Call;
inline constexpr auto& clEnqueueWriteBuffer = ClDoor<&ClApi::clEnqueueWriteBuffer>::Call;
inline constexpr auto& clEnqueueReadBuffer = ClDoor<&ClApi::clEnqueueReadBuffer>::Call;
inline constexpr auto& clEnqueueWriteBufferRect = ClDoor<&ClApi::clEnqueueWriteBufferRect>::Call;
inline constexpr auto& clEnqueueReadBufferRect = ClDoor<&ClApi::clEnqueueReadBufferRect>::Call;
inline constexpr auto& clEnqueueWriteImage = ClDoor<&ClApi::clEnqueueWriteImage>::Call;
inline constexpr auto& clEnqueueReadImage = ClDoor<&ClApi::clEnqueueReadImage>::Call;
inline constexpr auto& clEnqueueCopyBuffer = ClDoor<&ClApi::clEnqueueCopyBuffer>::Call;
inline constexpr auto& clEnqueueCopyBufferRect = ClDoor<&ClApi::clEnqueueCopyBufferRect>::Call;
inline constexpr auto& clEnqueueCopyImage = ClDoor<&ClApi::clEnqueueCopyImage>::Call;
inline constexpr auto& clGetImageInfo = ClDoor<&ClApi::clGetImageInfo>::Call;
inline constexpr auto& clSVMAlloc = ClDoor<&ClApi::clSVMAlloc>::Call;
inline constexpr auto& clSVMFree = ClDoor<&ClApi::clSVMFree>::Call;
inline constexpr auto& clEnqueueSVMMap = ClDoor<&ClApi::clEnqueueSVMMap>::Call;
inline constexpr auto& clEnqueueSVMUnmap = ClDoor<&ClApi::clEnqueueSVMUnmap>::Call;
inline constexpr auto& clSetKernelArgSVMPointer = ClDoor<&ClApi::clSetKernelArgSVMPointer>::Call;
inline constexpr auto& clWaitForEvents = ClDoor<&ClApi::clWaitForEvents>::Call;
inline constexpr auto& clReleaseEvent = ClDoor<&ClApi::clReleaseEvent>::Call;
inline constexpr auto& clGetEventProfilingInfo = ClDoor<&ClApi::clGetEventProfilingInfo>::Call;
inline constexpr auto& clGetKernelWorkGroupInfo = ClDoor<&ClApi::clGetKernelWorkGroupInfo>::Call;
inline constexpr auto& clFlush = ClDoor<&ClApi::clFlush>::Call;
inline constexpr auto& clFinish = ClDoor<&ClApi::clFinish>::Call;
inline constexpr auto& clGetDeviceImageInfoQCOM = ClDoor<&ClApi::clGetDeviceImageInfoQCOM>::Call;
inline constexpr auto& clCreateBufferFromImageQCOM =
    ClDoor<&ClApi::clCreateBufferFromImageQCOM>::Call;

}  // namespace orvnn
