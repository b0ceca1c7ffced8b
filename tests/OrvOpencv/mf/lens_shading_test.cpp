/*
 * Checks the lens-shading chain: lsc_resize turns a coarse table of per-channel gains and three
 * white-balance gains into a full-size Q10 map, and lens_shading_correct applies such a map to a
 * raw frame in place, through its record. The split form is tested beside it:
 * split_color_lum_shading takes a common brightness map out of the table, and lumshading_resize
 * enlarges that map. Expected values come from a known falloff, constant planes or small hand-made
 * tables.
 */
#include "OrvOpencv/mf/lens_shading.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../raw_fixtures.h"

namespace dl {
namespace {

using testing::MakeBayer;

constexpr int kLscW = 17, kLscH = 13;

// Relative illumination of channel p at normalised position (u, v) in [0, 1]: each channel
// falls off differently towards the corners.
double Vignetting(int p, double u, double v) {
  const double r2 = (u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5);
  // The falloff is 1 at the centre. r2 reaches 0.5 in a corner, so plane 0 drops to 0.75 there and
  // plane 3 to 0.6.
  return 1.0 - (0.5 + 0.1 * p) * r2;
}

// Holds the reciprocal of the falloff, so that sample times gain is flat. Dividing by the node
// count less one puts the outer nodes on the frame's borders; the corner gain of plane 3 is 1 /
// 0.6, about 1.67.
LscTable VignettingTable() {
  LscTable t{};
  t.enable_lsc = 1;
  t.lsc_w = kLscW;
  t.lsc_h = kLscH;
  for (int p = 0; p < 4; ++p)
    for (int j = 0; j < kLscH; ++j)
      for (int i = 0; i < kLscW; ++i)
        t.flscTable[p][j * kLscW + i] =
            static_cast<float>(1.0 / Vignetting(p, i / (kLscW - 1.0), j / (kLscH - 1.0)));
  return t;
}

ODL_RAWImage RecordOf(cv::Mat& frame, int depth, int pattern) {
  ODL_RAWImage r = testing::RecordOf(frame, depth, pattern);
  // This gain multiplies the stretch to white, so at 1 only the black level affects it.
  r.ispGain = 1.0f;
  return r;
}

TEST(LensShading, KnownVignettingBecomesFlat) {
  const LscTable table = VignettingTable();
  const float unity[3] = {1.0f, 1.0f, 1.0f};
  const int rows = 300, cols = 400, black = 64, level = 8000;
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat frame = MakeBayer(rows, cols, pattern, [&](int r, int c, int) {
      // Row and column parity select the table plane, so each sample is darkened by the same plane
      // whose gain must later restore it.
      const int channel = static_cast<int>(kCellColours[pattern][((r & 1) << 1) | (c & 1)]);
      return black + level * Vignetting(channel, (c + 0.5) / cols, (r + 0.5) / rows);
    });
    cv::Mat map(rows, cols, CV_16UC1);
    lsc_resize(table, map, pattern, unity);
    ODL_RAWImage record = RecordOf(frame, 14, pattern);
    for (int& b : record.lBlackLevel) b = black;
    lens_shading_correct(record, map);

    // The stretch above black is white / (white - black).
    const double expected = level * 16383.0 / (16383 - black);
    double lo, hi;
    cv::minMaxLoc(frame, &lo, &hi);
    // 8000 x 16383 / 16319 is about 8031. Bounding the minimum and maximum of the whole frame
    // covers all four cell positions at once.
    EXPECT_GT(lo, expected * 0.99) << "pattern " << pattern;
    EXPECT_LT(hi, expected * 1.01) << "pattern " << pattern;
  }
}

TEST(LensShading, DisabledTableGivesTheWhiteBalanceAtEveryPosition) {
  LscTable table{};
  const float gains[3] = {2.0f, 1.0f, 1.5f};
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat map(6, 8, CV_16UC1);
    lsc_resize(table, map, pattern, gains);
    // With the table off, each gain lands one above its Q10 value: 2.0 x 1024 + 1 = 2049. The
    // enabled path gives 1024 x gain without the extra one.
    const uint16_t expected[3] = {2049, 1025, 1537};
    for (int r = 0; r < map.rows; ++r)
      for (int c = 0; c < map.cols; ++c)
        ASSERT_EQ(map.at<uint16_t>(r, c), expected[testing::RgbAt(pattern, r, c)])
            << "pattern " << pattern << " at " << r << "," << c;
  }
}

TEST(LensShading, ConstantPlanesGiveTheirGainTimesWhiteBalance) {
  LscTable table{};
  table.enable_lsc = 1;
  table.lsc_w = kLscW;
  table.lsc_h = kLscH;
  const float plane_gain[4] = {1.5f, 1.25f, 1.125f, 2.0f};
  for (int p = 0; p < 4; ++p)
    for (int t = 0; t < kLscW * kLscH; ++t) table.flscTable[p][t] = plane_gain[p];
  const float gains[3] = {2.0f, 1.0f, 0.5f};
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat map(40, 60, CV_16UC1);
    lsc_resize(table, map, pattern, gains);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const int channel = static_cast<int>(kCellColours[pattern][r * 2 + c]);
        // These products are exact in binary, so the comparison needs no tolerance: a plane gain
        // of 1.5 under a white balance of 2.0 is 3072.
        const double gain = plane_gain[channel] * gains[testing::RgbAt(pattern, r, c)];
        // The even origin (10, 20) keeps the Bayer phase, so r and c still name the position in
        // the cell.
        EXPECT_EQ(map.at<uint16_t>(10 + r, 20 + c), static_cast<int>(1024 * gain))
            << "pattern " << pattern << " position " << r * 2 + c;
      }
  }
}

TEST(LensShading, SplitKeepsColourRatiosAndTakesTheDarkestCorneredChannel) {
  LscTable table{};
  table.enable_lsc = 1;
  table.lsc_w = 2;
  table.lsc_h = 1;
  // Planes 1 and 2 tie on the first node: the lower plane is the reference.
  const float nodes[4][2] = {{3.0f, 2.0f}, {1.5f, 1.0f}, {1.5f, 4.0f}, {2.0f, 2.5f}};
  for (int p = 0; p < 4; ++p)
    for (int t = 0; t < 2; ++t) table.flscTable[p][t] = nodes[p][t];
  const float gains[3] = {1.0f, 1.0f, 1.0f};
  cv::Mat lum;
  // The table is rewritten in place, hence the later comparison with the untouched nodes. Using
  // plane 2 as the reference for the whole table would give 4096 at the second node instead of
  // 1024.
  split_color_lum_shading(table, lum, gains, 1.0f);
  ASSERT_EQ(lum.type(), CV_16SC1);
  EXPECT_EQ(lum.at<int16_t>(0, 0), 1536);
  EXPECT_EQ(lum.at<int16_t>(0, 1), 1024);
  for (int t = 0; t < 2; ++t) {
    EXPECT_FLOAT_EQ(table.flscTable[1][t], 1.0f);
    for (int p : {0, 2, 3}) EXPECT_FLOAT_EQ(table.flscTable[p][t], nodes[p][t] / nodes[1][t]);
  }
}

TEST(LensShading, LuminanceMapEnlargesBilinearly) {
  cv::Mat small(kLscH, kLscW, CV_16SC1);
  for (int j = 0; j < kLscH; ++j)
    for (int i = 0; i < kLscW; ++i)
      small.at<int16_t>(j, i) = static_cast<int16_t>(1024 + 40 * i + 30 * j);
  cv::Mat full(130, 170, CV_16SC1);
  lumshading_resize(small, full);
  for (int y = 0; y < full.rows; ++y)
    for (int x = 0; x < full.cols; ++x) {
      // A plane is reproduced by any bilinear scheme; Q8 weights cost up to 1/256 of a step.
      const double gx = (kLscW - 1.0) / full.cols * (x + 0.5);
      const double gy = (kLscH - 1.0) / full.rows * (y + 0.5);
      ASSERT_NEAR(full.at<int16_t>(y, x), 1024 + 40 * gx + 30 * gy, 2.0) << y << "," << x;
    }
}

TEST(LensShading, CorrectionSubtractsBlackAndStretches) {
  struct Case {
    int sample, black, gain;
    float isp_gain;
    int expected;
  };
  // white = 1023 at 10 bits; K = int(isp (1023 * 1024 / (1023 - black)) + 0.5).
  const Case cases[] = {
      {50, 64, 1024, 1.0f, 0},                    // below black
      {500, 0, 1024, 1.0f, 500},                  // unity
      {500, 64, 1024, 1.0f, (436 * 1092) >> 10},  // stretched above black
      {500, 64, 2048, 2.0f, std::min(1023, (872 * 2184) >> 10)},
      {500, 0, -100, 1.0f, 0},  // negative gain
  };
  for (const Case& c : cases) {
    cv::Mat frame(2, 2, CV_16UC1, cv::Scalar(c.sample));
    // The map is signed here so that it can hold the gain of -100, whose result must be 0 and not
    // a wrapped value.
    cv::Mat map(2, 2, CV_16SC1, cv::Scalar(c.gain));
    ODL_RAWImage record = RecordOf(frame, 10, 0);
    record.ispGain = c.isp_gain;
    for (int& b : record.lBlackLevel) b = c.black;
    // Black goes first, then the map gain, then K: 500 - 64 = 436 and 436 x 1092 >> 10 = 464. With
    // both gains at 2, 872 x 2184 >> 10 = 1859, which is clamped to 1023.
    lens_shading_correct(record, map);
    EXPECT_EQ(frame.at<uint16_t>(1, 1), c.expected) << c.sample << " " << c.black << " " << c.gain;
  }
}

}  // namespace
}  // namespace dl
