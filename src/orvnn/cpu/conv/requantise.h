// The 8-bit requantisation of the cached-convolution kernels: a 32-bit sum times the layer's
// multiplier in 64 bits, rounded by the shift (halves up), plus the output zero point,
// saturated to a byte.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvnn {

struct Requantise {
  int32_t mul;
  int32_t shift;  // 1 to 63
  int32_t out_zero;

  uint8_t operator()(int32_t acc) const { return Wide(acc); }

  // A sum kept in 64 bits.
  uint8_t Wide(int64_t acc) const {
    int64_t t = acc * mul;
    t += int64_t{1} << (shift - 1);
    t >>= shift;
    return static_cast<uint8_t>(std::clamp<int64_t>(t + out_zero, 0, 255));
  }
};

}  // namespace orvnn
