// The normalisation operators. Normalize maps up to four channels by y = s (x - m) with the
// layer's constants (8-bit input, float output included). NormalizeNN divides every position's
// channel vector by its Euclidean length. InstanceNorm brings each channel of each batch to zero
// mean and unit variance, with an optional per-channel scale and offset and the fused
// activation; its 8-bit form applies the inverse deviation in 16.16 fixed point.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kNormalizeTag = "2f8a4c6e0b1d43a7b5e9c3d7f1a6e804";
constexpr const char* kNormalizeNNTag = "b6d0f2a8c4e1457a93b7d5f9e0c2a618";
constexpr const char* kInstanceNormTag = "7a3e9c1f5b2d40e8a4c6b0d8f2e5a391";
constexpr const char* kInstanceFloatTag = "mf_OrvN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide";
constexpr uint32_t kNormalizeChannels = 4;
constexpr uint32_t kGroup = 4, kWideGroup = 8;
constexpr uint32_t kAffine = 4;
constexpr uint32_t kNormalizeRecord = 36, kNormalizeNNRecord = 36, kInstanceNormRecord = 44;

bool SameExtents(const NetTensor& a, const NetTensor& b) {
  return C(a) == C(b) && H(a) == H(b) && W(a) == W(b) && B(b) <= B(a);
}

Status mf_OrvN_Normalize_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerNormalize>(net, layer);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kNormalizeTag, __LINE__, "[ERROR] Unsupported Data Type (%d) of input in Normalize.\n",
             in.data_type);
    return kNnNotSupported;
  }
  // The layer holds constants for four channels.
  if (C(in) > kNormalizeChannels || !SameExtents(in, out) || out.data_type != dtype::kFloat32) {
    OpReport(kNormalizeTag, __LINE__, "[ERROR] Normalize takes at most %u channels (%u given).\n",
             kNormalizeChannels, C(in));
    return kNnBadArgument;
  }
  const size_t hw = size_t{H(in)} * W(in);
  const size_t grouped = W(in) / kWideGroup * kWideGroup;
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      const float m = p.means[c], s = p.scales[c];
      float* y = FloatData(out) + PlaneAt(out, b, c);
      if (in.data_type == dtype::kFloat32) {
        const float* x = FloatData(in) + PlaneAt(in, b, c);
        if (m == 0.0f && s == 1.0f) {
          std::memcpy(y, x, sizeof(float) * std::min(Plane(in), Plane(out)));
          continue;
        }
        for (size_t i = 0; i < hw; ++i) y[i] = s * (x[i] - m);
        continue;
      }
      const float shift = -(m * s);
      for (uint32_t h = 0; h < H(in); ++h) {
        const uint8_t* x = ByteData(in) + PlaneAt(in, b, c) + size_t{h} * Row(in);
        float* yr = y + size_t{h} * W(in);
        for (size_t i = 0; i < W(in); ++i) {
          const float v = static_cast<float>(x[i]);
          yr[i] = i < grouped ? shift + s * v : s * (v - m);
        }
      }
    }
  return kNnOk;
}

Status NormalizeNNFloat(NetArena* net, uint32_t op_env, NetTensor& in, NetTensor& out,
                        float epsilon) {
  constexpr const char* kTag = "mf_OrvN_NormalizeNN_OpEnv_Neon_FL";
  RunScratch scratch(net, op_env, kScratchWorkspaceFormat, WorkspaceCapacity::kRestOfWorkMemory);
  auto* inv = static_cast<float*>(scratch.Take(Plane(in) * sizeof(float)));
  if (inv == nullptr) {
    OpReport(kTag, __LINE__, "[ERROR] Failed to Malloc.");
    return kNnNoMemory;
  }
  if (!SameExtents(in, out) || out.data_type != dtype::kFloat32) {
    OpReport(kTag, __LINE__, "[ERROR] mf_OrvN_NormalizeNN_Neon_FL.");
    return kNnBadArgument;
  }
  const size_t hw = size_t{H(in)} * W(in), plane = Plane(in);
  for (uint32_t b = 0; b < B(out); ++b) {
    for (uint32_t c = 0; c < C(in); ++c)
      std::fill(FloatData(in) + PlaneAt(in, b, c) + hw, FloatData(in) + PlaneAt(in, b, c) + plane,
                0.0f);
    // The sums of squares build up plane by plane, each position adding its channels in
    // order, then become inverses in place.
    std::fill(inv, inv + plane, 0.0f);
    for (uint32_t c = 0; c < C(in); ++c) {
      const float* x = FloatData(in) + PlaneAt(in, b, c);
      for (size_t q = 0; q < hw; ++q) inv[q] += x[q] * x[q];
    }
    for (size_t q = 0; q < hw; ++q)
      inv[q] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(epsilon + inv[q])));
    for (uint32_t c = 0; c < C(in); ++c) {
      const float* x = FloatData(in) + PlaneAt(in, b, c);
      float* y = FloatData(out) + PlaneAt(out, b, c);
      for (size_t q = 0; q < std::min(plane, Plane(out)); ++q) y[q] = x[q] * inv[q];
    }
  }
  return kNnOk;
}

Status mf_OrvN_NormalizeNN_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerNormalizeNN>(net, layer);
  if (in.data_type == dtype::kUint8) {
    OpReport(kNormalizeNNTag, __LINE__, "[ERROR] Unsuported Data Type (U8) in NormalizeNN.");
    return kNnNotSupported;
  }
  if (in.data_type != dtype::kFloat32) {
    OpReport(kNormalizeNNTag, __LINE__, "[ERROR] The data type is wrong in NormalizeNN.");
    return kNnBadArgument;
  }
  if (p.mode != 1 || p.order != 2.0f) {
    OpReport(kNormalizeNNTag, __LINE__, "[ERROR] Unsupported param in NormalizeNN.");
    return kNnNotSupported;
  }
  const Status s = NormalizeNNFloat(net, op_env, in, out, p.epsilon);
  if (s != kNnOk) OpReport(kNormalizeNNTag, __LINE__, "[ERROR] mf_OrvN_NormalizeNN_OpEnv_Neon_FL.");
  return s;
}

// Four lanes (lane i takes values 4t + i) combined in order, then the rest in order.
template <class F>
float LaneSum(size_t n, F value) {
  float lane[kGroup] = {};
  const size_t grouped = n / kGroup * kGroup;
  for (size_t i = 0; i < grouped; ++i) lane[i % kGroup] += value(i);
  float s = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (size_t i = grouped; i < n; ++i) s += value(i);
  return s;
}

Status InstanceNormFloat(NetArena* net, uint32_t layer, const NetTensor& in, NetTensor& out) {
  const auto& p = *At<LayerInstanceNorm>(net, layer);
  const uint32_t owned = OwnedCount(net, layer);
  const bool affine = p.affine == kAffine;
  if (affine && (owned < 2 || ElementCount(*Owned(net, layer, 0)) < C(in) ||
                 ElementCount(*Owned(net, layer, 1)) < C(in)))
    return kNnBadArgument;
  const float* gamma = affine ? ConstFloats(net, *Owned(net, layer, 0)) : nullptr;
  const float* beta = affine ? ConstFloats(net, *Owned(net, layer, 1)) : nullptr;
  const size_t hw = size_t{H(in)} * W(in);
  const float count = static_cast<float>(hw);
  for (uint32_t b = 0; b < B(out); ++b) {
    for (uint32_t c = 0; c < C(in); ++c) {
      const float* x = FloatData(in) + PlaneAt(in, b, c);
      float* y = FloatData(out) + PlaneAt(out, b, c);
      const float mean = LaneSum(hw, [&](size_t i) { return x[i]; }) / count;
      const float var = LaneSum(hw,
                                [&](size_t i) {
                                  const float d = x[i] - mean;
                                  return d * d;
                                }) /
                        count;
      const float sigma = std::sqrt(p.epsilon + var);
      const float a = (affine ? gamma[c] : 1.0f) / sigma;
      const float shift = (affine ? beta[c] : 0.0f) - mean * a;
      for (size_t i = 0; i < hw; ++i) y[i] = shift + a * x[i];
    }
    if (ActivateBatch(net, out, b, p.act_type,
                      owned > 0 ? Owned(net, layer, owned - 1) : nullptr) != kNnOk) {
      OpReport(kInstanceFloatTag, __LINE__,
               "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in instancenorm.");
      OpReport(kInstanceFloatTag, __LINE__,
               "[ERROR] mf_OrvN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

void InstanceNormQuant(const LayerInstanceNorm& p, const NetTensor& in, NetTensor& out) {
  const size_t hw = size_t{H(in)} * W(in);
  const float epsilon = p.epsilon / (in.scale * in.scale);
  const uint32_t grouped = W(in) / kWideGroup * kWideGroup;
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      const uint8_t* x = ByteData(in) + PlaneAt(in, b, c);
      uint8_t* y = ByteData(out) + PlaneAt(out, b, c);
      uint64_t sum = 0;
      for (uint32_t h = 0; h < H(in); ++h)
        for (uint32_t w = 0; w < W(in); ++w) sum += x[size_t{h} * Row(in) + w];
      const auto mean = static_cast<uint8_t>(hw == 0 ? 0 : sum / hw);
      const auto fm = static_cast<float>(mean);
      float q = 0.0f;
      for (uint32_t h = 0; h < H(in); ++h) {
        const uint8_t* row = x + size_t{h} * Row(in);
        float lane[kGroup] = {};
        for (uint32_t j = 0; j < grouped; j += kWideGroup)
          for (uint32_t i = 0; i < kGroup; ++i) {
            const float lo = static_cast<float>(row[j + i]) - fm;
            const float hi = static_cast<float>(row[j + kGroup + i]) - fm;
            lane[i] = (lane[i] + lo * lo) + hi * hi;
          }
        q += ((lane[0] + lane[1]) + lane[2]) + lane[3];
        for (uint32_t w = grouped; w < W(in); ++w) {
          const float d = static_cast<float>(row[w]) - fm;
          q += d * d;
        }
      }
      const float var = q / static_cast<float>(hw);
      const auto inv = static_cast<float>(
          1.0 / (std::sqrt(static_cast<double>(epsilon + var)) * static_cast<double>(out.scale)));
      const float k_f = inv * 65536.0f;
      const int32_t k = std::isfinite(k_f) && std::fabs(k_f) < 2147483520.0f
                            ? static_cast<int32_t>(k_f)
                            : (k_f > 0 ? INT32_MAX : 0);
      for (uint32_t h = 0; h < H(in); ++h)
        for (uint32_t w = 0; w < W(in); ++w) {
          const int32_t d = x[size_t{h} * Row(in) + w] - mean;
          const auto v =
              static_cast<int32_t>(static_cast<uint32_t>(k) * static_cast<uint32_t>(d) + 32768u) >>
              16;
          const int32_t v16 = std::clamp(v, -32768, 32767);
          y[size_t{h} * Row(out) + w] =
              static_cast<uint8_t>(std::clamp(out.zero_point + v16, 0, 255));
        }
    }
}

Status mf_OrvN_InstanceNorm_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  if ((in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) ||
      out.data_type != in.data_type) {
    OpReport(kInstanceNormTag, __LINE__, "[ERROR] The data type is wrong.");
    return kNnBadArgument;
  }
  if (!SameExtents(in, out)) return kNnBadArgument;
  if (in.data_type == dtype::kFloat32) return InstanceNormFloat(net, layer, in, out);
  InstanceNormQuant(*At<LayerInstanceNorm>(net, layer), in, out);
  return kNnOk;
}

}  // namespace

uint32_t NormalizeNNWorkspaceBytes(const NetArena* net, uint32_t layer) {
  if (FormatNumber(net) < kScratchWorkspaceFormat) return 0;
  const NetTensor* in = Input(const_cast<NetArena*>(net), layer, 0);
  return in == nullptr ? 0 : ScratchBytes({uint64_t{Plane(*in)} * sizeof(float)});
}

constexpr auto* mf_OrvN_Normalize_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kNormalize, kNormalizeRecord>;
constexpr auto* mf_OrvN_Normalize_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Normalize_OpEnv =
    NamedOpEnvDesc(kNormalizeRecord, mf_OrvN_Normalize_OpEnv_Construct, &OpEnvDefaultSlot,
                   mf_OrvN_Normalize_OpEnv_Prepare, &mf_OrvN_Normalize_forward);

constexpr auto* mf_OrvN_NormalizeNN_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kNormalizeNN, kNormalizeNNRecord>;
constexpr auto* mf_OrvN_NormalizeNN_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_NormalizeNN_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc NormalizeNN_OpEnv = NamedOpEnvDesc(
    kNormalizeNNRecord, mf_OrvN_NormalizeNN_OpEnv_Construct, mf_OrvN_NormalizeNN_OpEnv_Init,
    mf_OrvN_NormalizeNN_OpEnv_Prepare, &mf_OrvN_NormalizeNN_forward);

// The means and deviations are used as soon as they are known, so the two buffer offsets of
// the record stay unused.
constexpr auto* mf_OrvN_InstanceNorm_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kInstanceNorm, kInstanceNormRecord>;
constexpr auto* mf_OrvN_InstanceNorm_OpEnv_Init = &OpEnvDefaultSlot;
constexpr auto* mf_OrvN_InstanceNorm_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc InstanceNorm_OpEnv = NamedOpEnvDesc(
    kInstanceNormRecord, mf_OrvN_InstanceNorm_OpEnv_Construct, mf_OrvN_InstanceNorm_OpEnv_Init,
    mf_OrvN_InstanceNorm_OpEnv_Prepare, &mf_OrvN_InstanceNorm_forward);

}  // namespace orvnn
