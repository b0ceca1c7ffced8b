/*
 * Sets up, runs and tears down the OpenCL side of a QuenloClState. Quenlo_ClInit takes the device,
 * context and queue from OrvNN, turns the device's texts into a program key, builds the program
 * found under it, and then makes the kernels, the shared frames and the buffers. ClRun enqueues
 * one of the kernels, the SVM calls hand a frame between host and device, and Quenlo_ClFinish
 * waits for the queue. Init does not clean up when it fails: what it made stays reachable through
 * the state, and Quenlo_ClRelease must be called to free it.
 */
#include "quenlo/cl_state.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <vector>

#include "orvnn/core/nn_opencl.h"
#include "orvnn/core/ocl_accessors.h"
#include "platform/android_log.h"
#include "platform/opencl_program.h"
#include "platform/system_properties.h"
#include "quenlo_kernels_cl.h"

namespace dl::quenlo {
namespace {

constexpr const char* kTag = "QUENLO";
// Fast relaxed math lets the compiler assume that no NaN or infinity occurs, so the kernels cannot
// rely on testing for them.
constexpr const char* kBuildOptions =
    "-cl-mad-enable -cl-fast-relaxed-math -cl-unsafe-math-optimizations";
// The position here is the `kernel` index that ClRun takes, so reordering the names changes what
// its callers run.
constexpr const char* kKernelNames[4] = {"Proc0Kernel_w2h2d1c1n1", "Proc1Kernel_w1h1d1c1n1",
                                         "Proc2Kernel_w1h1d1c1n1", "Proc3Kernel_w2h2d1c1n1"};
constexpr size_t kRampBytes = 256 * sizeof(float);

// The program of every GPU family the library supports; all are the library's one source,
// built for the device on first use.
constexpr platform::ClProgramBinary kProgram = platform::MakeClProgram(cl_source::quenlo_kernels);
// GpuProgramKey can build keys that are not in this list, such as arm64_mali_g72_sos or
// arm64_intel_630. Quenlo_ClInit then finds no binary and returns kNoGpuProgram.
constexpr const char* kProgramKeys[] = {
    "arm64_mali_g76_ros", "arm64_mali_g76_sos", "arm64_adreno_640",      "arm64_mali_g77_sos",
    "arm64_mali_g77_ros", "arm64_adreno_730",   "arm64_amd_gfx1040_3213"};

using QuenloOclBinaryMap = std::map<std::string, std::vector<unsigned char>, std::less<>>;

// The map is a local static because kRegistered fills it during static initialization: it is
// constructed on first use, whatever the order of the initializers. After that this code only
// looks keys up.
QuenloOclBinaryMap& Binaries() {
  static QuenloOclBinaryMap map;
  return map;
}

// Copies each family's program into the map.
bool Quenlo_RegisterClBinaries() {
  // Only the 32-byte record is copied under each key. The source and defines pointers inside it
  // still refer to the embedded texts, which must outlive the map.
  const auto* bytes = platform::ClProgramBytes(kProgram);
  for (const char* key : kProgramKeys)
    Binaries()[key].assign(bytes, bytes + platform::kClProgramSize);
  return true;
}

// Filled at load.
[[maybe_unused]] const bool kRegistered = Quenlo_RegisterClBinaries();

// A case-sensitive substring test, which is why callers list several spellings of a vendor. A
// short pattern also matches longer names, so the order of the callers' tests matters.
bool Has(std::string_view text, std::initializer_list<std::string_view> any) {
  for (std::string_view s : any)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

// The texts are NUL-terminated device strings.
void Unsupported(std::string_view tested) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "Unsupported device = %s.\n",
                      std::string(tested).c_str());
}

// Joins a GPU family, chosen by device name, to a driver part, chosen by version. A Mali-G78 whose
// version contains v1.r32p1 gives _mali_g77_sos. An unknown name or version is logged and leaves
// its part out, and the shortened key matches no registered program.
std::string MaliSuffix(std::string_view name, std::string_view version, std::string_view product) {
  std::string s;
  // Mali-G710 has to be tested before Mali-G71 below: the shorter pattern is a substring of it and
  // would choose _mali_g71, which has no program.
  if (Has(name, {"Mali-G78", "Mali-G77", "Mali-G710", "Mali-G610"})) {
    s = "_mali_g77";
  } else if (Has(name, {"Mali-G76"})) {
    s = Has(product, {"VARDO-KT4"}) ? "_mali_g76_vardo_kt4" : "_mali_g76";
  } else if (Has(name, {"Mali-G72"})) {
    s = "_mali_g72";
  } else if (Has(name, {"Mali-G71"})) {
    s = "_mali_g71";
  } else if (Has(name, {"Mali-G68", "Mali-G57"})) {
    s = "_mali_g77";
  } else if (Has(name, {"Mali-G52"})) {
    s = Has(product, {"VARDO-KT2"}) ? "_mali_g52_vardo_kt2" : "_mali_g76";
  } else if (Has(name, {"Mali-G31", "Mali-TDVX"})) {
    s = "_mali_g31";
  } else {
    Unsupported(name);
  }
  if (Has(version, {"v1.r32p1"})) {
    s += "_sos";
  } else if (Has(version, {"v1.r26p0"})) {
    s += "_ros";
  } else {
    __android_log_print(ANDROID_LOG_INFO, kTag, "Unsupported device_version = %s.\n",
                        std::string(version).c_str());
  }
  return s;
}

std::string DeviceText(cl_device_id device, cl_device_info what, cl_int* status) {
  // The buffer starts zeroed and the query may fill all but its last byte, so the text is
  // terminated whatever the driver writes.
  char text[1024] = {};
  *status = orvnn::clGetDeviceInfo(device, what, sizeof text - 1, text, nullptr);
  return text;
}

// Reads the device's four texts, records the vendor number in `o` and writes the program key. The
// key is written only on success; a failed query returns its own status, an unknown vendor
// kNoGpuProgram.
cl_int Identify(QuenloClObjects& o, std::string* key) {
  char product[PROP_VALUE_MAX] = {};
  __system_property_get("ro.product.device", product);
  std::string texts[4];
  const cl_device_info queries[4] = {CL_DEVICE_NAME, CL_DEVICE_VERSION, CL_DEVICE_VENDOR,
                                     CL_DRIVER_VERSION};
  for (int i = 0; i < 4; ++i) {
    cl_int s = CL_SUCCESS;
    texts[i] = DeviceText(o.device, queries[i], &s);
    if (s != CL_SUCCESS) {
      __android_log_print(ANDROID_LOG_INFO, kTag, "clGetDeviceInfo failed! error_code = %d.\n", s);
      return s;
    }
  }
  const std::string_view vendor = texts[2];
  // These tests use the same patterns in the same order as GpuProgramKey. Keep the two in step, or
  // the vendor number and the key could disagree.
  o.vendor = Has(vendor, {"Intel", "INTEL"})                  ? 1
             : Has(vendor, {"AMD", "Advanced Micro Devices"}) ? 3
             : Has(vendor, {"Qualcomm", "QUALCOMM"})          ? 4
             : Has(vendor, {"ARM"})                           ? 5
             : Has(vendor, {"SAMSUNG", "Samsung"})            ? 6
                                                              : 0;
  // The texts are in query order (name, version, vendor, driver), while the parameters run vendor,
  // name, version, driver.
  const auto found = GpuProgramKey(texts[2], texts[0], texts[1], texts[3], product);
  if (!found) return kNoGpuProgram;
  *key = *found;
  return CL_SUCCESS;
}

// `text` is the line to log, with the status as its one argument.
void LogRelease(cl_int s, const char* text) {
  if (s != CL_SUCCESS) __android_log_print(ANDROID_LOG_INFO, kTag, text, s);
}

}  // namespace

// Builds "arm64" plus a suffix for the GPU. Only an unknown vendor gives no key; an unknown model
// of a known vendor is logged and still gets one, which may have no program.
std::optional<std::string> GpuProgramKey(std::string_view vendor, std::string_view name,
                                         std::string_view version, std::string_view driver,
                                         std::string_view product) {
  std::string suffix;
  if (Has(vendor, {"Intel", "INTEL"})) {
    if (Has(name, {"Intel(R) HD Graphics 4600"})) {
      suffix = "_intel_4600";
    } else if (Has(name, {"Intel(R) UHD Graphics 630"})) {
      suffix = "_intel_630";
    } else {
      Unsupported(name);
    }
  } else if (Has(vendor, {"AMD", "Advanced Micro Devices"})) {
    if (Has(name, {"gfx1040"})) {
      suffix = "_amd_gfx1040";
    } else {
      Unsupported(name);
      suffix = "_amd";
    }
    // Only the key with this ending is registered: gfx1040 with a driver text containing 3213
    // gives arm64_amd_gfx1040_3213, and with another driver arm64_amd_gfx1040, which is not found.
    if (Has(driver, {"3213"})) suffix += "_3213";
  } else if (Has(vendor, {"Qualcomm", "QUALCOMM"})) {
    // Adreno models are looked for in the version text, not in the device name.
    if (Has(version, {"Adreno(TM) 730", "Adreno(TM) C500"})) {
      suffix = "_adreno_730";
    } else if (Has(version, {"Adreno(TM) 660", "Adreno(TM) 650", "Adreno(TM) 640", "Adreno(TM) 630",
                             "Adreno(TM) 620", "Adreno(TM) 618", "Adreno(TM) 616", "Adreno(TM) 615",
                             "Adreno(TM) 612"})) {
      suffix = "_adreno_640";
    } else {
      Unsupported(version);
      // Unlike the other fallbacks, this one names a registered program, so an unlisted Adreno
      // goes on with the 640 build.
      suffix = "_adreno_640";
    }
  } else if (Has(vendor, {"ARM"})) {
    suffix = MaliSuffix(name, version, product);
  } else if (Has(vendor, {"SAMSUNG", "Samsung"})) {
    if (Has(name, {"Xclipse"}) && Has(name, {"920"})) {
      suffix = "_amd_gfx1040_3213";
    } else {
      Unsupported(name);
      suffix = "_amd";
    }
  } else {
    __android_log_print(ANDROID_LOG_INFO, kTag, "Unknown vendor name = %.*s.\n",
                        static_cast<int>(vendor.size()), vendor.data());
    return std::nullopt;
  }
  return "arm64" + suffix;
}

// The state's SVM pointers must be null on entry, because a release after an early failure frees
// whatever they hold. `noise` must hold iTileH * iTileW floats; it is copied, so the caller may
// free it afterwards.
int32_t Quenlo_ClInit(QuenloClState* state, orvnn::OrvNN_Handle net, const float* noise) {
  auto* o = new (std::nothrow) QuenloClObjects;
  if (o == nullptr) return kNoGpuProgram;
  // Stored before anything can fail, so that Quenlo_ClRelease can reach a half-built set.
  state->pObjects = o;
  o->platform = orvnn::OrvNN_OclGetPlatform();
  o->device = orvnn::OrvNN_OclGetDevice();
  o->context = orvnn::OrvNN_OclGetContext();
  o->queue = orvnn::OrvNN_OclGetQueue();
  if (o->device == nullptr || o->context == nullptr || o->queue == nullptr) return kNoGpuProgram;
  std::string key;
  if (const cl_int s = Identify(*o, &key); s != CL_SUCCESS) return s;
  const auto binary = Binaries().find(key);
  if (binary == Binaries().end()) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "cannot find binary: %s\n", key.c_str());
    return kNoGpuProgram;
  }
  cl_int s = CL_SUCCESS;
  const size_t size = binary->second.size();
  const unsigned char* bytes = binary->second.data();
  o->program =
      orvnn::clCreateProgramWithBinary(o->context, 1, &o->device, &size, &bytes, nullptr, &s);
  if (o->program == nullptr || s != CL_SUCCESS) {
    // A null object with a success status must not pass for success, so a status is made up for
    // it. The kernels and buffers below are treated alike.
    if (s == CL_SUCCESS) s = CL_INVALID_PROGRAM;
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "clCreateProgramWithBinary failed! error_code = %d.\n", s);
    return s;
  }
  s = orvnn::clBuildProgram(o->program, 1, &o->device, kBuildOptions, nullptr, nullptr);
  if (s != CL_SUCCESS) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "clBuildProgram failed! error_code = %d.\n", s);
    return s;
  }
  for (int k = 0; k < 4; ++k) {
    o->kernels[k] = orvnn::clCreateKernel(o->program, kKernelNames[k], &s);
    if (o->kernels[k] == nullptr || s != CL_SUCCESS) {
      if (s == CL_SUCCESS) s = CL_INVALID_KERNEL_NAME;
      __android_log_print(ANDROID_LOG_INFO, kTag, "clCreateKernel failed! error_code = %d.\n", s);
      return s;
    }
  }
  // Widening to size_t first keeps the product from wrapping at 32 bits. A 4000 x 3000 frame takes
  // 4000 * 3000 * 2 = 24,000,000 bytes. Quenlo_ClSvmMap computes the size again from the state, so
  // the frame size must not grow after this.
  const size_t frame_bytes = size_t{static_cast<uint32_t>(state->iFrameW)} *
                             static_cast<uint32_t>(state->iFrameH) * sizeof(uint16_t);
  // No fine-grain flag is given, so the host must map a frame before touching it and unmap it
  // before a kernel uses it.
  for (uint16_t** svm : {&state->pSvmA, &state->pSvmB}) {
    *svm = static_cast<uint16_t*>(orvnn::clSVMAlloc(o->context, CL_MEM_READ_WRITE, frame_bytes, 0));
    if (*svm == nullptr) {
      __android_log_print(ANDROID_LOG_INFO, kTag,
                          "OpenCL Error: func clSVMAlloc failed! size = %ld.\n",
                          static_cast<long>(frame_bytes));
      return kNoGpuProgram;
    }
  }
  const size_t noise_bytes = size_t{static_cast<uint32_t>(state->iTileH)} *
                             static_cast<uint32_t>(state->iTileW) * sizeof(float);
  struct Made {
    cl_mem* mem;
    cl_mem_flags flags;
    size_t bytes;
    const void* host;
  };
  // The ramps are created without contents and must be filled before a kernel reads them. OpenCL
  // accepts a host pointer only with a flag that uses it, so theirs is null.
  const Made made[] = {{&o->ramp_x, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, kRampBytes, nullptr},
                       {&o->ramp_y, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, kRampBytes, nullptr},
                       {&o->noise, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, noise_bytes, noise}};
  for (const Made& m : made) {
    *m.mem = orvnn::clCreateBuffer(o->context, m.flags, m.bytes, const_cast<void*>(m.host), &s);
    if (*m.mem == nullptr || s != CL_SUCCESS) {
      if (s == CL_SUCCESS) s = CL_OUT_OF_RESOURCES;
      __android_log_print(ANDROID_LOG_INFO, kTag, "clCreateBuffer failed! error_code = %d.\n", s);
      return s;
    }
  }
  // The tensors stay the network's: release only forgets the pointers, so the network must outlive
  // their use.
  orvnn::OrvNN_GetInputTensor(net, 0, &state->pInTensor);
  orvnn::OrvNN_GetOutputTensor(net, 0, &state->pOutTensor);
  // A network that does not run on the GPU has no device memory for the kernels.
  if (orvnn::OrvNN_GetTensorClBuffer(state->pInTensor) == nullptr ||
      orvnn::OrvNN_GetTensorClBuffer(state->pOutTensor) == nullptr) {
    return kNoGpuProgram;
  }
  return CL_SUCCESS;
}

// Frees whatever Quenlo_ClInit managed to make, skipping null members, and does nothing once
// pObjects is null. The context and queue came from OrvNN and are not released. The result is the
// status of the last call that reports one; earlier failures are only logged.
int32_t Quenlo_ClRelease(QuenloClState* state) {
  QuenloClObjects* o = state->pObjects;
  if (o == nullptr) return CL_SUCCESS;
  cl_int last = CL_SUCCESS;
  if (o->queue != nullptr) {
    // Must come first: clSVMFree does not wait for queued commands, so a kernel still running
    // could use a freed frame.
    last = orvnn::clFinish(o->queue);
    LogRelease(last, "clFinish failed! error_code = %d.\n");
    o->queue = nullptr;
  }
  for (uint16_t** svm : {&state->pSvmA, &state->pSvmB}) {
    if (*svm != nullptr) orvnn::clSVMFree(o->context, *svm);
    *svm = nullptr;
  }
  for (cl_mem* mem : {&o->ramp_x, &o->ramp_y, &o->noise}) {
    if (*mem == nullptr) continue;
    last = orvnn::clReleaseMemObject(*mem);
    LogRelease(last, "clReleaseMemObject failed! error_code = %d.\n");
    *mem = nullptr;
  }
  for (cl_kernel& k : o->kernels) {
    if (k == nullptr) continue;
    last = orvnn::clReleaseKernel(k);
    LogRelease(last, "clReleaseKernel failed! error_code = %d.\n");
    k = nullptr;
  }
  if (o->program != nullptr) {
    last = orvnn::clReleaseProgram(o->program);
    LogRelease(last, "clReleaseProgram failed! error_code = %d.\n");
    o->program = nullptr;
  }
  delete o;
  state->pObjects = nullptr;
  state->pInTensor = state->pOutTensor = nullptr;
  return last;
}

int32_t Quenlo_ClSvmMap(uint16_t* svm, const QuenloClState* state) {
  if (svm == nullptr) return CL_SUCCESS;
  const size_t bytes = size_t{static_cast<uint32_t>(state->iFrameW)} *
                       static_cast<uint32_t>(state->iFrameH) * sizeof(uint16_t);
  // The map is blocking, so on success the host can use the frame as soon as this returns.
  const cl_int s = orvnn::clEnqueueSVMMap(
      state->pObjects->queue, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, svm, bytes, 0, nullptr, nullptr);
  if (s != CL_SUCCESS) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "OpenCL Error: func clEnqueueSVMMap failed! error code = %d.\n", s);
  }
  return s;
}

int32_t Quenlo_ClSvmUnmap(uint16_t* svm, const QuenloClState* state) {
  if (svm == nullptr) return CL_SUCCESS;
  // The unmap is only enqueued, but the host must not touch the frame from here on until it is
  // mapped again.
  const cl_int s = orvnn::clEnqueueSVMUnmap(state->pObjects->queue, svm, 0, nullptr, nullptr);
  if (s != CL_SUCCESS) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "OpenCL Error: func clEnqueueSVMUnMap failed! error code = %d.\n", s);
  }
  return s;
}

int32_t Quenlo_ClFinish(const QuenloClState* state) {
  const cl_int s = orvnn::clFinish(state->pObjects->queue);
  if (s != CL_SUCCESS)
    __android_log_print(ANDROID_LOG_INFO, kTag, "clFinish failed! error_code = %d.\n", s);
  return s;
}

// `kernel` must be 0 to 3 and `global` must hold `dims` sizes; neither is checked. The kernel's
// arguments must be set beforehand. The local size is left to the driver.
int32_t ClRun(const QuenloClState* state, int kernel, const size_t* global, uint32_t dims) {
  cl_command_queue queue = state->pObjects->queue;
  cl_int s = orvnn::clEnqueueNDRangeKernel(queue, state->pObjects->kernels[kernel], dims, nullptr,
                                           global, nullptr, 0, nullptr, nullptr);
  if (s != CL_SUCCESS) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "clEnqueueNDRangeKernel failed! error_code = %d.\n",
                        s);
    return s;
  }
  // The flush submits the work without waiting for it. Results are ready only after
  // Quenlo_ClFinish or another wait.
  s = orvnn::clFlush(queue);
  if (s != CL_SUCCESS)
    __android_log_print(ANDROID_LOG_INFO, kTag, "clFlush failed! error_code = %d.\n", s);
  return s;
}

}  // namespace dl::quenlo
