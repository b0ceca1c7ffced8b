// OpenCL, found at run time. The library is never linked: the first AcquireOpenCl opens the
// platform's OpenCL library and looks up every entry point by name into one process-wide table,
// ClApi. The super-resolution module, the inference engine and the AI denoise library all call
// OpenCL through this table (their own C doors sit on it), so the library loads and its CPU paths
// work on a device without OpenCL.
//
// The table is the driver's with a thin layer of our own in a few slots:
//  - Program binaries of this library (opencl_program.h) are compiled from their source on first
//    use and cached per context.
//  - A device that is not one of the supported GPUs (an Adreno or a Mali) is presented as a
//    Mali-G78 of the Valhall family, driver r32p1, whose tensors live in buffers; the setting
//    debug.dusklite.opencl.gpu = adreno presents it as an Adreno 640, whose tensors live in images.
//    Such a device also answers a request for GPU devices, and the layer drops what it cannot
//    honour: vendor build options, vendor context and queue properties, and local work sizes that
//    do not divide the global range. A presented Adreno answers the Adreno image pitch queries
//    (clGetDeviceImageInfoQCOM) and offers buffers over its images (clCreateBufferFromImageQCOM):
//    the layer lays such images over host memory of its own, with the pitches it reports, and a
//    buffer over an image is made on the same memory, which a driver that computes in host memory
//    (such as a CPU driver) then shares between the two.
// Both settings (system properties, read when the library is loaded):
//  - debug.dusklite.opencl.gpu: "adreno" presents the device as an Adreno; anything else as a Mali.
//  - debug.dusklite.opencl.library: the one OpenCL library to try instead of libOpenCL.so and
//    libOpenCL.so.1.
#pragma once

#include <CL/cl.h>
#include <CL/cl_ext.h>

namespace dl::platform {

// Every standard entry point that a user of the table calls, in no particular order.
#define DL_OPENCL_ENTRY_POINTS(X)       \
  X(clGetPlatformIDs)                   \
  X(clGetPlatformInfo)                  \
  X(clGetDeviceIDs)                     \
  X(clGetDeviceInfo)                    \
  X(clReleaseDevice)                    \
  X(clCreateContext)                    \
  X(clReleaseContext)                   \
  X(clCreateCommandQueue)               \
  X(clCreateCommandQueueWithProperties) \
  X(clGetCommandQueueInfo)              \
  X(clReleaseCommandQueue)              \
  X(clCreateProgramWithSource)          \
  X(clCreateProgramWithBinary)          \
  X(clCreateProgramWithIL)              \
  X(clBuildProgram)                     \
  X(clGetProgramInfo)                   \
  X(clGetProgramBuildInfo)              \
  X(clRetainProgram)                    \
  X(clReleaseProgram)                   \
  X(clCreateKernel)                     \
  X(clSetKernelArg)                     \
  X(clSetKernelArgSVMPointer)           \
  X(clGetKernelWorkGroupInfo)           \
  X(clEnqueueNDRangeKernel)             \
  X(clReleaseKernel)                    \
  X(clCreateBuffer)                     \
  X(clCreateSubBuffer)                  \
  X(clCreateImage)                      \
  X(clCreateImage2D)                    \
  X(clGetImageInfo)                     \
  X(clReleaseMemObject)                 \
  X(clSetMemObjectDestructorCallback)   \
  X(clEnqueueMapBuffer)                 \
  X(clEnqueueMapImage)                  \
  X(clEnqueueUnmapMemObject)            \
  X(clEnqueueReadBuffer)                \
  X(clEnqueueWriteBuffer)               \
  X(clEnqueueReadBufferRect)            \
  X(clEnqueueWriteBufferRect)           \
  X(clEnqueueCopyBuffer)                \
  X(clEnqueueCopyBufferRect)            \
  X(clEnqueueReadImage)                 \
  X(clEnqueueWriteImage)                \
  X(clEnqueueCopyImage)                 \
  X(clCreateSampler)                    \
  X(clCreateSamplerWithProperties)      \
  X(clReleaseSampler)                   \
  X(clSVMAlloc)                         \
  X(clSVMFree)                          \
  X(clEnqueueSVMMap)                    \
  X(clEnqueueSVMUnmap)                  \
  X(clWaitForEvents)                    \
  X(clGetEventInfo)                     \
  X(clGetEventProfilingInfo)            \
  X(clReleaseEvent)                     \
  X(clFlush)                            \
  X(clFinish)

// A buffer over the memory of an image; only Adreno drivers export it.
using ClCreateBufferFromImageQcom = cl_mem(CL_API_CALL*)(cl_mem image, cl_mem_flags flags,
                                                         cl_int* errcode_ret);

// One slot per entry point, null where the library does not export it.
struct ClApi {
#define DL_OPENCL_SLOT(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  DL_OPENCL_ENTRY_POINTS(DL_OPENCL_SLOT)
#undef DL_OPENCL_SLOT
  decltype(&::clGetDeviceImageInfoQCOM) clGetDeviceImageInfoQCOM = nullptr;
  ClCreateBufferFromImageQcom clCreateBufferFromImageQCOM = nullptr;
};

// How the last load went, for callers that log each step.
struct ClLoadReport {
  bool loaded = false;
  // libvndksupport.so opened: the OpenCL library was asked of its same-process HAL loader, and
  // plain dlopen was not tried.
  bool vendor_loader_found = false;
  // The HAL loader's function that libvndksupport.so lacks, or null.
  const char* missing_symbol = nullptr;
};

// The library names that a load tries, in order.
struct ClLibraryNames {
  const char* vendor_loader = "libvndksupport.so";
  const char* opencl[2] = {"libOpenCL.so", "libOpenCL.so.1"};
};

// Loads OpenCL on the first call and counts the users; null when it cannot be loaded. Every call
// that returns a table is balanced by one ReleaseOpenCl; a failed call holds nothing.
const ClApi* AcquireOpenCl(ClLoadReport* report = nullptr);
// As AcquireOpenCl, with library names of the caller's; the names count only for the first user.
const ClApi* AcquireOpenCl(const ClLibraryNames& names, ClLoadReport* report = nullptr);
// The last user closes the library. A release without a user does nothing.
void ReleaseOpenCl();

// The table while some user holds it, else null.
const ClApi* LoadedOpenCl();

}  // namespace dl::platform
