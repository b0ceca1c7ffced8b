// The GPU element-wise operator: one pass per extra operand. Passes before the last write
// planned intermediate blocks; only the last applies the fused rectifier, so a chained sum is
// rectified once, at its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclEltwiseRawId = 265;
inline constexpr uint32_t kEltwiseMaxInputs = 8;

struct OclEltwiseOpEnv {
  uint32_t type_word;
  OclKernelHandle passes[7];                    // pass k combines into intermediate k
  uint8_t intermediates[6][sizeof(NetTensor)];  // NetTensors stored 4-byte aligned
  int32_t blocks[6];                            // work-memory block of intermediate k
  uint32_t operand_shape[7];                    // 0 matrix, 1 vector, 2 scalar
  uint32_t activation;
  float bound;
  uint8_t reserved[124];
};
static_assert(alignof(OclEltwiseOpEnv) == 4 && offsetof(OclEltwiseOpEnv, intermediates) == 508 &&
              offsetof(OclEltwiseOpEnv, blocks) == 1180 &&
              offsetof(OclEltwiseOpEnv, operand_shape) == 1204 &&
              offsetof(OclEltwiseOpEnv, activation) == 1232 &&
              offsetof(OclEltwiseOpEnv, bound) == 1236 && sizeof(OclEltwiseOpEnv) == 1364);

Status OclEltwiseInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status OclEltwisePrepare(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclEltwiseRun(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclEltwiseUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);

extern const OpEnvDesc kOclEltwiseDesc;

}  // namespace orvnn::gpu
