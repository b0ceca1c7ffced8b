// GPU operators that move elements without arithmetic: reshape (two classes), permute,
// transpose (a permute in mode 9), tile, channel shuffle and gather. Every record is the
// one-kernel record (type word, kernel slot at 4, words from 76; transpose and tile read their
// mode from the first word).
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclReshapeChw279RawId = 279;
inline constexpr uint32_t kOclPermuteRawId = 281;
inline constexpr uint32_t kOclReshapeRawId = 285;
inline constexpr uint32_t kOclShuffleChannelRawId = 288;
inline constexpr uint32_t kOclTransposeRawId = 292;
inline constexpr uint32_t kOclTileRawId = 310;
inline constexpr uint32_t kOclGatherRawId = 888;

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
