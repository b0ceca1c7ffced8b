// Building program binaries from their source, once per context.
#include "platform/opencl_program.h"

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
  const cl_int status =
      Driver().clBuildProgram(program, count, devices, all.c_str(), notify, user_data);
  built.built = status == CL_SUCCESS;
  built.options = built.built ? all : std::string();
  return status;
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
}

void ForgetPrograms() {
  Programs& programs = KnownPrograms();
  std::lock_guard lock(programs.mutex);
  for (auto& [key, built] : programs.by_source) Driver().clReleaseProgram(built.program);
  programs.by_source.clear();
  programs.by_program.clear();
}

}  // namespace opencl_layer
}  // namespace dl::platform
