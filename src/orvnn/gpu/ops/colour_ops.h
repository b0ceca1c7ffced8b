// GPU colour conversion between a three-channel RGB image and an NV21 tensor (one plane of
// luma rows followed by rows of chroma pairs), one kernel each.
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclNV21ToRGBOpEnv = OclOpClass<609, OclSingleKernelOpEnv>;
using OclRGBToNV21OpEnv = OclOpClass<610, OclSingleKernelOpEnv>;

extern const OpEnvDesc kOclNV21ToRGBDesc;
extern const OpEnvDesc kOclRGBToNV21Desc;

}  // namespace orvnn::gpu
