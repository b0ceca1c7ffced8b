// The selection operators: EqualSelect keeps one input's values where it equals the other;
// MaxSelect marks the channels that hold each position's maximum; MaxSelectNorm divides by
// that maximum, cuts below a threshold and divides by the channel sum; ArgMax gives the index
// of the first maximum over the channels or along the width. Positions in a plane's groups of
// four follow the vector unit (a NaN-propagating maximum, the refined reciprocal); the rest
// keep a larger value only and divide exactly. Each position is finished across the channels
// before the next, so no operator needs buffers of its own.
#include <algorithm>
#include <cstdio>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"
#include "platform/arm_float_twins.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kEqualTag = "0b9d2f6e81c347a5b3d6e0f4a7c2918e";
constexpr const char* kMaxSelectTag = "e6a41c07d93b4f28a1c5e9b3d7f06284";
constexpr const char* kNormTag = "4c7f0e2a9b1d46e3a8c5f2d0b7e93a61";
constexpr float kLowest = -3.4028235e38f;
constexpr size_t kGroup = 4;
constexpr uint32_t kAxisC = 1, kAxisW = 3;

bool InGroup(size_t j, size_t n) { return j < n / kGroup * kGroup; }

float Max(float m, float x, bool grouped) {
  if (grouped) return dl::platform::ArmMax(m, x);
  return x > m ? x : m;
}

float Divide(float v, float d, bool grouped) {
  if (!grouped) return v / d;
  return v * RefinedReciprocal(d);
}

bool SamePlanes(const NetTensor& a, const NetTensor& b) {
  return C(a) == C(b) && H(a) == H(b) && W(a) == W(b) && Plane(a) == Plane(b) && B(a) >= B(b);
}

Status mf_OrvN_EqualSelect_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& out = *Output(net, layer);
  if (out.data_type != dtype::kFloat32) {
    OpReport(kEqualTag, __LINE__, "[ERROR] Unsupported data type in EqualSelect.");
    return kNnNotSupported;
  }
  const NetTensor& a = *Input(net, layer, 0);
  const NetTensor& b = InputCount(net, layer) > 1 ? *Input(net, layer, 1) : a;
  if (a.data_type != dtype::kFloat32 || b.data_type != dtype::kFloat32) return kNnBadArgument;
  if (a.data == nullptr || b.data == nullptr || out.data == nullptr) {
    OpReport("mf_OrvN_EqualSelect_Neon_FL_InterFace", __LINE__,
             "pfIn0ImgData: %p, pfIn1ImgData: %p, pfOutImgData: %p\n", a.data, b.data, out.data);
    OpReport("mf_OrvN_EqualSelect_OpEnv_Neon_FL", __LINE__,
             "[ERROR] mf_OrvN_EqualSelect_Neon_FL_InterFace.");
    return kNnBadArgument;
  }
  if (!SamePlanes(a, out) || !SamePlanes(b, out)) {
    OpReport("mf_OrvN_EqualSelect_Neon_FL_InterFace", __LINE__,
             "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInPitch: %d, "
             "iOutPitch: %d\n",
             W(a), W(out), H(a), H(out), C(a), C(out), static_cast<int>(Plane(out)),
             static_cast<int>(Plane(out)));
    OpReport("mf_OrvN_EqualSelect_OpEnv_Neon_FL", __LINE__,
             "[ERROR] mf_OrvN_EqualSelect_OpEnv_Neon_FL.");
    return kNnBadArgument;
  }
  const size_t n = size_t{H(out)} * W(out);
  for (uint32_t k = 0; k < B(out); ++k)
    for (uint32_t c = 0; c < C(out); ++c) {
      const float* x = FloatData(a) + PlaneAt(a, k, c);
      const float* z = FloatData(b) + PlaneAt(b, k, c);
      float* y = FloatData(out) + PlaneAt(out, k, c);
      for (size_t j = 0; j < n; ++j) y[j] = x[j] == z[j] ? x[j] : 0.0f;
    }
  return kNnOk;
}

Status mf_OrvN_MaxSelect_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const bool f = in.data_type == dtype::kFloat32;
  if (!f && in.data_type != dtype::kUint8) {
    OpReport(kMaxSelectTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (!SamePlanes(in, out) || out.data_type != in.data_type) return kNnBadArgument;
  // Float: H x W positions; 8-bit: the whole padded plane.
  const size_t n = f ? size_t{H(in)} * W(in) : Plane(in);
  for (uint32_t b = 0; b < B(out); ++b)
    for (size_t j = 0; j < n; ++j) {
      if (f) {
        float m = kLowest;
        for (uint32_t c = 0; c < C(in); ++c)
          m = Max(m, FloatData(in)[PlaneAt(in, b, c) + j], InGroup(j, n));
        for (uint32_t c = 0; c < C(in); ++c)
          FloatData(out)[PlaneAt(out, b, c) + j] =
              FloatData(in)[PlaneAt(in, b, c) + j] == m ? 1.0f : 0.0f;
        continue;
      }
      uint8_t m = 0;
      for (uint32_t c = 0; c < C(in); ++c) m = std::max(m, ByteData(in)[PlaneAt(in, b, c) + j]);
      for (uint32_t c = 0; c < C(in); ++c)
        ByteData(out)[PlaneAt(out, b, c) + j] = ByteData(in)[PlaneAt(in, b, c) + j] == m ? 255 : 0;
    }
  return kNnOk;
}

Status mf_OrvN_MaxSelectNorm_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kFloat32) {
    OpReport(kNormTag, __LINE__,
             in.data_type == dtype::kUint8 ? "[ERROR] Unsupported Data Type(U8)"
                                           : "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (!SamePlanes(in, out) || out.data_type != dtype::kFloat32) return kNnBadArgument;
  const auto& p = *At<LayerMaxSelectNorm>(net, layer);
  const size_t n = size_t{H(in)} * W(in);
  for (uint32_t b = 0; b < B(out); ++b)
    for (size_t j = 0; j < n; ++j) {
      const bool grouped = InGroup(j, n);
      float m = kLowest, s = 0.0f;
      for (uint32_t c = 0; c < C(out); ++c)
        m = Max(m, FloatData(in)[PlaneAt(in, b, c) + j], grouped);
      for (uint32_t c = 0; c < C(out); ++c) {
        const float t = Divide(FloatData(in)[PlaneAt(in, b, c) + j], p.epsilon + m, grouped);
        const float y = t <= p.threshold ? 0.0f : t;
        FloatData(out)[PlaneAt(out, b, c) + j] = y;
        s = s + y;
      }
      for (uint32_t c = 0; c < C(out); ++c) {
        float& y = FloatData(out)[PlaneAt(out, b, c) + j];
        y = Divide(y, p.epsilon + s, grouped);
      }
    }
  return kNnOk;
}

// The index of the first value above every earlier one (0 when none exceeds the lowest float).
template <class Get>
uint32_t FirstMaximum(uint32_t count, const Get& get) {
  float m = kLowest;
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (m < get(i)) k = i, m = get(i);
  return k;
}

Status mf_OrvN_ArgMax_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const uint32_t axis = At<LayerArgMax>(net, layer)->axis_code;
  if ((axis != kAxisC && axis != kAxisW) || in.data_type != dtype::kFloat32) return kNnNotSupported;
  const bool ints = out.data_type == dtype::kInt32;
  if (!ints && out.data_type != dtype::kFloat32) return kNnNotSupported;
  const bool fits =
      axis == kAxisW ? C(out) >= C(in) && H(out) >= H(in) : H(out) >= H(in) && W(out) >= W(in);
  if (!fits || B(out) < B(in)) return kNnBadArgument;
  if (ints) std::printf("argmax: out:%d in:%d  axis: %d \n", 4, 1, static_cast<int>(axis));
  const auto store = [&](size_t at, uint32_t k) {
    if (ints) {
      static_cast<int32_t*>(out.data)[at] = static_cast<int32_t>(k);
    } else {
      FloatData(out)[at] = static_cast<float>(k);
    }
  };
  for (uint32_t b = 0; b < B(in); ++b) {
    if (axis == kAxisW) {
      for (uint32_t c = 0; c < C(in); ++c)
        for (uint32_t h = 0; h < H(in); ++h) {
          const float* x = FloatData(in) + PlaneAt(in, b, c) + size_t{h} * W(in);
          store(PlaneAt(out, b, c) + size_t{h} * W(out),
                FirstMaximum(W(in), [&](uint32_t w) { return x[w]; }));
        }
      continue;
    }
    for (uint32_t h = 0; h < H(in); ++h)
      for (uint32_t w = 0; w < W(in); ++w) {
        const size_t at = size_t{h} * W(in) + w;
        store(PlaneAt(out, b, 0) + size_t{h} * W(out) + w, FirstMaximum(C(in), [&](uint32_t c) {
                return FloatData(in)[PlaneAt(in, b, c) + at];
              }));
      }
  }
  return kNnOk;
}

// Records: the class word and zeros; MaxSelect and MaxSelectNorm also keep workspace words,
// unused here.
constexpr uint32_t kEqualRecord = 36, kMaxSelectRecord = 40, kNormRecord = 44, kArgMaxRecord = 36;

}  // namespace

const OpEnvDesc EqualSelect_OpEnv =
    PlainOpEnvDesc<cpu_class::kEqualSelect, kEqualRecord, &mf_OrvN_EqualSelect_forward>();
const OpEnvDesc MaxSelect_OpEnv =
    PlainOpEnvDesc<cpu_class::kMaxSelect, kMaxSelectRecord, &mf_OrvN_MaxSelect_forward>();
const OpEnvDesc MaxSelectNorm_OpEnv =
    PlainOpEnvDesc<cpu_class::kMaxSelectNorm, kNormRecord, &mf_OrvN_MaxSelectNorm_forward>();
const OpEnvDesc ArgMax_OpEnv =
    PlainOpEnvDesc<cpu_class::kArgMax, kArgMaxRecord, &mf_OrvN_ArgMax_forward>();

}  // namespace orvnn
