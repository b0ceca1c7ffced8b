// Programs by key: the registry that the load-time table fills, and the runtime's cache of
// programs built for the current GPU. A program is built on the first kernel that needs it and
// kept until the runtime's last user releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvnn/gpu/ocl_runtime.h"
#include "platform/opencl.h"

namespace orvnn::gpu {

// Work per item along W, H, D, C, B.
struct KernelVariant {
  uint32_t f[5];
};

struct StringPack {
  const unsigned char* program = nullptr;  // not owned; read-only data of the library
  size_t size = 0;
  std::vector<KernelVariant> variants;
};

struct OclProgramEntry {
  cl_program program = nullptr;
  std::vector<KernelVariant> variants;
  ~OclProgramEntry();
};

// The first registration of a key wins.
void KernelBinaryRegistryInsert(const std::string& key, const unsigned char* program, size_t size,
                                const std::vector<KernelVariant>& variants);
const StringPack* FindKernelBinary(std::string_view key);

// The cached entry of `program_name` (kernel name + memory suffix), building it on first use;
// null when this GPU has no such program or its build fails (nothing is cached then).
OclProgramEntry* OclRuntimeGetProgram(OclRuntime& runtime, const std::string& program_name);
// Builds and caches the entry of a name that the cache lacks; the caller holds the runtime
// mutex.
OclProgramEntry* OclRuntimeLoadProgram(OclRuntime& runtime, const std::string& program_name);

// Programs built since the process started (tests: a program is built once).
uint64_t ProgramBuildCount();

}  // namespace orvnn::gpu
