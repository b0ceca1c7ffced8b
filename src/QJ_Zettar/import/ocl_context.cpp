/*
 * Brings up OpenCL for the module in a fixed order: load the library, open the first platform's
 * GPU, then build one program and one kernel for each table entry that has a binary. Each stage
 * runs only while the context's `status` is still CL_SUCCESS, and Fail is what moves it off that
 * value. Kernels are built after the vendor is known, because the vendor decides the build
 * options. The destructor undoes all this and gives the library back last, since the release calls
 * go through the loaded slots.
 */
#include "QJ_Zettar/import/ocl_context.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "QJ_Zettar/import/ocl_log.h"
#include "platform/android_log.h"

namespace zettar::ocl {
namespace {

constexpr const char* kCommonOptions = "-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero ";
constexpr const char* kArmOptions = " -cl-arm-non-uniform-work-group-size";
constexpr size_t kVendorTextBytes = 1024;

// The match is case-sensitive and takes the first hit in this order. The result has effects beyond
// the log: kArm adds a build option here, and kQualcomm makes shared buffers go by ION descriptor.
Vendor VendorOf(const std::string& text) {
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("Qualcomm") || has("QUALCOMM")) return Vendor::kQualcomm;
  if (has("ARM")) return Vendor::kArm;
  if (has("Intel") || has("INTEL")) return Vendor::kIntel;
  LogLine("Unknown vendor name = %s.\n", text.c_str());
  return Vendor::kUnknown;
}

// The first platform, its GPU devices, the context and the queue.
void OpenDevice(OptClContext& c) {
  cl_uint count = 0;
  cl_int err = clGetPlatformIDs(0, nullptr, &count);
  c.platform_count = count;
  if (err != CL_SUCCESS || count == 0) {
    LogLine("Error: Getting platforms!\n");
    // A call that succeeds with no platforms still has to stop the setup, so it is given an error
    // code of its own.
    c.Fail("clGetPlatformIDs", err != CL_SUCCESS ? err : CL_INVALID_PLATFORM);
    return;
  }
  c.platforms.resize(count);
  err = clGetPlatformIDs(count, c.platforms.data(), nullptr);
  if (err != CL_SUCCESS) return c.Fail("clGetPlatformIDs", err);
  // Each platform's name is read once; drivers that load lazily set themselves up on it.
  for (cl_platform_id platform : c.platforms) {
    size_t size = 0;
    if (clGetPlatformInfo(platform, CL_PLATFORM_NAME, 0, nullptr, &size) != CL_SUCCESS) continue;
    std::vector<char> name(size + 1, '\0');
    clGetPlatformInfo(platform, CL_PLATFORM_NAME, size, name.data(), nullptr);
  }
  count = 0;
  err = clGetDeviceIDs(c.platforms[0], CL_DEVICE_TYPE_GPU, 0, nullptr, &count);
  c.device_count = count;
  // The same holds for devices: success with a count of 0 becomes CL_DEVICE_NOT_FOUND.
  if (err == CL_SUCCESS && count == 0) err = CL_DEVICE_NOT_FOUND;
  if (err == CL_SUCCESS) {
    c.devices.resize(count);
    err = clGetDeviceIDs(c.platforms[0], CL_DEVICE_TYPE_GPU, count, c.devices.data(), nullptr);
  }
  if (err != CL_SUCCESS) {
    // The vector may already have been sized but not filled; emptying it makes device() answer
    // null.
    c.devices.clear();
    return c.Fail("clGetDeviceIDs", err);
  }
  c.context.reset(clCreateContext(nullptr, 1, c.devices.data(), nullptr, nullptr, &err));
  if (err != CL_SUCCESS) return c.Fail("clCreateContext", err);
  c.queue.reset(clCreateCommandQueue(c.context.get(), c.device(), 0, &err));
  if (err != CL_SUCCESS) return c.Fail("clCreateCommandQueue", err);
  // The query is offered one byte less than the buffer, so the last byte stays zero, and c_str()
  // below cuts the padding off before the search.
  std::string vendor(kVendorTextBytes, '\0');
  err = clGetDeviceInfo(c.device(), CL_DEVICE_VENDOR, vendor.size() - 1, vendor.data(), nullptr);
  if (err != CL_SUCCESS) return c.Fail("clGetDeviceInfo", err);
  c.vendor = VendorOf(vendor.c_str());
}

void BuildKernels(OptClContext& c, std::span<const ZettarKernelEntry> table) {
  // Both vectors take the table's full size, so kernel i belongs to table entry i; an entry
  // without a binary keeps null handles rather than shifting the later ones.
  c.programs.resize(table.size());
  c.kernels.resize(table.size());
  for (size_t i = 0; i < table.size() && c.status == CL_SUCCESS; ++i) {
    const ZettarKernelEntry& entry = table[i];
    if (entry.binary == nullptr) continue;  // not built here
    cl_int err =
        Ocl_BuildProgram(c, entry.binary, entry.binary_size, &c.programs[i], entry.extra_options);
    if (err != CL_SUCCESS) return c.Fail("Ocl_BuildProgram", err);
    c.kernels[i].reset(clCreateKernel(c.programs[i].get(), entry.name, &err));
    if (err != CL_SUCCESS) {
      LogLine("OpenCL Error: func clCreateKernel %s failed! error code = %d.\n", entry.name, err);
      return c.Fail("Ocl_getKernel", err);
    }
  }
}

}  // namespace

void LogLine(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // A longer line is cut to 1023 characters and its terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign in it is not read as a format again.
  __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s", text);
}

void OptClContext::Fail(const char* label, cl_int code) {
  LogClError(label, code);
  // A later failure is logged but does not replace the first. A code of CL_SUCCESS is stored as
  // CL_INVALID_VALUE, so that `status` shows a failure after every call.
  if (status == CL_SUCCESS) status = code != CL_SUCCESS ? code : CL_INVALID_VALUE;
}

OptClContext::~OptClContext() {
  // Queued work is finished before the objects it may use are released.
  if (queue) clFinish(queue.get());
  queue.reset();
  context.reset();
  devices.clear();
  platforms.clear();
  event.reset();
  for (size_t i = 0; i < kernels.size() || i < programs.size(); ++i) {
    if (i < programs.size() && programs[i]) {
      // release() empties the owner before the call, so the handle is not released a second time
      // by its deleter, and the status can be logged.
      const cl_int err = clReleaseProgram(programs[i].release());
      if (err != CL_SUCCESS) LogClError("clReleaseProgram", err);
    }
    if (i < kernels.size() && kernels[i]) {
      const cl_int err = clReleaseKernel(kernels[i].release());
      if (err != CL_SUCCESS) {
        char label[32];
        std::snprintf(label, sizeof label, "clReleaseKernel %d", static_cast<int>(i));
        LogClError(label, err);
      }
    }
  }
  // The members' own destructors run only after this body, when the slots may be empty; by then
  // nothing may be left in them to release.
  kernels.clear();
  programs.clear();
  if (UnloadOpenCLLibrary(vndk, opencl) != 0) LogLine("Error: UnloadOpenCLLibrary failed.\n");
}

std::unique_ptr<OptClContext> Ocl_CreateContext(std::span<const ZettarKernelEntry> table) {
  auto c = std::make_unique<OptClContext>();
  if (LoadOpenCLLibrary(&c->vndk, &c->opencl) != 0) {
    LogLine("Error: LoadOpenCLLibrary failed.\n");
    // The caller gets a context object even now, never null, and has to read `status`.
    c->status = CL_DEVICE_NOT_AVAILABLE;
    return c;
  }
  OpenDevice(*c);
  if (c->status == CL_SUCCESS) BuildKernels(*c, table);
  return c;
}

int Ocl_ReleaseContext(std::unique_ptr<OptClContext>* holder) {
  holder->reset();
  return 0;
}

cl_int Ocl_BuildProgram(OptClContext& c, const unsigned char* binary, size_t size,
                        OclProgram* program, const char* extra) {
  // The common options end in a space and the Arm option starts with one, so `extra` needs no
  // spaces around it; it must be a string, not null.
  std::string options = kCommonOptions;
  options += extra;
  if (c.vendor == Vendor::kArm) options += kArmOptions;
  cl_int err = CL_SUCCESS;
  cl_device_id device = c.device();
  program->reset(
      clCreateProgramWithBinary(c.context.get(), 1, &device, &size, &binary, nullptr, &err));
  if (err != CL_SUCCESS) {
    LogClError("clCreateProgramWithBinary", err);
    return err;
  }
  // Without a callback the build is synchronous, so its status is final here. `builds` counts
  // failed builds too, but not binaries refused above.
  err = clBuildProgram(program->get(), 1, &device, options.c_str(), nullptr, nullptr);
  if (err != CL_SUCCESS) LogClError("clBuildProgram", err);
  ++c.builds;
  return err;
}

}  // namespace zettar::ocl
