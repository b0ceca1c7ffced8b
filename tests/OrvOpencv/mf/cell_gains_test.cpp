/*
 * Checks the operations that treat a raw frame as 2 x 2 Bayer cells: gains laid out by pattern,
 * the removal of white balance, blending towards a reference, a half-size gain map and the
 * unpacking of four-channel cells. Most of them work in place, so expected values come from a copy
 * or a known constant, with RgbAt choosing the gain of a pixel where it depends on colour.
 */
#include "OrvOpencv/mf/cell_gains.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../raw_fixtures.h"

namespace dl {
namespace {

using testing::RgbAt;

// The record refers to the frame's pixels: blending through it changes the Mat, which must outlive
// it.
ODL_RAWImage RecordOf(cv::Mat& frame, int pattern, const float gains[3]) {
  ODL_RAWImage r = testing::RecordOf(frame, 14, pattern);
  for (int i = 0; i < 3; ++i) r.fWbGains[i] = gains[i];
  return r;
}

TEST(CellGains, PlacesColourGainsByPattern) {
  const float gains[3] = {2.0f, 1.0f, 3.0f};
  // Row-major within the cell: red's 2 and blue's 3 swap places between patterns 0 and 3, and
  // between 1 and 2.
  const float expected[4][4] = {{2, 1, 1, 3}, {1, 2, 3, 1}, {1, 3, 2, 1}, {3, 1, 1, 2}};
  for (int pattern = 0; pattern < 4; ++pattern) {
    float out[4] = {};
    wb_gains_by_bayer(gains, out, pattern);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(out[q], expected[pattern][q]) << pattern << "," << q;
  }
  // An unknown pattern leaves the output as it was, so the caller has to initialise it.
  float untouched[4] = {7, 7, 7, 7};
  wb_gains_by_bayer(gains, untouched, 4);
  for (float v : untouched) EXPECT_EQ(v, 7.0f);
}

TEST(CellGains, InverseWhiteBalanceRescalesToTheOutputDepth) {
  const float gains[3] = {2.0f, 1.0f, 1.5f};
  const double divisor[3] = {8.0, 4.0, 6.0};  // gain / scale with scale 0.25
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat frame = testing::NoiseFrame(8, 10, 0, 16383);
    frame.at<uint16_t>(0, 0) = 65535;  // read as -1: clamps to 0
    const cv::Mat before = frame.clone();
    ASSERT_EQ(apply_inverse_wb_gain(frame, gains, pattern, 0, 0, 12, 0.25f), 0);
    for (int r = 0; r < frame.rows; ++r)
      for (int c = 0; c < frame.cols; ++c) {
        const int s = static_cast<int16_t>(before.at<uint16_t>(r, c));
        // A red sample of 8000 becomes 8000 / 8 = 1000; results above 12 bits stop at 4095.
        const double ideal = std::clamp(s / divisor[RgbAt(pattern, r, c)], 0.0, 4095.0);
        ASSERT_NEAR(frame.at<uint16_t>(r, c), ideal, 1.0) << pattern << " at " << r << "," << c;
      }
  }
}

TEST(CellGains, BlendMovesTowardsTheReferenceByIntensity) {
  const float gains[3] = {2.0f, 1.0f, 4.0f};
  struct Case {
    int intensity;
    double green_share;  // of the way to the reference; red and blue take it / gain
  };
  for (const Case& k : {Case{150, 0.0}, Case{100, 0.0}, Case{-5, 1.0}, Case{50, 0.5}})
    for (int pattern = 0; pattern < 4; ++pattern) {
      cv::Mat ref(8, 8, CV_16UC1, cv::Scalar(2000));
      cv::Mat target(8, 8, CV_16UC1, cv::Scalar(1000));
      ODL_RAWImage r = RecordOf(ref, pattern, gains);
      ODL_RAWImage t = RecordOf(target, pattern, gains);
      blend_denoise_intensity(r, t, k.intensity);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // At intensity -5 green goes all the way from 1000 to 2000, red with gain 2 to 1500 and
          // blue with gain 4 to 1250.
          const double share = k.green_share / gains[RgbAt(pattern, y, x)];
          const double expected = y >= 6 ? 1000.0 : 1000.0 + 1000.0 * share;  // last cell row kept
          ASSERT_NEAR(target.at<uint16_t>(y, x), expected, 1.0)
              << "intensity " << k.intensity << " pattern " << pattern << " at " << y << "," << x;
        }
    }
}

TEST(CellGains, HalfSizeGainMapMultipliesEveryCell) {
  cv::Mat frame = testing::NoiseFrame(6, 8, 0, 1023);
  const cv::Mat before = frame.clone();
  // A gain of 1 is 1024 here, so 2048 doubles: 600 becomes 1200 and is limited to 1023.
  cv::Mat map(3, 4, CV_16UC1, cv::Scalar(2048));
  apply_gain_map_down2(frame, map, 10);
  for (int r = 0; r < frame.rows; ++r)
    for (int c = 0; c < frame.cols; ++c)
      ASSERT_EQ(frame.at<uint16_t>(r, c), std::min(2 * before.at<uint16_t>(r, c), 1023));

  cv::Mat empty;
  const cv::Mat kept = frame.clone();
  apply_gain_map_down2(frame, empty, 10);
  EXPECT_TRUE(testing::Identical(frame, kept));
}

TEST(CellGains, UnpackCellsInPlaceAndApart) {
  const int cell_rows = 3, cell_cols = 4;
  cv::Mat packed(cell_rows, cell_cols, CV_16UC4);
  for (int y = 0; y < cell_rows; ++y)
    for (int x = 0; x < cell_cols; ++x)
      for (int i = 0; i < 4; ++i)
        packed.at<cv::Vec4w>(y, x)[i] = static_cast<uint16_t>(1000 * y + 10 * x + i);
  // Channel i lands at row i / 2, column i % 2 of its cell: channel 3 of cell (1, 2), holding
  // 1023, goes to (3, 5).
  auto check = [&](const cv::Mat& out) {
    ASSERT_EQ(out.rows, 2 * cell_rows);
    ASSERT_EQ(out.cols, 2 * cell_cols);
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x)
        ASSERT_EQ(out.at<uint16_t>(y, x), 1000 * (y / 2) + 10 * (x / 2) + 2 * (y & 1) + (x & 1));
  };
  cv::Mat apart;
  unpack_cells(packed, apart);
  check(apart);
  // This Mat shares packed's buffer. A cell row and its two output rows occupy the same 16
  // samples, so samples must be held aside before they are overwritten. The call destroys packed,
  // so the separate output has to be made first.
  cv::Mat in_place(2 * cell_rows, 2 * cell_cols, CV_16UC1, packed.data);
  unpack_cells(packed, in_place);
  EXPECT_EQ(in_place.data, packed.data);
  check(in_place);
}

}  // namespace
}  // namespace dl
