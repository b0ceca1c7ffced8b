// The coordinate table of the bilinear resize layer, shared by the operator (which rebuilds it
// in its workspace or checks a stored one) and the model writer (which stores one).
#pragma once

#include <cstdint>
#include <cstring>

namespace orvnn::image {

// One entry: the two source indices and the weight of the upper one, a float fraction (float
// path) or a fraction in `bits` fraction bits (8-bit path).
struct BilinearEntry {
  int32_t lower;
  int32_t upper;
  uint32_t weight;  // bits of a float, or an integer
};
static_assert(sizeof(BilinearEntry) == 12);

// The OpEnv record of the bilinear resize: the stored table (from the weights base), the
// workspace table (planned in the work pool, from the work base after Init; 0 = use the stored
// one) with its size, and what the stored table was built for (0 = not recorded).
struct ResizeBilinearOpEnv {
  uint32_t type_word;
  uint32_t stored_table;
  uint32_t workspace_table;
  uint32_t workspace_size;
  uint32_t built_out_w, built_out_h, built_in_w, built_in_h;
  uint8_t reserved_32[8];
};
static_assert(sizeof(ResizeBilinearOpEnv) == 40);

inline uint32_t BilinearTableBytes(uint32_t out_h, uint32_t out_w) {
  return static_cast<uint32_t>(sizeof(BilinearEntry)) * (out_h + out_w);
}

// Entries of one axis of n source and m output indices.
inline void BuildBilinearAxis(int32_t n, int32_t m, bool align_corners, bool half_pixel, bool fixed,
                              int32_t bits, BilinearEntry* table) {
  const int32_t a = align_corners && m >= 2 ? 1 : 0;
  const float scale = static_cast<float>(n - a) / static_cast<float>(m - a);
  for (int32_t i = 0; i < m; ++i) {
    volatile float src = static_cast<float>(i) * scale;  // no fused multiply-add
    if (half_pixel) {
      volatile float centre = static_cast<float>(i) + 0.5f;
      volatile float scaled = centre * scale;
      src = scaled - 0.5f;
    }
    const float s = src;
    int32_t i0 = static_cast<int32_t>(s);
    if (s < 0.0f) i0 -= 1;
    const float frac = s - static_cast<float>(i0);
    uint32_t weight;
    if (fixed) {
      weight = static_cast<uint32_t>(static_cast<int32_t>(frac * static_cast<float>(1u << bits)));
    } else {
      std::memcpy(&weight, &frac, 4);
    }
    table[i] = {i0 > 0 ? i0 : 0, i0 + 1 < n - 1 ? i0 + 1 : n - 1, weight};
  }
}

}  // namespace orvnn::image
