// The remaining GPU operators: single-shot detector prior boxes, the LSTM, grid sampling, the
// stereo cost volume, bilateral-grid slicing, the equality select, the grouped multiply-add
// named after its kernel, and three classes that do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclNoOp275RawId = 275;
inline constexpr uint32_t kOclNoOp278RawId = 278;
inline constexpr uint32_t kOclPriorBoxRawId = 283;
inline constexpr uint32_t kOclNoOp302RawId = 302;
inline constexpr uint32_t kOclGmanRawId = 390;
inline constexpr uint32_t kOclBilateralSliceApplyRawId = 393;
inline constexpr uint32_t kOclEqualSelectRawId = 462;
inline constexpr uint32_t kOclLstmRawId = 678;
inline constexpr uint32_t kOclGridSampleRawId = 872;
inline constexpr uint32_t kOclCostVolumeRawId = 953;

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
