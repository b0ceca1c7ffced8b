// The GPU convolutions of five-dimensional tensors: an optional 3-D padding pass into a planned
// block, then the kernel named by the layer's kernel, stride and dilation. The 3-D Winograd
// class has no kernels in this library: its Init fails with 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"
#include "orvnn/gpu/ops/winograd_op.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclConv3DRawId = 448;
using OclConv3DWinogradOpEnv = OclOpClass<453, OclConvWinogradOpEnv>;

struct OclConv3DOpEnv {
  uint32_t type_word;
  OclKernelHandle main;               // slot 0
  OclKernelHandle padding;            // slot 1
  uint8_t padded[sizeof(NetTensor)];  // the padded input, stored 4-byte aligned
  int32_t block;                      // its work-memory block, -1 none
  uint32_t padding_flag;
  uint32_t activation;
  float bound;
  uint8_t reserved[128];
};
static_assert(alignof(OclConv3DOpEnv) == 4 && offsetof(OclConv3DOpEnv, padded) == 148 &&
              offsetof(OclConv3DOpEnv, block) == 260 &&
              offsetof(OclConv3DOpEnv, activation) == 268 &&
              offsetof(OclConv3DOpEnv, bound) == 272 && sizeof(OclConv3DOpEnv) == 404);

extern const OpEnvDesc kOclConv3DDesc;
extern const OpEnvDesc kOclConv3DWinogradDesc;

}  // namespace orvnn::gpu
