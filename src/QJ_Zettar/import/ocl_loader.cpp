/*
 * Keeps the module's own copy of the shared OpenCL table, counted by loads. The first successful
 * load fills the slots, further ones only raise the count, and the unload that brings it back to 0
 * empties them. Each load also takes one hold on the shared table, which its unload gives back.
 * The forwarders reach the copy through Slots().
 */
#include "QJ_Zettar/import/ocl_loader.h"

#include <cstdint>
#include <mutex>

#include "QJ_Zettar/import/ocl_log.h"

namespace zettar::ocl {
namespace {

// `mutex` guards changes to both other fields; `slots` is filled exactly while `loads` is above 0.
struct Loader {
  std::mutex mutex;
  OclEntryPoints slots;
  int loads = 0;
};

Loader& TheLoader() {
  // Made on first use; the language makes that initialisation happen once even when threads race
  // to it.
  static Loader loader;
  return loader;
}

// Stands for libvndksupport.so, which the shared table opened on the module's behalf.
char g_vndk_marker;

// An entry point needs its line here as well as its field: without it the slot stays null and its
// forwarder only logs and fails. A null in the shared table is carried over the same way.
void Fill(const dl::platform::ClApi& api, OclEntryPoints& s) {
  s.clGetPlatformIDs = api.clGetPlatformIDs;
  s.clGetPlatformInfo = api.clGetPlatformInfo;
  s.clGetDeviceIDs = api.clGetDeviceIDs;
  s.clGetDeviceInfo = api.clGetDeviceInfo;
  s.clReleaseDevice = api.clReleaseDevice;
  s.clCreateContext = api.clCreateContext;
  s.clReleaseContext = api.clReleaseContext;
  s.clCreateCommandQueue = api.clCreateCommandQueue;
  s.clCreateCommandQueueWithProperties = api.clCreateCommandQueueWithProperties;
  s.clReleaseCommandQueue = api.clReleaseCommandQueue;
  s.clCreateProgramWithSource = api.clCreateProgramWithSource;
  s.clCreateProgramWithBinary = api.clCreateProgramWithBinary;
  s.clBuildProgram = api.clBuildProgram;
  s.clGetProgramInfo = api.clGetProgramInfo;
  s.clGetProgramBuildInfo = api.clGetProgramBuildInfo;
  s.clReleaseProgram = api.clReleaseProgram;
  s.clCreateKernel = api.clCreateKernel;
  s.clSetKernelArg = api.clSetKernelArg;
  s.clEnqueueNDRangeKernel = api.clEnqueueNDRangeKernel;
  s.clGetKernelWorkGroupInfo = api.clGetKernelWorkGroupInfo;
  s.clReleaseKernel = api.clReleaseKernel;
  s.clCreateBuffer = api.clCreateBuffer;
  s.clCreateSubBuffer = api.clCreateSubBuffer;
  s.clCreateImage = api.clCreateImage;
  s.clCreateImage2D = api.clCreateImage2D;
  s.clReleaseMemObject = api.clReleaseMemObject;
  s.clEnqueueMapBuffer = api.clEnqueueMapBuffer;
  s.clEnqueueMapImage = api.clEnqueueMapImage;
  s.clEnqueueUnmapMemObject = api.clEnqueueUnmapMemObject;
  s.clEnqueueReadBuffer = api.clEnqueueReadBuffer;
  s.clEnqueueWriteBuffer = api.clEnqueueWriteBuffer;
  s.clEnqueueReadImage = api.clEnqueueReadImage;
  s.clEnqueueWriteImage = api.clEnqueueWriteImage;
  s.clEnqueueCopyImage = api.clEnqueueCopyImage;
  s.clWaitForEvents = api.clWaitForEvents;
  s.clGetEventInfo = api.clGetEventInfo;
  s.clGetEventProfilingInfo = api.clGetEventProfilingInfo;
  s.clReleaseEvent = api.clReleaseEvent;
  s.clCreateSampler = api.clCreateSampler;
  s.clCreateSamplerWithProperties = api.clCreateSamplerWithProperties;
  s.clSVMAlloc = api.clSVMAlloc;
  s.clSVMFree = api.clSVMFree;
  s.clEnqueueSVMMap = api.clEnqueueSVMMap;
  s.clEnqueueSVMUnmap = api.clEnqueueSVMUnmap;
  s.clSetKernelArgSVMPointer = api.clSetKernelArgSVMPointer;
  s.clFlush = api.clFlush;
  s.clFinish = api.clFinish;
  s.clGetDeviceImageInfoQCOM = api.clGetDeviceImageInfoQCOM;
  s.clCreateBufferFromImageQCOM = api.clCreateBufferFromImageQCOM;
}

void LogLoadFailure(const dl::platform::ClLoadReport& report) {
  // A missing symbol is the most specific cause and is named first; otherwise the report tells
  // which way of opening the library failed.
  if (report.missing_symbol != nullptr) {
    LogLine("Error: dlsym %s not found.\n", report.missing_symbol);
  } else if (report.vendor_loader_found) {
    LogLine("Error: load libOpenCL.so via vndksupport failed.\n");
  } else {
    LogLine("Error: dlopen libOpenCL.so failed.\n");
  }
}

}  // namespace

int LoadOpenCLLibrary(void** vndk, void** opencl) {
  *vndk = nullptr;
  *opencl = nullptr;
  dl::platform::ClLoadReport report;
  const dl::platform::ClApi* api = dl::platform::AcquireOpenCl(&report);
  // Only a note: the load can still succeed without the vendor loader, and then `vndk` stays null.
  if (!report.vendor_loader_found) LogLine("Info: dlopen libvndksupport.so failed.\n");
  if (api == nullptr) {
    LogLoadFailure(report);
    return -1;
  }
  Loader& loader = TheLoader();
  std::lock_guard lock(loader.mutex);
  // The old count is tested: 0 to 1 fills the slots, 1 to 2 leaves them alone.
  if (loader.loads++ == 0) Fill(*api, loader.slots);
  *vndk = report.vendor_loader_found ? &g_vndk_marker : nullptr;
  *opencl = const_cast<dl::platform::ClApi*>(api);
  return 0;
}

int UnloadOpenCLLibrary(void* vndk, void* opencl) {
  (void)vndk;
  // A failed load leaves this handle null, so its owner can unload without a check and without
  // touching the count.
  if (opencl == nullptr) return 0;
  Loader& loader = TheLoader();
  {
    std::lock_guard lock(loader.mutex);
    // An unload with no load to match returns before ReleaseOpenCl, so no hold is given back that
    // was not taken.
    if (loader.loads == 0) {
      LogLine("Error: unload libOpenCL.so failed.\n");
      return -1;
    }
    // The slots are emptied before the hold on the shared table is given back below, so they do
    // not outlast it.
    if (--loader.loads == 0) loader.slots = OclEntryPoints{};
  }
  dl::platform::ReleaseOpenCl();
  return 0;
}

// Takes no lock, so a caller must keep its own load for as long as it uses the slots.
const OclEntryPoints& Slots() { return TheLoader().slots; }

void LogEmptySlot(const char* name) { LogLine("Error: %s = %p.\n", name, nullptr); }

}  // namespace zettar::ocl
