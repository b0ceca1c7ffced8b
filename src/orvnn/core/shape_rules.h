// Shared helpers of the layer types' shape rules, and the rules themselves by family.
//
// Conventions: a layer offset of 0 is success without effect; each type demands a number of
// inputs and outputs (else 2); extents are 32-bit, divisions truncate toward zero and a zero
// divisor gives 0. Rules write output dims only, never data types, layouts or factors.
#pragma once

#include <algorithm>
#include <cstdint>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn {

using InferShapeFn = Status (*)(NetArena* net, uint32_t layer);

// The tensors of one layer, as a shape rule sees them.
struct ShapeIo {
  NetArena* net;
  NetLayer* layer;
  uint32_t inputs;
  uint32_t outputs;
  NetTensor& In(uint32_t i) const;
  NetTensor& Out(uint32_t i) const;
  NetTensor* Owned(uint32_t i) const;
  uint32_t owned() const { return layer->owned.count; }
  template <class R>
  R& Params() const {
    return *reinterpret_cast<R*>(layer);
  }
  // Inputs within [min_in, max_in] and outputs within [min_out, max_out].
  bool Counts(uint32_t min_in, uint32_t max_in, uint32_t min_out, uint32_t max_out) const;
};

ShapeIo ShapeIoOf(NetArena* net, uint32_t layer);

inline constexpr uint32_t kAny = 0xFFFFFFFFu;

// Division that yields 0 for a zero divisor.
constexpr int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

// The product of two non-negative extents or counts of at most 32 bits each, held at 2^32 once
// past it, where every rule refuses the extent already; a product that is summed with other
// extents before the check is held higher, past every such sum.
constexpr int64_t ExtentTimes(int64_t a, int64_t b, int64_t held = int64_t{1} << 32) {
  return a != 0 && b > held / a ? held : std::min(a * b, held);
}

// Map of a logical five-dimensional axis (N, C, D, H, W) to the stored dims index.
inline constexpr int kLogical5dToStored[5] = {kDimB, kDimC, kDimD, kDimH, kDimW};

// Writes a computed extent; false (the rule returns 2) when it is not positive or too large.
bool SetExtent(NetTensor& t, int dim, int64_t extent);
bool SetBchw(NetTensor& t, int64_t b, int64_t c, int64_t h, int64_t w);
constexpr Status ShapeStatus(bool ok) { return ok ? kNnOk : kNnBadArgument; }

// The element counts before and after an axis: 4-D, products of the stored dims before it and
// after it up to W; 5-D (stored B, C, D, H, W in memory), false for an axis outside 1 to 4.
void OuterInner4d(const uint32_t* dims, uint32_t axis, uint32_t* outer, uint32_t* inner);
bool OuterInner5d(const uint32_t* dims, uint32_t axis, uint32_t* outer, uint32_t* inner);
void CopyDims(NetTensor& to, const NetTensor& from, int count = 5);

// Total padding of a "same" axis: (e - r) when r = n mod s is not 0, else e - s; >= 0.
int64_t SamePadding(int64_t n, int64_t effective_kernel, int64_t stride);

// Rules by family: windows and resampling; reshaping and slicing; element-wise and the
// rest; image crops and colour conversions; network inputs and outputs.
Status LayerConvolution_InferShape(NetArena* net, uint32_t layer);
Status LayerDeConv_InferShape(NetArena* net, uint32_t layer);
Status LayerPooling_InferShape(NetArena* net, uint32_t layer);
Status LayerOp57_InferShape(NetArena* net, uint32_t layer);
Status LayerOp65_InferShape(NetArena* net, uint32_t layer);
Status LayerUnpooling_InferShape(NetArena* net, uint32_t layer);
Status LayerUpSample_InferShape(NetArena* net, uint32_t layer);
Status LayerOp56_InferShape(NetArena* net, uint32_t layer);
Status LayerResizeBilinear_InferShape(NetArena* net, uint32_t layer);
Status LayerResizeNearestNeighbor_InferShape(NetArena* net, uint32_t layer);

struct PoolingPadding {
  Paddings placement;  // how far the first and last windows reach beyond each border
  Paddings counted;    // how much of that reach counts toward an average's divisor
};
PoolingPadding LayerPooling_GetPadding(NetArena* net, uint32_t layer);

Status LayerConcat_InferShape(NetArena* net, uint32_t layer);
Status LayerShuffleChannelConcat_InferShape(NetArena* net, uint32_t layer);
Status LayerFlatten_InferShape(NetArena* net, uint32_t layer);
Status LayerReshape_InferShape(NetArena* net, uint32_t layer);
Status LayerPermute_InferShape(NetArena* net, uint32_t layer);
Status LayerTranspose_InferShape(NetArena* net, uint32_t layer);
// 4, 5, or 0xFFFFFFFF for an invalid permutation or a layer offset of 0.
uint32_t LayerTranspose_PermRank(NetArena* net, uint32_t layer);
Status LayerSlice_InferShape(NetArena* net, uint32_t layer);
Status LayerOp61_InferShape(NetArena* net, uint32_t layer);
Status LayerTile_InferShape(NetArena* net, uint32_t layer);
Status LayerDepth2Space_InferShape(NetArena* net, uint32_t layer);
Status LayerOp86_InferShape(NetArena* net, uint32_t layer);
Status LayerOp29_InferShape(NetArena* net, uint32_t layer);
Status LayerOp87_InferShape(NetArena* net, uint32_t layer);
Status LayerCopy4_InferShape(NetArena* net, uint32_t layer);  // channel shuffle and others
Status LayerOp26_InferShape(NetArena* net, uint32_t layer);
Status LayerOp68_InferShape(NetArena* net, uint32_t layer);
Status LayerOp30_InferShape(NetArena* net, uint32_t layer);
Status LayerOp32_InferShape(NetArena* net, uint32_t layer);
Status LayerOp82_InferShape(NetArena* net, uint32_t layer);
Status LayerOp84_InferShape(NetArena* net, uint32_t layer);
Status LayerOp58_InferShape(NetArena* net, uint32_t layer);
Status LayerOp111_InferShape(NetArena* net, uint32_t layer);
Status LayerOp112_InferShape(NetArena* net, uint32_t layer);
Status LayerOp113_InferShape(NetArena* net, uint32_t layer);
Status LayerOp114_InferShape(NetArena* net, uint32_t layer);

Status LayerCopy5_InferShape(NetArena* net, uint32_t layer);
Status LayerClamp_InferShape(NetArena* net, uint32_t layer);
Status LayerCopyFirstOf2_InferShape(NetArena* net, uint32_t layer);
Status LayerCopyFirstOf3_InferShape(NetArena* net, uint32_t layer);
Status LayerNothing_InferShape(NetArena* net, uint32_t layer);
Status LayerEltwise_InferShape(NetArena* net, uint32_t layer);
Status LayerAxpy_InferShape(NetArena* net, uint32_t layer);
Status LayerSoftmax_InferShape(NetArena* net, uint32_t layer);
Status LayerReduction_InferShape(NetArena* net, uint32_t layer);
Status LayerArgMax_InferShape(NetArena* net, uint32_t layer);
Status LayerInnerProduct_InferShape(NetArena* net, uint32_t layer);
Status LayerMatMul_InferShape(NetArena* net, uint32_t layer);
Status LayerFixPoint_InferShape(NetArena* net, uint32_t layer);
Status LayerUnfixPoint_InferShape(NetArena* net, uint32_t layer);
Status LayerPriorBox_InferShape(NetArena* net, uint32_t layer);
Status LayerDetectionOutput_InferShape(NetArena* net, uint32_t layer);
Status LayerOp54_InferShape(NetArena* net, uint32_t layer);
Status LayerOp103_InferShape(NetArena* net, uint32_t layer);
Status LayerOp107_InferShape(NetArena* net, uint32_t layer);

// Image layers: the output (B, C, H, W) by the type's rule and its accepted input planes.
Status LayerImage_InferShape(NetArena* net, uint32_t layer);

Status LayerInput_InferShape(NetArena* net, uint32_t layer);
Status LayerOutput_InferShape(NetArena* net, uint32_t layer);

}  // namespace orvnn
