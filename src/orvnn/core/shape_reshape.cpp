// Shape rules of the layers that move, join, split, repeat or pad elements.
#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"

namespace orvnn {
namespace {

// Sets all five dims from signed values; false when one is not positive.
bool SetDims(NetTensor& t, const int64_t (&dims)[5]) {
  for (int i = 0; i < 5; ++i)
    if (!SetExtent(t, i, dims[i])) return false;
  return true;
}

}  // namespace

Status LayerConcat_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, kAny, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerConcat>();
  const NetTensor& first = io.In(0);
  const bool five_d = first.dims[kDimD] != 1;
  if (p.axis > 4 || (!five_d && p.axis > 3)) return kNnBadArgument;
  const int dim = five_d ? kLogical5dToStored[p.axis] : static_cast<int>(p.axis);
  int64_t dims[5];
  for (int i = 0; i < 5; ++i) dims[i] = first.dims[i];
  for (uint32_t i = 1; i < io.inputs; ++i) dims[dim] += io.In(i).dims[dim];
  if (io.inputs == 1 || p.with_constant == 1) {
    const NetTensor* constant = io.Owned(0);
    if (constant == nullptr) return kNnBadArgument;
    // The constant's extent is taken at the raw axis index, also for 5-D inputs.
    dims[p.axis] += constant->dims[p.axis];
  }
  return ShapeStatus(SetDims(io.Out(0), dims));
}

Status LayerShuffleChannelConcat_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, kAny, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerConcat>();
  if (p.axis > 3) return kNnBadArgument;
  int64_t dims[4];
  for (int i = 0; i < 4; ++i) dims[i] = io.In(0).dims[i];
  for (uint32_t i = 1; i < io.inputs; ++i) dims[p.axis] += io.In(i).dims[p.axis];
  return ShapeStatus(SetBchw(io.Out(0), dims[0], dims[1], dims[2], dims[3]));
}

Status LayerFlatten_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const NetTensor& in = io.In(0);
  const int64_t chw = ExtentTimes(ExtentTimes(in.dims[kDimC], in.dims[kDimH]), in.dims[kDimW]);
  return ShapeStatus(SetBchw(io.Out(0), in.dims[kDimB], chw, 1, 1));
}

Status LayerReshape_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerReshape>();
  const NetTensor& in = io.In(0);
  const uint32_t requested[4] = {p.b, p.c, p.h, p.w};
  int64_t resolved[4];
  // Held at 2^32 once past it: the inferred extent, a 32-bit count divided by it, is 0 then.
  int64_t known = 1;
  for (int i = 0; i < 4; ++i) {
    const int32_t r = static_cast<int32_t>(requested[i]);
    resolved[i] = r > 0 ? r : (r == 0 ? int64_t{in.dims[i]} : -1);
    if (resolved[i] > 0) known = ExtentTimes(known, resolved[i]);
  }
  const int32_t rd = static_cast<int32_t>(p.d);
  const int64_t d = rd > 0 ? rd : (rd == 0 ? int64_t{in.dims[kDimD]} : 1);
  known = ExtentTimes(known, d);
  // The input's element count, in the 32-bit arithmetic of stored models.
  const uint32_t total = in.dims[0] * in.dims[1] * in.dims[2] * in.dims[3] * in.dims[4];
  for (int64_t& r : resolved)
    if (r < 0) r = Div(total, known);
  NetTensor& out = io.Out(0);
  if (rd == 0) return ShapeStatus(SetBchw(out, resolved[0], resolved[1], resolved[2], resolved[3]));
  if (p.order == layout::kNcdhw || p.order == layout::kNdhwc)
    return ShapeStatus(SetBchw(out, resolved[0], resolved[1], resolved[2], resolved[3]) &&
                       SetExtent(out, kDimD, d));
  return ShapeStatus(SetBchw(out, resolved[0], resolved[1] * d, resolved[2], resolved[3]));
}

Status LayerPermute_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerPermute>();
  for (uint32_t axis : p.order)
    if (axis > 3) return kNnBadArgument;
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  for (int i = 0; i < 4; ++i) out.dims[i] = in.dims[p.order[i]];
  const auto strides = [](const NetTensor& t, uint32_t* s) {
    s[3] = 1;
    s[2] = t.dims[kDimW];
    s[1] = t.dims[kDimH] * t.dims[kDimW];
    s[0] = t.dims[kDimC] * s[1];
  };
  strides(in, p.in_strides);
  strides(out, p.out_strides);
  p.out_count = out.dims[kDimB] * p.out_strides[0];
  return kNnOk;
}

uint32_t LayerTranspose_PermRank(NetArena* net, uint32_t layer) {
  if (layer == 0) return 0xFFFFFFFFu;
  const auto& p = *At<LayerTranspose>(net, layer);
  uint32_t zeros = 0;
  for (uint32_t v : p.perm) zeros += v == 0;
  return zeros == 2 ? 4 : (zeros == 1 ? 5 : 0xFFFFFFFFu);
}

Status LayerTranspose_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerTranspose>();
  const uint32_t rank = LayerTranspose_PermRank(net, layer);
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  if (rank == 4) {
    for (int i = 0; i < 4; ++i)
      if (p.perm[i] > 3) return kNnBadArgument;
    for (int i = 0; i < 4; ++i) out.dims[i] = in.dims[p.perm[i]];
    return kNnOk;
  }
  if (rank != 5) return kNnBadArgument;
  for (uint32_t v : p.perm)
    if (v > 4) return kNnBadArgument;
  // perm is in the logical order N, C, D, H, W.
  for (int i = 0; i < 5; ++i)
    out.dims[kLogical5dToStored[i]] = in.dims[kLogical5dToStored[p.perm[i]]];
  return kNnOk;
}

Status LayerSlice_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, kAny)) return kNnBadArgument;
  auto& p = io.Params<LayerSlice>();
  const uint32_t n = p.count;
  if (n < 1 || n > kMaxSlices || p.axis > 4) return kNnBadArgument;
  const NetTensor& in = io.In(0);
  const bool five_d = in.dims[kDimD] != 1;
  const uint32_t* d = in.dims;
  if (five_d && (p.axis < 1 || p.axis > 4)) return kNnNotSupported;
  const uint32_t extent = d[p.axis];
  if (p.points[0] != 0 || p.points[1] != 0) {
    uint32_t previous = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      p.sizes[i] = p.points[i] - previous;
      previous = p.points[i];
    }
    p.sizes[n - 1] = extent - previous;
  } else {
    for (uint32_t i = 0; i < n; ++i) p.sizes[i] = extent / n;
  }
  uint32_t outer = 0, inner = 0;
  if (five_d) {
    (void)OuterInner5d(d, p.axis, &outer, &inner);  // the axis is 1 to 4 here
  } else {
    OuterInner4d(d, p.axis, &outer, &inner);
  }
  p.outer = outer;
  p.inner = inner;
  for (uint32_t i = 0; i < io.outputs; ++i) {
    NetTensor& out = io.Out(i);
    const int64_t size = i < n ? static_cast<int32_t>(p.sizes[i]) : 0;
    CopyDims(out, in, five_d ? 5 : 4);
    if ((five_d || p.axis < 4) && !SetExtent(out, static_cast<int>(p.axis), size))
      return kNnBadArgument;
  }
  return kNnOk;
}

Status LayerOp61_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp61>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  CopyDims(out, in);
  if (in.dims[kDimD] == 0) return kNnOk;
  const bool five_d = in.dims[kDimD] >= 2;
  const int slots = five_d ? 5 : 4;
  for (int k = 0; k < slots; ++k) {
    const int32_t a = p.axes[k];
    if (a < 0) continue;
    if (a > 4) return kNnBadArgument;
    const int dim = five_d ? kLogical5dToStored[a] : a;
    const int64_t extent = in.dims[dim];
    int64_t b = p.begin[a], e = p.end[a];
    const int64_t s = p.step[a];
    if (b < 0) b += extent + 1;
    if (e < 0) e += extent + 1;
    if (e > extent) e = extent;
    if (!SetExtent(out, dim, Div(s - 1 - b + e, s))) return kNnBadArgument;
  }
  return kNnOk;
}

Status LayerTile_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerTile>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  if ((p.repeat_b | p.repeat_c | p.repeat_h | p.repeat_w) == 0)
    return ShapeStatus(SetBchw(out, p.out_b, p.out_c, p.out_h, p.out_w) &&
                       SetExtent(out, kDimD, p.out_d == 0 ? 1 : p.out_d));
  const uint32_t* d = in.dims;
  const bool ok = SetBchw(out, ExtentTimes(d[0], p.repeat_b), ExtentTimes(d[1], p.repeat_c),
                          ExtentTimes(d[2], p.repeat_h), ExtentTimes(d[3], p.repeat_w));
  if (!ok) return kNnBadArgument;
  if (p.repeat_d != 0) return ShapeStatus(SetExtent(out, kDimD, ExtentTimes(d[kDimD], p.repeat_d)));
  return kNnOk;
}

namespace {

// Depth to space: C / s^2, H * s, W * s. Space to depth (into C or into B) the inverse.
enum class Rearrange { kDepthToSpace, kSpaceToChannels, kSpaceToBatch };

Status BlockRule(NetArena* net, uint32_t layer, uint32_t block, Rearrange kind) {
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const uint32_t* d = io.In(0).dims;
  const int64_t s = block, s2 = s * s;
  NetTensor& out = io.Out(0);
  if (kind == Rearrange::kDepthToSpace) {
    if (s2 == 0 || d[kDimC] % s2 != 0) return kNnBadArgument;
    return ShapeStatus(SetBchw(out, d[kDimB], d[kDimC] / s2, d[kDimH] * s, d[kDimW] * s));
  }
  if (s == 0 || d[kDimH] % s != 0 || d[kDimW] % s != 0) return kNnBadArgument;
  if (kind == Rearrange::kSpaceToChannels)
    return ShapeStatus(SetBchw(out, d[kDimB], d[kDimC] * s2, d[kDimH] / s, d[kDimW] / s));
  return ShapeStatus(SetBchw(out, d[kDimB] * s2, d[kDimC], d[kDimH] / s, d[kDimW] / s));
}

}  // namespace

Status LayerDepth2Space_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const auto& p = *At<LayerBlockRearrange>(net, layer);
  if (p.word_40 > 1) return kNnBadArgument;
  return BlockRule(net, layer, p.block, Rearrange::kDepthToSpace);
}

Status LayerOp86_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  return BlockRule(net, layer, At<LayerBlockFirst<68>>(net, layer)->block,
                   Rearrange::kDepthToSpace);
}

Status LayerOp29_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const auto& p = *At<LayerBlockRearrange>(net, layer);
  if (p.word_40 != 0) return kNnBadArgument;
  return BlockRule(net, layer, p.block, Rearrange::kSpaceToChannels);
}

Status LayerOp87_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  return BlockRule(net, layer, At<LayerBlockFirst<72>>(net, layer)->block,
                   Rearrange::kSpaceToBatch);
}

Status LayerOp26_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp26>();
  const uint32_t* d = io.In(0).dims;
  const int64_t dims[5] = {
      int64_t{d[0]} + p.b_before + p.b_after, int64_t{d[1]} + p.c_before + p.c_after,
      int64_t{d[2]} + p.h_before + p.h_after, int64_t{d[3]} + p.w_before + p.w_after,
      int64_t{d[4]} + p.d_before + p.d_after};
  return ShapeStatus(SetDims(io.Out(0), dims));
}

Status LayerOp68_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp68>();
  const uint32_t* d = io.In(0).dims;
  return ShapeStatus(SetBchw(
      io.Out(0), int64_t{d[0]} + p.b_before + p.b_after, int64_t{d[1]} + p.c_before + p.c_after,
      int64_t{d[2]} + p.h_before + p.h_after, int64_t{d[3]} + p.w_before + p.w_after));
}

namespace {

Status ExtentsRule(NetArena* net, uint32_t layer, const uint32_t* bchw) {
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  return ShapeStatus(SetBchw(io.Out(0), static_cast<int32_t>(bchw[0]),
                             static_cast<int32_t>(bchw[1]), static_cast<int32_t>(bchw[2]),
                             static_cast<int32_t>(bchw[3])));
}

}  // namespace

Status LayerOp30_InferShape(NetArena* net, uint32_t layer) {
  return layer == 0 ? kNnOk : ExtentsRule(net, layer, At<LayerOp30>(net, layer)->out);
}

Status LayerOp32_InferShape(NetArena* net, uint32_t layer) {
  return layer == 0 ? kNnOk : ExtentsRule(net, layer, At<LayerOp32>(net, layer)->out);
}

Status LayerOp82_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  if (!ShapeIoOf(net, layer).Counts(1, 1, 1, 1)) return kNnBadArgument;
  const uint32_t* d = ShapeIoOf(net, layer).In(0).dims;
  const uint32_t bchw[4] = {d[0], d[1], d[2], At<LayerOp82>(net, layer)->out_w};
  return ExtentsRule(net, layer, bchw);
}

Status LayerOp84_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  if (!ShapeIoOf(net, layer).Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = *At<LayerOp84>(net, layer);
  const uint32_t* d = ShapeIoOf(net, layer).In(0).dims;
  const uint32_t bchw[4] = {d[0], d[1], p.out_h, p.out_w};
  return ExtentsRule(net, layer, bchw);
}

Status LayerCopy4_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  CopyDims(io.Out(0), io.In(0), 4);
  return kNnOk;
}

Status LayerOp58_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, kAny, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp58>();
  if (p.must_be_one != 1) return kNnNotSupported;
  NetTensor& out = io.Out(0);
  CopyDims(out, io.In(0));
  return ShapeStatus(SetExtent(out, kDimC, int64_t{out.dims[kDimC]} + p.channels_added));
}

Status LayerOp111_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 2, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerAxisValue>();
  const NetTensor& a = io.In(0);
  const NetTensor& b = io.In(1);
  if (a.dims[kDimD] != 1 || b.dims[kDimD] != 1 || p.axis > 4) return kNnBadArgument;
  NetTensor& out = io.Out(0);
  CopyDims(out, a);
  out.dims[p.axis] = b.dims[p.axis];
  if (p.value == 4) {
    const uint32_t c = out.dims[kDimC], h = out.dims[kDimH], w = out.dims[kDimW];
    out.dims[kDimC] = w;
    out.dims[kDimH] = c;
    out.dims[kDimW] = h;
  }
  return kNnOk;
}

Status LayerOp112_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 2, 2)) return kNnBadArgument;
  const auto& p = io.Params<LayerAxisValue>();
  if (p.axis > 4) return kNnBadArgument;
  for (uint32_t i = 0; i < 2; ++i) {
    CopyDims(io.Out(i), io.In(0));
    if (!SetExtent(io.Out(i), static_cast<int>(p.axis), static_cast<int32_t>(p.value)))
      return kNnBadArgument;
  }
  return kNnOk;
}

Status LayerOp113_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 2, 1, 1)) return kNnBadArgument;
  const uint32_t* d = io.In(0).dims;
  return ShapeStatus(SetBchw(io.Out(0), d[kDimB],
                             static_cast<int32_t>(io.Params<LayerOp113>().out_c), d[kDimH],
                             d[kDimW]));
}

Status LayerOp114_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 2, 2)) return kNnBadArgument;
  if (io.Params<LayerOp114>().axis != 1) return kNnBadArgument;
  for (uint32_t i = 0; i < 2; ++i) {
    CopyDims(io.Out(i), io.In(0));
    io.Out(i).dims[kDimC] = 1;
  }
  return kNnOk;
}

}  // namespace orvnn
