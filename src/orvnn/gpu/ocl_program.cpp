/*
 * Turns a program name into a built cl_program. A process-wide registry maps a name plus the
 * runtime's key suffix to a binary and its variant records, and the runtime's own map caches built
 * programs under the name alone. A lookup locks the runtime mutex and tries the cache; on a miss
 * it finds the binary, builds it for the device and stores the entry. Both maps hold their values
 * through smart pointers, so a pointer handed out stays valid while other names are added.
 */
#include "orvnn/gpu/ocl_program.h"

#include <atomic>
#include <map>
#include <memory>

#include "orvnn/core/nn_opencl.h"
#include "orvnn/gpu/kernel_table.h"

namespace orvnn::gpu {
namespace {

using Registry = std::map<std::string, std::shared_ptr<StringPack>, std::less<>>;

// A function-local static is constructed on first use, so static initialisers may register
// binaries in whatever order they run.
Registry& KernelBinaryRegistry() {
  static Registry registry;
  return registry;
}

// The built-in kernels are registered at load; the call here (a no-op then) also keeps the
// table and its initialiser in every program that looks up a kernel.
const Registry& FilledRegistry() {
  static const bool filled = (RegisterBuiltInKernels(), true);
  (void)filled;
  return KernelBinaryRegistry();
}

std::atomic<uint64_t> g_builds{0};

// The program of `name` built for the runtime's device, or null.
cl_program OclRuntimeBuildProgram(const OclRuntime& rt, const StringPack& pack) {
  cl_int err = CL_SUCCESS;
  const unsigned char* bytes = pack.program;
  cl_program program =
      clCreateProgramWithBinary(rt.context, 1, &rt.device, &pack.size, &bytes, nullptr, &err);
  if (err != CL_SUCCESS || program == nullptr) return nullptr;
  // Counted before the build, so a program whose build then fails is counted too.
  g_builds.fetch_add(1);
  if (clBuildProgram(program, 1, &rt.device, nullptr, nullptr, nullptr) != CL_SUCCESS) {
    clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

}  // namespace

OclProgramEntry::~OclProgramEntry() {
  if (program != nullptr) clReleaseProgram(program);
}

void KernelBinaryRegistryInsert(const std::string& key, const unsigned char* program, size_t size,
                                const std::vector<KernelVariant>& variants) {
  Registry& registry = KernelBinaryRegistry();
  // emplace would refuse a duplicate anyway; returning first avoids copying its variants.
  if (registry.contains(key)) return;
  registry.emplace(key, std::make_shared<StringPack>(StringPack{program, size, variants}));
}

const StringPack* FindKernelBinary(std::string_view key) {
  const Registry& registry = FilledRegistry();
  const auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second.get();
}

OclProgramEntry* OclRuntimeLoadProgram(OclRuntime& rt, const std::string& program_name) {
  const StringPack* pack = FindKernelBinary(program_name + rt.key_suffix);
  if (pack == nullptr || pack->program == nullptr || rt.context == nullptr) return nullptr;
  cl_program program = OclRuntimeBuildProgram(rt, *pack);
  if (program == nullptr) return nullptr;
  auto entry = std::make_unique<OclProgramEntry>();
  entry->program = program;
  entry->variants = pack->variants;
  OclProgramEntry* result = entry.get();
  rt.programs.emplace(program_name, std::move(entry));
  return result;
}

OclProgramEntry* OclRuntimeGetProgram(OclRuntime& rt, const std::string& program_name) {
  // The lock spans the build, so two threads asking for one name cannot both build it. The mutex
  // is not recursive: the caller must not hold it already.
  std::lock_guard lock(OclRuntimeMutex());
  if (const auto it = rt.programs.find(program_name); it != rt.programs.end()) {
    return it->second.get();
  }
  return OclRuntimeLoadProgram(rt, program_name);
}

uint64_t ProgramBuildCount() { return g_builds.load(); }

}  // namespace orvnn::gpu
