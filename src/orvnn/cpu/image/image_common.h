// What the 8-bit image operators share: their tensors' rows and planes, the fixed-point
// resampling (coordinate tables, bilinear and nearest sampling), the YUV-to-RGB formula, the
// workspace and the descriptor of a class with a resize step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn::image {

inline constexpr int32_t kFractionBits = 22;
inline constexpr uint32_t kModeBilinear = 0;
inline constexpr uint32_t kModeNearest = 1;

// Row stride in elements of an 8- or 16-bit tensor: W rounded up by its row factor.
inline int32_t RowStride(const NetTensor& t) {
  return static_cast<int32_t>(AlignUp(t.dims[kDimW], t.factors[kFactorRow]));
}
inline int32_t PlaneSize(const NetTensor& t) {
  return RowStride(t) * static_cast<int32_t>(t.dims[kDimH]);
}
inline int32_t Dim(const NetTensor& t, int axis) { return static_cast<int32_t>(t.dims[axis]); }
inline uint8_t* Bytes(const NetTensor& t) { return static_cast<uint8_t*>(t.data); }

// One entry of a coordinate table: the two source indices (relative to the crop origin) and
// the weight of the upper one.
struct ResizeCoord {
  int32_t lower;
  int32_t upper;
  int32_t fraction;
};
static_assert(sizeof(ResizeCoord) == 12);

// Source positions of m output indices over n source indices, half-pixel centred.
inline void BuildResizeCoords(int32_t n, int32_t m, ResizeCoord* table, int32_t bits, float scale) {
  const float unit = static_cast<float>(1 << bits);
  for (int32_t i = 0; i < m; ++i) {
    volatile float centre = static_cast<float>(i) + 0.5f;  // no fused multiply-add
    const float f = centre * scale - 0.5f;
    int32_t i0 = static_cast<int32_t>(f);
    if (f < 0.0f) i0 -= 1;
    const float frac = f - static_cast<float>(i0);
    table[i] = {std::max(i0, 0), std::min(i0 + 1, n - 1), static_cast<int32_t>(frac * unit)};
  }
}

// Bilinear blend of four samples, each step rounding toward minus infinity, clamped to the
// samples' range. 16-bit samples take 64-bit products: a 16-bit difference times a 16-bit
// fraction overflows 32 bits.
template <class Wide, int32_t kTop>
inline int32_t BilinearBlend(Wide p00, Wide p01, Wide p10, Wide p11, Wide fx, Wide fy,
                             int32_t bits) {
  const Wide top = p00 + (((p01 - p00) * fx) >> bits);
  const Wide bottom = p10 + (((p11 - p10) * fx) >> bits);
  const Wide v = top + (((bottom - top) * fy) >> bits);
  return static_cast<int32_t>(std::clamp<Wide>(v, 0, kTop));
}

inline int32_t BilinearU8(int32_t p00, int32_t p01, int32_t p10, int32_t p11, int32_t fx,
                          int32_t fy, int32_t bits) {
  return BilinearBlend<int32_t, 255>(p00, p01, p10, p11, fx, fy, bits);
}

inline int32_t BilinearU16(int64_t p00, int64_t p01, int64_t p10, int64_t p11, int64_t fx,
                           int64_t fy, int32_t bits) {
  return BilinearBlend<int64_t, 65535>(p00, p01, p10, p11, fx, fy, bits);
}

// The 16.16 step of a nearest resize: truncated, saturating.
inline int32_t NearestStep(float scale) {
  const float s = scale * 65536.0f;
  if (!(s < 2147483648.0f)) return s != s ? 0 : INT32_MAX;
  if (s <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(s);
}

// Source index of output index j: from the origin, clamped above only.
inline int32_t NearestIndex(int32_t origin, int32_t j, int32_t step, int32_t extent) {
  const int32_t offset =
      static_cast<int32_t>(static_cast<uint32_t>(j) * static_cast<uint32_t>(step)) >> 16;
  return std::min(origin + offset, extent - 1);
}

struct Rgb {
  uint8_t r, g, b;
};

// Full-range YUV to RGB in 16 fraction bits.
inline Rgb YuvToRgb(int32_t y, int32_t u, int32_t v) {
  const int32_t yq = y * 65536 + 32768;
  const int32_t du = u - 128, dv = v - 128;
  const auto clamp8 = [](int32_t x) { return static_cast<uint8_t>(std::clamp(x >> 16, 0, 255)); };
  return {clamp8(yq + 91881 * dv), clamp8(yq - 46793 * dv - 22544 * du), clamp8(yq + 116130 * du)};
}

// Workspace address of an OpEnv after Init, and the 16-aligned address of the nearest tables.
inline uint8_t* Workspace(NetArena* net, uint32_t op_env) { return OpEnvWorkspacePtr(net, op_env); }
inline int32_t* NearestTables(uint8_t* workspace) {
  return reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(workspace) + 15) & ~uintptr_t{15});
}

// Workspace bytes that a resize of the given output needs: the two coordinate tables, or
// `tables` index tables over the output row stride and the alignment room.
inline uint32_t ResizeWorkspaceBytes(uint32_t mode, uint32_t out_h, uint32_t out_w,
                                     uint32_t out_row, uint32_t tables) {
  if (mode == kModeBilinear) return 12 * (out_w + out_h);
  if (mode == kModeNearest) return 4 * tables * out_row + 15;
  return 0;
}

// The stored workspace size (0 in models that do not record it) against the need.
inline bool WorkspaceHolds(NetArena* net, uint32_t op_env, uint32_t need) {
  const uint32_t stored = At<OpEnvWorkspace>(net, op_env)->workspace_size;
  return stored == 0 || stored >= need;
}

inline uint32_t LayerWord(const NetArena* net, uint32_t layer, uint32_t offset) {
  return *reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const uint8_t*>(At<NetLayer>(net, layer)) + offset);
}
inline int32_t LayerInt(const NetArena* net, uint32_t layer, uint32_t offset) {
  return static_cast<int32_t>(LayerWord(net, layer, offset));
}

// Init of a class with a resize step: the workspace is planned for modes 0 and 1 only.
template <uint32_t ModeOffset>
Status ResizeOpEnvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env) {
  if (LayerWord(net, layer, ModeOffset) <= 1)
    return OpEnvWorkspaceInit(net, op_env, layer, mem_env);
  return kNnOk;
}

// The record of the crop-convert-resize classes.
inline constexpr uint32_t kCropResizeRecord = 40;

// Construct of a 40-byte class: the class word and zeros after the stored workspace offset.
template <uint32_t ClassId>
void KeepWorkspaceConstruct(NetArena*, void* record) {
  auto* head = static_cast<OpEnvHead*>(record);
  head->type_word = RawTypeWord(ClassId);
  std::fill(static_cast<uint8_t*>(record) + 8, static_cast<uint8_t*>(record) + 40, uint8_t{0});
}

}  // namespace orvnn::image
