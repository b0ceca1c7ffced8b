// The GPU convolution whose weights arrive as the layer's second input: each run re-lays them
// into the device layout of constants (a buffer of the operator's own, made at Init), pads the
// input when asked and runs the convolution kernel named by the layer's shape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclConvDynamicWeightRawId = 640;

struct OclConvDynamicWeightOpEnv {
  uint32_t type_word;
  OclKernelHandle main;               // slot 0
  OclKernelHandle padding;            // slot 1
  OclKernelHandle relayout;           // slot 2
  uint8_t padded[sizeof(NetTensor)];  // the padded input, stored 4-byte aligned
  int32_t block;                      // its work-memory block, -1 none
  uint32_t padding_flag;
  // The re-laid weights: a row of taps per input channel of the group, a plane per output
  // channel; the blob gives their type and extents, Init their memory.
  uint8_t weights[sizeof(NetTensor)];
  uint32_t reserved_452;
  uint32_t depthwise;
  uint32_t activation;
  float bound;
  uint8_t reserved[128];
};
static_assert(alignof(OclConvDynamicWeightOpEnv) == 4 &&
              offsetof(OclConvDynamicWeightOpEnv, relayout) == 148 &&
              offsetof(OclConvDynamicWeightOpEnv, padded) == 220 &&
              offsetof(OclConvDynamicWeightOpEnv, block) == 332 &&
              offsetof(OclConvDynamicWeightOpEnv, padding_flag) == 336 &&
              offsetof(OclConvDynamicWeightOpEnv, weights) == 340 &&
              offsetof(OclConvDynamicWeightOpEnv, depthwise) == 456 &&
              offsetof(OclConvDynamicWeightOpEnv, activation) == 460 &&
              offsetof(OclConvDynamicWeightOpEnv, bound) == 464 &&
              sizeof(OclConvDynamicWeightOpEnv) == 596);

extern const OpEnvDesc kOclConvDynamicWeightDesc;

}  // namespace orvnn::gpu
