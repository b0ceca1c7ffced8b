// The GPU concatenation operators: along channels or height, one pass per operand after the
// first; and the shuffling concatenation, whose passes interleave the channels of two operands.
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

inline constexpr uint32_t kOclShuffleChannelConcatRawId = 643;
inline constexpr uint32_t kShuffleConcatMaxInputs = 8;

// Pass k < inputs - 2 interleaves into intermediate k (on planned block k), the last pass into
// the output.
struct OclShuffleChannelConcatOpEnv {
  uint32_t type_word;
  OclKernelHandle passes[7];
  uint8_t intermediates[6][sizeof(NetTensor)];  // NetTensors stored 4-byte aligned
  int32_t blocks[6];
  uint32_t activation;  // the word every pass gets: 0 none, 1 the rectifier up to `bound`
  float bound;
  uint8_t reserved[128];
};
static_assert(alignof(OclShuffleChannelConcatOpEnv) == 4 &&
              offsetof(OclShuffleChannelConcatOpEnv, intermediates) == 508 &&
              offsetof(OclShuffleChannelConcatOpEnv, blocks) == 1180 &&
              offsetof(OclShuffleChannelConcatOpEnv, activation) == 1204 &&
              offsetof(OclShuffleChannelConcatOpEnv, bound) == 1208 &&
              sizeof(OclShuffleChannelConcatOpEnv) == 1340);

extern const OpEnvDesc kOclShuffleChannelConcatDesc;

}  // namespace orvnn::gpu
