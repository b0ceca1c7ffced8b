// Shape rules of the sliding-window and resampling layers: convolution, deconvolution,
// pooling (4-D and 5-D), unpooling, upsampling and the two resizes.
#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"

namespace orvnn {
namespace {

// Products of an axis's values are held at 2^40, past any sum of three 32-bit extents or
// paddings that they enter, so that a held window or output is refused as the exact one is.
constexpr int64_t kAxisHeld = int64_t{1} << 40;

// Extents and parameters are widened to signed 64-bit values, so the differences taken below can
// go negative and be tested instead of wrapping.
struct Axis {
  int64_t n, k, s, d;  // input extent, kernel, stride, dilation
  // The reach of a dilated kernel is (k - 1) d + 1: k = 3 with d = 2 spans 5. A kernel of 0 takes
  // the same formula written out as 1 - d, because ExtentTimes accepts only non-negative factors.
  int64_t Effective() const { return k < 1 ? 1 - d : ExtentTimes(k - 1, d, kAxisHeld) + 1; }
  // (n - 1) s, the span of a deconvolution's input strides.
  int64_t Spread() const { return n < 1 ? -s : ExtentTimes(n - 1, s, kAxisHeld); }
};

// Mode 1 writes the split total padding; mode 2 zeroes; 0 and 3 keep. False for a mode > 3.
bool ApplyPadMode(uint32_t mode, const Axis& axis, uint32_t* before, uint32_t* after) {
  // The mode is tested before anything is written, so a refused mode leaves both paddings as they
  // were.
  if (mode > pad_mode::kExplicit3) return false;
  if (mode == pad_mode::kSame) {
    // An odd total puts the extra element after the data. With n = 8, k = 3, s = 2 the remainder
    // is 0, the total is 3 - 2 = 1, and the split is 0 before and 1 after; WindowCount then gives
    // (8 + 1 - 3) / 2 + 1 = 4.
    const int64_t total = SamePadding(axis.n, axis.Effective(), axis.s);
    *before = static_cast<uint32_t>(total / 2);
    *after = static_cast<uint32_t>(total - total / 2);
  } else if (mode == pad_mode::kValid) {
    *before = *after = 0;
  }
  return true;
}

// (before + n + after - e) / s + 1; a kernel larger than the padded input has no window.
int64_t WindowCount(const Axis& axis, int64_t before, int64_t after) {
  // The span is the distance the kernel can still travel once it sits at the start of the padded
  // input. It must be tested before the division: truncation toward zero would turn a span of -1
  // with stride 2 into 0, and the + 1 would then report a window that does not fit. A zero stride
  // gives one window through Div.
  const int64_t span = before + axis.n + after - axis.Effective();
  if (span < 0) return 0;
  return Div(span, axis.s) + 1;
}

// Pooling's count for one axis under its rounding convention.
int64_t PoolCount(uint32_t convention, bool ceil, bool any_pad, const Axis& a, int64_t before,
                  int64_t after) {
  // Pooling has no dilation, so the plain kernel takes the place of the effective one. The 0
  // returned for a negative span is later refused by SetExtent.
  const int64_t span = before + a.n + after - a.k;
  if (span < 0) return 0;
  // Here q is the span divided by the stride, rounded up, and q * s is where window number q
  // starts. If the layer is padded and that start lies at or past the end of the real input, the
  // window would see only trailing padding and is dropped. For n = 5, k = 2, s = 2 and padding 1 +
  // 1, the span is 5 and q = 3; the start 6 reaches 1 + 5, so the count is 3, not 4.
  if (convention == pool_convention::kCeilLastWindow) {
    const int64_t q = Div(span + a.s - 1, a.s);
    return any_pad && q * a.s >= before + a.n ? q : q + 1;
  }
  // Rounding up adds a window that is only partly filled: n = 6, k = 3, s = 2 without padding has
  // span 3, which gives 3 windows here and 2 by the truncating line below.
  if (convention >= 2 && convention <= 4 && ceil) return Div(span + a.s - 1, a.s) + 1;
  return Div(span, a.s) + 1;
}

// Pooling's padding mode under convention 1 (no dilation). False for a mode > 3.
bool ApplyPoolPadMode(uint32_t mode, const Axis& a, uint32_t* before, uint32_t* after) {
  // A dilation of 1 makes Effective() return the kernel itself, which matches the span PoolCount
  // uses.
  return ApplyPadMode(mode, Axis{a.n, a.k, a.s, 1}, before, after);
}

// Conventions 0, 2, 3 and 4 take the stored paddings as they stand and ignore the padding mode.
// Those above 4 behave as 1, and callers map them to 1 before calling PoolCount.
bool UsesPadModes(uint32_t convention) { return convention == 1 || convention > 4; }

}  // namespace

Status LayerConvolution_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  // The optional second and third inputs pass the count check but have no influence on the shape.
  if (!io.Counts(1, 3, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerConvolution>();
  const NetTensor& in = io.In(0);
  const Axis h{in.dims[kDimH], p.i32KernelH, p.i32StrideH, p.i32DilationH};
  const Axis w{in.dims[kDimW], p.i32KernelW, p.i32StrideW, p.i32DilationW};
  // The resolved paddings are written back into the layer's record, and the window counts below
  // read them from there, so this must come first. In "same" mode they are derived again from the
  // current input extents on each call.
  if (!ApplyPadMode(p.i32PadMode, h, &p.i32PadTop, &p.i32PadBottom) ||
      !ApplyPadMode(p.i32PadMode, w, &p.i32PadLeft, &p.i32PadRight))
    return kNnBadArgument;
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  // The chain stops at the first refused extent, so after a failure the output dims may be partly
  // updated and must not be used.
  const bool ok = SetExtent(out, kDimC, p.i32NumOutput) &&
                  SetExtent(out, kDimH, WindowCount(h, p.i32PadTop, p.i32PadBottom)) &&
                  SetExtent(out, kDimW, WindowCount(w, p.i32PadLeft, p.i32PadRight));
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerDeConv_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 2, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerDeConv>();
  const NetTensor& in = io.In(0);
  const Axis h{in.dims[kDimH], p.kernel_h, p.stride_h, p.dilation_h};
  const Axis w{in.dims[kDimW], p.kernel_w, p.stride_w, p.dilation_w};
  Paddings pad = p.pad;  // packed record: work on a copy
  if (!ApplyPadMode(p.pad_mode, h, &pad.top, &pad.bottom) ||
      !ApplyPadMode(p.pad_mode, w, &pad.left, &pad.right))
    return kNnBadArgument;
  // The copy goes back only once both axes have accepted the mode.
  p.pad = pad;
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  // The inverse of a convolution's extent: (n - 1) s plus the effective kernel, less both
  // paddings, plus the extra rows. For n = 4, k = 3, s = 2, d = 1, padding 1 + 1 and one extra row
  // it is 3 - 1 + 6 - 1 + 1 = 8. The sum starts from a 64-bit term, so paddings larger than the
  // rest give a negative value that SetExtent refuses.
  const int64_t oh =
      h.Effective() - pad.top + h.Spread() - pad.bottom + p.extra_rows_1 + p.extra_rows_2;
  const int64_t ow =
      w.Effective() - pad.left + w.Spread() - pad.right + p.extra_cols_1 + p.extra_cols_2;
  const bool ok =
      SetExtent(out, kDimC, p.num_output) && SetExtent(out, kDimH, oh) && SetExtent(out, kDimW, ow);
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerPooling_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, kAny)) return kNnBadArgument;
  auto& p = io.Params<LayerPooling>();
  const NetTensor& in = io.In(0);
  // Global pooling stores the input extents as the kernel, before the axes copy it. The record
  // keeps them, so LayerPooling_GetPadding later sees the real window size. Without padding the
  // span is 0 and each axis yields one window.
  if (p.global != 0) {
    p.kernel_h = in.dims[kDimH];
    p.kernel_w = in.dims[kDimW];
  }
  const Axis h{in.dims[kDimH], p.kernel_h, p.stride_h, 1};
  const Axis w{in.dims[kDimW], p.kernel_w, p.stride_w, 1};
  if (UsesPadModes(p.convention) && (!ApplyPoolPadMode(p.pad_mode, h, &p.pad.top, &p.pad.bottom) ||
                                     !ApplyPoolPadMode(p.pad_mode, w, &p.pad.left, &p.pad.right)))
    return kNnBadArgument;
  // This is read after the padding mode has been applied, and it joins all four sides: padding on
  // one axis also turns on the last-window test of the other.
  const bool any_pad = p.pad.top | p.pad.left | p.pad.bottom | p.pad.right;
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  out.dims[kDimC] = in.dims[kDimC];
  const uint32_t convention = UsesPadModes(p.convention) ? 1 : p.convention;
  const bool ok =
      SetExtent(out, kDimH, PoolCount(convention, p.ceil, any_pad, h, p.pad.top, p.pad.bottom)) &&
      SetExtent(out, kDimW, PoolCount(convention, p.ceil, any_pad, w, p.pad.left, p.pad.right));
  if (!ok) return kNnBadArgument;
  // The second output takes the dims of the first; further outputs are accepted but not written.
  if (io.outputs >= 2) CopyDims(io.Out(1), out);
  return kNnOk;
}

PoolingPadding LayerPooling_GetPadding(NetArena* net, uint32_t layer) {
  PoolingPadding result{};
  if (layer == 0) return result;
  const ShapeIo io = ShapeIoOf(net, layer);
  const auto& p = io.Params<LayerPooling>();
  // In these cases the stored paddings place the windows and nothing counts toward the divisor, as
  // counted stays zero.
  if (p.convention == 1 || (p.convention != 0 && p.exclude_pad != 0)) {
    result.placement = p.pad;
    return result;
  }
  // Otherwise the stored padding counts in full, while the right and bottom placement is worked
  // out from the extents.
  result.counted = p.pad;
  result.placement.left = p.pad.left;
  result.placement.top = p.pad.top;
  if (io.inputs < 1 || io.outputs < 1) return result;
  const NetTensor& in = io.In(0);
  const NetTensor& out = io.Out(0);
  // The end of the last window minus the end of the input, so the output dims must already be
  // inferred. With input 6, kernel 3, stride 2, no padding and output 3 it is 2 * 2 - 6 - 0 + 3 =
  // 1: rounding up made the last window reach one column past the border.
  result.placement.right =
      (out.dims[kDimW] - 1) * p.stride_w - in.dims[kDimW] - p.pad.left + p.kernel_w;
  result.placement.bottom =
      (out.dims[kDimH] - 1) * p.stride_h - in.dims[kDimH] - p.pad.top + p.kernel_h;
  return result;
}

Status LayerOp57_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerOp57>();
  const NetTensor& in = io.In(0);
  const Axis d{in.dims[kDimD], p.kernel_d, p.stride_d, p.dilation_d};
  const Axis h{in.dims[kDimH], p.kernel_h, p.stride_h, p.dilation_h};
  const Axis w{in.dims[kDimW], p.kernel_w, p.stride_w, p.dilation_w};
  // One mode serves all three axes, but each resolves its own paddings. A depth of 5 with k = 3, d
  // = 2, s = 1 in "same" mode has effective kernel 5 and total 4, split 2 + 2, and keeps its depth
  // of 5.
  if (!ApplyPadMode(p.pad_mode, h, &p.pad_before_h, &p.pad_after_h) ||
      !ApplyPadMode(p.pad_mode, w, &p.pad_before_w, &p.pad_after_w) ||
      !ApplyPadMode(p.pad_mode, d, &p.pad_before_d, &p.pad_after_d))
    return kNnBadArgument;
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  const bool ok = SetExtent(out, kDimC, p.num_output) &&
                  SetExtent(out, kDimH, WindowCount(h, p.pad_before_h, p.pad_after_h)) &&
                  SetExtent(out, kDimW, WindowCount(w, p.pad_before_w, p.pad_after_w)) &&
                  SetExtent(out, kDimD, WindowCount(d, p.pad_before_d, p.pad_after_d));
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerOp65_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, kAny)) return kNnBadArgument;
  auto& p = io.Params<LayerOp65>();
  const NetTensor& in = io.In(0);
  // As in LayerPooling_InferShape, the kernel is replaced in the record before the axes are built,
  // here with depth as well.
  if (p.global != 0) {
    p.kernel_d = in.dims[kDimD];
    p.kernel_h = in.dims[kDimH];
    p.kernel_w = in.dims[kDimW];
  }
  const Axis d{in.dims[kDimD], p.kernel_d, p.stride_d, 1};
  const Axis h{in.dims[kDimH], p.kernel_h, p.stride_h, 1};
  const Axis w{in.dims[kDimW], p.kernel_w, p.stride_w, 1};
  if (UsesPadModes(p.convention) &&
      (!ApplyPoolPadMode(p.pad_mode, d, &p.pad_before_d, &p.pad_after_d) ||
       !ApplyPoolPadMode(p.pad_mode, h, &p.pad_before_h, &p.pad_after_h) ||
       !ApplyPoolPadMode(p.pad_mode, w, &p.pad_before_w, &p.pad_after_w)))
    return kNnBadArgument;
  // One flag covers all six sides. An unpadded axis with n = 4, k = 1, s = 2 counts 3 windows
  // under the last-window convention when nothing is padded, but 2 as soon as another axis is.
  const bool any_pad = p.pad_before_d | p.pad_before_h | p.pad_before_w | p.pad_after_d |
                       p.pad_after_h | p.pad_after_w;
  const uint32_t convention = UsesPadModes(p.convention) ? 1 : p.convention;
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  out.dims[kDimC] = in.dims[kDimC];
  const bool ok =
      SetExtent(out, kDimD,
                PoolCount(convention, p.ceil, any_pad, d, p.pad_before_d, p.pad_after_d)) &&
      SetExtent(out, kDimH,
                PoolCount(convention, p.ceil, any_pad, h, p.pad_before_h, p.pad_after_h)) &&
      SetExtent(out, kDimW,
                PoolCount(convention, p.ceil, any_pad, w, p.pad_before_w, p.pad_after_w));
  if (!ok) return kNnBadArgument;
  if (io.outputs >= 2) CopyDims(io.Out(1), out);
  return kNnOk;
}

Status LayerUnpooling_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(2, 2, 1, kAny)) return kNnBadArgument;
  auto& p = io.Params<LayerUnpooling>();
  const NetTensor& in = io.In(0);
  // Read as signed, a size below 1 means "derive it". Either one triggers this, and both are then
  // overwritten. The results stay in the record, so a later call with positive sizes uses them
  // without looking at the input extents again.
  if (static_cast<int32_t>(p.out_h) < 1 || static_cast<int32_t>(p.out_w) < 1) {
    p.out_h = p.factor_h * in.dims[kDimH] - p.rows_removed;
    p.out_w = p.factor_w * in.dims[kDimW] - p.cols_removed;
  }
  NetTensor& out = io.Out(0);
  out.dims[kDimB] = in.dims[kDimB];
  out.dims[kDimC] = in.dims[kDimC];
  // The signed reading turns a difference that wrapped below zero into a negative extent, which is
  // refused: 2 * 1 - 3 reads as -1.
  const bool ok = SetExtent(out, kDimH, static_cast<int32_t>(p.out_h)) &&
                  SetExtent(out, kDimW, static_cast<int32_t>(p.out_w));
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerUpSample_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerUpSample>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  CopyDims(out, in, 2);
  // The product is held at 2^32 when it passes that, as 70000 * 70000 does, so SetExtent refuses
  // it instead of seeing a wrapped value. A factor of 0 is refused as well.
  const bool ok = SetExtent(out, kDimH, ExtentTimes(in.dims[kDimH], p.factor)) &&
                  SetExtent(out, kDimW, ExtentTimes(in.dims[kDimW], p.factor));
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerOp56_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerOp56>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  CopyDims(out, in, 2);
  const bool ok = SetExtent(out, kDimH, ExtentTimes(in.dims[kDimH], p.factor_h)) &&
                  SetExtent(out, kDimW, ExtentTimes(in.dims[kDimW], p.factor_w)) &&
                  SetExtent(out, kDimD, ExtentTimes(in.dims[kDimD], p.factor_d));
  return ok ? kNnOk : kNnBadArgument;
}

namespace {

// trunc(float(n) / ratio), as the stored models' float arithmetic gives it.
int64_t ByRatio(uint32_t n, float ratio) {
  // The range test comes before the cast because converting an infinity or NaN to an integer is
  // undefined. A zero ratio, a NaN or a quotient below 1 therefore gives 0, which SetExtent
  // refuses; 7 / 2.0 gives 3.
  const float v = static_cast<float>(n) / ratio;
  return v >= 1.0f && v < 2147483648.0f ? static_cast<int64_t>(v) : 0;
}

}  // namespace

Status LayerResizeBilinear_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 2, 1, 1)) return kNnBadArgument;
  const auto& p = io.Params<LayerResizeBilinear>();
  NetTensor& out = io.Out(0);
  // With two inputs the second serves as the shape reference: its first four dims are copied as
  // they are, and sizes and ratios in the record are ignored.
  if (io.inputs == 2) {
    CopyDims(out, io.In(1), 4);
    return kNnOk;
  }
  const NetTensor& in = io.In(0);
  CopyDims(out, in, 2);
  // One non-zero size is enough to switch the ratios off for both axes, so a size left at 0 beside
  // it is refused.
  const bool explicit_size = p.out_h != 0 || p.out_w != 0;
  const float ratio_h = p.ratio_h, ratio_w = p.ratio_w;
  const bool ok =
      SetExtent(out, kDimH, explicit_size ? p.out_h : ByRatio(in.dims[kDimH], ratio_h)) &&
      SetExtent(out, kDimW, explicit_size ? p.out_w : ByRatio(in.dims[kDimW], ratio_w));
  return ok ? kNnOk : kNnBadArgument;
}

Status LayerResizeNearestNeighbor_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  const ShapeIo io = ShapeIoOf(net, layer);
  if (!io.Counts(1, 1, 1, 1)) return kNnBadArgument;
  auto& p = io.Params<LayerResizeNearestNeighbor>();
  const NetTensor& in = io.In(0);
  NetTensor& out = io.Out(0);
  CopyDims(out, in, 2);
  int64_t oh = p.out_h, ow = p.out_w;
  // Ratios apply only when both sizes are 0. A requested pair wins if either member is non-zero;
  // otherwise the record's working ratios are used, which must be read here because the end of
  // this rule overwrites them.
  if (oh == 0 && ow == 0) {
    const bool requested = p.requested_ratio_h != 0.0f || p.requested_ratio_w != 0.0f;
    oh = ByRatio(in.dims[kDimH], requested ? p.requested_ratio_h : p.ratio_h);
    ow = ByRatio(in.dims[kDimW], requested ? p.requested_ratio_w : p.ratio_w);
  }
  // Refusing bad extents first guarantees that the divisions by foh and fow below never see zero
  // in mode 0.
  if (!SetExtent(out, kDimH, oh) || !SetExtent(out, kDimW, ow)) return kNnBadArgument;
  const float fh = static_cast<float>(in.dims[kDimH]), fw = static_cast<float>(in.dims[kDimW]);
  const float foh = static_cast<float>(oh), fow = static_cast<float>(ow);
  // Mode 1 maps the last output element onto the last input element: input 5 and output 9 give 4 /
  // 8 = 0.5. Mode 0 divides whole extents, so a truncated output changes the ratio: 7 at ratio 2
  // gives 3, and the stored ratio becomes 7 / 3. Other modes leave it alone.
  if (p.ratio_mode == 1) {
    p.ratio_h = (fh - 1.0f) / (foh - 1.0f);  // infinite for an output extent of 1
    p.ratio_w = (fw - 1.0f) / (fow - 1.0f);
  } else if (p.ratio_mode == 0) {
    p.ratio_h = fh / foh;
    p.ratio_w = fw / fow;
  }
  return kNnOk;
}

}  // namespace orvnn
