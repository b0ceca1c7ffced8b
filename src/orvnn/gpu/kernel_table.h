// The load-time registration of the backend's kernels (the registry fills itself on first use).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvnn::gpu {

void RegisterBuiltInKernels();
size_t BuiltInKernelCount();
// Whether the library holds a kernel of that name (without memory suffix).
bool HasBuiltInKernel(std::string_view name);

}  // namespace orvnn::gpu
