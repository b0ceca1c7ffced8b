// The 8-bit requantisation that the moving operators share: y = z_out + ((x - z_in) * M +
// 2^(s-1)) >> s, a 64-bit product and an arithmetic shift (no rounding term for s = 0),
// saturated to 0 .. 255.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvnn::layers {

struct Requantiser {
  int64_t multiplier;
  uint32_t shift;  // 0 .. 63
  int32_t in_zero;
  int32_t out_zero;

  uint8_t operator()(uint8_t x) const {
    int64_t v = (int64_t{x} - in_zero) * multiplier;
    if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
    return static_cast<uint8_t>(std::clamp<int64_t>(v + out_zero, 0, 255));
  }
  void Row(const uint8_t* in, uint8_t* out, size_t n) const {
    for (size_t j = 0; j < n; ++j) out[j] = (*this)(in[j]);
  }
};

inline constexpr uint32_t kMaxRequantShift = 63;

}  // namespace orvnn::layers
