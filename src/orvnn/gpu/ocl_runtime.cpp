/*
 * Brings the process's single OpenCL runtime up for its first user and tears it down after its
 * last. Init loads the OpenCL library, picks the first platform and device, identifies the vendor,
 * creates context and queue, and then derives the suffix that selects program binaries. The steps
 * run in that order because each reads what earlier ones stored in the OclRuntime. A failure at
 * any step after loading goes through the same release path as the last uninit, which skips
 * handles that are still null. One mutex guards the user count and both paths.
 */
#include "orvnn/gpu/ocl_runtime.h"

#include <mutex>
#include <vector>

#include "orvnn/core/nn_opencl.h"
#include "orvnn/gpu/ocl_program.h"
#include "platform/system_properties.h"

namespace orvnn::gpu {
namespace {

std::mutex& RuntimeMutex() {
  static std::mutex mutex;
  return mutex;
}
// Read and written only under RuntimeMutex(); above zero means the runtime is fully initialised.
uint32_t g_users = 0;

// Qualcomm: performance hint high, priority hint low.
constexpr cl_context_properties kQualcommContext[] = {0x40C2, 0x40C3, 0x40C9, 0x40CC, 0};
// Queue priority low, on Arm drivers that offer priority hints.
constexpr cl_queue_properties kArmLowPriorityQueue[] = {0x1096, 4, 0};
constexpr size_t kTextBytes = 1024;

// A device text of any length; empty when it cannot be read.
std::string DeviceText(cl_device_id device, cl_device_info what) {
  size_t size = 0;
  if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string text(size, '\0');
  if (clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  // The reported size includes the terminating zero, so the string is cut at the first one;
  // otherwise it would carry a trailing zero byte into later comparisons.
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
  return text;
}

// A device text read into a buffer of 1024 bytes, as the suffix rules see it.
bool ShortDeviceText(cl_device_id device, cl_device_info what, std::string& out) {
  // The zeroed buffer and the size of one less keep the text terminated. A text that does not fit
  // makes the query fail instead of being truncated, and `out` then keeps its old value.
  char text[kTextBytes] = {};
  if (clGetDeviceInfo(device, what, sizeof text - 1, text, nullptr) != CL_SUCCESS) return false;
  out = text;
  return true;
}

bool OclRuntimeSelectPlatform(OclRuntime& rt) {
  cl_uint count = 0;
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return false;
  std::vector<cl_platform_id> ids(count);
  if (clGetPlatformIDs(count, ids.data(), nullptr) != CL_SUCCESS) return false;
  rt.platform = ids[0];
  return true;
}

bool OclRuntimeSelectDevice(OclRuntime& rt) {
  cl_uint count = 0;
  cl_device_type type = CL_DEVICE_TYPE_GPU;
  cl_int err = clGetDeviceIDs(rt.platform, type, 0, nullptr, &count);
  // "Not found" is let through with a count of 0, so that a platform without a GPU device falls
  // back to devices of all types below.
  if (err != CL_SUCCESS && err != CL_DEVICE_NOT_FOUND) return false;
  if (count == 0) {
    type = CL_DEVICE_TYPE_ALL;
    if (clGetDeviceIDs(rt.platform, type, 0, nullptr, &count) != CL_SUCCESS || count == 0) {
      return false;
    }
  }
  std::vector<cl_device_id> ids(count);
  // `type` still names the query that produced `count`, so the list matches the size of the
  // vector.
  if (clGetDeviceIDs(rt.platform, type, count, ids.data(), nullptr) != CL_SUCCESS) return false;
  rt.device = ids[0];
  return true;
}

bool DetectGpuVendor(OclRuntime& rt) {
  // Read only while empty. ReleaseAll clears both texts, so an init after a full release reads
  // them afresh.
  if (rt.extensions.empty()) rt.extensions = DeviceText(rt.device, CL_DEVICE_EXTENSIONS);
  if (rt.driver_version.empty()) rt.driver_version = DeviceText(rt.device, CL_DRIVER_VERSION);
  std::string vendor_text;
  if (!ShortDeviceText(rt.device, CL_DEVICE_VENDOR, vendor_text)) return false;
  rt.vendor = VendorFromText(vendor_text);
  rt.memory_mode = MemoryModeOf(rt.vendor);
  // An unrecognised vendor fails the whole init, before a context exists.
  return rt.vendor != kVendorUnknown;
}

bool CreateContextAndQueue(OclRuntime& rt) {
  cl_int err = CL_SUCCESS;
  const cl_context_properties* props = rt.vendor == kVendorQualcomm ? kQualcommContext : nullptr;
  rt.context = clCreateContext(props, 1, &rt.device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS || rt.context == nullptr) return false;
  // The priority property goes only to drivers that list the extension, because queue creation may
  // fail on a property the driver does not support.
  if (rt.vendor == kVendorArm && rt.extensions.find("cl_khr_priority_hints") != std::string::npos) {
    rt.queue =
        clCreateCommandQueueWithProperties(rt.context, rt.device, kArmLowPriorityQueue, &err);
  } else {
    rt.queue = clCreateCommandQueue(rt.context, rt.device, 0, &err);
  }
  return err == CL_SUCCESS && rt.queue != nullptr;
}

void DetectGpuSuffix(OclRuntime& rt) {
  char product[kTextBytes] = {};
  __system_property_get("ro.product.device", product);
  std::string name;
  std::string version;
  // The results are ignored on purpose of continuing: a text that cannot be read stays empty and
  // the suffix is chosen from the others.
  ShortDeviceText(rt.device, CL_DEVICE_NAME, name);
  ShortDeviceText(rt.device, CL_DEVICE_VERSION, version);
  rt.gpu_suffix = GpuSuffixFor(rt.vendor, {name, version, rt.driver_version, product});
  rt.key_suffix = "_arm64" + rt.gpu_suffix;
}

// Everything an init obtained, in reverse order; the caller holds the mutex.
void ReleaseAll(OclRuntime& rt, bool loaded) {
  // Destroying the entries calls clReleaseProgram, so this must happen while the OpenCL library is
  // still loaded.
  rt.programs.clear();
  if (rt.placeholder_image != nullptr) {
    clReleaseMemObject(rt.placeholder_image);
    rt.placeholder_image = nullptr;
  }
  if (rt.zero_buffer != nullptr) {
    clReleaseMemObject(rt.zero_buffer);
    rt.zero_buffer = nullptr;
  }
  if (rt.queue != nullptr) {
    // Waits for enqueued work before the queue and its context go.
    clFinish(rt.queue);
    clReleaseCommandQueue(rt.queue);
    rt.queue = nullptr;
  }
  if (rt.context != nullptr) {
    clReleaseContext(rt.context);
    rt.context = nullptr;
  }
  rt.device = nullptr;
  rt.platform = nullptr;
  rt.extensions.clear();
  rt.driver_version.clear();
  // Unloading follows the last OpenCL call; only strings are left to clear.
  if (loaded) NnCl_Unload();
  rt.gpu_suffix.clear();
  rt.key_suffix.clear();
}

}  // namespace

// Defined here and not in the header, where OclProgramEntry is incomplete: the map's unique_ptr
// needs the full type to destroy an entry.
OclRuntime::OclRuntime() = default;
OclRuntime::~OclRuntime() = default;

OclRuntime& Runtime() {
  static OclRuntime runtime;
  return runtime;
}

int OclRuntimeInit(OclRuntime& rt) {
  std::lock_guard lock(RuntimeMutex());
  // Later users only raise the count. Three inits therefore need three uninits before anything is
  // released.
  if (g_users > 0) {
    ++g_users;
    return 1;
  }
  if (NnCl_Load() != 1) return 0;
  if (!OclRuntimeSelectPlatform(rt) || !OclRuntimeSelectDevice(rt) || !DetectGpuVendor(rt) ||
      !CreateContextAndQueue(rt)) {
    ReleaseAll(rt, /*loaded=*/true);
    return 0;
  }
  // Needs the vendor and driver version that DetectGpuVendor stored. It cannot fail, so the user
  // is counted right after it.
  DetectGpuSuffix(rt);
  g_users = 1;
  return 1;
}

int OclRuntimeUninit(OclRuntime& rt) {
  std::lock_guard lock(RuntimeMutex());
  if (g_users == 0) return 1;
  if (--g_users == 0) ReleaseAll(rt, /*loaded=*/true);
  return 1;
}

// Translates the 1-or-0 result of the init into the 0-or-1-negative convention of the singleton
// calls: 1 becomes 0, and 0 becomes -1.
int OclRuntimeInitSingleton() { return OclRuntimeInit(Runtime()) == 1 ? 0 : -1; }
int OclRuntimeUninitSingleton() { return OclRuntimeUninit(Runtime()); }

// The caller must be a counted user, since the queue exists only between the first init and the
// last uninit.
int OclRuntimeFinish() { return clFinish(Runtime().queue) == CL_SUCCESS ? 0 : -1; }
int OclRuntimeFlush() { return clFlush(Runtime().queue) == CL_SUCCESS ? 0 : -1; }
int OclRuntimeUsesBuffers() { return Runtime().memory_mode == kBufferMode ? 1 : 0; }

uint32_t OclRuntimeUsers() {
  std::lock_guard lock(RuntimeMutex());
  return g_users;
}

std::mutex& OclRuntimeMutex() { return RuntimeMutex(); }

}  // namespace orvnn::gpu
