// The workspaces of the layer operators that keep one, at the layer's current shapes: the
// model writer plans them with the operators' own formulas (0: none needed).
#pragma once

#include <cstdint>

#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn {

// From this model format number on, pooling, the inner product and the L2 normalisation take
// their scratch from their workspace; before it, from the heap on every run.
inline constexpr uint32_t kScratchWorkspaceFormat = 283;
// From this one on, the detection output takes both of its buffers from the work memory.
inline constexpr uint32_t kDetectionWorkspaceFormat = 45;

uint32_t PoolingWorkspaceBytes(const NetArena* net, uint32_t layer);
uint32_t InnerProductWorkspaceBytes(const NetArena* net, uint32_t layer);
uint32_t MatMulWorkspaceBytes(const NetArena* net, uint32_t layer);
uint32_t NormalizeNNWorkspaceBytes(const NetArena* net, uint32_t layer);
// MaxSelect's plane of maxima (floats, or the padded plane's bytes), and each of
// MaxSelectNorm's two float planes rounded to 16 bytes.
uint32_t MaxSelectWorkspaceBytes(const NetArena* net, uint32_t layer);
uint32_t MaxSelectNormPlaneBytes(const NetArena* net, uint32_t layer);
// Each of the softmax's two buffers (maximum, sum) of one float per line, rounded to 16 bytes.
uint32_t SoftmaxBufferBytes(const NetArena* net, uint32_t layer);

// Bytes of a FixPoint output in the fixed-point layout of its factors (rows padded to f0, or
// channels to a multiple of f2), which the CPU stride rule does not describe.
uint64_t FixPointOutputBytes(const NetTensor& t);

// The detection output's two buffers: the main workspace, then the suppression areas.
struct DetectionWorkspace {
  uint32_t main_bytes, area_bytes;
};
DetectionWorkspace DetectionOutputWorkspaceBytes(const NetArena* net, uint32_t layer);

}  // namespace orvnn
