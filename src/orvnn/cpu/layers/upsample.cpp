// The enlarging operators. Unpooling puts every value back at the position its mask names
// (zeros elsewhere); UpSample repeats every value in an s x s block, float values times the
// layer's multiplier.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kUnpoolTag = "3f8a6c21d4e94b07a5c2e1f9087b6d3c";
constexpr const char* kUpSampleTag = "9c04e7b2a61f4d38b5e0c7a2d9f1836e";
constexpr const char* kFloatTag = "mf_OrvN_UpSample_FLOAT_Neon_OpEnv";
constexpr const char* kQuantTag = "mf_OrvN_Upsample_Quant_Neon_OpEnv";
// The 8-bit path takes rows and columns four at a time up to this multiple.
constexpr uint32_t kQuantGroup = 4;

// Positions outside the output plane are skipped: the mask of a pooling over an input of
// another size must not write beyond the plane.
Status mf_OrvN_Unpooling_Scatter(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& values = *Input(net, layer, 0);
  const NetTensor& mask = *Input(net, layer, 1);
  NetTensor& out = *Output(net, layer);
  std::memset(out.data, 0, size_t{B(out)} * C(out) * Plane(out) * sizeof(float));
  const int64_t positions = int64_t{H(out)} * W(out);
  const size_t count = size_t{H(values)} * W(values);
  for (uint32_t b = 0; b < B(values); ++b)
    for (uint32_t c = 0; c < C(values); ++c) {
      const float* v = FloatData(values) + PlaneAt(values, b, c);
      const float* m = FloatData(mask) + PlaneAt(mask, b, c);
      float* y = FloatData(out) + PlaneAt(out, b, c);
      for (size_t i = 0; i < count; ++i) {
        const float at = std::trunc(m[i]);
        if (!(at >= 0.0f && at < static_cast<float>(positions))) continue;
        std::memcpy(y + static_cast<int64_t>(at), v + i, sizeof(float));
      }
    }
  return kNnOk;
}

Status mf_OrvN_Unpooling_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& values = *Input(net, layer, 0);
  const NetTensor* mask = InputCount(net, layer) > 1 ? Input(net, layer, 1) : nullptr;
  const NetTensor& out = *Output(net, layer);
  if (mask == nullptr || H(*mask) != H(values) || W(*mask) != W(values)) {
    OpReport(kUnpoolTag, __LINE__,
             "[ERROR] The parameters between mask(h:%d w:%d) and input(h:%d, w:%d) is wrong in "
             "unpooling\n",
             mask != nullptr ? H(*mask) : 0, mask != nullptr ? W(*mask) : 0, H(values), W(values));
    return kNnBadArgument;
  }
  if (values.data_type != dtype::kFloat32) {
    OpReport(kUnpoolTag, __LINE__, "[ERROR] Unsupported data type(%d).\n", values.data_type);
    return kNnBadArgument;
  }
  // The mask is read as floats, plane for plane with the values; the output holds their planes.
  if (mask->data_type != dtype::kFloat32 || C(*mask) < C(values) || B(*mask) < B(values) ||
      C(out) < C(values) || B(out) < B(values))
    return kNnBadArgument;
  return mf_OrvN_Unpooling_Scatter(net, op_env, layer);
}

// out(c, y, x) = m * in(c, y / s, x / s) over one batch.
void RepeatFloat(const float* in, size_t in_plane, uint32_t in_w, float* out, size_t out_plane,
                 uint32_t channels, uint32_t out_h, uint32_t out_w, uint32_t s, float m) {
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t y = 0; y < out_h; ++y) {
      const float* x_row = in + c * in_plane + size_t{y / s} * in_w;
      float* y_row = out + c * out_plane + size_t{y} * out_w;
      for (uint32_t x = 0; x < out_w; ++x) y_row[x] = m * x_row[x / s];
    }
}

// The doubling of one batch: each input value, times m, fills its 2 x 2 block of the output,
// two output rows written from one input row.
void mf_OrvN_UpSample2x2_Neon_FL(const float* in, size_t in_plane, uint32_t in_h, uint32_t in_w,
                                 float* out, size_t out_plane, uint32_t channels, float m) {
  const size_t out_w = size_t{in_w} * 2;
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t y = 0; y < in_h; ++y) {
      const float* x_row = in + c * in_plane + size_t{y} * in_w;
      float* top = out + c * out_plane + 2 * size_t{y} * out_w;
      float* bottom = top + out_w;
      for (uint32_t x = 0; x < in_w; ++x) {
        const float v = m * x_row[x];
        top[2 * x] = top[2 * x + 1] = bottom[2 * x] = bottom[2 * x + 1] = v;
      }
    }
}

Status UpSampleFloat(const LayerUpSample& p, const NetTensor& in, NetTensor& out) {
  if (C(in) != C(out)) {
    OpReport(kFloatTag, __LINE__,
             "Error: The channel number of input is not equal to the output in upsample.");
    return kNnBadArgument;
  }
  const uint32_t s = p.factor;
  if (s == 0 || uint64_t{H(in)} * s != H(out) || uint64_t{W(in)} * s != W(out) || B(in) < B(out)) {
    OpReport("mf_OrvN_UpSample_C_FL", __LINE__,
             "Error: In/Out Img size of upsample  iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, "
             "iOutImgHgt: %d \n",
             W(in), W(out), H(in), H(out));
    OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_UpSample_C_FL.");
    return kNnBadArgument;
  }
  for (uint32_t b = 0; b < B(out); ++b) {
    const float* x = FloatData(in) + PlaneAt(in, b, 0);
    float* y = FloatData(out) + PlaneAt(out, b, 0);
    if (s == 2) {
      mf_OrvN_UpSample2x2_Neon_FL(x, Plane(in), H(in), W(in), y, Plane(out), C(out), p.multiplier);
    } else {
      RepeatFloat(x, Plane(in), W(in), y, Plane(out), C(out), H(out), W(out), s, p.multiplier);
    }
  }
  return kNnOk;
}

// The source index of the 8-bit path: t * (1 / s) in single precision, truncated, inside the
// groups of four; integer division outside them.
uint32_t Source(uint32_t t, float r, uint32_t s, bool grouped) {
  return grouped ? static_cast<uint32_t>(static_cast<float>(t) * r) : t / s;
}

Status UpSampleQuant(const LayerUpSample& p, const NetTensor& in, NetTensor& out) {
  if (C(in) != C(out)) {
    OpReport(kQuantTag, __LINE__,
             "Error: The channel number of input is not equal to the output in upsample.");
    return kNnBadArgument;
  }
  const uint32_t s = p.factor;
  if (s == 0 || H(in) == 0 || W(in) == 0 || B(in) < B(out)) return kNnBadArgument;
  const float r = 1.0f / static_cast<float>(s);
  const uint32_t h4 = H(out) / kQuantGroup * kQuantGroup, w4 = W(out) / kQuantGroup * kQuantGroup;
  const size_t in_row = Row(in), out_row = Row(out);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c) {
      const uint8_t* x = ByteData(in) + PlaneAt(in, b, c);
      uint8_t* y = ByteData(out) + PlaneAt(out, b, c);
      for (uint32_t oy = 0; oy < H(out); ++oy) {
        // Sources stay inside the input whatever extents the output was given.
        const uint32_t sy = std::min(Source(oy, r, s, oy < h4), H(in) - 1);
        for (uint32_t ox = 0; ox < W(out); ++ox) {
          const uint32_t sx = std::min(Source(ox, r, s, oy < h4 || ox < w4), W(in) - 1);
          y[oy * out_row + ox] = x[sy * in_row + sx];
        }
      }
    }
  return kNnOk;
}

Status mf_OrvN_UpSample_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerUpSample>(net, layer);
  if (in.data_type == dtype::kFloat32) {
    const Status s = UpSampleFloat(p, in, out);
    if (s != kNnOk) OpReport(kUpSampleTag, __LINE__, "[ERROR] mf_OrvN_UpSample_FLOAT_Neon_OpEnv");
    return s;
  }
  if (in.data_type == dtype::kUint8) {
    const Status s = UpSampleQuant(p, in, out);
    if (s != kNnOk) OpReport(kUpSampleTag, __LINE__, "[ERROR] mf_OrvN_Upsample_Quant_Neon_OpEnv");
    return s;
  }
  OpReport(kUpSampleTag, __LINE__, "Error: Unsupported Data Type in Upsample.");
  return kNnNotSupported;
}

// Unpooling: the class word and eight zeroed words; UpSample: the class word.
constexpr uint32_t kUnpoolingRecord = 36, kUpSampleRecord = 4;

}  // namespace

constexpr auto* mf_OrvN_Unpooling_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kUnpooling, kUnpoolingRecord>;
constexpr auto* mf_OrvN_Unpooling_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Unpooling_OpEnv =
    layers::NamedOpEnvDesc(kUnpoolingRecord, mf_OrvN_Unpooling_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_Unpooling_OpEnv_Prepare, &mf_OrvN_Unpooling_forward);

constexpr auto* mf_OrvN_UpSample_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kUpSample, kUpSampleRecord>;
constexpr auto* mf_OrvN_UpSample_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc UpSample_OpEnv =
    layers::NamedOpEnvDesc(kUpSampleRecord, mf_OrvN_UpSample_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_UpSample_OpEnv_Prepare, &mf_OrvN_UpSample_forward);

}  // namespace orvnn
