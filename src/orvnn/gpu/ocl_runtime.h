// The GPU backend's one OpenCL runtime: platform, device, context, the in-order queue every
// kernel of every network goes to, the identification of the GPU (vendor, memory mode, the
// suffix that picks its programs) and the cache of built programs. Reference counted: networks
// and the engine's accessors share one use counter under one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/opencl.h"

namespace orvnn::gpu {

enum GpuVendor : uint32_t {
  kVendorUnknown = 0,
  kVendorIntel = 1,
  kVendorNvidia = 2,
  kVendorAmd = 3,
  kVendorQualcomm = 4,
  kVendorArm = 5,
  kVendorImagination = 6,
  kVendorVivante = 7,
};

enum MemoryMode : uint32_t { kBufferMode = 0, kImageMode = 1 };

struct OclProgramEntry;

struct OclRuntime {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  uint32_t vendor = kVendorUnknown;
  uint32_t memory_mode = kBufferMode;
  std::string gpu_suffix;
  std::string key_suffix;  // "_arm64" + gpu_suffix
  std::string extensions;
  std::string driver_version;
  std::map<std::string, std::unique_ptr<OclProgramEntry>, std::less<>> programs;
  // In image mode, a one-pixel constant image that stands for an absent constant argument.
  cl_mem placeholder_image = nullptr;
  cl_mem zero_buffer = nullptr;  // four zero words for an absent per-channel vector

  OclRuntime();
  ~OclRuntime();
};

// The singleton, constructed on first use.
OclRuntime& Runtime();

// 1 on success, 0 on failure. Only the first user initialises; a failed init holds nothing
// (it releases what it obtained and does not count), so the next init tries again.
int OclRuntimeInit(OclRuntime& runtime);
// Always 1. The last user releases programs, queue and context and unloads OpenCL; a release
// without a user does nothing.
int OclRuntimeUninit(OclRuntime& runtime);
int OclRuntimeInitSingleton();  // 0 or -1
int OclRuntimeUninitSingleton();
int OclRuntimeFinish();  // 0 or -1
int OclRuntimeFlush();   // 0 or -1
int OclRuntimeUsesBuffers();
// Guards init, release and program lookup.
std::mutex& OclRuntimeMutex();
// Users currently counted (tests).
uint32_t OclRuntimeUsers();

// Vendor code from the device's vendor text; kVendorUnknown when none of the seven match.
uint32_t VendorFromText(std::string_view vendor_text);
uint32_t MemoryModeOf(uint32_t vendor);

// The texts that decide the GPU suffix.
struct DeviceTexts {
  std::string_view name;            // CL_DEVICE_NAME
  std::string_view version;         // CL_DEVICE_VERSION
  std::string_view driver_version;  // CL_DRIVER_VERSION
  std::string_view product_device;  // ro.product.device
};
std::string GpuSuffixFor(uint32_t vendor, const DeviceTexts& texts);

}  // namespace orvnn::gpu
