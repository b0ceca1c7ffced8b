// GPU operators that cut tensors apart or extend them: the multi-output slice along one axis,
// the two strided slices, two-dimensional and three-dimensional padding and the constant
// expansion along the channels. All but the slice keep one kernel at byte 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclSliceRawId = 290;
using OclConstExpandOpEnv = OclOpClass<450, OclSingleKernelOpEnv>;
using OclPadding3DOpEnv = OclOpClass<732, OclSingleKernelOpEnv>;
using OclPaddingOpEnv = OclOpClass<733, OclSingleKernelOpEnv>;
using OclStridedSlice795OpEnv = OclOpClass<795, OclSingleKernelOpEnv>;
using OclStridedSliceOpEnv = OclOpClass<889, OclSingleKernelOpEnv>;

// The slice makes N - 1 launches for N outputs, one kernel slot each.
inline constexpr uint32_t kSliceMaxSlots = 18;
inline constexpr uint32_t kSliceMaxOutputs = kSliceMaxSlots + 1;

struct OclSliceOpEnv {
  uint32_t type_word;
  OclKernelHandle slots[kSliceMaxSlots];
  uint32_t reserved[8];
};
static_assert(sizeof(OclSliceOpEnv) == 1332 && alignof(OclSliceOpEnv) == 4);

extern const OpEnvDesc kOclSliceDesc;
extern const OpEnvDesc kOclStridedSliceDesc;  // begins along W and H from two layer words
extern const OpEnvDesc kOclStridedSlice795Desc;
extern const OpEnvDesc kOclPaddingDesc;
extern const OpEnvDesc kOclPadding3DDesc;
extern const OpEnvDesc kOclConstExpandDesc;

}  // namespace orvnn::gpu
