// The single-precision polynomial exponential that the vector routes of the softmax and the
// smooth activations share: four lanes in the vector unit, each operation rounded on its own.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace orvnn::layers {

// e^v for v clamped to +-88.376: 2^n times a degree-5 polynomial of the remainder.
inline float VectorExp(float v) {
  v = std::min(std::max(v, -88.3762626647949f), 88.3762626647949f);
  const float f = v * 1.44269504088896341f + 0.5f;
  float n = std::trunc(f);
  if (n > f) n -= 1.0f;
  const float r = v - n * 0.693359375f - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 0.5f;
  const float e = r + r * r * p + 1.0f;
  return e * std::bit_cast<float>(static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23);
}

}  // namespace orvnn::layers
