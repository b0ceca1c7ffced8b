/*
 * Rearranges tensors on the GPU without computing new values: reshape, permute, transpose, tile,
 * channel shuffle and gather. Each operator runs a single kernel. Its Init chooses the kernel's
 * name, from the layer or from the mode word in the record, and its Prepare packs strides, extents
 * and layer parameters into a block of words bound after the memories. The descriptors at the end
 * join each pair through OneKernelDesc.
 */
#include "orvnn/gpu/ops/layout_ops.h"

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// Layout code of a target shape in height-width-channel order.
constexpr uint32_t kLayoutHwc = 4;

// Init and Prepare both read this word, so it has to be set before Init and stay unchanged, or the
// block would not suit the kernel.
uint32_t Mode(NetArena* net, uint32_t op_env) {
  return At<OclSingleKernelOpEnv>(net, op_env)->words[0];
}

// Binds in, out and the block, sized over the output.
template <typename Block>
Status BindOver(NetArena* net, uint32_t op_env, uint32_t layer, const Block& block) {
  // Serves the operators with one input memory; gather binds a third memory and so does its own
  // sizing.
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), block);
}

// ---- reshape ----------------------------------------------------------------------------

Status ReshapeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  // The layer's word at byte 48 picks the kernel; any code other than 4 gets the channel-first
  // one.
  const bool hwc = LayerU32(net, layer, 48) == kLayoutHwc;
  return CreateFor(net, layer, FirstSlot(net, op_env), hwc ? "reshape_hwc" : "reshape_chw");
}
Status ReshapeChwInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  // Does not look at the layer's layout word, which is the one difference from ReshapeInit; both
  // share ReshapePrepare.
  return CreateFor(net, layer, FirstSlot(net, op_env), "reshape_chw");
}
Status ReshapePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  ShapeBlock16 b{};
  // The input's extents take words 0 to 6 and the output's start at word 7; what is left of the
  // block stays zero.
  ExtentsOf(in, &b.v[0]);
  ExtentsOf(out, &b.v[7]);
  return BindOver(net, op_env, layer, b);
}

// ---- permute and transpose ----------------------------------------------------------------

Status PermuteInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "permute");
}
Status PermutePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  ShapeBlock16 b{};
  PlanesOf(InputOf(net, layer, 0), OutputOf(net, layer, 0), b.v);
  // Four words from byte 32 of the layer go to words 8 to 11, after the strides and extents that
  // PlanesOf writes. Word 12 stays zero and word 13 follows from byte 84.
  for (uint32_t i = 0; i < 4; ++i) b.v[8 + i] = LayerU32(net, layer, 32 + 4 * i);
  b.v[13] = LayerU32(net, layer, 84);
  return BindOver(net, op_env, layer, b);
}

Status TransposeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t mode = Mode(net, op_env);
  // Two modes share transpose_axis_c and differ only in the extents that Prepare passes; a mode
  // not named here falls back to permute.
  const char* name = mode == kTransposeLayerBlocks || mode == kTransposeDepthChannels
                         ? "transpose_axis_c"
                     : mode == kTransposeHw ? "transpose_axis_hw"
                                            : "permute";
  return CreateFor(net, layer, FirstSlot(net, op_env), name);
}
Status TransposePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t mode = Mode(net, op_env);
  if (mode == kTransposePermute) {
    // Must match the block of PermutePrepare, since the same permute kernel reads it: the axis
    // words start at 8 and the rank is word 13. Here five axis words are passed instead of four.
    ShapeBlock16 b{};
    PlanesOf(in, out, b.v);
    for (uint32_t i = 0; i < 5; ++i) b.v[8 + i] = LayerU32(net, layer, 40 + 4 * i);
    b.v[13] = static_cast<uint32_t>(LayerTranspose_PermRank(net, layer));
    return BindOver(net, op_env, layer, b);
  }
  // The two extents to exchange: width and height, depth and channels, or two counts from the
  // layer. In the last case the first extent comes from byte 76 and the second from byte 72.
  const uint32_t a = mode == kTransposeHw              ? in->dims[kDimW]
                     : mode == kTransposeDepthChannels ? in->dims[kDimD]
                                                       : LayerU32(net, layer, 76);
  const uint32_t b = mode == kTransposeHw              ? in->dims[kDimH]
                     : mode == kTransposeDepthChannels ? in->dims[kDimC]
                                                       : LayerU32(net, layer, 72);
  const ShapeBlock8 block{{Row(in), Plane(in), Row(out), Plane(out), a, b, 0, 0}};
  return BindOver(net, op_env, layer, block);
}

// ---- tile, shuffle, gather ----------------------------------------------------------------

Status TileInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t mode = Mode(net, op_env);
  // A mode that is neither of the two single-purpose ones uses the general kernel; TilePrepare
  // binds the same block for all three.
  const char* name = mode == kTileHw         ? "tile_axis_hw"
                     : mode == kTileChannels ? "tile_axis_c"
                                             : "tile_common";
  return CreateFor(net, layer, FirstSlot(net, op_env), name);
}
Status TilePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  ShapeBlock16 b{};
  ExtentsOf(in, &b.v[0]);
  // The output's part is shorter than in reshape: four words at 7 to 10, with no width, height or
  // batch of its own.
  const uint32_t tail[4] = {out->dims[kDimD], out->dims[kDimC], Row(out), Plane(out)};
  std::memcpy(&b.v[7], tail, sizeof tail);
  return BindOver(net, op_env, layer, b);
}

Status ShuffleInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "shuffle_channel");
}
Status ShufflePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const int32_t groups = LayerI32(net, layer, 48);
  // 32 channels in 4 groups give 8 per group. A group count of 0 gives 0 here, as dividing by it
  // would be undefined.
  const uint32_t per_group =
      groups == 0 ? 0 : static_cast<uint32_t>(static_cast<int32_t>(in->dims[kDimC]) / groups);
  const ShapeBlock8 b{{Row(in), Plane(in), Row(out), Plane(out), per_group,
                       LayerU32(net, layer, 32), LayerU32(net, layer, 44), 0}};
  return BindOver(net, op_env, layer, b);
}

// Layout codes whose gather flag is set (channel-last orders).
bool ChannelLast(uint32_t code) { return code == 4 || code == 19; }

Status GatherInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "gather");
}
Status GatherPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* indices = InputOf(net, layer, 1);
  ShapeBlock16 b{};
  PlanesOf(in, out, b.v);
  // The indices are a tensor with strides of their own, passed next to those of the input and
  // output.
  b.v[8] = Row(indices);
  b.v[9] = Plane(indices);
  // The kernel gets a plain 0 or 1 here, not the layout code itself.
  b.v[10] = ChannelLast(LayerU32(net, layer, 36)) ? 1 : 0;
  b.v[11] = LayerU32(net, layer, 32);
  // Tells the kernel whether the indices are stored as floating-point values.
  b.v[12] = IsFloat(indices);
  b.v[13] = 4;
  uint32_t dims[5];
  DimsOf(out, dims);
  // The work size comes from the output, while the memories are bound in the order input, output,
  // indices.
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), MemOf(indices), b);
}

// The operators here share one record type, so one size serves every descriptor below.
constexpr uint32_t kRecordBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

const OpEnvDesc kOclReshapeDesc = OneKernelDesc<&ReshapeInit, &ReshapePrepare>(kRecordBytes);
const OpEnvDesc kOclReshapeChw279Desc =
    OneKernelDesc<&ReshapeChwInit, &ReshapePrepare>(kRecordBytes);
const OpEnvDesc kOclPermuteDesc = OneKernelDesc<&PermuteInit, &PermutePrepare>(kRecordBytes);
const OpEnvDesc kOclTransposeDesc = OneKernelDesc<&TransposeInit, &TransposePrepare>(kRecordBytes);
const OpEnvDesc kOclTileDesc = OneKernelDesc<&TileInit, &TilePrepare>(kRecordBytes);
const OpEnvDesc kOclShuffleChannelDesc = OneKernelDesc<&ShuffleInit, &ShufflePrepare>(kRecordBytes);
const OpEnvDesc kOclGatherDesc = OneKernelDesc<&GatherInit, &GatherPrepare>(kRecordBytes);

}  // namespace orvnn::gpu
