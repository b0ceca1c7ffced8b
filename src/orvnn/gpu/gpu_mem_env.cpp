/*
 * Creates one device object per planned block and lends it to the tensors placed there.
 * GpuMemEnv_AllocPool has to run before tensors are bound, since binding copies the block's
 * current pointer from the arena. Tensors never own what they point at: unbinding only clears the
 * pointer, and GpuMemEnv_ReleasePool deletes the objects. The pool also holds back the work memory
 * bytes where the shared constant buffer's pointer lives.
 */
#include "orvnn/gpu/gpu_mem_env.h"

#include <algorithm>

#include "orvnn/core/arena.h"

namespace orvnn::gpu {
namespace {

// The reserved 8 bytes at the start of the work memory hold the shared constant buffer.
constexpr uint32_t kReservedWorkOffset = 8;
constexpr uint32_t kReservedWorkBytes = 8;
constexpr uint32_t kMinWorkToReserve = 16;

uint32_t WorkPoolList() { return offsetof(NnModelHeader, work_pool); }

GpuMemBlock* BlockAt(NetArena* net, const GpuMemEnv& env, uint32_t k) {
  return At<GpuMemBlock>(net, ArenaListData(net, env.blocks)[k]);
}

void GpuMemEnv_ReleaseBlocks(NetArena* net, const GpuMemEnv& env) {
  for (uint32_t k = 0; k < env.blocks.count; ++k) {
    NetTensor& m = BlockAt(net, env, k)->memory;
    OclDataDelete(static_cast<OclData*>(m.data));
    m.data = nullptr;
  }
}

}  // namespace

Status GpuMemEnv_AllocPool(NetArena* net, uint32_t mem_env) {
  const GpuMemEnv env = *At<GpuMemEnv>(net, mem_env);
  for (uint32_t k = 0; k < env.blocks.count; ++k) {
    NetTensor& m = BlockAt(net, env, k)->memory;
    m.data = OclDataCreateByLayout(m.layout, m.data_type, m.factors[0], m.factors[1], m.factors[2]);
    if (m.data == nullptr) {
      // The network core releases no pool that failed to allocate.
      (void)GpuMemEnv_ReleaseBlocks(net, env);
      return kNnNoMemory;
    }
  }
  // Reserved only after all blocks exist, so the failure path has nothing to give back.
  // GpuMemEnv_ReleasePool frees the fixed offset 8, so this request must get that place, ahead of
  // other users of the work pool.
  PoolListAlloc(net, WorkPoolList(), kReservedWorkBytes);
  return kNnOk;
}

Status GpuMemEnv_BindTensor(NetArena* net, uint32_t mem_env, uint32_t tensor) {
  NetTensor* t = At<NetTensor>(net, tensor);
  // Memory slots count from 1 and 0 means not pooled, so such a tensor keeps its data. Slot 3
  // reads entry 2 of the list, whose record names the block; tensors with different slots can end
  // up on the same block.
  if (t->slot == 0) return kNnOk;
  const GpuMemEnv env = *At<GpuMemEnv>(net, mem_env);
  const GpuMemSlot* slot = At<GpuMemSlot>(net, ArenaListData(net, env.slots)[t->slot - 1]);
  t->data = BlockAt(net, env, slot->block)->memory.data;
  return kNnOk;
}

void GpuMemEnv_UnbindTensor(NetArena* net, uint32_t, uint32_t tensor) {
  At<NetTensor>(net, tensor)->data = nullptr;
}

Status GpuMemEnv_ReleasePool(NetArena* net, uint32_t mem_env) {
  GpuMemEnv_ReleaseBlocks(net, *At<GpuMemEnv>(net, mem_env));
  if (net->header.work_size >= kMinWorkToReserve) {
    PoolListFree(net, WorkPoolList(), kReservedWorkOffset, kReservedWorkBytes);
  }
  return kNnOk;
}

bool GpuMemEnv_ShapesFit(NetArena* net) {
  if (net->header.mem_env == 0) return true;
  const GpuMemEnv env = *At<GpuMemEnv>(net, net->header.mem_env);
  const ArenaList& tensors = net->header.tensors;
  const uint32_t* list = ArenaListData(net, tensors);
  for (uint32_t i = 0; i < tensors.count; ++i) {
    const NetTensor& t = *At<NetTensor>(net, list[i]);
    if (t.slot == 0) continue;
    const GpuMemSlot* slot = At<GpuMemSlot>(net, ArenaListData(net, env.slots)[t.slot - 1]);
    const NetTensor& block = BlockAt(net, env, slot->block)->memory;
    // Zero depth or batch counts as 1, and the product is 64-bit so large shapes cannot wrap and
    // seem to fit. Channels 8, depth 0 and batch 2 need 16 planes.
    const uint64_t planes =
        uint64_t{t.dims[kDimC]} * std::max(t.dims[kDimD], 1u) * std::max(t.dims[kDimB], 1u);
    // Rows and their count by the tensor's own strides, planes by its block's.
    if (t.dims[kDimW] > t.factors[0] || t.dims[kDimH] > t.factors[1] || planes > block.factors[2]) {
      return false;
    }
  }
  return true;
}

OclData* GpuMemEnv_GetBlockData(NetArena* net, int32_t k) {
  // Other values index the block list unchecked, and -1 would become a huge index after the cast.
  if (k == -1) return nullptr;
  const GpuMemEnv& env = *At<GpuMemEnv>(net, net->header.mem_env);
  return static_cast<OclData*>(BlockAt(net, env, static_cast<uint32_t>(k))->memory.data);
}

// Construct and destroy do nothing because the model carries the GpuMemEnv record ready-made; the
// device objects come and go with alloc_pool and release_pool.
const NetMemEnvDesc kGpuMemEnvDesc = {
    .object_size = sizeof(GpuMemEnv),
    .construct = &OpEnvNop,
    .destroy = &OpEnvNop,
    .clear_blocks = nullptr,
    .alloc_pool = &GpuMemEnv_AllocPool,
    .bind_tensor = &GpuMemEnv_BindTensor,
    .unbind_tensor = &GpuMemEnv_UnbindTensor,
    .release_pool = &GpuMemEnv_ReleasePool,
};

}  // namespace orvnn::gpu
