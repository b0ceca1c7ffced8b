// Weights layout 38: the 3x3 taps of a stride-1 convolution transformed for Winograd tiles of
// 2 x 2 outputs. 16 positions p = 4i + j; within a position, groups of four output channels;
// within a group, the input channels (rounded up to 4) with four values each, one per output
// channel. Filler input channels hold 0; filler output lanes are computed and dropped.
// Float models store (G g G^T), 8-bit models (2G g 2G^T) as signed 16-bit values from the taps
// with the weights' zero point removed, so that every coefficient is an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvnn {

inline constexpr int32_t kWinogradPositions = 16;

constexpr int32_t RoundUp4(int32_t n) { return (n + 3) & ~3; }

// Element of coefficient (p, oc, ic) with cin4 and cout4 the rounded channel counts.
constexpr ptrdiff_t WinogradIndex(int32_t cin4, int32_t cout4, int32_t p, int32_t oc, int32_t ic) {
  return ptrdiff_t{p} * cin4 * cout4 + ptrdiff_t{oc / 4} * 4 * cin4 + 4 * ic + oc % 4;
}

constexpr size_t WinogradElements(int32_t cin, int32_t cout) {
  return size_t{kWinogradPositions} * RoundUp4(cin) * RoundUp4(cout);
}

// The weight transform of one output and input channel: taps g[3][3] to u[16], with the
// matrix rows {1, 0, 0}, {h, h, h}, {h, -h, h}, {0, 0, 1} for h = 1/2 (float) or twice that
// matrix (8-bit, h = 1).
template <class T>
void WinogradTransform(const T g[9], T half, T one, T u[16]) {
  const T m[4][3] = {{one, 0, 0}, {half, half, half}, {half, -half, half}, {0, 0, one}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      T s = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) s += m[i][a] * g[3 * a + b] * m[j][b];
      u[4 * i + j] = s;
    }
}

// Layout 38 from weights [Cout][Cin][3][3]: float coefficients computed in double and rounded
// once.
inline std::vector<float> PackWinogradFloat(const std::vector<float>& plain, int32_t cout,
                                            int32_t cin) {
  const int32_t cin4 = RoundUp4(cin), cout4 = RoundUp4(cout);
  std::vector<float> packed(WinogradElements(cin, cout), 0.0f);
  for (int32_t oc = 0; oc < cout; ++oc)
    for (int32_t ic = 0; ic < cin; ++ic) {
      double g[9], u[16];
      for (int t = 0; t < 9; ++t) g[t] = plain[(size_t(oc) * cin + ic) * 9 + t];
      WinogradTransform<double>(g, 0.5, 1.0, u);
      for (int p = 0; p < kWinogradPositions; ++p)
        packed[WinogradIndex(cin4, cout4, p, oc, ic)] = static_cast<float>(u[p]);
    }
  return packed;
}

// Layout 38 for 8-bit models: 16-bit coefficients of the taps minus `weight_zero`.
inline std::vector<int16_t> PackWinogradU8(const std::vector<uint8_t>& plain, int32_t cout,
                                           int32_t cin, int32_t weight_zero) {
  const int32_t cin4 = RoundUp4(cin), cout4 = RoundUp4(cout);
  std::vector<int16_t> packed(WinogradElements(cin, cout), 0);
  for (int32_t oc = 0; oc < cout; ++oc)
    for (int32_t ic = 0; ic < cin; ++ic) {
      int32_t g[9], u[16];
      for (int t = 0; t < 9; ++t)
        g[t] = int32_t{plain[(size_t(oc) * cin + ic) * 9 + t]} - weight_zero;
      WinogradTransform<int32_t>(g, 1, 2, u);
      for (int p = 0; p < kWinogradPositions; ++p)
        packed[WinogradIndex(cin4, cout4, p, oc, ic)] = static_cast<int16_t>(u[p]);
    }
  return packed;
}

}  // namespace orvnn
