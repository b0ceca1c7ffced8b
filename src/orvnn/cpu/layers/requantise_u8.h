// The 8-bit requantisation that the moving operators share: y = z_out + ((x - z_in) * M +
// 2^(s-1)) >> s, a 64-bit product and an arithmetic shift (no rounding term for s = 0),
// saturated to 0 .. 255.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvnn::layers {

inline constexpr uint32_t kMaxRequantShift = 63;

// v + 2^(s-1), shifted right arithmetically by s (nothing added for s = 0, s at most 63). The
// sum wraps as the vector unit's 64-bit lanes do.
inline int64_t RoundingShift(int64_t v, uint32_t s) {
  if (s == 0) return v;
  return static_cast<int64_t>(static_cast<uint64_t>(v) + (uint64_t{1} << (s - 1))) >> s;
}

inline uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

struct Requantiser {
  int64_t multiplier;
  uint32_t shift;  // 0 .. 63
  int32_t in_zero;
  int32_t out_zero;

  uint8_t operator()(uint8_t x) const {
    const int64_t v = RoundingShift((int64_t{x} - in_zero) * multiplier, shift);
    return Clamp255(v + out_zero);
  }
  void Row(const uint8_t* in, uint8_t* out, size_t n) const {
    for (size_t j = 0; j < n; ++j) out[j] = (*this)(in[j]);
  }
};

}  // namespace orvnn::layers
