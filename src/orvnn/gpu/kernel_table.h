// The load-time registration of the backend's kernels: every kernel under the program keys of
// every buffer and image target, in float and half storage, before any exported function runs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "orvnn/gpu/ocl_program.h"

namespace orvnn::gpu {

// A key's registration: `vector` (the key's own, kept until exit) takes the records in variant
// order, and the registry a copy of them with the program. A key already present keeps its
// first program and records.
void RegisterKernelBinary(std::vector<KernelVariant>* vector, const char* key,
                          const unsigned char* program, size_t size, KernelVariant v0);
void RegisterKernelBinary2(std::vector<KernelVariant>* vector, const char* key,
                           const unsigned char* program, size_t size, KernelVariant v0,
                           KernelVariant v1);
void RegisterKernelBinary3(std::vector<KernelVariant>* vector, const char* key,
                           const unsigned char* program, size_t size, KernelVariant v0,
                           KernelVariant v1, KernelVariant v2);

// Registers every built-in kernel once; the load-time initialiser's call comes first.
void RegisterBuiltInKernels();
size_t BuiltInKernelCount();
// The name of kernel `index` (without memory suffix), in table order; below BuiltInKernelCount.
std::string_view BuiltInKernelName(size_t index);
// Whether the library holds a kernel of that name (without memory suffix).
bool HasBuiltInKernel(std::string_view name);

}  // namespace orvnn::gpu
