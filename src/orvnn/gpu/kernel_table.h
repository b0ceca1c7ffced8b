// The load-time registration of the backend's kernels (the registry fills itself on first use).
#pragma once

#include <cstddef>

namespace orvnn::gpu {

void RegisterBuiltInKernels();
size_t BuiltInKernelCount();

}  // namespace orvnn::gpu
