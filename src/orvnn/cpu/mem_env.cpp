// The CPU memory plan: while a tool builds a plan, blocks come from a pool list and each
// planned tensor gets a slot; a finished plan keeps only the slots' block offsets. At create
// the plan's pool is taken from the work memory and every planned tensor bound into it.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "orvnn/core/arena.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

// Planning and binding are two phases that share one CpuMemEnv record. While planning, AllocBlock
// and FreeBlock work on a block list, planned_size follows the highest end reached and AddSlot
// numbers the tensors. ClearBlocks then reduces the slots to an array of offsets, after which no
// more blocks or slots can be added. AllocPool takes planned_size bytes from the work pool and
// must run before BindTensor, which adds the pool's offset to the slot's; ReleasePool gives the
// range back.
constexpr uint32_t kSlotListCapacity = 4;

CpuMemEnv* Env(NetArena* net, uint32_t mem_env) { return At<CpuMemEnv>(net, mem_env); }

uint32_t FormatNumber(const NetArena* net) { return net->header.version.format_number; }

// The pool offset keeps the 8 unused bytes at the start of the block list before format 37.
uint32_t PoolShift(const NetArena* net) {
  return FormatNumber(net) < kPoolAlignedFormat ? 0 : kPlanFirstBlock;
}

}  // namespace

uint32_t CpuPlannedBytes(const NetTensor& t) {
  // A size already recorded wins over the current shape, so the first binding fixes it for later
  // calls.
  if (t.planned_bytes != 0) return t.planned_bytes;
  const uint64_t bytes = std::max(CpuByteSize(t), FixPointOutputBytes(t));
  // Rounds up to whole alignment units with a minimum of one, so an empty tensor still occupies a
  // block. The sum is kept in 64 bits and capped, because a wrapped 32-bit size would look small.
  const uint64_t block =
      std::max<uint64_t>((bytes + kPlanBlockAlign - 1) / kPlanBlockAlign, 1) * kPlanBlockAlign;
  return static_cast<uint32_t>(std::min<uint64_t>(block, UINT32_MAX));
}

void CpuMemEnv_Construct(NetArena* net, void* record) {
  CpuMemEnv* env = static_cast<CpuMemEnv*>(record);
  *env = {};
  env->block_list = NetArenaAlloc(net, sizeof(ArenaList));
  if (env->block_list != 0) PoolListInit(net, env->block_list, kPlanFirstBlock, kPlanBlockSpace);
  env->slot_list = NetArenaAlloc(net, sizeof(ArenaList));
  if (env->slot_list != 0)
    ArenaList_Init(net, At<ArenaList>(net, env->slot_list), kSlotListCapacity);
  env->type_word = RawTypeWord(kCpuMemEnvClass);
}

void CpuMemEnv_Destroy(NetArena* net, void* record) {
  IoPair_Free(net, &static_cast<CpuMemEnv*>(record)->block_offsets);
}

uint32_t CpuMemEnv_AllocBlock(NetArena* net, uint32_t mem_env, uint32_t size) {
  CpuMemEnv* env = Env(net, mem_env);
  const uint32_t need = AlignUp(size, kPlanBlockAlign);
  const uint32_t block = PoolListAlloc(net, env->block_list, need);
  // This is a high-water mark, not a sum: a need of 64 at offset 8, freed and taken again at 8,
  // leaves 72 both times. FreeBlock never lowers it.
  if (block != 0 && block + need > env->planned_size) env->planned_size = block + need;
  return block;
}

void CpuMemEnv_FreeBlock(NetArena* net, uint32_t mem_env, uint32_t block, uint32_t size) {
  // The size must be the one given to AllocBlock, so that the same rounding returns the whole
  // block.
  PoolListFree(net, Env(net, mem_env)->block_list, block, AlignUp(size, kPlanBlockAlign));
}

uint32_t CpuMemEnv_AddSlot(NetArena* net, uint32_t mem_env, uint32_t tensor, uint32_t block,
                           uint32_t size) {
  CpuMemEnv* env = Env(net, mem_env);
  const uint32_t record = NetArenaAlloc(net, sizeof(PlanSlot));
  if (record == 0) return 0;
  *At<PlanSlot>(net, record) = {tensor, block, size};
  ArenaList* slots = At<ArenaList>(net, env->slot_list);
  const uint32_t before = slots->count;
  ArenaList_Append(net, slots, slots->count, record);
  // The append is judged by whether the count grew. The result is the slot's number counted from
  // 1, leaving 0 to mean failure here and "no slot" in a tensor.
  return slots->count == before ? 0 : slots->count;
}

void CpuMemEnv_ClearBlocks(NetArena* net, uint32_t mem_env) {
  CpuMemEnv* env = Env(net, mem_env);
  PoolListDestroy(net, env->block_list);
  NetArenaFree(net, env->block_list, sizeof(ArenaList));
  env->block_list = 0;
  ArenaList* slots = At<ArenaList>(net, env->slot_list);
  const uint32_t count = slots->count;
  IoPair offsets{};
  IoPair_Init(net, &offsets, count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t record = ArenaListData(net, *slots)[k];
    // Slot k + 1 lands at index k, so the numbers handed out by AddSlot remain valid once the
    // records are gone.
    IoPairSet(net, offsets, k, At<PlanSlot>(net, record)->block_offset);
    NetArenaFree(net, record, sizeof(PlanSlot));
  }
  env = Env(net, mem_env);
  env->block_offsets = offsets;
  // Drops the unused head in front of the first block: with a head of 8, a mark of 72 becomes 64.
  // A plan without blocks stays at 0 instead of wrapping.
  env->planned_size =
      env->planned_size >= kPlanFirstBlock ? env->planned_size - kPlanFirstBlock : 0;
  ArenaList_Free(net, slots);
  NetArenaFree(net, env->slot_list, sizeof(ArenaList));
  env->slot_list = 0;
}

uint32_t CpuMemEnv_BlockOffset(const NetArena* net, uint32_t mem_env, uint32_t slot) {
  const CpuMemEnv* env = At<CpuMemEnv>(net, mem_env);
  return slot == 0 ? 0 : IoPairGet(net, env->block_offsets, slot - 1);
}

Status CpuMemEnv_AllocPool(NetArena* net, uint32_t mem_env) {
  CpuMemEnv* env = Env(net, mem_env);
  const uint32_t pool = OffsetOf(net, &net->header.work_pool);
  // The stored work pool spans far more than the work memory; the plan must fit the latter.
  const uint64_t limit = uint64_t{net->header.work_size} + PoolShift(net);
  const uint32_t offset = PoolListAlloc(net, pool, env->planned_size);
  // Offset 0 counts as failure only when the plan needs memory; an empty plan may get it.
  if (env->planned_size != 0 && offset == 0) return kNnNoMemory;
  if (uint64_t{offset} + env->planned_size > limit) {
    // The range has already been taken from the pool, so it is returned before failing; otherwise
    // it would stay reserved.
    PoolListFree(net, pool, offset, env->planned_size);
    return kNnNoMemory;
  }
  // Block offsets still include kPlanFirstBlock. Subtracting the shift cancels that, so the first
  // block lands at work_base plus the offset the pool list gave.
  env->pool_offset = offset - PoolShift(net);
  return kNnOk;
}

Status CpuMemEnv_BindTensor(NetArena* net, uint32_t mem_env, uint32_t tensor) {
  NetTensor* t = At<NetTensor>(net, tensor);
  // A tensor without a slot was not planned; it keeps its data pointer and this counts as success.
  if (t == nullptr || t->slot == 0) return kNnOk;
  const CpuMemEnv* env = Env(net, mem_env);
  uint8_t* base = net->header.work_base;
  uint8_t* address = base + env->pool_offset + CpuMemEnv_BlockOffset(net, mem_env, t->slot);
  if (address < base)
    std::printf("Ptr Err: %p %p \n", static_cast<void*>(base), static_cast<void*>(address));
  t->data = address;
  t->planned_bytes = CpuPlannedBytes(*t);
  return kNnOk;
}

void CpuMemEnv_UnbindTensor(NetArena* net, uint32_t mem_env, uint32_t tensor) {
  if (NetTensor* t = At<NetTensor>(net, tensor)) t->data = nullptr;
}

Status CpuMemEnv_ReleasePool(NetArena* net, uint32_t mem_env) {
  CpuMemEnv* env = Env(net, mem_env);
  // Adds the shift back, since the pool list must receive the offset it handed out. It relies on
  // planned_size being unchanged since AllocPool.
  if (env->planned_size != 0)
    PoolListFree(net, OffsetOf(net, &net->header.work_pool), env->pool_offset + PoolShift(net),
                 env->planned_size);
  env->pool_offset = 0;
  return kNnOk;
}

const NetMemEnvDesc kCpuMemEnvDesc = {
    .object_size = sizeof(CpuMemEnv),
    .construct = &CpuMemEnv_Construct,
    .destroy = &CpuMemEnv_Destroy,
    .clear_blocks = &CpuMemEnv_ClearBlocks,
    .alloc_pool = &CpuMemEnv_AllocPool,
    .bind_tensor = &CpuMemEnv_BindTensor,
    .unbind_tensor = &CpuMemEnv_UnbindTensor,
    .release_pool = &CpuMemEnv_ReleasePool,
};

}  // namespace orvnn
