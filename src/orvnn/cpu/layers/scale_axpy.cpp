// The per-channel affine operators. Scale multiplies by a per-channel or per-element factor
// and adds a bias, both from the layer's constants (float: one rounding, a fused multiply-add;
// 8-bit: a per-channel integer multiplier and a rounding shift). Axpy forms a x, or a x + y,
// with a[c] the first value of each of its first input's channel planes. Every element is read
// before it is written, so the scale may run in place.
#include <algorithm>
#include <cmath>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/requantise_u8.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

// Two operators share one pattern: the forward function picks a float or an 8-bit routine, which
// checks shapes and constants and then walks the output's batches and channels. Scale chooses by
// its input's data type, Axpy by its output's, leaving the input types to the chosen routine. The
// float routines finish a whole batch and then run the fused activation over it in the output
// buffer. The 8-bit routines accumulate in 64 bits, shift with rounding and saturate to a byte,
// with no activation call. The output's batch count drives the loops, so inputs may hold more
// batches than are used.
constexpr const char* kScaleTag = "mf_OrvN_Scale_Float_OpEnv_Neon_KnlSlide";
constexpr const char* kAxpyRunTag = "a7e2c90b5d3f41e8b6c4d1f0e9a83b25";
// Values of the scale tensor's layout field that the float path accepts. The layout decides both
// how many constants are needed and which kernel runs.
constexpr uint32_t kPerChannel = 2, kPerElement = 0;

// The plane strides must match because the kernels step through input and output with a single
// stride.
bool SameGrid(const NetTensor& in, const NetTensor& out) {
  return C(in) == C(out) && H(in) == H(out) && W(in) == W(out) && Plane(in) == Plane(out) &&
         B(in) >= B(out);
}

// The float kernels over one batch of C planes of `plane` values (H x W of them in use), input
// and output at the same plane stride. Per channel: y = fma(x, s[c], t[c]) over the whole
// padded plane.
void mf_OrvN_Neon_Scale_ChnKnl_FL(const float* x, float* y, uint32_t channels, size_t plane, size_t,
                                  const float* s, const float* t) {
  for (uint32_t c = 0; c < channels; ++c)
    for (size_t j = 0; j < plane; ++j) y[c * plane + j] = std::fma(x[c * plane + j], s[c], t[c]);
}

// Per element: scale and bias are packed planes of H x W values, from the batch's first.
void mf_OrvN_Neon_Scale_EltKnl_FL(const float* x, float* y, uint32_t channels, size_t plane,
                                  size_t count, const float* s, const float* t) {
  // The tensors advance by the padded plane and the constants by the packed count. With 3 x 3
  // values in planes of 12, element 4 of channel 2 is x[28] but s[22].
  for (uint32_t c = 0; c < channels; ++c)
    for (size_t j = 0; j < count; ++j)
      y[c * plane + j] = std::fma(x[c * plane + j], s[c * count + j], t[c * count + j]);
}

using ScaleKernel = void (*)(const float*, float*, uint32_t, size_t, size_t, const float*,
                             const float*);

// One batch: the kernel, then the fused activation.
Status mf_OrvN_Neon_Scale_Run_FL(NetArena* net, const NetTensor& in, NetTensor& out, uint32_t b,
                                 ScaleKernel kernel, const float* s, const float* t, uint32_t act,
                                 const NetTensor* slopes) {
  // The kernel gets the start of the batch's first channel and steps through the C planes itself.
  // The activation must follow it, since it works on the output values just written.
  kernel(FloatData(in) + PlaneAt(in, b, 0), FloatData(out) + PlaneAt(out, b, 0), C(in), Plane(in),
         size_t{H(in)} * W(in), s, t);
  return ActivateBatch(net, out, b, act, slopes);
}

// All checks come before the first write, so a refused layer leaves the output untouched. A
// failing activation is different: the batches handled up to then have already been written.
Status ScaleFloat(NetArena* net, uint32_t layer, const NetTensor& in, NetTensor& out) {
  const uint32_t owned = OwnedCount(net, layer);
  const NetTensor* scale = owned > 0 ? Owned(net, layer, 0) : nullptr;
  const NetTensor* bias = owned > 1 ? Owned(net, layer, 1) : scale;
  if (scale == nullptr || !SameGrid(in, out)) return kNnBadArgument;
  if (scale->layout != kPerChannel && scale->layout != kPerElement) {
    OpReport(kScaleTag, __LINE__, "[ERROR] Unsupport dataLayout in Scale FL NEON.");
    OpReport(kScaleTag, __LINE__, "[ERROR] mf_OrvN_Scale_Float_OpEnv_Neon_KnlSlide.");
    return kNnBadArgument;
  }
  const bool per_channel = scale->layout == kPerChannel;
  const size_t count = size_t{H(in)} * W(in);
  // For 2 batches of 3 channels of 4 x 5 values, the per-element form needs 120 constants and the
  // per-channel form 3. Both tensors are held to this count, as the kernels do no bounds checks.
  const uint64_t need = per_channel ? C(in) : uint64_t{B(out)} * C(in) * count;
  if (ElementCount(*scale) < need || ElementCount(*bias) < need) return kNnBadArgument;
  const float* s = ConstFloats(net, *scale);
  const float* t = ConstFloats(net, *bias);
  const auto& p = *At<LayerScale>(net, layer);
  const ScaleKernel kernel =
      per_channel ? mf_OrvN_Neon_Scale_ChnKnl_FL : mf_OrvN_Neon_Scale_EltKnl_FL;
  for (uint32_t b = 0; b < B(out); ++b) {
    // Per-element constants continue from batch to batch, so in that example batch 1 starts at 60.
    // Per-channel constants are reused for every batch.
    const size_t first = per_channel ? 0 : size_t{b} * C(in) * count;
    // A non-null scale means owned is at least 1, so owned - 1 cannot wrap.
    if (mf_OrvN_Neon_Scale_Run_FL(net, in, out, b, kernel, s + first, t + first, p.act_type,
                                  Owned(net, layer, owned - 1)) != kNnOk) {
      OpReport(kScaleTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in scale.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

// y = Clamp(RS(q m_c) + b_c): no zero points on this path.
Status mf_OrvN_Scale_Quant_OpEnv_Neon_U8(NetArena* net, uint32_t layer, const NetTensor& in,
                                         NetTensor& out) {
  const uint32_t owned = OwnedCount(net, layer);
  const NetTensor* scale = owned > 0 ? Owned(net, layer, 0) : nullptr;
  const NetTensor* bias = owned > 1 ? Owned(net, layer, 1) : scale;
  const auto& p = *At<LayerScale>(net, layer);
  // The bias is measured in bytes because it is read as 32-bit integers whatever type it declares:
  // 8 channels need 32 bytes. The shift limit keeps RoundingShift within the range a 64-bit shift
  // allows.
  if (scale == nullptr || C(in) != C(out) || H(in) != H(out) || Row(in) != Row(out) ||
      B(in) < B(out) || p.shift > kMaxRequantShift || ElementCount(*scale) < C(in) ||
      ElementCount(*bias) * ElementSize(bias->data_type) < C(in) * sizeof(int32_t))
    return kNnBadArgument;
  if (scale->data_type != dtype::kUint8 && scale->data_type != dtype::kInt32)
    return kNnNotSupported;
  const auto* b32 = reinterpret_cast<const int32_t*>(ConstantData(net, *bias));
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      // A byte factor has its zero point removed and is then multiplied by the layer's scale_mul:
      // 126 with zero point 128 and scale_mul 1000 gives -2000. The product is taken unsigned so
      // that an overflow wraps instead of being undefined. A 32-bit factor is used as stored,
      // without scale_mul.
      const int32_t m =
          scale->data_type == dtype::kUint8
              ? static_cast<int32_t>(
                    static_cast<uint32_t>(ConstantData(net, *scale)[c] - scale->zero_point) *
                    static_cast<uint32_t>(p.scale_mul))
              : reinterpret_cast<const int32_t*>(ConstantData(net, *scale))[c];
      const uint8_t* x = ByteData(in) + PlaneAt(in, b, c);
      uint8_t* y = ByteData(out) + PlaneAt(out, b, c);
      // The bias is added after the shift, so it is in output steps. For x = 100, m = 2000, shift
      // 10 and bias 5, (200000 + 512) >> 10 = 195 and the output is 200.
      for (size_t j = 0; j < Plane(in); ++j)
        y[j] = Clamp255(RoundingShift(int64_t{x[j]} * m, p.shift) + b32[c]);
    }
  return kNnOk;
}

// The op_env argument goes unused, so a run depends only on the layer and its tensors.
Status mf_OrvN_Scale_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  if (in.data_type == dtype::kFloat32) return ScaleFloat(net, layer, in, out);
  if (in.data_type == dtype::kUint8) return mf_OrvN_Scale_Quant_OpEnv_Neon_U8(net, layer, in, out);
  OpReport("mf_OrvN_Scale_forward", __LINE__, "Error: Unsupported Data Type.");
  return kNnNotSupported;
}

// The operands of one Axpy run, borrowed from the net and not owned. In the loops below the local
// y is the output plane, while this struct's y is read through add.
struct AxpyIo {
  const NetTensor* a;
  const NetTensor* x;
  const NetTensor* y;  // null for two inputs
  NetTensor* out;
};

// The first input only has to cover the output's channels and batches, because one value per
// channel is read from it. The others must match the output's plane size exactly, since the inner
// loops run over the output's whole padded plane.
bool AxpyShapesFit(const AxpyIo& io) {
  const auto fits = [&](const NetTensor& t) {
    return C(t) == C(*io.out) && H(t) == H(*io.out) && Plane(t) == Plane(*io.out) &&
           B(t) >= B(*io.out);
  };
  return C(*io.a) >= C(*io.out) && B(*io.a) >= B(*io.out) && fits(*io.x) &&
         (io.y == nullptr || fits(*io.y));
}

Status AxpyFloat(NetArena* net, uint32_t layer, const AxpyIo& io) {
  constexpr const char* kTag = "mf_OrvN_Axpy_Quant_OpEnv_Neon_FL";
  if (io.a->data_type != dtype::kFloat32 || io.x->data_type != dtype::kFloat32 ||
      (io.y != nullptr && io.y->data_type != dtype::kFloat32)) {
    OpReport(kTag, __LINE__, "[ERROR] The data type is wrong in Axpy(FL).");
    return kNnBadArgument;
  }
  if (H(*io.a) != 1 && W(*io.a) != 1) {
    OpReport(kTag, __LINE__, "[ERROR] The H&W of the first input should be 1 in Axpy.");
    return kNnNotSupported;
  }
  if (!AxpyShapesFit(io)) return kNnBadArgument;
  const NetTensor& out = *io.out;
  const auto& p = *At<LayerAxpy>(net, layer);
  for (uint32_t b = 0; b < B(out); ++b) {
    for (uint32_t c = 0; c < C(out); ++c) {
      const float a = FloatData(*io.a)[PlaneAt(*io.a, b, c)];
      const float* x = FloatData(*io.x) + PlaneAt(*io.x, b, c);
      float* y = FloatData(out) + PlaneAt(out, b, c);
      // Without a third input the output is the plain product, and the activation below still
      // runs.
      if (io.y == nullptr) {
        for (size_t j = 0; j < Plane(out); ++j) y[j] = x[j] * a;
        continue;
      }
      const float* add = FloatData(*io.y) + PlaneAt(*io.y, b, c);
      for (size_t j = 0; j < Plane(out); ++j) {
        // The product and the sum are separate steps here, unlike the fused multiply-add of the
        // scale kernels. Merging them could change the last bits.
        const float product = x[j] * a;
        y[j] = add[j] + product;
      }
    }
    // Axpy takes its factors from an input, so its first owned tensor, if there is one, serves as
    // the activation's slopes.
    const NetTensor* slopes = OwnedCount(net, layer) > 0 ? Owned(net, layer, 0) : nullptr;
    if (ActivateBatch(net, out, b, p.act_type, slopes) != kNnOk) {
      OpReport(kTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in Axpy.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

Status AxpyQuant(NetArena* net, uint32_t layer, const AxpyIo& io) {
  if (io.a->data_type != dtype::kUint8 || io.x->data_type != dtype::kUint8 ||
      (io.y != nullptr && io.y->data_type != dtype::kUint8))
    return kNnBadArgument;
  if (H(*io.a) != 1 && W(*io.a) != 1) {
    OpReport("mf_OrvN_Axpy_Quant_OpEnv_Neon_U8", __LINE__,
             "[ERROR] The H&W of the first input should be 1 in Axpy.");
    return kNnNotSupported;
  }
  const auto& p = *At<LayerAxpy>(net, layer);
  // RoundingShift is defined for shifts up to 63 only, hence the limit before any value is
  // computed.
  if (!AxpyShapesFit(io) || p.shift > kMaxRequantShift) return kNnBadArgument;
  const NetTensor& out = *io.out;
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c) {
      // The factor is fixed for the whole channel, so its zero point is removed once, outside the
      // element loop.
      const int32_t da = int32_t{ByteData(*io.a)[PlaneAt(*io.a, b, c)]} - io.a->zero_point;
      const uint8_t* x = ByteData(*io.x) + PlaneAt(*io.x, b, c);
      const uint8_t* add = io.y != nullptr ? ByteData(*io.y) + PlaneAt(*io.y, b, c) : nullptr;
      uint8_t* y = ByteData(out) + PlaneAt(out, b, c);
      for (size_t j = 0; j < Plane(out); ++j) {
        const int32_t dx = int32_t{x[j]} - io.x->zero_point;
        const int32_t product =
            static_cast<int32_t>(static_cast<uint32_t>(dx) * static_cast<uint32_t>(da));
        // Both terms share one shift, so product_mul and addend_mul must be given at the same
        // binary scale. Take da = 2, dx = -10 and product_mul 1000, giving -20000, and an addend
        // 10 above its zero point with addend_mul 3000, giving 30000. The sum 10000 shifted by 10
        // rounds to 10, and an output zero point of 20 makes it 30.
        int64_t acc = int64_t{product} * p.product_mul;
        if (add != nullptr) acc += (int64_t{add[j]} - io.y->zero_point) * p.addend_mul;
        y[j] = Clamp255(RoundingShift(acc, p.shift) + out.zero_point);
      }
    }
  return kNnOk;
}

Status mf_OrvN_Axpy_forward(NetArena* net, uint32_t, uint32_t layer) {
  const uint32_t n = InputCount(net, layer);
  // The count is settled before any input is fetched. Two inputs leave the struct's y null, which
  // the shape check and both routines test before using it.
  if (n != 2 && n != 3) {
    OpReport(kAxpyRunTag, __LINE__, "[ERROR] The number of input (%d) is wrong.\n", n);
    return kNnBadArgument;
  }
  const AxpyIo io = {Input(net, layer, 0), Input(net, layer, 1),
                     n == 3 ? Input(net, layer, 2) : nullptr, Output(net, layer)};
  if (io.out->data_type == dtype::kUint8) {
    const Status s = AxpyQuant(net, layer, io);
    if (s != kNnOk) OpReport(kAxpyRunTag, __LINE__, "[ERROR] mf_OrvN_Axpy_Quant_OpEnv_Neon_U8.");
    return s;
  }
  if (io.out->data_type == dtype::kFloat32) {
    const Status s = AxpyFloat(net, layer, io);
    if (s != kNnOk) OpReport(kAxpyRunTag, __LINE__, "[ERROR] mf_OrvN_Axpy_Quant_OpEnv_Neon_FL.");
    return s;
  }
  OpReport(kAxpyRunTag, __LINE__, "[ERROR] Unsupported data type in Axpy.");
  return kNnNotSupported;
}

// Each size goes to both its Construct template and its descriptor, so a change made here reaches
// both.
constexpr uint32_t kScaleRecord = 40, kAxpyRecord = 36;

}  // namespace

constexpr auto* mf_OrvN_Scale_OpEnv_Construct = &OpEnvConstruct<cpu_class::kScale, kScaleRecord>;
constexpr auto* mf_OrvN_Scale_OpEnv_Init = &OpEnvDefaultSlot;
constexpr auto* mf_OrvN_Scale_OpEnv_Prepare = &OpEnvDefaultPrepare;
// The prepare step is the default one, so the operator's own shape and constant checks run in the
// forward function on every call.
const OpEnvDesc Scale_OpEnv =
    layers::NamedOpEnvDesc(kScaleRecord, mf_OrvN_Scale_OpEnv_Construct, mf_OrvN_Scale_OpEnv_Init,
                           mf_OrvN_Scale_OpEnv_Prepare, &mf_OrvN_Scale_forward);

constexpr auto* mf_OrvN_Axpy_OpEnv_Construct = &OpEnvConstruct<cpu_class::kAxpy, kAxpyRecord>;
constexpr auto* mf_OrvN_Axpy_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Axpy_OpEnv =
    layers::NamedOpEnvDesc(kAxpyRecord, mf_OrvN_Axpy_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_Axpy_OpEnv_Prepare, &mf_OrvN_Axpy_forward);

}  // namespace orvnn
