// The GPU backend's table: network bring-up over the GPU device and the operator records the
// model carries, forward, take-down, and the input and output setters over the network core.
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"

namespace orvnn::gpu {

const BackendInterface& GpuBackendInterface();
uint32_t GpuNetQuery(const void* header, uint32_t selector);

// Installs the GPU backend, its device and its object types, and the engine's OpenCL
// accessors; idempotent, makes no OpenCL call.
void GpuBackendInstall();

}  // namespace orvnn::gpu
