// The GPU 3 x 3 convolution by Winograd's F(4 x 4, 3 x 3): at Init the weights are transformed
// once into a buffer of the operator's own; each run pads the input to whole output tiles,
// transforms its tiles, multiplies them with the weights at each of the 36 positions and turns
// the products into output tiles with bias and the fused activation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclConvWinogradRawId = 312;

struct OclConvWinogradOpEnv {
  uint32_t type_word;
  OclKernelHandle steps[4];           // slots 0 to 3: step 0 (used only inside Init) to step 3
  OclKernelHandle padding;            // slot 4
  uint8_t padded[sizeof(NetTensor)];  // the padded input, stored 4-byte aligned
  int32_t block;                      // its work-memory block, -1 none
  uint32_t padding_flag;
  uint8_t weights[sizeof(NetTensor)];      // the transformed weights (the operator's own memory)
  uint8_t transformed[sizeof(NetTensor)];  // the transformed input tiles
  uint8_t products[sizeof(NetTensor)];
  int32_t transformed_block;
  int32_t products_block;
  uint32_t activation;
  float bound;
  uint8_t reserved[128];
};
static_assert(alignof(OclConvWinogradOpEnv) == 4 &&
              offsetof(OclConvWinogradOpEnv, padding) == 292 &&
              offsetof(OclConvWinogradOpEnv, padded) == 364 &&
              offsetof(OclConvWinogradOpEnv, block) == 476 &&
              offsetof(OclConvWinogradOpEnv, padding_flag) == 480 &&
              offsetof(OclConvWinogradOpEnv, weights) == 484 &&
              offsetof(OclConvWinogradOpEnv, transformed) == 596 &&
              offsetof(OclConvWinogradOpEnv, products) == 708 &&
              offsetof(OclConvWinogradOpEnv, transformed_block) == 820 &&
              offsetof(OclConvWinogradOpEnv, activation) == 828 &&
              offsetof(OclConvWinogradOpEnv, bound) == 832 && sizeof(OclConvWinogradOpEnv) == 964);

extern const OpEnvDesc kOclConvWinogradDesc;

}  // namespace orvnn::gpu
