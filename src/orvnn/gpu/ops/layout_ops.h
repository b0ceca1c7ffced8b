// GPU operators that move elements without arithmetic: reshape (two classes), permute,
// transpose (a permute in mode 9), tile, channel shuffle and gather. Every record is the
// one-kernel record (type word, kernel slot at 4, words from 76; transpose and tile read their
// mode from the first word).
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"
#include "orvnn/gpu/ops/op_class.h"

namespace orvnn::gpu {

using OclReshapeChw279OpEnv = OclOpClass<279, OclSingleKernelOpEnv>;
using OclPermuteOpEnv = OclOpClass<281, OclSingleKernelOpEnv>;
using OclReshapeOpEnv = OclOpClass<285, OclSingleKernelOpEnv>;
using OclShuffleChannelOpEnv = OclOpClass<288, OclSingleKernelOpEnv>;
using OclTransposeOpEnv = OclOpClass<292, OclSingleKernelOpEnv>;
using OclTileOpEnv = OclOpClass<310, OclSingleKernelOpEnv>;
using OclGatherOpEnv = OclOpClass<888, OclSingleKernelOpEnv>;

// Transpose modes: 0 and 2 the channel transposition (over the layer's two extents, or over
// depth and channels), 1 rows and columns, 9 a permutation of up to five axes.
inline constexpr uint32_t kTransposeLayerBlocks = 0;
inline constexpr uint32_t kTransposeHw = 1;
inline constexpr uint32_t kTransposeDepthChannels = 2;
inline constexpr uint32_t kTransposePermute = 9;
// Tile modes: 0 rows and columns, 1 channels, other values every axis.
inline constexpr uint32_t kTileHw = 0;
inline constexpr uint32_t kTileChannels = 1;
inline constexpr uint32_t kTileAll = 2;

extern const OpEnvDesc kOclReshapeDesc;
extern const OpEnvDesc kOclReshapeChw279Desc;
extern const OpEnvDesc kOclPermuteDesc;
extern const OpEnvDesc kOclTransposeDesc;
extern const OpEnvDesc kOclTileDesc;
extern const OpEnvDesc kOclShuffleChannelDesc;
extern const OpEnvDesc kOclGatherDesc;

}  // namespace orvnn::gpu
