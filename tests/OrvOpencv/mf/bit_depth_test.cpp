/*
 * Checks the raw depth conversion and the scale map against fixed examples and, for the
 * conversion, against a 64-bit formula for each sample value and pair of different depths from 10
 * to 16. Both functions write into a caller's buffer and limit results to the largest code of the
 * output depth.
 */
#include "OrvOpencv/mf/bit_depth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../raw_fixtures.h"

namespace dl {
namespace {

TEST(BitDepth, RescalesBetweenDepths) {
  struct Case {
    int in_depth, out_depth, sample, expected;
  };
  // The gain is a power of two, not a stretch to the full range: 1023 at 10 bits becomes 1023 x 16
  // = 16368, not 16383. Samples above the input depth are limited, as 2000 x 64 = 128000 gives
  // 65535.
  const Case cases[] = {
      {10, 14, 1023, 16368}, {16, 14, 65535, 16383}, {10, 16, 1023, 65472},
      {10, 16, 2000, 65535}, {16, 10, 40000, 625},   {12, 14, 5000, 16383},
  };
  for (const Case& c : cases) {
    uint16_t src[4] = {static_cast<uint16_t>(c.sample), 0, 0, 0};
    uint16_t dst[4] = {};
    CovertRawToCertainBit(src, dst, 2, 2, 4, c.in_depth, c.out_depth);
    EXPECT_EQ(dst[0], c.expected) << c.in_depth << "->" << c.out_depth << " of " << c.sample;
  }
  // Equal depths write nothing, so a caller must go on using the source.
  uint16_t same[2] = {5, 6}, untouched[2] = {7, 7};
  CovertRawToCertainBit(same, untouched, 2, 1, 4, 14, 14);
  EXPECT_EQ(untouched[0], 7);
  EXPECT_EQ(untouched[1], 7);
}

// Every 16-bit sample at every pair of depths, against the documented formula in 64 bits, over
// rows of an odd width with padding past them that must stay as it was.
TEST(BitDepth, RescalesEverySampleAsDocumented) {
  constexpr int kWidth = 257, kHeight = 256, kStride = 264;
  std::vector<uint16_t> src(size_t{kStride} * kHeight, 0), dst(src.size());
  // 40503 is odd, so 65536 successive multiples modulo 65536 hit each 16-bit value once, and 257 x
  // 256 = 65792 samples cover them all. The factor is unsigned because the largest product exceeds
  // a signed 32-bit int.
  for (int i = 0; i < kWidth * kHeight; ++i)
    src[size_t{kStride} * (i / kWidth) + i % kWidth] = static_cast<uint16_t>(i * 40503u);
  for (int in_depth = 10; in_depth <= 16; ++in_depth)
    for (int out_depth = 10; out_depth <= 16; ++out_depth) {
      if (in_depth == out_depth) continue;
      // Source padding is 0, so converted padding would read 0 instead of this marker.
      std::fill(dst.begin(), dst.end(), uint16_t{0x5a5a});
      CovertRawToCertainBit(src.data(), dst.data(), kWidth, kHeight, 2 * kStride, in_depth,
                            out_depth);
      const uint64_t k = uint64_t{1} << (out_depth - in_depth + 10);
      const uint64_t white = (uint64_t{1} << out_depth) - 1;
      int wrong = 0;
      for (size_t i = 0; i < src.size(); ++i) {
        const bool padding = static_cast<int>(i % kStride) >= kWidth;
        const uint64_t expected = padding ? 0x5a5a : std::min((k * src[i]) >> 10, white);
        wrong += dst[i] != expected;
      }
      EXPECT_EQ(wrong, 0) << in_depth << "->" << out_depth;
    }
}

TEST(BitDepth, ScaleMapNarrowsOneAndThreeChannels) {
  struct Case {
    int source, map, a, b, depth;
    int one_channel, three_channels;
  };
  // The rows fit a right shift of a + b - depth: 6 + 18 - 14 = 10, and 6 + 28 - 16 = 18 for the
  // last.
  const Case cases[] = {
      {16000, 1024, 6, 18, 14, 16000, 16000},  // shift 10, unity map
      {20000, 1024, 6, 18, 14, 16383, 16383},  // clamped
      {1, 512, 6, 18, 14, 1, 0},               // half a unit rounds up in one channel only
      // 3e6 x 2000 exceeds 32 bits; the quotient does not exceed 16 bits.
      {3000000, 2000, 6, 28, 16, 22888, 22888},
  };
  for (const Case& c : cases)
    for (int channels : {1, 3}) {
      cv::Mat src(2, 2, CV_32SC(channels), cv::Scalar::all(c.source));
      cv::Mat dst(2, 2, CV_16UC(channels), cv::Scalar::all(0));
      cv::Mat map(2, 2, CV_16UC1, cv::Scalar(c.map));
      apply_scale_map(src, dst, map, c.a, c.b, c.depth);
      const int expected = channels == 1 ? c.one_channel : c.three_channels;
      for (int k = 0; k < channels; ++k)
        EXPECT_EQ(dst.ptr<uint16_t>(1)[channels + k], expected)
            << c.source << " x " << c.map << " in " << channels << " channels";
    }
}

}  // namespace
}  // namespace dl
