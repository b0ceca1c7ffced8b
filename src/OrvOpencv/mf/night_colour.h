// The colour matrix of the night pipeline's own colour steps (the small colour images of the
// linear fusion and the luminance split of the demosaic-domain fusion). It is fixed, not
// the capture's matrix. Rows produce red, green, blue from (red, green, blue).
#pragma once

#include <array>
#include <cstdint>

namespace dl {

inline constexpr std::array<float, 9> kNightColourMatrix = {
    1.6328125f, -0.6171875f, -0.015625f,   //
    -0.171875f, 1.3828125f,  -0.2109375f,  //
    0.125f,     -0.2046875f, 1.2796875f,
};

// The same matrix in Q10 (1024 = 1.0), rounded to nearest.
constexpr std::array<int32_t, 9> NightColourMatrixQ10() {
  std::array<int32_t, 9> q{};
  for (int i = 0; i < 9; ++i) {
    const double v = kNightColourMatrix[i] * 1024.0;
    q[i] = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
  }
  return q;
}
inline constexpr std::array<int32_t, 9> kNightColourMatrixQ10 = NightColourMatrixQ10();

static_assert(kNightColourMatrixQ10 ==
              std::array<int32_t, 9>{1672, -632, -16, -176, 1416, -216, 128, -210, 1310});

}  // namespace dl
