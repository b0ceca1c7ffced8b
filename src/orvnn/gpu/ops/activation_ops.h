// GPU activation operators, one kernel each: the rectifier (three classes of one behaviour),
// sigmoid, tanh, softplus, ELU, clamping between two per-channel bounds and a parameterised math
// function. Their records are the one-kernel record: type word, kernel slot at 4, a 128-byte
// parameter block at 76 (the rectifier passes its first word to the kernel).
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclReluRawId = 128;
inline constexpr uint32_t kOclRelu282RawId = 282;
inline constexpr uint32_t kOclRelu284RawId = 284;
inline constexpr uint32_t kOclSigmoidRawId = 289;
inline constexpr uint32_t kOclTanHRawId = 296;
inline constexpr uint32_t kOclClampRawId = 301;
inline constexpr uint32_t kOclSoftPlusRawId = 315;
inline constexpr uint32_t kOclMathFunctionRawId = 794;
inline constexpr uint32_t kOclEluRawId = 876;

// Math-function code 6 (the reciprocal) runs as code 5 (the power) with this exponent.
inline constexpr uint32_t kMathReciprocal = 6;
inline constexpr uint32_t kMathPower = 5;

extern const OpEnvDesc kOclReluDesc;  // classes 128, 282 and 284
extern const OpEnvDesc kOclSigmoidDesc;
extern const OpEnvDesc kOclTanHDesc;
extern const OpEnvDesc kOclSoftPlusDesc;
extern const OpEnvDesc kOclEluDesc;
extern const OpEnvDesc kOclClampDesc;
extern const OpEnvDesc kOclMathFunctionDesc;

}  // namespace orvnn::gpu
