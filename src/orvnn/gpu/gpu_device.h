// The GPU's device interface: one runtime use per network, and the device memory of every
// constant tensor. In buffer mode the whole weights payload is uploaded once into a buffer that
// all constants of the network share, and each constant is a view into it: the writer stores
// constants in device layout, each at a multiple of 128 bytes of the payload. Activation memory
// belongs to the network's memory environment.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/tables.h"

namespace orvnn::gpu {

// The payload starts at byte 128 of the weights blob; constant offsets count from the weights
// base, 8 bytes before the blob.
inline constexpr uint32_t kWeightsPayloadStart = 128;
inline constexpr uint32_t kFirstConstantOffset = 136;
// Work memory of at least this size keeps the shared constant buffer in its first 8 bytes.
inline constexpr uint32_t kSharedConstantsMinWork = 16;

const DeviceInterface& GpuDeviceInterface();

DeviceEnv* GpuDevGetEnv();
Status GpuDevInit(DeviceEnv* env);
void GpuDevUninit(DeviceEnv* env);
Status GpuDevInitTensorMemory(DeviceEnv* env, NetArena* net, uint32_t tensor);
void GpuDevReleaseTensorMemory(DeviceEnv* env, NetArena* net, uint32_t tensor);
Status GpuDevBindExtParam(DeviceEnv* env, NetArena* net);
Status GpuDevSyncExtParam(DeviceEnv* env, NetArena* net);

}  // namespace orvnn::gpu
