// The CPU backend: its BackendInterface and DeviceInterface, the memory plan that places
// every tensor in the work memory, and the aligned scratch helpers of the operators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/tables.h"

namespace orvnn {

struct NetTensor;

// Installs the CPU backend, device and object types; safe to call more than once.
void CpuBackendInstall();

extern const BackendInterface kCpuBackendInterface;
extern const DeviceInterface kCpuDeviceInterface;

// The model format number from which the plan's first block lands on the pool's first byte.
inline constexpr uint32_t kPoolAlignedFormat = 37;
// The plan's block allocator starts here, so that no block sits at offset 0.
inline constexpr uint32_t kPlanFirstBlock = 8;
inline constexpr uint32_t kPlanBlockSpace = 0xDFFFFFF8u;
inline constexpr uint32_t kPlanBlockAlign = 16;
// Work memory pools start at 8 (offset 0 means "none").
inline constexpr uint32_t kWorkPoolStart = 8;

// The CPU memory environment record (class 106).
struct CpuMemEnv {
  uint32_t type_word;
  uint32_t planned_size;  // high-water mark of the plan's blocks
  uint32_t pool_offset;   // the plan's base in the work memory, set at init
  uint32_t block_list;    // while a plan is built: a pool list record handing out blocks
  uint32_t slot_list;     // while a plan is built: an ArenaList of PlanSlot records
  IoPair block_offsets;   // slot k (1-based) at position k - 1
};
static_assert(offsetof(CpuMemEnv, pool_offset) == 8);
static_assert(offsetof(CpuMemEnv, block_offsets) == 20);
static_assert(sizeof(CpuMemEnv) == 28);

// A slot record of a plan under construction; only block_offset is read by the engine.
struct PlanSlot {
  uint32_t tensor;
  uint32_t block_offset;
  uint32_t size;
};
static_assert(offsetof(PlanSlot, block_offset) == 4 && sizeof(PlanSlot) == 12);

inline constexpr uint32_t kCpuMemEnvClass = 106;

// Plan building (tool side).
uint32_t CpuMemEnv_AllocBlock(NetArena* net, uint32_t mem_env, uint32_t size);
void CpuMemEnv_FreeBlock(NetArena* net, uint32_t mem_env, uint32_t block, uint32_t size);
// Appends a slot for `tensor` at `block` and returns its 1-based number (0: arena full).
uint32_t CpuMemEnv_AddSlot(NetArena* net, uint32_t mem_env, uint32_t tensor, uint32_t block,
                           uint32_t size);
void CpuMemEnv_ClearBlocks(NetArena* net, uint32_t mem_env);
// Block offset of 1-based slot k.
uint32_t CpuMemEnv_BlockOffset(const NetArena* net, uint32_t mem_env, uint32_t slot);

// Bytes of a planned tensor's block: as the blob records them, or, in a blob that does not,
// the stored shape's, in the padded layout when its factors describe a fixed-point one (the
// bound that later shapes must fit).
uint32_t CpuPlannedBytes(const NetTensor& t);

// Whether the backend's own records in a blob hold: every operator record of a CPU class,
// every planned tensor's block inside the plan, every constant inside the weights.
bool CpuRecordsHold(const NetArena* net);

[[nodiscard]] Status CpuMemEnv_AllocPool(NetArena* net, uint32_t mem_env);
Status CpuMemEnv_ReleasePool(NetArena* net, uint32_t mem_env);

// 16-byte aligned heap blocks for operator scratch outside the work memory.
void* FastMalloc_Align16Byte(size_t n);
void FastFree_Align16Byte(void* pointer);
// A block of the operator's workspace when it is large enough, else (no workspace at all)
// a heap block. `remaining` is decreased by size + 16 on success.
void* WorkspaceAlloc(uint32_t size, int32_t* remaining, uint8_t** workspace);
void WorkspaceFree(void* pointer, int from_workspace);

}  // namespace orvnn
