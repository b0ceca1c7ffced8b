// The GPU inner product (over all of C, H and W, over the channels, or over the width) and the
// matrix product of two planes, either operand a constant, each one kernel with bias and the
// fused activation. The matrix product reads its operands as activations: in image memory a
// constant operand is laid out as one (layout 0, an image array); a 2-D constant image is
// refused with 2 at Prepare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclInnerProductRawId = 127;
inline constexpr uint32_t kOclMatMulRawId = 734;

struct OclInnerProductOpEnv {
  uint32_t type_word;
  OclKernelHandle main;  // slot 0
  uint32_t axis;         // 0 all of C, H, W; 1 the channels; 2 the width
  uint32_t activation;
  float bound;
  uint8_t reserved[124];
};
static_assert(alignof(OclInnerProductOpEnv) == 4 && offsetof(OclInnerProductOpEnv, axis) == 76 &&
              offsetof(OclInnerProductOpEnv, bound) == 84 && sizeof(OclInnerProductOpEnv) == 212);

struct OclMatMulOpEnv {
  uint32_t type_word;
  OclKernelHandle main;  // slot 0
  uint8_t reserved_76[192];
  uint32_t selector;  // 0, the one kernel
  uint32_t activation;
  float bound;
  uint8_t reserved[124];
};
static_assert(alignof(OclMatMulOpEnv) == 4 && offsetof(OclMatMulOpEnv, selector) == 268 &&
              offsetof(OclMatMulOpEnv, bound) == 276 && sizeof(OclMatMulOpEnv) == 404);

// The work-group size of the whole-input inner product for `n` values: the reduction ladder
// up to 64, at most the kernel's limit.
uint32_t InnerProductGroupSize(uint32_t n, size_t kernel_limit);

extern const OpEnvDesc kOclInnerProductDesc;
extern const OpEnvDesc kOclMatMulDesc;

}  // namespace orvnn::gpu
