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
#include "orvnn/cpu/layers/workspaces.h"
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

// The per-position planes of MaxSelect and MaxSelectNorm: the workspace words after the class
// word, each at the work base plus its offset; null when the plane would leave the work memory.
template <class T>
T* WorkspacePlane(NetArena* net, uint32_t op_env, uint32_t word, size_t n) {
  const uint32_t offset = At<uint32_t>(net, op_env)[word];
  const uint64_t end = uint64_t{net->header.work_size} + kWorkBaseBias;
  if (offset == 0 || offset + uint64_t{n} * sizeof(T) > end) return nullptr;
  return reinterpret_cast<T*>(net->header.work_base + offset);
}

// One pass for the maxima into the workspace plane M, then one that marks them.
template <class T>
void SelectMaxima(const NetTensor& in, const NetTensor& out, uint32_t b, size_t n, T* m) {
  constexpr bool kFloat = sizeof(T) == 4;
  std::fill(m, m + n, kFloat ? static_cast<T>(kLowest) : T{0});
  const auto* x = static_cast<const T*>(in.data);
  auto* y = static_cast<T*>(out.data);
  for (uint32_t c = 0; c < C(out); ++c) {
    const T* xc = x + PlaneAt(in, b, c);
    for (size_t j = 0; j < n; ++j) {
      if constexpr (kFloat) {
        m[j] = Max(m[j], xc[j], InGroup(j, n));
      } else {
        m[j] = std::max(m[j], xc[j]);
      }
    }
  }
  for (uint32_t c = 0; c < C(out); ++c) {
    const T* xc = x + PlaneAt(in, b, c);
    T* yc = y + PlaneAt(out, b, c);
    for (size_t j = 0; j < n; ++j) yc[j] = xc[j] == m[j] ? (kFloat ? T(1) : T(255)) : T{0};
  }
}

constexpr auto* mf_OrvN_MaxSelect_Neon_FL = &SelectMaxima<float>;
constexpr auto* mf_OrvN_MaxSelect_Neon_U8 = &SelectMaxima<uint8_t>;

Status mf_OrvN_MaxSelect_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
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
  void* m = f ? static_cast<void*>(WorkspacePlane<float>(net, op_env, 1, n))
              : static_cast<void*>(WorkspacePlane<uint8_t>(net, op_env, 1, n));
  if (m == nullptr) return kNnNoMemory;
  for (uint32_t b = 0; b < B(out); ++b) {
    if (f) {
      mf_OrvN_MaxSelect_Neon_FL(in, out, b, n, static_cast<float*>(m));
    } else {
      mf_OrvN_MaxSelect_Neon_U8(in, out, b, n, static_cast<uint8_t*>(m));
    }
  }
  return kNnOk;
}

// One batch item, pass by pass over the channels, each position keeping its order of
// operations: the maxima into M, the thresholded ratios and their sums into S, the division.
void mf_OrvN_MaxSelectNorm_Neon_FL(const NetTensor& in, const NetTensor& out,
                                   const LayerMaxSelectNorm& p, uint32_t b, size_t n, float* m,
                                   float* s) {
  std::fill(m, m + n, kLowest);
  for (uint32_t c = 0; c < C(out); ++c) {
    const float* x = FloatData(in) + PlaneAt(in, b, c);
    for (size_t j = 0; j < n; ++j) m[j] = Max(m[j], x[j], InGroup(j, n));
  }
  std::fill(s, s + n, 0.0f);
  for (uint32_t c = 0; c < C(out); ++c) {
    const float* x = FloatData(in) + PlaneAt(in, b, c);
    float* y = FloatData(out) + PlaneAt(out, b, c);
    for (size_t j = 0; j < n; ++j) {
      const float t = Divide(x[j], p.epsilon + m[j], InGroup(j, n));
      y[j] = t <= p.threshold ? 0.0f : t;
      s[j] = s[j] + y[j];
    }
  }
  for (uint32_t c = 0; c < C(out); ++c) {
    float* y = FloatData(out) + PlaneAt(out, b, c);
    for (size_t j = 0; j < n; ++j) y[j] = Divide(y[j], p.epsilon + s[j], InGroup(j, n));
  }
}

Status mf_OrvN_MaxSelectNorm_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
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
  float* m = WorkspacePlane<float>(net, op_env, 1, n);
  float* s = WorkspacePlane<float>(net, op_env, 2, n);
  if (m == nullptr || s == nullptr) return kNnNoMemory;
  for (uint32_t b = 0; b < B(out); ++b) mf_OrvN_MaxSelectNorm_Neon_FL(in, out, p, b, n, m, s);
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

// The index of each line's first maximum, along W or across the channels, stored as T.
template <class T>
void ArgMaxItems(const NetTensor& in, const NetTensor& out, uint32_t axis) {
  const auto store = [&](size_t at, uint32_t k) {
    static_cast<T*>(out.data)[at] = static_cast<T>(k);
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
}

constexpr auto* mf_OrvN_ArgMax_Neon_FL = &ArgMaxItems<float>;
constexpr auto* mf_OrvN_ArgMax_Neon_S32 = &ArgMaxItems<int32_t>;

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
  if (ints) {
    std::printf("argmax: out:%d in:%d  axis: %d \n", 4, 1, static_cast<int>(axis));
    mf_OrvN_ArgMax_Neon_S32(in, out, axis);
  } else {
    mf_OrvN_ArgMax_Neon_FL(in, out, axis);
  }
  return kNnOk;
}

// Records: the class word and zeros; MaxSelect and MaxSelectNorm also keep their workspace
// offsets, which Init rebases.
constexpr uint32_t kEqualRecord = 36, kMaxSelectRecord = 40, kNormRecord = 44, kArgMaxRecord = 36;

}  // namespace

constexpr auto* mf_OrvN_EqualSelect_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kEqualSelect, kEqualRecord>;
constexpr auto* mf_OrvN_EqualSelect_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc EqualSelect_OpEnv =
    NamedOpEnvDesc(kEqualRecord, mf_OrvN_EqualSelect_OpEnv_Construct, &OpEnvDefaultSlot,
                   mf_OrvN_EqualSelect_OpEnv_Prepare, &mf_OrvN_EqualSelect_forward);
constexpr auto* mf_OrvN_MaxSelect_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kMaxSelect, kMaxSelectRecord>;
constexpr auto* mf_OrvN_MaxSelect_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_MaxSelect_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc MaxSelect_OpEnv = NamedOpEnvDesc(
    kMaxSelectRecord, mf_OrvN_MaxSelect_OpEnv_Construct, mf_OrvN_MaxSelect_OpEnv_Init,
    mf_OrvN_MaxSelect_OpEnv_Prepare, &mf_OrvN_MaxSelect_forward);
constexpr auto* mf_OrvN_MaxSelectNorm_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kMaxSelectNorm, kNormRecord>;
constexpr auto* mf_OrvN_MaxSelectNorm_OpEnv_Init = &OpEnvWorkspaceInit<2>;
constexpr auto* mf_OrvN_MaxSelectNorm_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc MaxSelectNorm_OpEnv = NamedOpEnvDesc(
    kNormRecord, mf_OrvN_MaxSelectNorm_OpEnv_Construct, mf_OrvN_MaxSelectNorm_OpEnv_Init,
    mf_OrvN_MaxSelectNorm_OpEnv_Prepare, &mf_OrvN_MaxSelectNorm_forward);

uint32_t MaxSelectWorkspaceBytes(const NetArena* net, uint32_t layer) {
  const NetTensor* in = layers::Input(const_cast<NetArena*>(net), layer, 0);
  if (in == nullptr) return 0;
  const uint64_t n = in->data_type == dtype::kUint8 ? layers::Plane(*in)
                                                    : uint64_t{H(*in)} * W(*in) * sizeof(float);
  return n > UINT32_MAX / 2 ? 0 : static_cast<uint32_t>(n);
}

uint32_t MaxSelectNormPlaneBytes(const NetArena* net, uint32_t layer) {
  const NetTensor* in = layers::Input(const_cast<NetArena*>(net), layer, 0);
  if (in == nullptr) return 0;
  const uint64_t n = (uint64_t{H(*in)} * W(*in) * sizeof(float) + 15) / 16 * 16;
  return n > UINT32_MAX / 4 ? 0 : static_cast<uint32_t>(n);
}
constexpr auto* mf_OrvN_ArgMax_OpEnv_Construct = &OpEnvConstruct<cpu_class::kArgMax, kArgMaxRecord>;
constexpr auto* mf_OrvN_ArgMax_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc ArgMax_OpEnv =
    NamedOpEnvDesc(kArgMaxRecord, mf_OrvN_ArgMax_OpEnv_Construct, &OpEnvDefaultSlot,
                   mf_OrvN_ArgMax_OpEnv_Prepare, &mf_OrvN_ArgMax_forward);

}  // namespace orvnn
