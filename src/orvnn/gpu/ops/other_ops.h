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

extern const OpEnvDesc kOclPriorBoxDesc;
extern const OpEnvDesc kOclGridSampleDesc;
extern const OpEnvDesc kOclCostVolumeDesc;
extern const OpEnvDesc kOclBilateralSliceApplyDesc;
extern const OpEnvDesc kOclEqualSelectDesc;
extern const OpEnvDesc kOclGmanDesc;
extern const OpEnvDesc kOclNoOpDesc;  // classes 275, 278 and 302

}  // namespace orvnn::gpu
