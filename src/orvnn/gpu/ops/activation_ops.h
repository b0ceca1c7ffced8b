// GPU activation operators, one kernel each: the rectifier (three classes of one behaviour),
// sigmoid, tanh, softplus, ELU, clamping between two per-channel bounds and a parameterised math
// function. Their records are the one-kernel record: type word, kernel slot at 4, a 128-byte
// parameter block at 76 (the rectifier passes its first word to the kernel).
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclReluOpEnv = OclOpClass<128, OclSingleKernelOpEnv>;
using OclRelu282OpEnv = OclOpClass<282, OclSingleKernelOpEnv>;
using OclRelu284OpEnv = OclOpClass<284, OclSingleKernelOpEnv>;
using OclSigmoidOpEnv = OclOpClass<289, OclSingleKernelOpEnv>;
using OclTanHOpEnv = OclOpClass<296, OclSingleKernelOpEnv>;
using OclClampOpEnv = OclOpClass<301, OclSingleKernelOpEnv>;
using OclSoftPlusOpEnv = OclOpClass<315, OclSingleKernelOpEnv>;
using OclMathFunctionOpEnv = OclOpClass<794, OclSingleKernelOpEnv>;
using OclEluOpEnv = OclOpClass<876, OclSingleKernelOpEnv>;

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
