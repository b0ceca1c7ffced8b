// Building program binaries from their source, once per context.
#include "platform/opencl_program.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/opencl.h"
#include "platform/opencl_layer.h"

namespace dl::platform {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, const ClProgramBinary*, std::less<>>& Registry() {
  static std::map<std::string, const ClProgramBinary*, std::less<>> registry;
  return registry;
}

}  // namespace

bool RegisterClProgram(std::string key, const ClProgramBinary& program) {
  std::lock_guard lock(RegistryMutex());
  return Registry().emplace(std::move(key), &program).second;
}

const ClProgramBinary* FindClProgram(std::string_view key) {
  std::lock_guard lock(RegistryMutex());
  const auto found = Registry().find(key);
  return found == Registry().end() ? nullptr : found->second;
}

namespace opencl_layer {
namespace {

// A program built from a program binary, kept for its context. The cache holds one reference.
struct BuiltProgram {
  cl_program program = nullptr;
  std::string defines;
  bool built = false;
  std::string options;  // of the successful build
  // When the build loaded the driver's binary of an earlier build instead of compiling: the
  // program made from it, whose kernels the caller gets (the cache holds its one reference).
  cl_program loaded = nullptr;
};

// The driver's own binary of a program's successful build, by device (name and driver version,
// which outlast the driver's handles when the library is loaded again), defines, source and
// options: a later context builds the same program by loading it instead of compiling again.
struct DeviceBinaryKey {
  std::string device, defines, source, options;
  bool operator<(const DeviceBinaryKey& other) const {
    return std::tie(device, defines, source, options) <
           std::tie(other.device, other.defines, other.source, other.options);
  }
};

struct ProgramKey {
  cl_context context;
  std::string defines;
  std::string source;
  bool operator<(const ProgramKey& other) const {
    return std::tie(context, defines, source) <
           std::tie(other.context, other.defines, other.source);
  }
};

struct Programs {
  std::mutex mutex;
  std::map<ProgramKey, BuiltProgram> by_source;
  // The defines of every program made from a binary, for its build.
  std::map<cl_program, BuiltProgram*> by_program;
  std::map<DeviceBinaryKey, std::vector<unsigned char>> device_binaries;
};

Programs& KnownPrograms() {
  static Programs programs;
  return programs;
}

bool ReadBinary(size_t size, const unsigned char* bytes, ClProgramBinary& program) {
  if (size != sizeof program || bytes == nullptr) return false;
  std::memcpy(&program, bytes, sizeof program);
  return std::memcmp(program.tag, kClProgramTag, sizeof kClProgramTag) == 0;
}

cl_program CL_API_CALL CreateProgramWithBinary(cl_context context, cl_uint count,
                                               const cl_device_id* devices, const size_t* sizes,
                                               const unsigned char** binaries,
                                               cl_int* binary_status, cl_int* status) {
  ClProgramBinary binary;
  if (count != 1 || sizes == nullptr || binaries == nullptr ||
      !ReadBinary(sizes[0], binaries[0], binary))
    return Driver().clCreateProgramWithBinary(context, count, devices, sizes, binaries,
                                              binary_status, status);
  auto fail = [&](cl_int why) -> cl_program {
    if (binary_status != nullptr) binary_status[0] = why;
    if (status != nullptr) *status = why;
    return nullptr;
  };
  if (binary.version != kClProgramVersion || binary.source == nullptr || binary.defines == nullptr)
    return fail(CL_INVALID_BINARY);

  Programs& programs = KnownPrograms();
  std::lock_guard lock(programs.mutex);
  ProgramKey key{context, binary.defines, std::string(binary.source, binary.source_size)};
  auto [entry, added] = programs.by_source.try_emplace(std::move(key));
  BuiltProgram& built = entry->second;
  if (added) {
    const char* source = entry->first.source.c_str();
    const size_t length = entry->first.source.size();
    cl_int why = CL_SUCCESS;
    built.program = Driver().clCreateProgramWithSource(context, 1, &source, &length, &why);
    if (built.program == nullptr) {
      programs.by_source.erase(entry);
      return fail(why != CL_SUCCESS ? why : CL_OUT_OF_HOST_MEMORY);
    }
    built.defines = entry->first.defines;
    programs.by_program.emplace(built.program, &built);
  }
  // The caller's reference; the cache keeps its own.
  const cl_int why = Driver().clRetainProgram(built.program);
  if (why != CL_SUCCESS) return fail(why);
  if (binary_status != nullptr) binary_status[0] = CL_SUCCESS;
  if (status != nullptr) *status = CL_SUCCESS;
  return built.program;
}

// The program's device when it has exactly one, else null.
cl_device_id OnlyDevice(cl_program program) {
  size_t size = 0;
  cl_device_id device = nullptr;
  if (Driver().clGetProgramInfo(program, CL_PROGRAM_DEVICES, 0, nullptr, &size) != CL_SUCCESS ||
      size != sizeof device ||
      Driver().clGetProgramInfo(program, CL_PROGRAM_DEVICES, size, &device, nullptr) != CL_SUCCESS)
    return nullptr;
  return device;
}

// The driver's name and versions of `device`, or "" when it cannot tell them.
std::string DeviceIdentity(cl_device_id device) {
  std::string identity;
  for (const cl_device_info what : {CL_DEVICE_NAME, CL_DRIVER_VERSION, CL_DEVICE_VERSION}) {
    char text[256] = {};
    if (Driver().clGetDeviceInfo(device, what, sizeof text - 1, text, nullptr) != CL_SUCCESS)
      return "";
    identity += text;
    identity += '\n';
  }
  return identity;
}

// The driver's binary of `program`, just built for one device; empty when it has none.
std::vector<unsigned char> DriverBinary(cl_program program) {
  size_t size = 0;
  if (Driver().clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0)
    return {};
  std::vector<unsigned char> bytes(size);
  unsigned char* data = bytes.data();
  if (Driver().clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof data, &data, nullptr) !=
      CL_SUCCESS)
    return {};
  return bytes;
}

// A program of `program`'s context made from a kept driver binary and built with `options`, or
// null when none is kept or the driver refuses it.
cl_program LoadDriverBinary(const Programs& programs, cl_program program, cl_device_id device,
                            const DeviceBinaryKey& key) {
  const auto stored = programs.device_binaries.find(key);
  cl_context context = nullptr;
  if (stored == programs.device_binaries.end() ||
      Driver().clGetProgramInfo(program, CL_PROGRAM_CONTEXT, sizeof context, &context, nullptr) !=
          CL_SUCCESS)
    return nullptr;
  const unsigned char* bytes = stored->second.data();
  const size_t size = stored->second.size();
  cl_program loaded =
      Driver().clCreateProgramWithBinary(context, 1, &device, &size, &bytes, nullptr, nullptr);
  if (loaded == nullptr) return nullptr;
  if (Driver().clBuildProgram(loaded, 1, &device, key.options.c_str(), nullptr, nullptr) !=
      CL_SUCCESS) {
    Driver().clReleaseProgram(loaded);
    return nullptr;
  }
  return loaded;
}

// Whether the build is for a presented device; the program's devices when the call names none.
bool ForPresentedDevice(cl_program program, cl_uint count, const cl_device_id* devices) {
  if (devices != nullptr && count > 0) return IsPresented(devices[0]);
  size_t size = 0;
  if (Driver().clGetProgramInfo(program, CL_PROGRAM_DEVICES, 0, nullptr, &size) != CL_SUCCESS ||
      size < sizeof(cl_device_id))
    return false;
  std::vector<cl_device_id> all(size / sizeof(cl_device_id));
  if (Driver().clGetProgramInfo(program, CL_PROGRAM_DEVICES, size, all.data(), nullptr) !=
      CL_SUCCESS)
    return false;
  return IsPresented(all[0]);
}

cl_int CL_API_CALL BuildProgram(cl_program program, cl_uint count, const cl_device_id* devices,
                                const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                                void* user_data) {
  std::string asked = options != nullptr ? options : "";
  if (ForPresentedDevice(program, count, devices)) asked = StandardBuildOptions(asked);
  Programs& programs = KnownPrograms();
  std::unique_lock lock(programs.mutex);
  const auto found = programs.by_program.find(program);
  if (found == programs.by_program.end()) {
    lock.unlock();
    return Driver().clBuildProgram(program, count, devices, asked.c_str(), notify, user_data);
  }
  BuiltProgram& built = *found->second;
  const std::string all = built.defines.empty() ? asked : built.defines + " " + asked;
  if (built.built && built.options == all) {
    if (notify != nullptr) notify(program, user_data);
    return CL_SUCCESS;
  }
  // Held across the build: a program is built by one thread at a time.
  const auto entry = std::find_if(programs.by_source.begin(), programs.by_source.end(),
                                  [&](const auto& e) { return &e.second == &built; });
  const cl_device_id device = OnlyDevice(program);
  if (built.loaded != nullptr) {  // built before with other options
    Driver().clReleaseProgram(built.loaded);
    built.loaded = nullptr;
  }
  DeviceBinaryKey key;
  if (device != nullptr && entry != programs.by_source.end())
    key = {DeviceIdentity(device), built.defines, entry->first.source, all};
  if (!key.device.empty()) {
    if (cl_program loaded = LoadDriverBinary(programs, program, device, key)) {
      built.loaded = loaded;
      built.built = true;
      built.options = all;
      if (notify != nullptr) notify(program, user_data);
      return CL_SUCCESS;
    }
  }
  const cl_int status =
      Driver().clBuildProgram(program, count, devices, all.c_str(), notify, user_data);
  built.built = status == CL_SUCCESS;
  built.options = built.built ? all : std::string();
  if (built.built && !key.device.empty()) {
    std::vector<unsigned char> bytes = DriverBinary(program);
    if (!bytes.empty()) programs.device_binaries.try_emplace(std::move(key), std::move(bytes));
  }
  return status;
}

// Kernels of a program whose build loaded a driver binary come from the loaded program.
cl_kernel CL_API_CALL CreateKernel(cl_program program, const char* name, cl_int* status) {
  Programs& programs = KnownPrograms();
  {
    std::lock_guard lock(programs.mutex);
    const auto found = programs.by_program.find(program);
    if (found != programs.by_program.end() && found->second->loaded != nullptr)
      program = found->second->loaded;
  }
  return Driver().clCreateKernel(program, name, status);
}

// Only our own table hands out contexts and it offers no clRetainContext, so a release is the
// caller's last reference: the programs kept for the context go with it.
cl_int CL_API_CALL ReleaseContext(cl_context context) {
  Programs& programs = KnownPrograms();
  {
    std::lock_guard lock(programs.mutex);
    for (auto it = programs.by_source.begin(); it != programs.by_source.end();) {
      if (it->first.context != context) {
        ++it;
        continue;
      }
      programs.by_program.erase(it->second.program);
      Driver().clReleaseProgram(it->second.program);
      if (it->second.loaded != nullptr) Driver().clReleaseProgram(it->second.loaded);
      it = programs.by_source.erase(it);
    }
  }
  return Driver().clReleaseContext(context);
}

}  // namespace

void BuildProgramBinaries(ClApi& api) {
  if (api.clCreateProgramWithBinary == nullptr || api.clCreateProgramWithSource == nullptr ||
      api.clRetainProgram == nullptr || api.clReleaseProgram == nullptr)
    return;
  api.clCreateProgramWithBinary = &CreateProgramWithBinary;
  if (api.clBuildProgram != nullptr) api.clBuildProgram = &BuildProgram;
  if (api.clReleaseContext != nullptr) api.clReleaseContext = &ReleaseContext;
  if (api.clCreateKernel != nullptr) api.clCreateKernel = &CreateKernel;
}

void ForgetPrograms() {
  Programs& programs = KnownPrograms();
  std::lock_guard lock(programs.mutex);
  for (auto& [key, built] : programs.by_source) {
    Driver().clReleaseProgram(built.program);
    if (built.loaded != nullptr) Driver().clReleaseProgram(built.loaded);
  }
  programs.by_source.clear();
  programs.by_program.clear();
}

}  // namespace opencl_layer
}  // namespace dl::platform
