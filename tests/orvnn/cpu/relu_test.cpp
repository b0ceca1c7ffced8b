// The rectifier kernels against closed forms in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu_net.h"
#include "orvnn/cpu/activation.h"

namespace orvnn {
namespace {

// Each variant runs over the same eight values, two planes of four, and every output is compared,
// the padding at indices 3 and 7 included.
TEST(ReluFloatTest, VariantsOverWholePlanes) {
  const std::vector<float> x = {-0.5f, 3.5f, 7.25f, -1.0f, 0.0f, -2.0f, 6.5f, 1.0f};
  const float slopes[2] = {0.25f, 2.0f};
  const ReluPlanes shape = {3, 1, 2};  // plane of 3 padded to 4: the padding is rectified too
  for (ReluVariant v : {ReluVariant::kRectify, ReluVariant::kClip6, ReluVariant::kSlopes}) {
    std::vector<float> y(8);
    ASSERT_EQ(mf_OrvN_Relu_Neon_FL(x.data(), y.data(), slopes, 2, shape, shape, 4, v), kNnOk);
    for (int i = 0; i < 8; ++i) {
      const double in = x[i];
      // The slopes case falls through to the last branch, where i / 4 picks the plane's slope:
      // index 3 gives 0.25 * -1 = -0.25 and index 5 gives 2 * -2 = -4. Index 2 tells the clip
      // apart from plain rectifying: 7.25 becomes 6 in one and stays 7.25 in the other.
      const double expected = v == ReluVariant::kRectify ? std::max(in, 0.0)
                              : v == ReluVariant::kClip6 ? std::clamp(in, 0.0, 6.0)
                              : in > 0                   ? in
                                                         : slopes[i / 4] * in;
      // Exact equality is fair because the inputs and slopes are sums of small powers of two, so
      // no product is rounded.
      EXPECT_EQ(y[i], static_cast<float>(expected)) << i;
    }
  }
  std::vector<float> y(8);
  // One plane where the input shape has two: differing input and output shapes must be refused.
  const ReluPlanes other = {3, 1, 1};
  EXPECT_EQ(
      mf_OrvN_Relu_Neon_FL(x.data(), y.data(), slopes, 2, shape, other, 4, ReluVariant::kRectify),
      kNnBadArgument);
  // Three slopes for two planes must be refused as well; the slope count has to match the plane
  // count.
  EXPECT_EQ(
      mf_OrvN_Relu_Neon_FL(x.data(), y.data(), slopes, 3, shape, shape, 4, ReluVariant::kSlopes),
      kNnBadArgument);
}

// Slopes over planes shorter and longer than a vector, in place and into another buffer, with
// values of both signs, zeros of both signs, infinities and a NaN.
TEST(ReluFloatTest, SlopesOnEveryValueOfLongPlanes) {
  const float slopes[2] = {0.1f, -3.0f};
  // The plane stride equals the width here, so the planes are dense and the kernel must handle
  // tails of any length without padding to spill into.
  for (int32_t width : {1, 7, 8, 9, 33}) {
    const ReluPlanes shape = {uint32_t(width), 1, 2};
    std::vector<float> x(2 * size_t(width));
    // The factor 0.37 i - 2 turns positive at i = 6, so multiples of three are positive below that
    // and negative from there on, with the other indices the opposite way.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0 ? -1.0f : 1.0f) * (0.37f * i - 2.0f);
    x[0] = -0.0f;
    // The last value belongs to plane 1, whose slope is -3, so the expected result is positive
    // infinity.
    x[x.size() - 1] = -INFINITY;
    // The index width / 2 lies in plane 0. A NaN is not greater than zero, so it takes the slope
    // branch and must come out as a NaN.
    if (width > 8) x[width / 2] = NAN;
    for (const bool in_place : {false, true}) {
      // In place, y begins as a copy and x stays untouched for the expected values. Otherwise y is
      // filled with 5, so that an element the kernel skipped shows up.
      std::vector<float> y = in_place ? x : std::vector<float>(x.size(), 5.0f);
      ASSERT_EQ(mf_OrvN_Relu_Neon_FL(in_place ? y.data() : x.data(), y.data(), slopes, 2, shape,
                                     shape, width, ReluVariant::kSlopes),
                kNnOk);
      for (size_t i = 0; i < x.size(); ++i) {
        const double in = x[i];
        // The product of two floats is exact in double, so the cast rounds once, just as a single
        // float multiplication does. That is what allows an exact comparison below.
        const auto expected = static_cast<float>(in > 0 ? in : slopes[i / width] * in);
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(y[i])) << width << ", " << i;
        } else {
          // Equality treats -0.0 and 0.0 as the same, so the sign is checked separately: x[0] =
          // -0.0 times 0.1 must stay negative.
          EXPECT_EQ(std::signbit(y[i]), std::signbit(expected)) << width << ", " << i;
          EXPECT_EQ(y[i], expected) << width << ", " << i;
        }
      }
    }
  }
}

TEST(ReluFloatTest, FusedStepModes) {
  std::vector<float> data = {-1.0f, 8.0f, -4.0f, 2.0f};
  const std::vector<float> kept = data;
  EXPECT_EQ(mf_OrvN_Neon_Relu_For_NonReluOp_FL(data.data(), nullptr, 2, 1, 2, 2, 4),
            kNnBadArgument);
  EXPECT_EQ(data, kept) << "an unknown mode touches nothing";
  EXPECT_EQ(mf_OrvN_Neon_Relu_For_NonReluOp_FL(data.data(), nullptr, 2, 1, 2, 2, 0),
            kNnBadArgument);
  EXPECT_EQ(mf_OrvN_Neon_Relu_For_NonReluOp_FL(data.data(), nullptr, 2, 1, 2, 2, 3), kNnBadArgument)
      << "slopes mode without slopes";
  const float slopes[2] = {0.5f, 0.25f};
  // The values here depend on all three refusals above having left data unchanged: -1 * 0.5 = -0.5
  // in plane 0 and -4 * 0.25 = -1 in plane 1, while positives pass.
  ASSERT_EQ(mf_OrvN_Neon_Relu_For_NonReluOp_FL(data.data(), slopes, 2, 1, 2, 2, 3), kNnOk);
  EXPECT_EQ(data, (std::vector<float>{-0.5f, 8.0f, -1.0f, 2.0f}));
  // Mode 2 clips to 0..6 and needs no slopes. It works on the result of the previous step, so -0.5
  // and -1 become 0 and 8 becomes 6; swapping the two calls would change both expectations.
  ASSERT_EQ(mf_OrvN_Neon_Relu_For_NonReluOp_FL(data.data(), nullptr, 2, 1, 2, 2, 2), kNnOk);
  EXPECT_EQ(data, (std::vector<float>{0.0f, 6.0f, 0.0f, 2.0f}));
}

// y = clamp(Zo + round((x - Zi) * trunc(Si / So * 2^22) / 2^22), 0, 255), halves up.
uint8_t QuantReference(int x, int zi, int zo, float ratio_f32) {
  // Scaling by 2^22 is exact in float, so truncation drops only the ratio's bits below 2^-22.
  const double m = std::trunc(static_cast<double>(ratio_f32 * 4194304.0f));
  if (x < zi) return static_cast<uint8_t>(std::clamp(zo, 0, 255));
  // Adding 2^21, half a unit, before the floor rounds halves up: with ratio 0.5, Zi = 128 and Zo =
  // 100, x = 129 gives floor(0.5 + 0.5) = 1 and so 101.
  const double v = std::floor(((x - zi) * m + 2097152.0) / 4194304.0);
  return static_cast<uint8_t>(std::clamp(zo + v, 0.0, 255.0));
}

TEST(ReluQuantTest, RectifierAgreesWithClosedFormForLargeRatios) {
  struct Case {
    float si, so;
    int zi, zo;
  };
  // With ratio 4 and Zo = 3 the output reaches 255 at x = 63 and must saturate from there on. The
  // ratio 0.5 lands on a half at every odd distance from the zero point.
  for (const Case& c : {Case{1, 1, 10, 10}, Case{2, 1, 10, 10}, Case{4, 1, 0, 3},
                        Case{7.9f, 1, 5, 0}, Case{0.5f, 1, 128, 100}}) {
    std::vector<uint8_t> in(256), out(256);
    for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
    const ReluQuantArgs args = {.channels = 1,
                                .rows = 1,
                                .columns = 256,
                                .row_pitch = 256,
                                .plane_stride = 256,
                                .in = in.data(),
                                .out = out.data(),
                                .in_scale = c.si,
                                .in_zero = c.zi,
                                .out_scale = c.so,
                                .out_zero = c.zo,
                                .mode = kReluQuantRectify};
    ASSERT_EQ(mf_OrvN_Relu_Neon_Quant(args), kNnOk);
    for (int x = 0; x < 256; ++x)
      ASSERT_EQ(out[x], QuantReference(x, c.zi, c.zo, c.si / c.so)) << c.si << " x=" << x;
  }
}

TEST(ReluQuantTest, SlopesRoundHalvesUp) {
  const uint8_t in[2] = {120, 130};
  uint8_t out[2];
  const int32_t slope = 48;
  const ReluQuantArgs args = {.channels = 1,
                              .rows = 1,
                              .columns = 2,
                              .row_pitch = 8,
                              .plane_stride = 8,
                              .in = in,
                              .out = out,
                              .in_scale = 1,
                              .in_zero = 128,
                              .out_scale = 1,
                              .out_zero = 128,
                              .mode = kReluQuantSlopes,
                              .slopes = &slope,
                              .shift = 8,
                              .positive_mul = 256};
  ASSERT_EQ(mf_OrvN_Relu_Neon_Quant(args), kNnOk);
  // (120 - 128) * 48 = -384, which is -1.5 after the shift by 8. Rounding halves up gives (-384 +
  // 128) >> 8 = -1 and so 127; rounding away from zero would give 126.
  EXPECT_EQ(out[0], 127);
  // Above the zero point positive_mul applies instead of the slope: 2 * 256 >> 8 = 2, so the code
  // is unchanged.
  EXPECT_EQ(out[1], 130);
  ReluQuantArgs bad = args;
  // An unknown mode is reported as not supported, unlike the float kernels' bad argument.
  bad.mode = 1;
  EXPECT_EQ(mf_OrvN_Relu_Neon_Quant(bad), kNnNotSupported);
}

TEST(ReluNetTest, PReluTakesOneSlopePerChannel) {
  writer::Graph g;
  const auto x = g.AddInput({.c = 2, .h = 1, .w = 3});
  const uint32_t prelu = g.AddLayer(0x31, {x});
  g.Own(prelu, {.shape = {.w = 2}, .values = {0.25f, -1.0f}});
  g.MarkOutput(g.Output(prelu));
  testing::CpuNet n(g);
  const uint32_t dims[5] = {1, 2, 1, 3, 1};
  std::vector<float> in = {-2, 1, -4, -2, 3, 0}, out(6);
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, in.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  // The first three values use slope 0.25 and the last three -1, so -2 becomes -0.5 in channel 0
  // and 2 in channel 1. The final 0 * -1 may be a negative zero, which compares equal to 0.
  EXPECT_EQ(out, (std::vector<float>{-0.5f, 1, -1, 2, 3, 0}));
}

}  // namespace
}  // namespace orvnn
