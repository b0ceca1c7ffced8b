// The ReLU, ReLU6 and PReLU operators and their kernels. Every kernel reads a position
// before writing it, so input and output may share memory.
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/layers/requantise_u8.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

// Applies the rectifiers to whole tensors or to a slice of channels. A forward function finds the
// layer's input and output in the arena, tests them with Ready and hands float data to
// FloatBatches or 8-bit data to QuantBatches, which call their kernel once per batch item.
// mf_OrvN_ReluChannels_FL takes the same float path for a channel range and picks the variant from
// the class of the layer's operator record. The kernels keep no state between calls, and the
// descriptors at the end put the forward functions in the run slot.
constexpr float kRelu6Limit = 6.0f;
// The 8-bit rectifier's multiplier carries 22 fraction bits.
constexpr int kQuantFractionBits = 22;
// Shifts beyond this would leave the 64-bit accumulator.
constexpr int32_t kMaxShift = 62;

constexpr const char* kReluTag = "mf_OrvN_ReLU_forward";
constexpr const char* kRelu6Tag = "mf_OrvN_ReLU6_forward";
constexpr const char* kPReluTag = "mf_OrvN_PReLU_forward";

using layers::Clamp255;

// y = x > 0 ? x : s x over n values, a vector at a time: the branch a value of either sign takes
// would stall a plain loop on mixed signs. x and y may be one.
void LeakyRow(const float* x, float* y, int32_t n, float s) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const auto zero = hn::Zero(d), slope = hn::Set(d, s);
  int32_t i = 0;
  // Whole vectors only: with 4 lanes and n = 10 this loop covers 0 to 7 and the scalar loop below
  // finishes 8 and 9.
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, x + i);
    // The comparison is strict and false for NaN, so zero and NaN take the slope product, as in
    // the scalar loop. Both loops must keep the same test, or a result would depend on its
    // position in the row.
    hn::StoreU(hn::IfThenElse(hn::Gt(v, zero), v, hn::Mul(slope, v)), d, y + i);
  }
  for (; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] : s * x[i];
}

// Unlike the shared rounding shift, the rectifier's clamps the shift to what the 64-bit
// accumulator holds and takes the signed shift of its argument record.
int64_t RoundingShift(int64_t acc, int32_t shift) {
  shift = std::min(shift, kMaxShift);
  // Zero and negative shifts leave the value as it is; the rounding term below would otherwise be
  // a shift by a negative count, which is undefined.
  if (shift <= 0) return acc;
  // Adding half and shifting down rounds to nearest with ties going up: 6 by 2 bits gives 8 >> 2 =
  // 2, and -6 gives -4 >> 2 = -1.
  return (acc + (int64_t{1} << (shift - 1))) >> shift;
}

// The input-to-output scale ratio with 22 fraction bits, truncated toward zero. 64-bit, so
// that ratios above 2 (and their products with 8-bit differences) do not wrap.
int64_t RatioMultiplier(float in_scale, float out_scale) {
  // Scales of 0.5 in and 0.25 out give 2 x 4194304 = 8388608.
  const float m = in_scale / out_scale * static_cast<float>(1 << kQuantFractionBits);
  // Only NaN differs from itself; 0 / 0 from two zero scales ends here.
  if (!(m == m)) return 0;
  // Converting a float outside the int64 range is undefined, so infinity and huge ratios are
  // replaced first. The substitute leaves room for a factor of up to 255.
  if (m >= 9.0e18f) return INT64_MAX / 256;
  if (m <= -9.0e18f) return -(INT64_MAX / 256);
  return static_cast<int64_t>(m);
}

ReluPlanes PlanesOf(const NetTensor& t) { return {t.dims[kDimW], t.dims[kDimH], t.dims[kDimC]}; }

// The first input and first output of a layer. Ready has to pass before either pointer is
// followed.
struct Tensors {
  const NetTensor* in;
  NetTensor* out;
};

Tensors IoOf(NetArena* net, uint32_t layer) {
  return {TensorAt(net, LayerInputTensor(net, layer, 0)),
          TensorAt(net, LayerOutputTensor(net, layer, 0))};
}

// The float path of the three operators over channels first .. first + count - 1: each batch
// through the kernel, statuses OR-ed. A slice is checked against the whole shapes first.
Status FloatBatches(const Tensors& io, const float* slopes, int32_t slope_count,
                    ReluVariant variant, uint32_t first, uint32_t count) {
  const uint32_t in_plane = CpuStrides(*io.in).channel;
  const uint32_t out_plane = CpuStrides(*io.out).channel;
  ReluPlanes in_shape = PlanesOf(*io.in), out_shape = PlanesOf(*io.out);
  // A full run leaves the shape comparison to the kernel, which reports a mismatch. A slice must
  // be compared here, because both channel counts are overwritten with count below and the kernel
  // could no longer see a difference.
  if (first != 0 || count != in_shape.channels) {
    // The bound is tested as count > channels - first, after first itself, so that no unsigned sum
    // can wrap: of 8 channels, first = 6 with count = 3 fails since 3 > 2.
    if (in_shape.width != out_shape.width || in_shape.height != out_shape.height ||
        in_shape.channels != out_shape.channels || first > in_shape.channels ||
        count > in_shape.channels - first)
      return kNnBadArgument;
    in_shape.channels = out_shape.channels = count;
    // Per-channel slopes move along with the slice: first = 4 and count = 2 hand over slopes 4 and
    // 5 and a slope count of 2, which the kernel requires to equal the channel count. A single
    // shared slope stays where it is.
    if (slope_count != 1) {
      slopes += first;
      slope_count = static_cast<int32_t>(count);
    }
  }
  Status status = kNnOk;
  for (uint32_t b = 0; b < io.out->dims[kDimB]; ++b) {
    // The step between batch items uses the tensor's own channel count, not in_shape.channels,
    // which may now be the slice's. With 8 channels of 100 elements, item 1 and first = 4 start at
    // 800 + 400 = 1200.
    const float* in = static_cast<const float*>(io.in->data) +
                      size_t{b} * io.in->dims[kDimC] * in_plane + size_t{first} * in_plane;
    float* out = static_cast<float*>(io.out->data) + size_t{b} * io.out->dims[kDimC] * out_plane +
                 size_t{first} * out_plane;
    // A refused item does not stop the loop. The kernel's refusals share one code, so OR-ing them
    // still yields that code.
    status |= mf_OrvN_Relu_Neon_FL(in, out, slopes, slope_count, in_shape, out_shape,
                                   static_cast<int32_t>(in_plane), variant);
  }
  return status;
}

Status FloatBatches(const Tensors& io, const float* slopes, int32_t slope_count,
                    ReluVariant variant) {
  return FloatBatches(io, slopes, slope_count, variant, 0, io.in->dims[kDimC]);
}

// The 8-bit path: one kernel call per batch; the first failure ends the run.
Status QuantBatches(const Tensors& io, int32_t mode, const int32_t* slopes, int32_t shift,
                    int32_t positive_mul, const char* step_message) {
  const uint32_t in_pitch = CpuStrides(*io.in).row, out_pitch = CpuStrides(*io.out).row;
  const uint32_t c = io.in->dims[kDimC], h = io.in->dims[kDimH], w = io.in->dims[kDimW];
  for (uint32_t b = 0; b < io.out->dims[kDimB]; ++b) {
    // The mode decides which fields count: rectifying uses the two scales and ignores slopes,
    // shift and positive_mul, while the slopes mode uses those three and its result does not
    // depend on the scales. Both use the zero points.
    const ReluQuantArgs args = {
        .channels = static_cast<int32_t>(c),
        .rows = static_cast<int32_t>(h),
        .columns = static_cast<int32_t>(w),
        .row_pitch = static_cast<int32_t>(in_pitch),
        .plane_stride = static_cast<int32_t>(h * in_pitch),
        .in = static_cast<const uint8_t*>(io.in->data) + size_t{b} * c * h * in_pitch,
        .out = static_cast<uint8_t*>(io.out->data) +
               size_t{b} * io.out->dims[kDimC] * io.out->dims[kDimH] * out_pitch,
        .in_scale = io.in->scale,
        .in_zero = io.in->zero_point,
        .out_scale = io.out->scale,
        .out_zero = io.out->zero_point,
        .mode = mode,
        .slopes = slopes,
        .shift = shift,
        .positive_mul = positive_mul,
    };
    const Status s = mf_OrvN_Relu_Neon_Quant(args);
    // Items before the failing one stay written and later ones are not touched.
    if (s != kNnOk) {
      OpReport("mf_OrvN_Relu_Neon_Quant", __LINE__, step_message);
      return s;
    }
  }
  return kNnOk;
}

bool Ready(const Tensors& io) {
  return io.in != nullptr && io.out != nullptr && io.in->data != nullptr && io.out->data != nullptr;
}

}  // namespace

Status mf_OrvN_Relu_Neon_FL(const float* in, float* out, const float* slopes, int32_t slope_count,
                            ReluPlanes in_shape, ReluPlanes out_shape, int32_t plane,
                            ReluVariant variant) {
  // slopes may not be null even for the variants whose result ignores it, since the loop below
  // loads a slope for each channel. Callers without slopes pass the address of one zero.
  if (in == nullptr || out == nullptr || slopes == nullptr) {
    OpReport("mf_OrvN_Relu_Neon_FL", __LINE__,
             "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p \n", static_cast<const void*>(in),
             static_cast<void*>(out), static_cast<const void*>(slopes));
    return kNnBadArgument;
  }
  const int32_t channels = static_cast<int32_t>(in_shape.channels);
  if (slope_count != 1 && slope_count != channels) {
    OpReport("mf_OrvN_Relu_Neon_FL", __LINE__, "iSlopeNum: %d, iInpImgChnl: %d, iSlopeNum: %d \n",
             slope_count, channels, slope_count);
    return kNnBadArgument;
  }
  if (in_shape.width != out_shape.width || in_shape.height != out_shape.height ||
      in_shape.channels != out_shape.channels) {
    OpReport("mf_OrvN_Relu_Neon_FL", __LINE__,
             "iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, iOutImgHgt: %d,  iInpImgChnl: %d, "
             "iOutImgChnl: %d\n",
             in_shape.width, out_shape.width, in_shape.height, out_shape.height, in_shape.channels,
             out_shape.channels);
    return kNnBadArgument;
  }
  // plane is both the distance between channels and the number of elements processed, for input
  // and output alike.
  for (int32_t c = 0; c < channels; ++c) {
    const float* x = in + size_t(c) * plane;
    float* y = out + size_t(c) * plane;
    const float s = slopes[slope_count == 1 ? 0 : c];
    // One loop per variant, so that each vectorises (the slopes one by hand).
    switch (variant) {
      case ReluVariant::kRectify:
        // std::max returns its first argument when the comparison is false, so a NaN passes
        // through; swapping the arguments would turn it into 0.
        for (int32_t i = 0; i < plane; ++i) y[i] = std::max(x[i], 0.0f);
        break;
      case ReluVariant::kClip6:
        for (int32_t i = 0; i < plane; ++i) y[i] = std::min(std::max(x[i], 0.0f), kRelu6Limit);
        break;
      case ReluVariant::kSlopes:
        LeakyRow(x, y, plane, s);
        break;
    }
  }
  return kNnOk;
}

Status mf_OrvN_Neon_Relu_For_NonReluOp_FL(float* data, const float* slopes, int32_t channels,
                                          int32_t height, int32_t width, int32_t plane,
                                          int32_t mode) {
  constexpr const char* kTag = "mf_OrvN_Neon_Relu_For_NonReluOp_FL";
  // Mode 0 is inside this range but gets a null slope pointer below and is refused there, so a
  // caller without an activation must not make this call.
  if (mode < 0 || mode > 3) {
    OpReport(kTag, __LINE__, "Error: Unsupported relu(%d).\n", mode);
    return kNnBadArgument;
  }
  // The value is 0 in spite of the name and never reaches a result: modes 1 and 2 need only a
  // readable address.
  const float one_slope = 0.0f;
  const float* slope_ptr = mode == 3 ? slopes : (mode == 0 ? nullptr : &one_slope);
  if (data == nullptr || slope_ptr == nullptr) {
    OpReport(kTag, __LINE__, "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p \n",
             static_cast<void*>(data), static_cast<void*>(data),
             static_cast<const void*>(slope_ptr));
    OpReport(kTag, __LINE__, "Error: mf_OrvN_Relu_Neon_FL(%d)\n", mode);
    return kNnBadArgument;
  }
  const ReluVariant variant =
      mode == 1 ? ReluVariant::kRectify : (mode == 2 ? ReluVariant::kClip6 : ReluVariant::kSlopes);
  const ReluPlanes shape = {static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                            static_cast<uint32_t>(channels)};
  return mf_OrvN_Relu_Neon_FL(data, data, slope_ptr, mode == 3 ? channels : 1, shape, shape, plane,
                              variant);
}

Status mf_OrvN_Relu_Neon_Quant(const ReluQuantArgs& a) {
  if (a.mode != kReluQuantRectify && a.mode != kReluQuantSlopes) {
    OpReport("mf_OrvN_Relu_Neon_Quant", __LINE__, "[ERROR] Unsupported ReLU (Quant).");
    return kNnNotSupported;
  }
  // Returns without a line of its own; QuantBatches prints one for a failed call.
  if (a.in == nullptr || a.out == nullptr || (a.mode == kReluQuantSlopes && a.slopes == nullptr))
    return kNnDeviceRequestFailed;
  const int64_t m = RatioMultiplier(a.in_scale, a.out_scale);
  const int64_t half = int64_t{1} << (kQuantFractionBits - 1);
  for (int32_t c = 0; c < a.channels; ++c)
    for (int32_t r = 0; r < a.rows; ++r) {
      // One offset serves input and output, so both must share row pitch and plane stride. Only
      // the first columns bytes of a row are written; the padding behind them keeps its content.
      const size_t at = size_t(c) * a.plane_stride + size_t(r) * a.row_pitch;
      const uint8_t* x = a.in + at;
      uint8_t* y = a.out + at;
      for (int32_t i = 0; i < a.columns; ++i) {
        const int64_t d = int64_t{x[i]} - a.in_zero;
        if (a.mode == kReluQuantRectify) {
          // Example with zero points 10 in and 5 out and a ratio of 2: x = 30 has d = 20, (20 x
          // 8388608 + 2097152) >> 22 = 40, stored as 45; x = 8 lies below the input's zero point
          // and stores 5.
          y[i] = d < 0 ? Clamp255(a.out_zero)
                       : Clamp255(a.out_zero + ((d * m + half) >> kQuantFractionBits));
        } else {
          // Negative differences take the channel's slope, the others positive_mul, with one shift
          // for both. With slope 64, positive_mul 256, shift 8 and output zero point 100, d = -40
          // gives -2560, which shifts to -10 and stores 90, and d = 20 stores 120.
          const int64_t acc = d * (d < 0 ? a.slopes[c] : a.positive_mul);
          y[i] = Clamp255(a.out_zero + RoundingShift(acc, a.shift));
        }
      }
    }
  return kNnOk;
}

Status mf_OrvN_ReLU_forward(NetArena* net, uint32_t, uint32_t layer) {
  const Tensors io = IoOf(net, layer);
  if (!Ready(io)) return kNnBadArgument;
  if (io.in->data_type == dtype::kFloat32) {
    const float one = 0.0f;
    const Status s = FloatBatches(io, &one, 1, ReluVariant::kRectify);
    if (s != kNnOk) OpReport(kReluTag, __LINE__, "Error: mf_OrvN_Relu_Neon_FL");
    return s;
  }
  if (io.in->data_type == dtype::kUint8) {
    const Status s = QuantBatches(io, kReluQuantRectify, nullptr, 0, 0,
                                  "[ERROR] mf_OrvN_Relu_Neon_Quant in relu qua.");
    if (s != kNnOk) {
      OpReport("mf_OrvN_Neon_ReLU_Run_U8", __LINE__, "[ERROR] mf_OrvN_Neon_ReLU_Run_U8.");
      OpReport(kReluTag, __LINE__, "Error: mf_OrvN_ReLUCommon_Neon_Qua");
    }
    return s;
  }
  // Other types: refused like the sibling operators, rather than leaving the output unwritten.
  OpReport(kReluTag, __LINE__, "Error: Unsupported Data Type.");
  return kNnNotSupported;
}

Status mf_OrvN_ReLU6_forward(NetArena* net, uint32_t, uint32_t layer) {
  const Tensors io = IoOf(net, layer);
  if (!Ready(io)) return kNnBadArgument;
  if (io.in->data_type != dtype::kFloat32) {
    OpReport(kRelu6Tag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  const float one = 0.0f;
  const Status s = FloatBatches(io, &one, 1, ReluVariant::kClip6);
  if (s != kNnOk) OpReport(kRelu6Tag, __LINE__, "Error: mf_OrvN_Relu_Neon_FL");
  return s;
}

Status mf_OrvN_PReLU_forward(NetArena* net, uint32_t, uint32_t layer) {
  const Tensors io = IoOf(net, layer);
  const NetTensor* slopes = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  if (!Ready(io) || slopes == nullptr) return kNnBadArgument;
  // The same bytes are read as floats for float input and as 32-bit integer multipliers for 8-bit
  // input, so the stored constant has to match the input's type.
  const uint8_t* slope_data = ConstantData(net, *slopes);
  if (io.in->data_type == dtype::kFloat32) {
    // The slope count comes from the output's channels and the kernel works with the input's, so a
    // difference between the two is refused.
    const Status s = FloatBatches(io, reinterpret_cast<const float*>(slope_data),
                                  static_cast<int32_t>(io.out->dims[kDimC]), ReluVariant::kSlopes);
    if (s != kNnOk) OpReport(kPReluTag, __LINE__, "Error: mf_OrvN_Relu_Neon_FL(PReLU)");
    return s;
  }
  if (io.in->data_type == dtype::kUint8) {
    const auto& p = *At<LayerPReLU>(net, layer);
    const Status s =
        QuantBatches(io, kReluQuantSlopes, reinterpret_cast<const int32_t*>(slope_data),
                     static_cast<int32_t>(p.shift), p.positive_mul,
                     "[ERROR] mf_OrvN_Relu_Neon_Quant in prelu qua.");
    if (s != kNnOk) {
      OpReport("mf_OrvN_NEON_PReLU_Run_U8", __LINE__,
               "[ERROR] mf_OrvN_NEON_PReLU_Run_U8 in prelu qua.");
      OpReport(kPReluTag, __LINE__, "Error: mf_OrvN_PReLU_Quant_OpEnv_Neon_Quant.");
    }
    return s;
  }
  OpReport(kPReluTag, __LINE__, "Error: Unsupported Data Type in PReLU.");
  return kNnNotSupported;
}

Status mf_OrvN_ReluChannels_FL(NetArena* net, uint32_t layer, uint32_t first, uint32_t count) {
  const Tensors io = IoOf(net, layer);
  const NetLayer* head = LayerAt(net, layer);
  // op_env is tested before its type word is read below, because offset 0 means that the layer has
  // no operator record.
  if (!Ready(io) || head == nullptr || head->op_env == 0 || io.in->data_type != dtype::kFloat32)
    return kNnBadArgument;
  const float zero = 0.0f;
  switch (RawIdOfTypeWord(At<OpEnvHead>(net, head->op_env)->type_word)) {
    case cpu_class::kReLU:
      return FloatBatches(io, &zero, 1, ReluVariant::kRectify, first, count);
    case cpu_class::kReLU6:
      return FloatBatches(io, &zero, 1, ReluVariant::kClip6, first, count);
    case cpu_class::kPReLU: {
      const NetTensor* slopes = TensorAt(net, LayerOwnedTensor(net, layer, 0));
      if (slopes == nullptr) return kNnBadArgument;
      // Passes the slopes from channel 0 with the full count; FloatBatches moves the pointer to
      // the slice. Advancing it here as well would skip slopes.
      return FloatBatches(io, reinterpret_cast<const float*>(ConstantData(net, *slopes)),
                          static_cast<int32_t>(io.out->dims[kDimC]), ReluVariant::kSlopes, first,
                          count);
    }
    default:
      return kNnBadArgument;
  }
}

// Records: ReLU a type word and 8 zero words, ReLU6 9, PReLU the type word only.
constexpr uint32_t kReluRecord = 36, kRelu6Record = 40, kPReluRecord = 4;

// One constant gives both the constructor's template argument and object_size, so the two stay
// equal.
constexpr auto* mf_OrvN_ReLU_OpEnv_Construct = &OpEnvConstruct<cpu_class::kReLU, kReluRecord>;
const OpEnvDesc ReLU_OpEnv = {
    .object_size = kReluRecord,
    .construct = mf_OrvN_ReLU_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &OpEnvDefaultSlot,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &mf_OrvN_ReLU_forward,
};

constexpr auto* mf_OrvN_ReLU6_OpEnv_Construct = &OpEnvConstruct<cpu_class::kReLU6, kRelu6Record>;
const OpEnvDesc ReLU6_OpEnv = {
    .object_size = kRelu6Record,
    .construct = mf_OrvN_ReLU6_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &OpEnvDefaultSlot,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &mf_OrvN_ReLU6_forward,
};

constexpr auto* mf_OrvN_PReLU_OpEnv_Construct = &OpEnvConstruct<cpu_class::kPReLU, kPReluRecord>;
const OpEnvDesc PReLU_OpEnv = {
    .object_size = kPReluRecord,
    .construct = mf_OrvN_PReLU_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &OpEnvDefaultSlot,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &mf_OrvN_PReLU_forward,
};

}  // namespace orvnn
