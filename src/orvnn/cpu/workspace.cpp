// Aligned scratch of the CPU operators: a block of the operator's planned workspace, or a
// 16-byte aligned heap block for networks without one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

constexpr uintptr_t kAlign = 16;
// Room for the block's start below the aligned address, and the alignment itself.
constexpr size_t kHeapExtra = 24;
constexpr int32_t kWorkspaceSlack = 16;

}  // namespace

void* FastMalloc_Align16Byte(size_t n) {
  auto* block = static_cast<uint8_t*>(std::malloc(n + kHeapExtra));
  if (block == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
  uint8_t* aligned = reinterpret_cast<uint8_t*>((start + kAlign - 1) & ~(kAlign - 1));
  std::memcpy(aligned - sizeof(void*), &block, sizeof(void*));
  return aligned;
}

void FastFree_Align16Byte(void* pointer) {
  if (pointer == nullptr) return;
  void* block;
  std::memcpy(&block, static_cast<uint8_t*>(pointer) - sizeof(void*), sizeof(void*));
  std::free(block);
}

void* WorkspaceAlloc(uint32_t size, int32_t* remaining, uint8_t** workspace) {
  const bool have_workspace = workspace != nullptr && *workspace != nullptr;
  const int32_t left = remaining != nullptr ? *remaining : 0;
  if (have_workspace && int64_t{size} + kWorkspaceSlack <= left) {
    *remaining = left - static_cast<int32_t>(size) - kWorkspaceSlack;
    const uintptr_t p = reinterpret_cast<uintptr_t>(*workspace);
    return reinterpret_cast<void*>((p + kAlign - 1) & ~(kAlign - 1));
  }
  if (left != 0 || have_workspace) return nullptr;
  return FastMalloc_Align16Byte(size);
}

void WorkspaceFree(void* pointer, int from_workspace) {
  if (pointer != nullptr && from_workspace == 0) FastFree_Align16Byte(pointer);
}

uint32_t OpEnvPoolOffset(NetArena* net, uint32_t mem_env) {
  const CpuMemEnv* env = At<CpuMemEnv>(net, mem_env);
  return env != nullptr ? env->pool_offset : 0;
}

uint8_t* OpEnvWorkspacePtr(NetArena* net, uint32_t op_env) {
  return net->header.work_base + At<OpEnvHead>(net, op_env)->workspace;
}

int32_t WorkMemoryLeft(const NetArena* net, uint32_t op_env) {
  // Work offset 8 is the memory's first byte.
  const uint64_t end = uint64_t{net->header.work_size} + 8;
  const uint32_t at = At<OpEnvHead>(net, op_env)->workspace;
  if (at >= end) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(end - at, INT32_MAX));
}

}  // namespace orvnn
