// GPU reductions: arg-max and arg-min over the channels or a channel's whole volume, the
// general reduction (mean, sum, maximum, minimum over the channels or over each plane) and
// top-k selection, one kernel each (top-k runs it once a selected element).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclReduceOpEnv = OclOpClass<316, OclSingleKernelOpEnv>;
using OclArgMaxOpEnv = OclOpClass<835, OclSingleKernelOpEnv>;
using OclArgMinOpEnv = OclOpClass<873, OclSingleKernelOpEnv>;
inline constexpr uint32_t kOclTopKRawId = 887;

// Reduce modes (record word at 76): each plane as global pooling, or over the channels.
inline constexpr uint32_t kReducePlanes = 0;
inline constexpr uint32_t kReduceChannels = 1;

struct OclTopKOpEnv {
  uint32_t type_word;
  OclKernelHandle slot;
  uint8_t scratch[112];  // a tensor descriptor: the marks of the elements chosen so far
  uint32_t words[32];
};
static_assert(sizeof(OclTopKOpEnv) == 316 && offsetof(OclTopKOpEnv, scratch) == 76);

extern const OpEnvDesc kOclArgMaxDesc;
extern const OpEnvDesc kOclArgMinDesc;
extern const OpEnvDesc kOclReduceDesc;
extern const OpEnvDesc kOclTopKDesc;

}  // namespace orvnn::gpu
