// The network's device-memory pool: the model's plan puts activation tensors whose lifetimes do
// not overlap on one block, and the pool makes one device object per block and points each
// tensor at the object of its block. Scratch passes reach their blocks directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_data.h"

namespace orvnn::gpu {

inline constexpr uint32_t kGpuMemEnvRawId = 130;

struct GpuMemEnv {
  uint32_t type_word;
  ArenaList slots;   // entry s - 1: arena offset of the slot record of memory slot s
  ArenaList blocks;  // entry k: arena offset of block record k
};
static_assert(offsetof(GpuMemEnv, slots) == 4 && offsetof(GpuMemEnv, blocks) == 16 &&
              sizeof(GpuMemEnv) == 28);

struct GpuMemSlot {
  uint32_t block;
  uint32_t unused;
};
static_assert(sizeof(GpuMemSlot) == 8);

struct GpuMemBlock {
  uint8_t unused[8];
  NetTensor memory;  // type, layout, padded extents in factors 0..2; data: the block's OclData
};
static_assert(offsetof(GpuMemBlock, memory) == 8 && sizeof(GpuMemBlock) == 120);

Status GpuMemEnv_AllocPool(NetArena* net, uint32_t mem_env);
Status GpuMemEnv_BindTensor(NetArena* net, uint32_t mem_env, uint32_t tensor);
void GpuMemEnv_UnbindTensor(NetArena* net, uint32_t mem_env, uint32_t tensor);
Status GpuMemEnv_ReleasePool(NetArena* net, uint32_t mem_env);
// The device object of block `k`; null for -1.
OclData* GpuMemEnv_GetBlockData(NetArena* net, int32_t k);
// Whether every pooled tensor's shape, as inferred now, fits the memory planned for it: its rows
// and their count within its own padded extents, its planes (channels x depth x batch) within
// its block's.
bool GpuMemEnv_ShapesFit(NetArena* net);

extern const NetMemEnvDesc kGpuMemEnvDesc;

}  // namespace orvnn::gpu
