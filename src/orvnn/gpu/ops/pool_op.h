// The GPU pooling operator: window pooling (optionally over a padded copy in a planned block)
// and global pooling, one work group of L items per plane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclPoolingRawId = 126;

struct OclPoolingOpEnv {
  uint32_t type_word;
  OclKernelHandle main;     // slot 0
  OclKernelHandle padding;  // slot 1
  uint8_t padded[sizeof(NetTensor)];
  int32_t block;
  uint32_t padding_flag;
  uint32_t window_pads[4];   // left, right, top, bottom
  uint32_t padding_pads[4];  // left, right, top, bottom
  uint32_t width_axis;
  uint8_t reserved[124];
};
static_assert(alignof(OclPoolingOpEnv) == 4 && offsetof(OclPoolingOpEnv, padded) == 148 &&
              offsetof(OclPoolingOpEnv, block) == 260 &&
              offsetof(OclPoolingOpEnv, window_pads) == 268 &&
              offsetof(OclPoolingOpEnv, padding_pads) == 284 &&
              offsetof(OclPoolingOpEnv, width_axis) == 300 && sizeof(OclPoolingOpEnv) == 428);

// The pooling of five-dimensional tensors: the record of the 2-D class up to its padding flag,
// then twelve words for a window kernel, which the library does not hold (nor the replicating
// 3-D padding): only global 3-D pooling runs.
inline constexpr uint32_t kOclPooling3DRawId = 829;

struct OclPooling3DOpEnv {
  uint32_t type_word;
  OclKernelHandle main;     // slot 0
  OclKernelHandle padding;  // slot 1
  uint8_t padded[sizeof(NetTensor)];
  int32_t block;
  uint32_t padding_flag;
  uint32_t window[12];
  uint8_t reserved[128];
};
static_assert(alignof(OclPooling3DOpEnv) == 4 && offsetof(OclPooling3DOpEnv, window) == 268 &&
              sizeof(OclPooling3DOpEnv) == 444);

// Items of a reduction work group for n elements, at most the kernel's limit.
uint32_t ReductionGroupSize(uint32_t n, size_t kernel_limit);

Status OclPoolingInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status OclPoolingPrepare(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclPoolingRun(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclPoolingUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);

extern const OpEnvDesc kOclPoolingDesc;
extern const OpEnvDesc kOclPooling3DDesc;

}  // namespace orvnn::gpu
