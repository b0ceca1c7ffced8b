// The GPU concatenation operator along channels or height: one pass per operand after the first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclConcatRawId = 194;
inline constexpr uint32_t kConcatMaxOperands = 8;

struct OclConcatOpEnv {
  uint32_t type_word;
  OclKernelHandle passes[7];
  uint8_t carried[696];  // intermediate records and blocks the class does not read
  uint32_t activation;
  float bound;
  uint32_t extra_operand;  // 1: the layer's first owned tensor is the last operand
  uint32_t operands;
  uint8_t reserved[120];
};
static_assert(alignof(OclConcatOpEnv) == 4 && offsetof(OclConcatOpEnv, activation) == 1204 &&
              offsetof(OclConcatOpEnv, operands) == 1216 && sizeof(OclConcatOpEnv) == 1340);

extern const OpEnvDesc kOclConcatDesc;

}  // namespace orvnn::gpu
