// GPU operators of one kernel each: scale, softmax over the channels, hard swish, bilinear and
// nearest resize, 2 x up-sampling in two and three dimensions, depth to space and space to
// depth (also in their batched forms). Their records hold the type word, the kernel slot and a
// few words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclSoftmaxOpEnv = OclOpClass<129, OclSingleKernelOpEnv>;
using OclResizeBilinearOpEnv = OclOpClass<286, OclResizeOpEnv>;
using OclScaleOpEnv = OclOpClass<287, OclSingleKernelOpEnv>;
using OclUpSampleOpEnv = OclOpClass<293, OclSingleKernelOpEnv>;
using OclHardSwishOpEnv = OclOpClass<469, OclSingleKernelOpEnv>;
using OclDepth2SpaceOpEnv = OclOpClass<277, OclSingleKernelOpEnv>;
using OclSpace2DepthOpEnv = OclOpClass<291, OclSingleKernelOpEnv>;
using OclResizeNearestOpEnv = OclOpClass<303, OclResizeOpEnv>;
using OclUpSample3DOpEnv = OclOpClass<447, OclSingleKernelOpEnv>;
using OclDepth2Space698OpEnv = OclOpClass<698, OclSingleKernelOpEnv>;
using OclSpace2Depth699OpEnv = OclOpClass<699, OclSingleKernelOpEnv>;
using OclScale701OpEnv = OclOpClass<701, OclResizeOpEnv>;
using OclScale823OpEnv = OclOpClass<823, OclResizeOpEnv>;

// The work-group size of the width-reducing softmax for rows of `width`: 16 to 256 items by the
// width rounded up to 4, at most the kernel's limit.
uint32_t SoftmaxGroupSize(uint32_t width, size_t kernel_limit);

extern const OpEnvDesc kOclScaleDesc;
// The scale of the 701 and 823 records: per-channel factors, no element flag.
extern const OpEnvDesc kOclScaleVariantDesc;
extern const OpEnvDesc kOclSoftmaxDesc;
extern const OpEnvDesc kOclHardSwishDesc;
extern const OpEnvDesc kOclResizeBilinearDesc;
extern const OpEnvDesc kOclUpSampleDesc;
extern const OpEnvDesc kOclResizeNearestDesc;
extern const OpEnvDesc kOclUpSample3DDesc;
extern const OpEnvDesc kOclDepth2SpaceDesc;
extern const OpEnvDesc kOclSpace2DepthDesc;
// Depth to space and back with the block's sub-channel groups in the deep side's batch.
extern const OpEnvDesc kOclDepth2Space698Desc;
extern const OpEnvDesc kOclSpace2Depth699Desc;

}  // namespace orvnn::gpu
