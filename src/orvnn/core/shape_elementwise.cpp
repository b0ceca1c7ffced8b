// Shape rules of the element-wise, activation, normalisation, product, conversion and
// detection layers.
#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"

namespace orvnn {
namespace {

Status CopyRule(NetArena* net, uint32_t layer, uint32_t min_in, uint32_t max_in, int dims) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(min_in, max_in, 1, 1)) return kNnBadArgument;
  CopyDims(io.Out(0), io.In(0), dims);
  return kNnOk;
}

}  // namespace

Status LayerCopy5_InferShape(NetArena* net, uint32_t layer) {
  return CopyRule(net, layer, 1, 1, 5);
}
Status LayerCopyFirstOf2_InferShape(NetArena* net, uint32_t layer) {
  return CopyRule(net, layer, 2, 2, 5);
}
Status LayerCopyFirstOf3_InferShape(NetArena* net, uint32_t layer) {
  return CopyRule(net, layer, 3, 3, 5);
}
Status LayerNothing_InferShape(NetArena*, uint32_t) { return kNnOk; }

Status LayerClamp_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, kAny)) return kNnBadArgument;
  CopyDims(io.Out(0), io.In(0), 4);
  return kNnOk;
}

Status LayerEltwise_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, kAny, 1, 1)) return kNnBadArgument;
  uint32_t dims[5] = {};
  for (uint32_t i = 0; i < io.inputs; ++i)
    for (int k = 0; k < 5; ++k) dims[k] = std::max(dims[k], io.In(i).dims[k]);
  if (io.In(0).dims[kDimB] != dims[kDimB]) return kNnBatchMismatch;
  NetTensor& out = io.Out(0);
  for (int k = 0; k < 5; ++k)
    if (!SetExtent(out, k, static_cast<int32_t>(dims[k]))) return kNnBadArgument;
  return kNnOk;
}

Status LayerAxpy_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 3, 1, 1)) return kNnBadArgument;
  const uint32_t* a = io.In(0).dims;
  const uint32_t* x = io.In(1).dims;
  return ShapeStatus(SetBchw(io.Out(0), a[kDimB], a[kDimC], std::max(a[kDimH], x[kDimH]),
                             std::max(a[kDimW], x[kDimW])));
}

Status LayerSoftmax_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerSoftmax>();
  const uint32_t* d = io.In(0).dims;
  NetTensor& out = io.Out(0);
  if (d[kDimD] == 1) {
    if (p.axis > 3) return kNnBadArgument;
    OuterInner4d(d, p.axis, &p.outer, &p.inner);
    CopyDims(out, io.In(0), 4);
    return kNnOk;
  }
  uint32_t outer = 0, inner = 0;
  if (!OuterInner5d(d, p.axis, &outer, &inner)) return kNnNotSupported;
  p.outer = outer;
  p.inner = inner;
  CopyDims(out, io.In(0));
  return kNnOk;
}

Status LayerReduction_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerReduction>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  CopyDims(out, in);
  const auto flags = [&](uint32_t b, uint32_t c, uint32_t h, uint32_t w, uint32_t d) {
    return p.reduce[0] == b && p.reduce[1] == c && p.reduce[2] == h && p.reduce[3] == w &&
           p.reduce[4] == d;
  };
  if (flags(0, 1, 0, 0, 0)) {
    out.dims[kDimC] = 1;
    return kNnOk;
  }
  // A five-dimensional input names its flags N, C, D, H, W.
  const bool five_d = in.dims[kDimD] != 1;
  const bool hw = five_d ? flags(0, 0, 0, 1, 1) : flags(0, 0, 1, 1, 0);
  const bool w_only = five_d ? flags(0, 0, 0, 0, 1) : flags(0, 0, 0, 1, 0);
  const bool h_only = five_d ? flags(0, 0, 0, 1, 0) : flags(0, 0, 1, 0, 0);
  if (hw) {
    out.dims[kDimH] = out.dims[kDimW] = 1;
  } else if (w_only) {
    out.dims[kDimW] = 1;
  } else if (h_only) {
    out.dims[kDimH] = 1;
  } else {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status LayerArgMax_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  NetTensor& out = io.Out(0);
  CopyDims(out, io.In(0));
  switch (io.Params<LayerArgMax>().axis_code) {
    case 1:
      out.dims[kDimC] = 1;
      return kNnOk;
    case 3:
      out.dims[kDimW] = 1;
      return kNnOk;
    case 7:
      out.dims[kDimH] = 1;
      out.dims[kDimW] = 3;
      out.dims[kDimD] = 1;
      return kNnOk;
    default:
      return kNnBadArgument;
  }
}

Status LayerInnerProduct_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerInnerProduct>();
  const uint32_t* d = io.In(0).dims;
  NetTensor& out = io.Out(0);
  if (d[kDimW] == p.row_width)
    return ShapeStatus(SetBchw(out, d[kDimB], d[kDimC], d[kDimH], static_cast<int32_t>(p.out_n)));
  return ShapeStatus(SetBchw(out, d[kDimB], static_cast<int32_t>(p.out_c),
                             static_cast<int32_t>(p.out_h), static_cast<int32_t>(p.out_w)));
}

Status LayerMatMul_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 2, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerMatMul>();
  const uint32_t* a = io.In(0).dims;
  NetTensor& out = io.Out(0);
  const int64_t n = static_cast<int32_t>(p.n);
  switch (p.order) {
    case 0: {
      const uint32_t* b = io.In(io.inputs == 2 ? 1 : 0).dims;
      if (a[kDimB] != b[kDimB] || a[kDimC] != b[kDimC] || a[kDimW] != b[kDimH])
        return kNnBadArgument;
      return ShapeStatus(SetBchw(out, a[kDimB], a[kDimC], a[kDimH], b[kDimW]));
    }
    case 1:
      return ShapeStatus(SetBchw(out, a[kDimB], a[kDimC], n, a[kDimW]));
    case 2:
      if (a[kDimC] == 1) return ShapeStatus(SetBchw(out, a[kDimB], 1, a[kDimH], n));
      if (a[kDimH] != 1 || a[kDimW] != 1) return kNnBadArgument;
      return ShapeStatus(SetBchw(out, a[kDimB], 1, 1, n));
    default:
      return kNnBadArgument;
  }
}

namespace {

// The fixed-point conversions check no counts and use the first input and output.
Status FixPointRule(NetArena* net, uint32_t layer, int sign) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (io.inputs < 1 || io.outputs < 1) return kNnBadArgument;
  const auto& p = io.Params<LayerFixPoint>();
  NetTensor& out = io.Out(0);
  CopyDims(out, io.In(0));
  if (p.kind != kFixPointPadKind) return kNnOk;
  const int64_t h = out.dims[kDimH] + sign * (int64_t{p.rows[0]} + p.rows[1]);
  const int64_t w = out.dims[kDimW] + sign * (int64_t{p.cols[0]} + p.cols[1]);
  return ShapeStatus(SetExtent(out, kDimH, h) && SetExtent(out, kDimW, w));
}

}  // namespace

Status LayerFixPoint_InferShape(NetArena* net, uint32_t layer) {
  return FixPointRule(net, layer, +1);
}
Status LayerUnfixPoint_InferShape(NetArena* net, uint32_t layer) {
  return FixPointRule(net, layer, -1);
}

Status LayerPriorBox_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 2, 1, 1)) return kNnBadArgument;
  const uint32_t* d = io.In(0).dims;
  const int64_t cells =
      ExtentTimes(ExtentTimes(d[kDimH], d[kDimW]), io.Params<LayerPriorBox>().priors_per_location);
  if (cells < 1) return kNnBadArgument;
  return ShapeStatus(SetBchw(io.Out(0), 1, 2, cells * 4, 1));
}

Status LayerDetectionOutput_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(3, 3, 1, 1)) return kNnBadArgument;
  return ShapeStatus(SetBchw(io.Out(0), 1, 1, io.Params<LayerDetectionOutput>().keep_top_k, 7));
}

Status LayerOp54_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(3, 3, 1, kAny)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp54>();
  const uint32_t* d = io.In(2).dims;
  const int64_t divisor = p.divisor_plus_one != 0 ? int64_t{d[kDimC]} + 1 : d[kDimC];
  return ShapeStatus(SetBchw(io.Out(0), static_cast<int32_t>(p.out_b),
                             Div(static_cast<int32_t>(p.c_dividend), divisor), d[kDimH], d[kDimW]));
}

Status LayerOp103_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 2, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp103>();
  return ShapeStatus(SetBchw(io.Out(0), io.In(1).dims[kDimB], io.In(0).dims[kDimC],
                             static_cast<int32_t>(p.out_h), static_cast<int32_t>(p.out_w)));
}

Status LayerOp107_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 2, 1, 1)) return kNnBadArgument;
  const NetTensor* source = io.inputs == 2 ? &io.In(1) : io.Owned(0);
  if (source == nullptr) return kNnOk;
  NetTensor& out = io.Out(0);
  CopyDims(out, io.In(0), 2);
  const uint32_t* s = source->dims;
  if (s[kDimW] == 2) {
    out.dims[kDimH] = s[kDimC];
    out.dims[kDimW] = s[kDimH];
    return kNnOk;
  }
  if (s[kDimW] != 3) return kNnBadArgument;
  out.dims[kDimD] = s[kDimC];
  out.dims[kDimH] = s[kDimD];
  out.dims[kDimW] = s[kDimH];
  return kNnOk;
}

}  // namespace orvnn
