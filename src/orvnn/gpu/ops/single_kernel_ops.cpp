#include "orvnn/gpu/ops/single_kernel_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

// Every class keeps its one kernel at byte 4.
Status CreateSlot(NetArena* net, uint32_t op_env, uint32_t layer, const char* name) {
  return CreateFor(net, layer, FirstSlot(net, op_env), name);
}

Status Bound(int status) { return status == 0 ? kNnOk : kNnBadArgument; }

float FloatWord(uint32_t word) {
  float v;
  std::memcpy(&v, &word, sizeof v);
  return v;
}

// Scale: out = act(in x scale + bias), per channel or, with the element flag, per element.
Status ScaleInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateSlot(net, op_env, layer, "scale");
}
// The variant records (701, 823) have no element flag: their factors are per channel.
template <bool kHasElementFlag>
Status ScalePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const OclSingleKernelOpEnv* r = At<OclSingleKernelOpEnv>(net, op_env);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* scale = OwnedOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 1);
  const bool has_third = At<NetLayer>(net, layer)->owned.count > 2;
  NetTensor* third = has_third ? OwnedOf(net, layer, 2) : bias;
  const uint32_t element = kHasElementFlag ? r->words[2] : 0;
  const NetTensor* per = element != 0 ? out : nullptr;
  const ShapeBlock16 shape{{Row(in), Plane(in), out->dims[kDimD], out->dims[kDimC], Row(out),
                            Plane(out), Row(per ? per : scale), Plane(per ? per : scale),
                            Row(per ? per : bias), Plane(per ? per : bias), Row(third),
                            Plane(third), r->words[0], element, 0, 0}};
  const cl_mem third_mem = has_third ? MemOf(third) : OclDataAbsentConstant(nullptr);
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), MemOf(scale), MemOf(bias), third_mem,
                    FloatWord(r->words[1]), shape) != 0) {
    return kNnBadArgument;
  }
  return Bound(SizeOver(slot, out));
}

// Softmax over the channels, the height or the width (rows of 96 or more share work groups).
Status SoftmaxInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t axis = At<LayerSoftmax>(net, layer)->axis;
  OclSingleKernelOpEnv* r = At<OclSingleKernelOpEnv>(net, op_env);
  const uint32_t width = AlignUp(OutputOf(net, layer, 0)->dims[kDimW], 4);
  switch (axis) {
    case 1:
      return CreateSlot(net, op_env, layer, "softmax_axis_c");
    case 2:
      return CreateSlot(net, op_env, layer, "softmax_axis_h");
    case 3:
      if (width >= 96) r->words[0] = 3;
      return CreateSlot(net, op_env, layer,
                        r->words[0] == 3 ? "softmax_axis_w_reduce" : "softmax_axis_w");
    default:
      return kNnBadArgument;
  }
}
Status SoftmaxPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclSingleKernelOpEnv* r = At<OclSingleKernelOpEnv>(net, op_env);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock16 shape{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], in->dims[kDimC],
                            Row(in), Plane(in), out->dims[kDimW], out->dims[kDimH],
                            out->dims[kDimD], out->dims[kDimC], Row(out), Plane(out)}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape) != 0) return kNnBadArgument;
  if (At<LayerSoftmax>(net, layer)->axis != 3 || r->words[0] != 3)
    return Bound(SizeOver(slot, out));
  const uint32_t group = SoftmaxGroupSize(in->dims[kDimW], OclKernelMaxWorkGroup(slot));
  slot->local[0] = group;
  slot->local[1] = 1;
  slot->local[2] = 1;
  return Bound(OclKernelSetDims(slot, group, out->dims[kDimH], out->dims[kDimD], out->dims[kDimC],
                                out->dims[kDimB]));
}

// Hard swish: out = x min(max(x + 3, 0), 6) / 6.
Status HardSwishInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateSlot(net, op_env, layer, "hardswish");
}
Status HardSwishPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t strides[4] = {Row(in), Plane(in), Row(out), Plane(out)};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), strides) != 0) return kNnBadArgument;
  return Bound(SizeOver(slot, out));
}

// Bilinear resize. The scale of an axis is (in - a) / (out - a), a = 1 with aligned corners and
// at least two output samples.
float ResizeScale(uint32_t in, uint32_t out, uint32_t align_corners) {
  const uint32_t a = align_corners != 0 && out >= 2 ? 1 : 0;
  return static_cast<float>(in - a) / static_cast<float>(out - a);
}
Status ResizeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateSlot(net, op_env, layer, "resize_bilinear");
}
Status ResizePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerResizeBilinear& l = *At<LayerResizeBilinear>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 shape{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(out),
                           Plane(out), l.half_pixel, 0}};
  const float scales[2] = {ResizeScale(in->dims[kDimW], out->dims[kDimW], l.align_corners),
                           ResizeScale(in->dims[kDimH], out->dims[kDimH], l.align_corners)};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape, scales) != 0) return kNnBadArgument;
  return Bound(SizeOver(slot, out));
}

// Up-sampling by an integer factor; the library holds the factor 2.
Status UpSampleInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t f = At<LayerUpSample>(net, layer)->factor;
  char name[32];
  std::snprintf(name, sizeof name, "upsample_%ux%u", f, f);
  return CreateSlot(net, op_env, layer, name);
}
Status UpSamplePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerUpSample& l = *At<LayerUpSample>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 shape{{Row(in), Plane(in), out->dims[kDimW], out->dims[kDimH], Row(out),
                           Plane(out), l.factor, l.factor}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), l.multiplier, shape) != 0) {
    return kNnBadArgument;
  }
  return Bound(SizeOver(slot, out));
}

// Nearest resize, by the scales of the bilinear one; the mode word and the align-corners flag
// pick the sample.
Status NearestInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateSlot(net, op_env, layer, "resize_nearest");
}
Status NearestPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerResizeNearestNeighbor& l = *At<LayerResizeNearestNeighbor>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 shape{
      {Row(in), Plane(in), Row(out), Plane(out), l.reserved_36, l.ratio_mode, 0, 0}};
  const float scales[2] = {ResizeScale(in->dims[kDimW], out->dims[kDimW], l.ratio_mode),
                           ResizeScale(in->dims[kDimH], out->dims[kDimH], l.ratio_mode)};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape, scales) != 0) return kNnBadArgument;
  return Bound(SizeOver(slot, out));
}

// Up-sampling of five-dimensional tensors; the library holds the factors 2, 2, 2.
Status UpSample3DInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const LayerOp56& l = *At<LayerOp56>(net, layer);
  char name[48];
  std::snprintf(name, sizeof name, "upsample3d_%ux%ux%u", l.factor_d, l.factor_h, l.factor_w);
  return CreateSlot(net, op_env, layer, name);
}
Status UpSample3DPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerOp56& l = *At<LayerOp56>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock16 shape{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], in->dims[kDimC],
                            Row(in), Plane(in), out->dims[kDimW], out->dims[kDimH],
                            out->dims[kDimD], out->dims[kDimC], Row(out), Plane(out), l.factor_w,
                            l.factor_h, l.factor_d, 0}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape) != 0) return kNnBadArgument;
  return Bound(SizeOver(slot, out));
}

// Depth to space and back: the kernel of block size 2 or the common one.
template <bool kToSpace>
Status RearrangeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const bool two = At<LayerBlockRearrange>(net, layer)->block == 2;
  const char* name = kToSpace ? (two ? "depth2space" : "depth2space_common")
                              : (two ? "space2depth" : "space2depth_common");
  return CreateSlot(net, op_env, layer, name);
}
Status RearrangePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerBlockRearrange& l = *At<LayerBlockRearrange>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 shape{{in->dims[kDimC], Row(in), Plane(in), out->dims[kDimC], Row(out),
                           Plane(out), l.mode, l.block}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape) != 0) return kNnBadArgument;
  return Bound(SizeOver(slot, out));
}

// The batched forms (698, 699): the kernel of block size 2 always, without the mode word. The
// deep side (depth to space's input, space to depth's output) keeps the other side's channels
// and holds the block's four sub-channel groups in its batch; the kernel gets that side's
// channels times 4. A block size other than 2, or tensors whose channels and batches do not
// pair so, would take planes outside the memory: 2.
template <bool kToSpace>
Status BatchedRearrangeInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateSlot(net, op_env, layer, kToSpace ? "depth2space" : "space2depth");
}
template <bool kToSpace>
Status BatchedRearrangePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  constexpr uint32_t kGroups = 4;
  const uint32_t block = At<LayerBlockRearrange>(net, layer)->block;
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* deep = kToSpace ? in : out;
  const NetTensor* flat = kToSpace ? out : in;
  const uint32_t deep_b = std::max(deep->dims[kDimB], 1u), flat_b = std::max(flat->dims[kDimB], 1u);
  // The items' batches: the output's, or a quarter of the deep output's; each reads a batch
  // item of the input.
  const bool pairs =
      kToSpace ? deep_b >= kGroups * flat_b : deep_b / kGroups != 0 && flat_b >= deep_b / kGroups;
  if (block != 2 || deep->dims[kDimC] != flat->dims[kDimC] || !pairs) return kNnBadArgument;
  const uint32_t in_c = in->dims[kDimC] * (kToSpace ? kGroups : 1);
  const uint32_t out_c = out->dims[kDimC] * (kToSpace ? 1 : kGroups);
  const ShapeBlock8 shape{{in_c, Row(in), Plane(in), out_c, Row(out), Plane(out), block, 0}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), shape) != 0) return kNnBadArgument;
  // Space to depth runs over the output's planes as a quarter of its batch of 4 C channels.
  const uint32_t batch = kToSpace ? out->dims[kDimB] : out->dims[kDimB] / kGroups;
  return Bound(
      OclKernelSetDims(slot, out->dims[kDimW], out->dims[kDimH], out->dims[kDimD], out_c, batch));
}

template <auto Init, auto Prepare>
constexpr OpEnvDesc Desc(uint32_t size) {
  return OneKernelDesc<Init, Prepare>(size);
}

}  // namespace

// The width-reducing kernel's group: by the input's width rounded up to 4, 16 to 256 items,
// at most the kernel's limit.
uint32_t SoftmaxGroupSize(uint32_t width, size_t kernel_limit) {
  const uint32_t w = AlignUp(width, 4);
  const uint32_t size = w >= 1024 ? 256 : w >= 512 ? 128 : w >= 256 ? 64 : w >= 128 ? 32 : 16;
  return kernel_limit != 0 && size > kernel_limit ? static_cast<uint32_t>(kernel_limit) : size;
}
const OpEnvDesc kOclScaleDesc = Desc<&ScaleInit, &ScalePrepare<true>>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclScaleVariantDesc =
    Desc<&ScaleInit, &ScalePrepare<false>>(sizeof(OclResizeOpEnv));
const OpEnvDesc kOclSoftmaxDesc = Desc<&SoftmaxInit, &SoftmaxPrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclHardSwishDesc =
    Desc<&HardSwishInit, &HardSwishPrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclResizeBilinearDesc = Desc<&ResizeInit, &ResizePrepare>(sizeof(OclResizeOpEnv));
const OpEnvDesc kOclUpSampleDesc =
    Desc<&UpSampleInit, &UpSamplePrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclResizeNearestDesc = Desc<&NearestInit, &NearestPrepare>(sizeof(OclResizeOpEnv));
const OpEnvDesc kOclUpSample3DDesc =
    Desc<&UpSample3DInit, &UpSample3DPrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclDepth2SpaceDesc =
    Desc<&RearrangeInit<true>, &RearrangePrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclSpace2DepthDesc =
    Desc<&RearrangeInit<false>, &RearrangePrepare>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclDepth2Space698Desc =
    Desc<&BatchedRearrangeInit<true>, &BatchedRearrangePrepare<true>>(sizeof(OclSingleKernelOpEnv));
const OpEnvDesc kOclSpace2Depth699Desc =
    Desc<&BatchedRearrangeInit<false>, &BatchedRearrangePrepare<false>>(
        sizeof(OclSingleKernelOpEnv));

}  // namespace orvnn::gpu
