// GPU operators of one kernel each: scale, softmax over the channels, hard swish, bilinear and
// nearest resize, 2 x up-sampling in two and three dimensions, depth to space and space to
// depth (also in their batched forms). Their records hold the type word, the kernel slot and a
// few words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclSoftmaxRawId = 129;
inline constexpr uint32_t kOclResizeBilinearRawId = 286;
inline constexpr uint32_t kOclScaleRawId = 287;
inline constexpr uint32_t kOclUpSampleRawId = 293;
inline constexpr uint32_t kOclHardSwishRawId = 469;
inline constexpr uint32_t kOclDepth2SpaceRawId = 277;
inline constexpr uint32_t kOclSpace2DepthRawId = 291;
inline constexpr uint32_t kOclResizeNearestRawId = 303;
inline constexpr uint32_t kOclUpSample3DRawId = 447;
inline constexpr uint32_t kOclDepth2Space698RawId = 698;
inline constexpr uint32_t kOclSpace2Depth699RawId = 699;
inline constexpr uint32_t kOclScale701RawId = 701;
inline constexpr uint32_t kOclScale823RawId = 823;

struct OclSingleKernelOpEnv {
  uint32_t type_word;
  OclKernelHandle slot;
  // Scale: activation kind, f32 bound, element flag (not in the 212-byte variants). Softmax:
  // the width-reduce word.
  uint32_t words[32];
};
static_assert(alignof(OclSingleKernelOpEnv) == 4 && offsetof(OclSingleKernelOpEnv, words) == 76 &&
              sizeof(OclSingleKernelOpEnv) == 204);

// The resize records are 8 bytes longer.
struct OclResizeOpEnv {
  uint32_t type_word;
  OclKernelHandle slot;
  uint32_t words[34];
};
static_assert(sizeof(OclResizeOpEnv) == 212);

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
