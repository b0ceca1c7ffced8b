// The remaining GPU operators: single-shot detector prior boxes, the LSTM, grid sampling, the
// stereo cost volume, bilateral-grid slicing, the equality select, the grouped multiply-add
// named after its kernel, and three classes that do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclNoOp275OpEnv = OclOpClass<275, OclTypeWordRecord>;
using OclNoOp278OpEnv = OclOpClass<278, OclTypeWordRecord>;
using OclPriorBoxOpEnv = OclOpClass<283, OclSingleKernelOpEnv>;
using OclNoOp302OpEnv = OclOpClass<302, OclTypeWordRecord>;
using OclGmanOpEnv = OclOpClass<390, OclSingleKernelOpEnv>;
using OclBilateralSliceApplyOpEnv = OclOpClass<393, OclSingleKernelOpEnv>;
using OclEqualSelectOpEnv = OclOpClass<462, OclSingleKernelOpEnv>;
inline constexpr uint32_t kOclLstmRawId = 678;
using OclGridSampleOpEnv = OclOpClass<872, OclSingleKernelOpEnv>;
using OclCostVolumeOpEnv = OclOpClass<953, OclSingleKernelOpEnv>;

// The LSTM: three step kernels, the pool block it uses for each step's input contribution and
// its two state tensors (the gates of a step, the cell state).
struct OclLstmOpEnv {
  uint32_t type_word;
  OclKernelHandle steps[3];
  uint8_t contribution[112];  // on network block `block`
  uint8_t gates[112];
  uint8_t cell[112];
  int32_t block;
  uint8_t reserved_560[124];
};
static_assert(sizeof(OclLstmOpEnv) == 684 && offsetof(OclLstmOpEnv, contribution) == 220 &&
              offsetof(OclLstmOpEnv, gates) == 332 && offsetof(OclLstmOpEnv, block) == 556);

extern const OpEnvDesc kOclLstmDesc;
extern const OpEnvDesc kOclPriorBoxDesc;
extern const OpEnvDesc kOclGridSampleDesc;
extern const OpEnvDesc kOclCostVolumeDesc;
extern const OpEnvDesc kOclBilateralSliceApplyDesc;
extern const OpEnvDesc kOclEqualSelectDesc;
extern const OpEnvDesc kOclGmanDesc;
extern const OpEnvDesc kOclNoOpDesc;  // classes 275, 278 and 302

}  // namespace orvnn::gpu
