// The pooling operator: maximum or average over sliding windows of every channel, global
// pooling, and maximum pooling with an argmax mask. The common window shapes run from a border
// image (the input with its effective border made explicit) in groups of four outputs along a
// row, as the vector unit computes them: an average of such a group is multiplied by the
// refined reciprocal estimate of its count, a single output is divided exactly. Other shapes
// run on the reference routine, which clips every window to the input. 8-bit pooling works on
// the stored codes and rounds its averages to the nearest code.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kFloatTag = "mf_OrvN_PoolingCommon_Neon_FL";
constexpr const char* kQuantTag = "mf_OrvN_PoolingCommon_Neon_Qua";
constexpr const char* kBorderTag = "mf_OrvN_Neon_MakeBorder_Run_FL";
constexpr const char* kRunTag = "0b7d3f5a9c1e42b8a6d4f2e0c8b6a413";
constexpr uint32_t kMax = 0, kAve = 1;
constexpr int32_t kGroup = 4, kWideGroup = 8;
// The 3 x 3 stride-1 averages multiply by these approximations of 1/9.
constexpr uint32_t kNinthGrouped = 0x3DE38E2A, kNinthSingle = 0x3DE38DA4, kNinthU8 = 0x3DE38E39;
// The pooling record: class word, workspace offset and size, six unused words.
constexpr uint32_t kPoolingRecord = 36;

// The window and the eight padding values: the effective border (l, r, t, b) and the border
// that counts toward an average's divisor (dl, dr, dt, db).
struct Geometry {
  int32_t kh, kw, sh, sw;
  int32_t top, left;  // declared
  int32_t l, r, t, b, dl, dr, dt, db;
  int32_t in_h, in_w, out_h, out_w;

  bool AnyBorder() const { return l > 0 || r > 0 || t > 0 || b > 0; }
  bool NegativeBorder() const { return l < 0 || r < 0 || t < 0 || b < 0; }
  // Cells of the window of (oh, ow) clipped to the input extended by the divisor padding.
  int32_t Count(int32_t oh, int32_t ow) const {
    const int32_t hs = oh * sh - t, ws = ow * sw - l;
    const int32_t rows = std::min(hs + kh, in_h + db) - std::max(hs, -dt);
    const int32_t cols = std::min(ws + kw, in_w + dr) - std::max(ws, -dl);
    return rows > 0 && cols > 0 ? rows * cols : 0;
  }
};

Geometry GeometryOf(NetArena* net, uint32_t layer, const NetTensor& in, const NetTensor& out) {
  const auto& p = *At<LayerPooling>(net, layer);
  const PoolingPadding pad = LayerPooling_GetPadding(net, layer);
  auto i = [](uint32_t v) { return static_cast<int32_t>(v); };
  return {i(p.kernel_h),
          i(p.kernel_w),
          i(p.stride_h),
          i(p.stride_w),
          i(p.pad.top),
          i(p.pad.left),
          i(pad.placement.left),
          i(pad.placement.right),
          i(pad.placement.top),
          i(pad.placement.bottom),
          i(pad.counted.left),
          i(pad.counted.right),
          i(pad.counted.top),
          i(pad.counted.bottom),
          i(H(in)),
          i(W(in)),
          i(H(out)),
          i(W(out))};
}

// The window routines, by method and window shape; the first matching row wins.
enum class Routine { kNone, kMax, kAverage, kAverageNinth, kAverageSixteenth };

struct RoutineRow {
  uint32_t method;
  int32_t kh, kw, sh, sw;
  Routine routine;
};

// Each row carries the name of the vector routine it stands for.
constexpr RoutineRow mf_OrvN_AvePooling5x4S4_Neon_FL = {kAve, 5, 4, 4, 4, Routine::kAverage};
constexpr RoutineRow mf_OrvN_AvePooling3x3S2_Neon_FL = {kAve, 3, 3, 2, 2, Routine::kAverage};
constexpr RoutineRow mf_OrvN_AvePooling3x3S1_Neon_FL = {kAve, 3, 3, 1, 1, Routine::kAverageNinth};
constexpr RoutineRow mf_OrvN_AvePooling2x2S2_Neon_FL = {kAve, 2, 2, 2, 2, Routine::kAverage};
constexpr RoutineRow mf_OrvN_MaxPooling5x5S1_Neon_FL = {kMax, 5, 5, 1, 1, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling3x3S2_Neon_FL = {kMax, 3, 3, 2, 2, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling3x3S1_Neon_FL = {kMax, 3, 3, 1, 1, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling2x2S2_Neon_FL = {kMax, 2, 2, 2, 2, Routine::kMax};

constexpr RoutineRow kFloatRoutines[] = {
    mf_OrvN_AvePooling5x4S4_Neon_FL, mf_OrvN_AvePooling3x3S2_Neon_FL,
    mf_OrvN_AvePooling3x3S1_Neon_FL, mf_OrvN_AvePooling2x2S2_Neon_FL,
    mf_OrvN_MaxPooling5x5S1_Neon_FL, mf_OrvN_MaxPooling3x3S2_Neon_FL,
    mf_OrvN_MaxPooling3x3S1_Neon_FL, mf_OrvN_MaxPooling2x2S2_Neon_FL,
};

constexpr RoutineRow mf_OrvN_AvePooling2x2S2_Neon_Qua = {kAve, 2, 2, 2, 2, Routine::kAverage};
constexpr RoutineRow mf_OrvN_AvePooling3x3S1_Neon_Qua = {kAve, 3, 3, 1, 1, Routine::kAverageNinth};
constexpr RoutineRow mf_OrvN_AvePooling3x3S2_Neon_Qua = {kAve, 3, 3, 2, 2, Routine::kAverage};
constexpr RoutineRow mf_OrvN_AvePooling4x4S4_Neon_Qua = {kAve, 4, 4,
                                                         4,    4, Routine::kAverageSixteenth};
constexpr RoutineRow mf_OrvN_AvePooling5x4S4_Neon_Qua = {kAve, 5, 4, 4, 4, Routine::kAverage};
constexpr RoutineRow mf_OrvN_MaxPooling5x5S1_Neon_Qua = {kMax, 5, 5, 1, 1, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling3x3S2_Neon_Qua = {kMax, 3, 3, 2, 2, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling3x3S1_Neon_Qua = {kMax, 3, 3, 1, 1, Routine::kMax};
constexpr RoutineRow mf_OrvN_MaxPooling2x2S2_Neon_Qua = {kMax, 2, 2, 2, 2, Routine::kMax};

constexpr RoutineRow kQuantRoutines[] = {
    mf_OrvN_AvePooling2x2S2_Neon_Qua, mf_OrvN_AvePooling3x3S1_Neon_Qua,
    mf_OrvN_AvePooling3x3S2_Neon_Qua, mf_OrvN_AvePooling4x4S4_Neon_Qua,
    mf_OrvN_AvePooling5x4S4_Neon_Qua, mf_OrvN_MaxPooling5x5S1_Neon_Qua,
    mf_OrvN_MaxPooling3x3S2_Neon_Qua, mf_OrvN_MaxPooling3x3S1_Neon_Qua,
    mf_OrvN_MaxPooling2x2S2_Neon_Qua,
};

template <size_t N>
Routine Choose(const RoutineRow (&rows)[N], uint32_t method, const Geometry& g) {
  for (const RoutineRow& row : rows)
    if (row.method == method && row.kh == g.kh && row.kw == g.kw && row.sh == g.sh &&
        row.sw == g.sw)
      return row.routine;
  return Routine::kNone;
}

// What a run does for one batch item once the window routines have been ruled out.
enum class Fallback { kGlobal, kReference, kGlobalWithBorder };

Fallback FallbackOf(const Geometry& g, uint32_t method) {
  if (g.in_h != g.kh || g.in_w != g.kw) return Fallback::kReference;
  if (g.AnyBorder()) return Fallback::kGlobalWithBorder;
  const int32_t least = method == kMax ? 5 : 4;
  return g.kh >= least && g.in_w >= least ? Fallback::kGlobal : Fallback::kReference;
}

// A source image: planes of `rows` rows at `pitch` elements.
template <class T>
struct Image {
  const T* data;
  int32_t rows, cols, pitch;
  size_t plane;
};

template <class T>
struct Target {
  T* data;
  int32_t pitch;
  size_t plane;
};

// The window of (oh, ow) in a source image with the effective border in front: rows summed
// left to right, row sums top to bottom; the single outputs of the 2 x 2 window add their
// four values in row order.
float WindowSum(const float* w, int32_t pitch, const Geometry& g, bool single_2x2) {
  if (single_2x2) return ((w[0] + w[1]) + w[pitch]) + w[pitch + 1];
  float sum = 0.0f;
  for (int32_t i = 0; i < g.kh; ++i) {
    float row = 0.0f;
    for (int32_t j = 0; j < g.kw; ++j) row += w[i * pitch + j];
    sum = i == 0 ? row : sum + row;
  }
  return sum;
}

template <class T>
T WindowMax(const T* w, int32_t pitch, const Geometry& g) {
  T m = w[0];
  for (int32_t i = 0; i < g.kh; ++i)
    for (int32_t j = 0; j < g.kw; ++j) {
      if constexpr (sizeof(T) == 1) {
        m = std::max(m, w[i * pitch + j]);
      } else {
        m = dl::platform::ArmMax(m, w[i * pitch + j]);
      }
    }
  return m;
}

void WindowRoutineFl(Routine routine, const Image<float>& src, const Target<float>& dst,
                     int32_t channels, const Geometry& g) {
  const int32_t grouped = g.out_w / kGroup * kGroup;
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t oh = 0; oh < g.out_h; ++oh)
      for (int32_t ow = 0; ow < g.out_w; ++ow) {
        const float* w = src.data + c * src.plane + size_t(oh * g.sh) * src.pitch + ow * g.sw;
        float& y = dst.data[c * dst.plane + size_t(oh) * g.out_w + ow];
        const bool single = ow >= grouped;
        if (routine == Routine::kMax) {
          y = WindowMax(w, src.pitch, g);
        } else if (routine == Routine::kAverageNinth) {
          y = WindowSum(w, src.pitch, g, false) *
              std::bit_cast<float>(single ? kNinthSingle : kNinthGrouped);
        } else {
          const int32_t n = g.Count(oh, ow);
          const float sum = WindowSum(w, src.pitch, g, single && g.kh == 2 && g.kw == 2);
          const float count = static_cast<float>(n);
          y = n == 0 ? 0.0f : single ? sum / count : sum * RefinedReciprocal(count);
        }
      }
}

uint8_t Truncate255(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

void WindowRoutineU8(Routine routine, const Image<uint8_t>& src, const Target<uint8_t>& dst,
                     int32_t channels, const Geometry& g) {
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t oh = 0; oh < g.out_h; ++oh)
      for (int32_t ow = 0; ow < g.out_w; ++ow) {
        const size_t at = c * src.plane + size_t(oh * g.sh) * src.pitch + ow * g.sw;
        uint8_t& y = dst.data[c * dst.plane + size_t(oh) * dst.pitch + ow];
        if (routine == Routine::kMax) {
          y = WindowMax(src.data + at, src.pitch, g);
          continue;
        }
        if (routine == Routine::kAverageNinth) {
          uint32_t sum = 0;
          for (int32_t i = 0; i < 3; ++i)
            for (int32_t j = 0; j < 3; ++j) sum += src.data[at + i * src.pitch + j];
          y = Truncate255(static_cast<float>(sum) * std::bit_cast<float>(kNinthU8) + 0.5f);
          continue;
        }
        // Only the cells that the count takes in: inside the input, or inside the divisor
        // padding with the padding byte.
        const int32_t hs = oh * g.sh - g.t, ws = ow * g.sw - g.l;
        const int32_t r0 = std::max(hs, -g.dt), r1 = std::min(hs + g.kh, g.in_h + g.db);
        const int32_t c0 = std::max(ws, -g.dl), c1 = std::min(ws + g.kw, g.in_w + g.dr);
        uint32_t sum = 0;
        for (int32_t r = r0; r < r1; ++r)
          for (int32_t k = c0; k < c1; ++k)
            sum += src.data[at + size_t(r - hs) * src.pitch + (k - ws)];
        const int32_t n = g.Count(oh, ow);
        if (n == 0) {
          y = 0;
        } else if (routine == Routine::kAverageSixteenth) {
          const float r = RefinedReciprocal(static_cast<float>(2 * n));
          const float v = static_cast<float>(2 * sum + n) * r;
          y = static_cast<uint8_t>(std::min(v, 255.0f));
        } else {
          y = Truncate255(static_cast<float>(sum) * (1.0f / static_cast<float>(n)) + 0.5f);
        }
      }
}

// The reference routines read the unpadded input. Maximum: the window clipped to the input
// by the declared top and left padding; the first of equal maxima is kept.
template <class T>
void ReferenceMax(const Image<T>& in, const Target<T>& out, int32_t channels, const Geometry& g,
                  float* mask, size_t mask_plane) {
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t oh = 0; oh < g.out_h; ++oh)
      for (int32_t ow = 0; ow < g.out_w; ++ow) {
        const int32_t hs = oh * g.sh - g.top, ws = ow * g.sw - g.left;
        T m = sizeof(T) == 1 ? T{0} : static_cast<T>(-FLT_MAX);
        const size_t o = c * out.plane + size_t(oh) * out.pitch + ow;
        for (int32_t h = std::max(hs, 0); h < std::min(hs + g.kh, g.in_h); ++h)
          for (int32_t w = std::max(ws, 0); w < std::min(ws + g.kw, g.in_w); ++w) {
            const T v = in.data[c * in.plane + size_t(h) * in.pitch + w];
            if (!(v > m)) continue;
            m = v;
            if (mask != nullptr)
              mask[c * mask_plane + size_t(oh) * g.out_w + ow] = static_cast<float>(h * g.in_w + w);
          }
        out.data[o] = m;
      }
}

// Average: the window clipped to the input extended by the divisor padding counts; its input
// cells (8-bit: and its padding cells, with the padding byte) are summed.
template <class T>
void ReferenceAverage(const Image<T>& in, const Target<T>& out, int32_t channels, const Geometry& g,
                      uint8_t pad_byte) {
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t oh = 0; oh < g.out_h; ++oh)
      for (int32_t ow = 0; ow < g.out_w; ++ow) {
        const int32_t hs = oh * g.sh - g.t, ws = ow * g.sw - g.l;
        const int32_t r0 = std::max(hs, -g.dt), r1 = std::min(hs + g.kh, g.in_h + g.db);
        const int32_t c0 = std::max(ws, -g.dl), c1 = std::min(ws + g.kw, g.in_w + g.dr);
        const int32_t n = g.Count(oh, ow);
        T& y = out.data[c * out.plane + size_t(oh) * out.pitch + ow];
        if constexpr (sizeof(T) == 1) {
          uint32_t sum = 0;
          for (int32_t h = r0; h < r1; ++h)
            for (int32_t w = c0; w < c1; ++w) {
              const bool inside = h >= 0 && h < g.in_h && w >= 0 && w < g.in_w;
              sum += inside ? in.data[c * in.plane + size_t(h) * in.pitch + w] : pad_byte;
            }
          y = n == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>((n + 2 * sum) / (2 * n), 255));
        } else {
          float sum = 0.0f;
          bool any = false;
          for (int32_t h = std::max(r0, 0); h < std::min(r1, g.in_h); ++h)
            for (int32_t w = std::max(c0, 0); w < std::min(c1, g.in_w); ++w) {
              sum += in.data[c * in.plane + size_t(h) * in.pitch + w];
              any = true;
            }
          y = any && n > 0 ? sum / static_cast<float>(n) : 0.0f;
        }
      }
}

// The float reference routine: every window shape without a vector routine, read from the
// unpadded input.
void mf_OrvN_Pooling_C_FL(const Image<float>& in, const Target<float>& out, int32_t channels,
                          const Geometry& g, uint32_t method) {
  if (method == kMax) {
    ReferenceMax(in, out, channels, g, nullptr, 0);
  } else {
    ReferenceAverage(in, out, channels, g, 0);
  }
}

// The 8-bit reference routines.
constexpr auto* mf_OrvN_MaxPoolingCommon_C_Qua = &ReferenceMax<uint8_t>;
constexpr auto* mf_OrvN_AvePoolingCommon_C_Qua = &ReferenceAverage<uint8_t>;

// Global pooling of float planes: eight values a step into four lanes, the rest in order.
Status GlobalPoolingFl(const Image<float>& in, const Target<float>& out, int32_t channels,
                       uint32_t method) {
  if (in.data == nullptr || out.data == nullptr) {
    OpReport("mf_OrvN_GlobalPooling_Neon_FL", __LINE__, "pfInpData: %p, pfOutData: %p\n",
             static_cast<const void*>(in.data), static_cast<void*>(out.data));
    return kNnBadArgument;
  }
  const size_t n = size_t(in.rows) * in.cols;
  const size_t blocks = n / kWideGroup * kWideGroup;
  for (int32_t c = 0; c < channels; ++c) {
    const float* x = in.data + c * in.plane;
    float& y = out.data[c * out.plane];
    if (method == kMax) {
      float m = x[0];
      for (size_t i = 1; i < n; ++i) m = dl::platform::ArmMax(m, x[i]);
      y = m;
      continue;
    }
    float lane[kGroup] = {};
    for (size_t i = 0; i < blocks; i += kWideGroup)
      for (int32_t j = 0; j < kGroup; ++j) lane[j] = (lane[j] + x[i + j]) + x[i + kGroup + j];
    float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
    for (size_t i = blocks; i < n; ++i) sum += x[i];
    y = sum / static_cast<float>(n);
  }
  return kNnOk;
}

// Global 8-bit pooling: the largest byte of each plane from 0, or the 32-bit sum over the
// count plus one half, truncated.
template <bool kMaximum>
void GlobalPoolingU8(const Image<uint8_t>& in, const Target<uint8_t>& out, int32_t channels) {
  for (int32_t c = 0; c < channels; ++c) {
    uint32_t sum = 0;
    uint8_t m = 0;
    for (int32_t h = 0; h < in.rows; ++h)
      for (int32_t w = 0; w < in.cols; ++w) {
        const uint8_t v = in.data[c * in.plane + size_t(h) * in.pitch + w];
        if constexpr (kMaximum) {
          m = std::max(m, v);
        } else {
          sum += v;
        }
      }
    const float n = static_cast<float>(in.rows * in.cols);
    out.data[c * out.plane] =
        kMaximum ? m : static_cast<uint8_t>(static_cast<float>(sum) / n + 0.5f);
  }
}

constexpr auto* mf_OrvN_GlobalMaxPooling_Neon_Qua = &GlobalPoolingU8<true>;
constexpr auto* mf_OrvN_GlobalAvePooling_Neon_Qua = &GlobalPoolingU8<false>;

// The border image's geometry: rows of l + W + r elements, planes aligned like the input's.
struct BorderShape {
  int32_t rows, cols, pitch;
  size_t plane;
};

BorderShape BorderOf(const NetTensor& in, const Geometry& g) {
  const int32_t rows = g.t + g.in_h + g.b, cols = g.l + g.in_w + g.r;
  if (in.data_type == dtype::kUint8) {
    const auto pitch = static_cast<int32_t>(AlignUp(static_cast<uint32_t>(cols), in.factors[3]));
    return {rows, cols, pitch, size_t(rows) * pitch};
  }
  return {rows, cols, cols, AlignUp(static_cast<uint32_t>(rows * cols), in.factors[1])};
}

template <class T>
Image<T> ImageOf(const NetTensor& t, uint32_t b) {
  return {static_cast<const T*>(t.data) + PlaneAt(t, b, 0), static_cast<int32_t>(H(t)),
          static_cast<int32_t>(W(t)), static_cast<int32_t>(Row(t)), Plane(t)};
}

template <class T>
Target<T> TargetOf(const NetTensor& t, uint32_t b) {
  return {static_cast<T*>(t.data) + PlaneAt(t, b, 0), static_cast<int32_t>(Row(t)), Plane(t)};
}

// Builds the border image of batch item b; the status of the border routine.
template <class T>
Status MakeBorder(const NetTensor& in, uint32_t b, const Geometry& g, uint32_t method,
                  uint8_t pad_byte, const BorderShape& shape, T* dst) {
  const Image<T> src = ImageOf<T>(in, b);
  const int32_t type = method == kMax ? kBorderReplicate : kBorderConstant;
  if constexpr (sizeof(T) == 1) {
    const BorderRowsArgs_U8 a = {src.data,    static_cast<int32_t>(C(in)),
                                 g.in_h,      g.in_w,
                                 src.pitch,   static_cast<int32_t>(src.plane),
                                 type,        g.t,
                                 g.l,         g.b,
                                 g.r,         pad_byte,
                                 shape.pitch, static_cast<int32_t>(shape.plane),
                                 dst};
    return mf_OrvN_MakeBorder3D_Neon_U8(&a);
  } else {
    (void)pad_byte;
    const MakeBorderArgs_FL a = {src.data,
                                 static_cast<int32_t>(C(in)),
                                 g.in_h,
                                 g.in_w,
                                 static_cast<int32_t>(src.plane),
                                 type,
                                 g.t,
                                 g.l,
                                 g.b,
                                 g.r,
                                 0.0f,
                                 static_cast<int32_t>(shape.plane),
                                 dst};
    return mf_OrvN_MakeBorder3D_Neon_FL(&a);
  }
}

// Maximum pooling that also writes the argmax mask (second output).
Status PoolingWithMask(NetArena* net, uint32_t layer, const NetTensor& in, NetTensor& out,
                       const Geometry& g) {
  if (At<LayerPooling>(net, layer)->method != kMax) {
    OpReport(kFloatTag, __LINE__, "[ERROR] Unsupported pooling method for unpooling in pooling.");
    return kNnNotSupported;
  }
  NetTensor& mask = *Output(net, layer, 1);
  if (B(mask) != B(out) || C(mask) != C(out) || H(mask) != H(out) || W(mask) != W(out) ||
      mask.data_type != dtype::kFloat32) {
    OpReport(kFloatTag, __LINE__,
             "[ERROR] The shape between output(n:%d c:%d h:%d w:%d) and mask(n:%d c:%d h:%d "
             "w:%d) in pooling (FL).\n",
             B(out), C(out), H(out), W(out), B(mask), C(mask), H(mask), W(mask));
    return kNnBadArgument;
  }
  for (uint32_t b = 0; b < B(out); ++b)
    ReferenceMax(ImageOf<float>(in, b), TargetOf<float>(out, b), static_cast<int32_t>(C(in)), g,
                 FloatData(mask) + PlaneAt(mask, b, 0), Plane(mask));
  return kNnOk;
}

// One path for both element types: border image, window routine, global or reference.
template <class T>
Status PoolingCommon(NetArena* net, uint32_t op_env, uint32_t layer, const NetTensor& in,
                     NetTensor& out) {
  constexpr bool kQuant = sizeof(T) == 1;
  const char* tag = kQuant ? kQuantTag : kFloatTag;
  RunScratch buffer(net, op_env, kScratchWorkspaceFormat);
  void* border_block = nullptr;
  if (B(in) != B(out) || C(in) != C(out) || out.data_type != in.data_type) return kNnBadArgument;
  const Geometry g = GeometryOf(net, layer, in, out);
  if (!kQuant && LayerAt(net, layer)->outputs.count >= 2)
    return PoolingWithMask(net, layer, in, out, g);
  const auto& p = *At<LayerPooling>(net, layer);
  if (p.method != kMax && p.method != kAve) {
    OpReport(tag, __LINE__,
             kQuant ? "[ERROR] The type of pooling is wrong." : "[ERROR] The type of pooling");
    return kNnBadArgument;
  }
  const auto channels = static_cast<int32_t>(C(in));
  const auto pad_byte = static_cast<uint8_t>(p.pad_value);
  const BorderShape shape = BorderOf(in, g);
  const Routine routine =
      kQuant ? Choose(kQuantRoutines, p.method, g) : Choose(kFloatRoutines, p.method, g);
  for (uint32_t b = 0; b < B(in); ++b) {
    Image<T> src = ImageOf<T>(in, b);
    const Target<T> dst = TargetOf<T>(out, b);
    if (g.AnyBorder()) {
      if (g.NegativeBorder()) {
        // A border image cannot hold a border that ends inside the input.
        OpReport(kBorderTag, __LINE__, "[ERROR] mf_OrvN_MakeBorder3D_Neon_FL");
        OpReport(tag, __LINE__, "[ERROR] mf_OrvN_Neon_MakeBorder_Run_FL.");
        return kNnBadArgument;
      }
      if (border_block == nullptr) border_block = buffer.Take(shape.plane * C(in) * sizeof(T));
      T* border = static_cast<T*>(border_block);
      if (border == nullptr) {
        OpReport(tag, __LINE__, kQuant ? "[ERROR]: Fast Malloc Error!" : "Fast Malloc Error!");
        return kNnNoMemory;
      }
      const Status s = MakeBorder<T>(in, b, g, p.method, pad_byte, shape, border);
      if (s != kNnOk) {
        OpReport(kBorderTag, __LINE__, "[ERROR] mf_OrvN_MakeBorder3D_Neon_FL");
        OpReport(tag, __LINE__, "[ERROR] mf_OrvN_Neon_MakeBorder_Run_FL.");
        return s;
      }
      src = {border, shape.rows, shape.cols, shape.pitch, shape.plane};
    }
    if (routine != Routine::kNone) {
      if constexpr (kQuant) {
        WindowRoutineU8(routine, src, dst, channels, g);
      } else {
        WindowRoutineFl(routine, src, dst, channels, g);
      }
      continue;
    }
    const Image<T> input = ImageOf<T>(in, b);
    switch (FallbackOf(g, p.method)) {
      case Fallback::kGlobalWithBorder:
        if constexpr (kQuant) {
          OpReport(tag, __LINE__,
                   p.method == kMax ? "[ERROR]: Global Pooling Max Error"
                                    : "[ERROR]: Global Pooling Ave Error");
        } else {
          OpReport(tag, __LINE__,
                   p.method == kMax ? "Global MaxPooling Error" : "Global AvePooling Error");
        }
        return kNnBadArgument;
      case Fallback::kGlobal:
        if constexpr (kQuant) {
          (p.method == kMax ? mf_OrvN_GlobalMaxPooling_Neon_Qua
                            : mf_OrvN_GlobalAvePooling_Neon_Qua)(input, dst, channels);
        } else if (GlobalPoolingFl(input, dst, channels, p.method) != kNnOk) {
          OpReport(tag, __LINE__, "[Error]: mf_OrvN_GlobalPooling_Neon_FL.");
          return kNnBadArgument;
        }
        break;
      case Fallback::kReference:
        if constexpr (!kQuant) {
          mf_OrvN_Pooling_C_FL(input, dst, channels, g, p.method);
        } else if (p.method == kMax) {
          mf_OrvN_MaxPoolingCommon_C_Qua(input, dst, channels, g, nullptr, 0);
        } else {
          mf_OrvN_AvePoolingCommon_C_Qua(input, dst, channels, g, pad_byte);
        }
        break;
    }
  }
  return kNnOk;
}

Status mf_OrvN_Pooling_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  if (in.data_type == dtype::kFloat32) return PoolingCommon<float>(net, op_env, layer, in, out);
  if (in.data_type == dtype::kUint8) return PoolingCommon<uint8_t>(net, op_env, layer, in, out);
  OpReport(kRunTag, __LINE__, "[ERROR] Unsupported Data Type (%d) in pooling.\n", in.data_type);
  return kNnNotSupported;
}

}  // namespace

uint32_t PoolingWorkspaceBytes(const NetArena* arena, uint32_t layer) {
  if (FormatNumber(arena) < kScratchWorkspaceFormat) return 0;
  auto* net = const_cast<NetArena*>(arena);
  const NetTensor* in = Input(net, layer, 0);
  const NetTensor* out = Output(net, layer);
  if (in == nullptr || out == nullptr) return 0;
  const Geometry g = GeometryOf(net, layer, *in, *out);
  if (!g.AnyBorder() || g.NegativeBorder()) return 0;
  const BorderShape shape = BorderOf(*in, g);
  const uint64_t bytes = uint64_t{shape.plane} * C(*in) * (in->data_type == dtype::kUint8 ? 1 : 4);
  return ScratchBytes({bytes});
}

constexpr auto* mf_OrvN_Pooling_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kPooling, kPoolingRecord>;
constexpr auto* mf_OrvN_Pooling_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Pooling_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Pooling_OpEnv =
    NamedOpEnvDesc(kPoolingRecord, mf_OrvN_Pooling_OpEnv_Construct, mf_OrvN_Pooling_OpEnv_Init,
                   mf_OrvN_Pooling_OpEnv_Prepare, &mf_OrvN_Pooling_forward);

}  // namespace orvnn
