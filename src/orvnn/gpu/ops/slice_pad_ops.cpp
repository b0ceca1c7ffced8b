#include "orvnn/gpu/ops/slice_pad_ops.h"

#include <algorithm>

#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// ---- slice --------------------------------------------------------------------------------

constexpr uint32_t kAxisW = 3;

uint32_t OutputCount(NetArena* net, uint32_t layer) { return LayerAt(net, layer)->outputs.count; }
// Launches for the layer's outputs, at most the record's slots.
uint32_t Launches(NetArena* net, uint32_t layer) {
  const uint32_t n = OutputCount(net, layer);
  return n < 2 ? 0 : std::min(n - 1, kSliceMaxSlots);
}
OclKernelHandle* SliceSlot(NetArena* net, uint32_t op_env, uint32_t i) {
  return &At<OclSliceOpEnv>(net, op_env)->slots[i];
}

Status SliceUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  for (uint32_t i = 0; i < Launches(net, layer); ++i) OclKernelDestroy(SliceSlot(net, op_env, i));
  return kNnOk;
}

Status SliceInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t axis = LayerU32(net, layer, 32);
  if (axis > kAxisW) return kNnBadArgument;
  // The record has a slot for each launch but one output: more outputs cannot be sliced.
  if (OutputCount(net, layer) > kSliceMaxOutputs) return kNnBadArgument;
  const char* name = axis == kAxisW ? "slice_axis_w" : "slice_common";
  for (uint32_t i = 0; i < Launches(net, layer); ++i) {
    const Status s = CreateFor(net, layer, SliceSlot(net, op_env, i), name);
    if (s != kNnOk) return s;
  }
  return kNnOk;
}

Status SlicePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const uint32_t launches = Launches(net, layer);
  if (launches == 0) return kNnOk;
  const int axis = static_cast<int>(LayerU32(net, layer, 32));
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out0 = OutputOf(net, layer, 0);
  // Extents and offsets along B, C, H, W.
  uint32_t extent[4] = {in->dims[kDimB], in->dims[kDimC], in->dims[kDimH], in->dims[kDimW]};
  uint32_t offset[4] = {};
  for (uint32_t i = 0; i < launches; ++i) {
    const NetTensor* outk = OutputOf(net, layer, i + 1);
    if (i == 0) {
      offset[axis] = out0->dims[axis];
      extent[axis] = out0->dims[axis] + outk->dims[axis];
    } else {
      extent[axis] = outk->dims[axis];
    }
    const ShapeBlock16 shape{{out0->dims[kDimW], out0->dims[kDimH], out0->dims[kDimD],
                              out0->dims[kDimC], out0->dims[kDimB], Row(out0), Plane(out0),
                              in->dims[kDimD], in->dims[kDimC], Row(in), Plane(in),
                              outk->dims[kDimD], outk->dims[kDimC], Row(outk), Plane(outk), 0}};
    const ShapeBlock8 at{{offset[kDimW], offset[kDimH], 0, offset[kDimC], offset[kDimB],
                          in->dims[kDimD], extent[kDimC], i}};
    const uint32_t dims[5] = {extent[kDimW], extent[kDimH], in->dims[kDimD], extent[kDimC],
                              extent[kDimB]};
    if (BindSized(SliceSlot(net, op_env, i), dims, MemOf(in), MemOf(out0), MemOf(outk), shape,
                  at) != kNnOk) {
      return kNnBadArgument;
    }
    offset[axis] += outk->dims[axis];
  }
  return kNnOk;
}

Status SliceRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  bool failed = false;
  for (uint32_t i = 0; i < Launches(net, layer); ++i)
    failed |= RunSlots({SliceSlot(net, op_env, i)}) != kNnOk;
  return failed ? kNnNotReady : kNnOk;
}

// ---- strided slice ------------------------------------------------------------------------

Status StridedInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), "strided_slice");
}
// In, out, the planes block and `extra`, sized over the output.
template <typename Extra>
Status BindPlanes(NetArena* net, uint32_t op_env, uint32_t layer, const Extra& extra,
                  bool extra_first) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  ShapeBlock8 shape;
  PlanesOf(in, out, shape.v);
  uint32_t dims[5];
  DimsOf(out, dims);
  OclKernelHandle* slot = FirstSlot(net, op_env);
  return extra_first ? BindSized(slot, dims, MemOf(in), MemOf(out), extra, shape)
                     : BindSized(slot, dims, MemOf(in), MemOf(out), shape, extra);
}
Status StridedBind(NetArena* net, uint32_t op_env, uint32_t layer, const ShapeBlock16& select) {
  return BindPlanes(net, op_env, layer, select, false);
}
// Begins along W (layer +32) and H (+36), negative ones as 0; unit strides.
Status StridedPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const uint32_t w = static_cast<uint32_t>(std::max(LayerI32(net, layer, 32), 0));
  const uint32_t h = static_cast<uint32_t>(std::max(LayerI32(net, layer, 36), 0));
  return StridedBind(net, op_env, layer, {{0, 0, h, w, 0, 1, 1, 1, 1, 1}});
}
// Five begins (+52) and five strides (+92) for B, C, H, W, D, as the layer holds them.
Status Strided795Prepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  ShapeBlock16 select{};
  for (uint32_t i = 0; i < 5; ++i) {
    select.v[i] = LayerU32(net, layer, 52 + 4 * i);
    select.v[5 + i] = LayerU32(net, layer, 92 + 4 * i);
  }
  return StridedBind(net, op_env, layer, select);
}

// ---- padding ------------------------------------------------------------------------------

// Modes 0 to 3; the library holds no symmetric kernels, and no replicating one in three
// dimensions, so those names (and any other mode) fail creation with 3.
const char* PaddingName(uint32_t mode, bool volume) {
  static const char* const kPlane[] = {"padding_constant", "padding_reflect", "padding_symmetric",
                                       "padding_replicate"};
  static const char* const kVolume[] = {"padding3d_constant", "padding3d_reflect",
                                        "padding3d_symmetric", "padding3d_replicate"};
  if (mode > 3) return "";
  return volume ? kVolume[mode] : kPlane[mode];
}
bool IsVolume(NetArena* net, uint32_t layer) { return OutputOf(net, layer, 0)->dims[kDimD] >= 2; }

Status PaddingInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env),
                   PaddingName(LayerU32(net, layer, 32), false));
}
Status Padding3DInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env),
                   PaddingName(LayerU32(net, layer, 32), IsVolume(net, layer)));
}

// The plane kernel: value, then source W, H, row, plane; padded row, plane; left, top.
Status PadPlane(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t value, uint32_t left,
                uint32_t top) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const ShapeBlock8 shape{
      {in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(out), Plane(out), left, top}};
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), value, shape);
}
Status PaddingPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  return PadPlane(net, op_env, layer, LayerU32(net, layer, 36), LayerU32(net, layer, 64),
                  LayerU32(net, layer, 56));
}
Status Padding3DPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const uint32_t value = LayerU32(net, layer, 68);
  if (!IsVolume(net, layer))
    return PadPlane(net, op_env, layer, value, LayerU32(net, layer, 52), LayerU32(net, layer, 44));
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  ShapeBlock16 shape{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], Row(in), Plane(in),
                      out->dims[kDimD], Row(out), Plane(out)}};
  const uint32_t pads[6] = {52, 56, 44, 48, 72, 76};  // W, H, D: begin, end
  for (uint32_t i = 0; i < 6; ++i) shape.v[8 + i] = LayerU32(net, layer, pads[i]);
  uint32_t dims[5];
  DimsOf(out, dims);
  return BindSized(FirstSlot(net, op_env), dims, MemOf(in), MemOf(out), value, shape);
}

// ---- constant expansion -------------------------------------------------------------------

constexpr uint32_t kAxisChannels = 1;

Status ConstExpandInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  if (LayerU32(net, layer, 40) != kAxisChannels) return kNnBadArgument;
  return CreateFor(net, layer, FirstSlot(net, op_env), "constexpand_axis_c");
}
Status ConstExpandPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  return BindPlanes(net, op_env, layer, LayerU32(net, layer, 32), true);
}

constexpr uint32_t kRecordBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

const OpEnvDesc kOclSliceDesc =
    MadeRecordDesc<&SliceInit, &SliceUninit, &SlicePrepare, &SliceRun>(sizeof(OclSliceOpEnv));
const OpEnvDesc kOclStridedSliceDesc = OneKernelDesc<&StridedInit, &StridedPrepare>(kRecordBytes);
const OpEnvDesc kOclStridedSlice795Desc =
    OneKernelDesc<&StridedInit, &Strided795Prepare>(kRecordBytes);
const OpEnvDesc kOclPaddingDesc = OneKernelDesc<&PaddingInit, &PaddingPrepare>(kRecordBytes);
const OpEnvDesc kOclPadding3DDesc = OneKernelDesc<&Padding3DInit, &Padding3DPrepare>(kRecordBytes);
const OpEnvDesc kOclConstExpandDesc =
    OneKernelDesc<&ConstExpandInit, &ConstExpandPrepare>(kRecordBytes);

}  // namespace orvnn::gpu
