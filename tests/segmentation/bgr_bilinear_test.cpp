/*
 * Checks the BGR bilinear resize in three ways: against a direct formula on random images, against
 * one value worked by hand, and by its return codes. PlainResize computes each output byte on its
 * own from four source samples, with weights in 1/256. The comparison is exact, so a change of
 * rounding in the library shows as a failure.
 */
#include "segmentation/bgr_bilinear.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The resize as one formula per output value, positions in single precision as the device
// computes them.
std::vector<uint8_t> PlainResize(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
  // Gives the first source index and the second sample's weight in 1/256. The -0.01 keeps the last
  // position short of s - 1, so index i0 + 1 stays inside: for s = 2, d = 3, i = 2, f is 0.99,
  // giving index 0 and weight 253.
  auto taps = [](int s, int d, int i, bool clamp_left) {
    // A single output takes source sample 0 at full weight; the step below would divide by zero.
    if (d == 1) return std::pair{0, 0};
    const float step = (static_cast<float>(s - 1) + -0.01f) / static_cast<float>(d - 1);
    const float f = step * static_cast<float>(i);
    const int i0 = static_cast<int>(clamp_left ? std::min(f, static_cast<float>(s - 2)) : f);
    return std::pair{i0, static_cast<int>((f - static_cast<float>(i0)) * 256.0f)};
  };
  std::vector<uint8_t> out(3 * dw * dh);
  for (int j = 0; j < dh; ++j) {
    const auto [y0, wy] = taps(sh, dh, j, false);
    for (int i = 0; i < dw; ++i) {
      const auto [x0, wx] = taps(sw, dw, i, true);
      for (int c = 0; c < 3; ++c) {
        auto p = [&](int y, int x) { return int64_t{src[3 * (y * sw + x) + c]}; };
        const int64_t top = (256 - wx) * p(y0, x0) + wx * p(y0, x0 + 1);
        const int64_t bottom = (256 - wx) * p(y0 + 1, x0) + wx * p(y0 + 1, x0 + 1);
        // Each axis's weights add up to 256, so the shift by 16 removes both factors and a
        // constant 255 stays 255.
        out[3 * (j * dw + i) + c] = static_cast<uint8_t>(((256 - wy) * top + wy * bottom) >> 16);
      }
    }
  }
  return out;
}

TEST(BgrBilinear, EqualsPlainFormula) {
  struct Case {
    int sw, sh, dw, dh;
  };
  // Up, down, same size, a factor of 40, single rows and columns, odd widths.
  for (const Case& k :
       {Case{2, 2, 3, 3}, Case{7, 5, 7, 5}, Case{33, 17, 64, 40}, Case{641, 323, 16, 8},
        Case{1200, 80, 30, 2}, Case{9, 9, 1, 1}, Case{5, 6, 13, 1}}) {
    std::mt19937 rng(k.sw * 7 + k.dw);
    std::vector<uint8_t> src(3 * k.sw * k.sh);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> work(kMurvelBilinearWorkPerColumn * k.dw), out(3 * k.dw * k.dh);
    ASSERT_EQ(MurvelImg_ResizeBgrBilinear(work.data(), static_cast<int>(work.size()), src.data(),
                                          k.sw, k.sh, 3 * k.sw, out.data(), k.dw, k.dh, 3 * k.dw),
              0);
    EXPECT_EQ(out, PlainResize(src, k.sw, k.sh, k.dw, k.dh)) << k.sw << "->" << k.dw;
  }
}

TEST(BgrBilinear, CentreOfTwoByTwoIsWeightedNotAveraged) {
  // Worked by hand: weights trunc(0.495 x 256) = 126 on both axes.
  std::vector<uint8_t> src = {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0};
  std::vector<uint8_t> work(22 * 3), out(27);
  ASSERT_EQ(MurvelImg_ResizeBgrBilinear(work.data(), 66, src.data(), 2, 2, 6, out.data(), 3, 3, 9),
            0);
  // top = 130 x 0 + 126 x 255, bottom = 130 x 255; (130 x top + 126 x bottom) >> 16.
  EXPECT_EQ(out[12], 127);  // 8353800 >> 16
}

TEST(BgrBilinear, Refusals) {
  std::vector<uint8_t> src(3 * 4 * 4), out(3 * 8 * 8), work(22 * 8);
  // Work takes 22 bytes per output column: 8 columns need 176, and 175 are refused.
  EXPECT_EQ(MurvelImg_ResizeBgrBilinear(work.data(), 22 * 8 - 1, src.data(), 4, 4, 12, out.data(),
                                        8, 8, 24),
            -2);
  EXPECT_EQ(
      MurvelImg_ResizeBgrBilinear(nullptr, 22 * 8, src.data(), 4, 4, 12, out.data(), 8, 8, 24), -1);
  // A source one column wide has no second sample to blend.
  EXPECT_EQ(
      MurvelImg_ResizeBgrBilinear(work.data(), 22 * 8, src.data(), 1, 4, 3, out.data(), 8, 8, 24),
      -2);
  // A height of zero succeeds and writes nothing.
  std::vector<uint8_t> untouched(out.size(), 5);
  EXPECT_EQ(MurvelImg_ResizeBgrBilinear(work.data(), 22 * 8, src.data(), 4, 4, 12, untouched.data(),
                                        8, 0, 24),
            0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(out.size(), 5));
}

}  // namespace
