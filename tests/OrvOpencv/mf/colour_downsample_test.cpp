/*
 * Checks the steps that turn raw frames into smaller colour images and fusion inputs: quarter-size
 * 8-bit BGR thumbnails, half-size RGB, a further halving, and tone-mapped single-channel images
 * with their luma. The thumbnails and fusion images share the tone table, which takes a 10-bit
 * index and whose output is shifted down to the depth needed, so its own values are checked as
 * well. Most inputs are flat or encode their position, which lets expected values be written out.
 */
#include "OrvOpencv/mf/colour_downsample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../raw_fixtures.h"
#include "OrvOpencv/mf/night_colour.h"
#include "OrvOpencv/mf/tone_tables.h"

namespace dl {
namespace {

using testing::MakeBayer;

TEST(ToneTable, RunsThroughTheStatedRowsAndRisesToItsMaximum) {
  const int rows[][2] = {{0, 0},        {1, 60},       {12, 720},     {13, 781},     {16, 960},
                         {32, 1824},    {64, 3232},    {128, 5520},   {256, 8704},   {384, 10912},
                         {512, 12528},  {640, 13648},  {768, 14592},  {896, 15488},  {960, 15936},
                         {1000, 16208}, {1019, 16335}, {1020, 16336}, {1021, 16335}, {1022, 16331},
                         {1023, 16324}};
  for (const auto& row : rows) EXPECT_EQ(tone_lut_10to14[row[0]], row[1]) << row[0];
  // The table peaks at 1020 and dips to 16324 at 1023, so rising order is required only up to the
  // peak; an index limited to 1023 reads slightly less than the maximum.
  for (int i = 1; i <= 1020; ++i) ASSERT_LE(tone_lut_10to14[i - 1], tone_lut_10to14[i]) << i;
  EXPECT_EQ(*std::max_element(tone_lut_10to14.begin(), tone_lut_10to14.end()), 16336);
}

TEST(ColourDownsample, ThumbnailsTakeWhiteBalancedColourMeansInBgrOrder) {
  const int levels[3] = {1024, 2048, 3072};  // red, green, blue at 14 bits
  const float gains[3] = {1.0f, 1.0f, 1.0f};
  for (int pattern = 0; pattern < 4; ++pattern) {
    const cv::Mat frame = MakeBayer(16, 24, pattern, [&](int, int, int c) { return levels[c]; });
    cv::Mat scaled(4, 6, CV_8UC3), native(4, 6, CV_8UC3);
    spit_raw_bgr_down4(frame, scaled, native, gains, pattern, 64, 14, 0, nullptr, 4.0f);
    // 10-bit means above black: (level - 64) / 16; times 4 for the scaled thumbnail.
    const int ten[3] = {60, 124, 188};
    for (int c = 0; c < 3; ++c) {
      const int channel = 2 - c;  // blue first
      // The shift by 6 takes 14-bit tones to 8 bits. Red has index (1024 - 64) / 16 = 60 here and
      // 4 x 60 = 240 in the scaled image.
      EXPECT_EQ(native.at<cv::Vec3b>(2, 3)[channel], tone_lut_10to14[ten[c]] >> 6) << pattern;
      EXPECT_EQ(scaled.at<cv::Vec3b>(2, 3)[channel], tone_lut_10to14[4 * ten[c]] >> 6) << pattern;
    }
  }
}

TEST(ColourDownsample, ScaledThumbnailSaturates) {
  // Above black this is 300 at 10 bits; times 4 gives 1200, which must stop at the table's last
  // index, 1023, rather than read past its end.
  const cv::Mat frame(8, 8, CV_16UC1, cv::Scalar(300 * 16 + 64));
  const float gains[3] = {1.0f, 1.0f, 1.0f};
  cv::Mat scaled(2, 2, CV_8UC3), native(2, 2, CV_8UC3);
  spit_raw_bgr_down4(frame, scaled, native, gains, 0, 64, 14, 0, nullptr, 4.0f);
  EXPECT_EQ(scaled.at<cv::Vec3b>(1, 1), cv::Vec3b::all(tone_lut_10to14[1023] >> 6));
  EXPECT_EQ(native.at<cv::Vec3b>(1, 1), cv::Vec3b::all(tone_lut_10to14[300] >> 6));
}

TEST(ColourDownsample, HalfSizeRgbTakesEachColourFromItsSite) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat raw(4, 6, CV_32SC1);
    for (int r = 0; r < raw.rows; ++r)
      for (int c = 0; c < raw.cols; ++c)
        raw.at<int32_t>(r, c) = 100000 * testing::RgbAt(pattern, r, c) + (r & 1) * 2 + 10 * c;
    cv::Mat rgb;
    raw32_to_rgb_down2(raw, rgb, pattern);
    ASSERT_EQ(rgb.type(), CV_32SC3);
    ASSERT_EQ(rgb.size(), cv::Size(3, 2));
    // Cell (1, 1) covers rows and columns 2 and 3. In pattern 0 its greens carry 30 and 22, whose
    // mean is 26.
    const cv::Vec3i px = rgb.at<cv::Vec3i>(1, 1);
    EXPECT_EQ(px[0] / 100000, 0);
    EXPECT_EQ(px[1] / 100000, 1);
    EXPECT_EQ(px[2] / 100000, 2);
    // The two greens sit in different rows and columns of the cell: their mean is 1 + 5.
    EXPECT_EQ(px[1] % 100000, 20 + 1 + 5);
  }
}

TEST(ColourDownsample, HalvingAveragesTwoByTwo) {
  cv::Mat src(2, 2, CV_32SC3, cv::Scalar(0, -4, 8));
  src.at<cv::Vec3i>(0, 0)[0] = 1;
  src.at<cv::Vec3i>(0, 1)[0] = 2;
  src.at<cv::Vec3i>(1, 0)[0] = 3;
  src.at<cv::Vec3i>(1, 1)[0] = 6;
  cv::Mat dst;
  rgb32_down2(src, dst);
  // The first channel is (1 + 2 + 3 + 6) / 4 = 3; the second shows that negative values are kept.
  EXPECT_EQ(dst.at<cv::Vec3i>(0, 0), cv::Vec3i(3, -4, 8));
}

TEST(ColourDownsample, FusionImagesFollowTheColourMatrixAndScales) {
  const int bits = 18;
  const int64_t max = (1 << bits) - 1;
  cv::Mat rgb(2, 3, CV_32SC3, cv::Scalar(40000, 30000, 20000));
  rgb.at<cv::Vec3i>(1, 2) = cv::Vec3i(max, 0, 0);  // clamps in the matrix
  cv::Mat weight(2, 3, CV_16SC1, cv::Scalar(512));
  std::vector<cv::Mat> images;
  cv::Mat luma;
  hdr_frames_downsample(rgb, images, {1024, 1024, 4096}, luma, weight, tone_lut_10to14.data(),
                        bits);
  ASSERT_EQ(images.size(), 3u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const cv::Vec3i p = rgb.at<cv::Vec3i>(y, x);
      double c[3];
      for (int k = 0; k < 3; ++k) {
        double sum = 0;
        for (int j = 0; j < 3; ++j) sum += kNightColourMatrix[3 * k + j] * p[j];
        c[k] = std::clamp(sum, 0.0, double(max));
      }
      // For a grey the weights add up to 16 / 16, so it keeps its level, while a lone channel of
      // 16000 gives 10 x 1000 = 10000. Dividing by 4 below fits 18 bits into 16.
      const double lum = (7 * std::max({c[0], c[1], c[2]}) + 3 * (c[0] + c[1] + c[2])) / 16;
      // The Q10 matrix and the truncations cost a few codes.
      EXPECT_NEAR(luma.at<uint16_t>(y, x), lum / 4, 4.0);
      const int y16 = luma.at<uint16_t>(y, x);
      // The 16-bit luma shifted by 6 is a 10-bit table index, and the tone shifted by 2 goes from
      // 14 bits to 12.
      EXPECT_EQ(images[0].at<uint16_t>(y, x), tone_lut_10to14[y16 >> 6] >> 2);
      const int half = static_cast<int>(lum / 2);
      EXPECT_NEAR(images[1].at<uint16_t>(y, x), tone_lut_10to14[std::min(half, 1023)] >> 2, 2);
      EXPECT_EQ(images[2].at<uint16_t>(y, x), tone_lut_10to14[1023] >> 2);
    }

  std::vector<cv::Mat> single;
  // The list of scales sets the number of images: one scale, one image.
  hdr_frames_downsample(rgb, single, {1024}, luma, weight, tone_lut_10to14.data(), bits);
  EXPECT_EQ(single.size(), 1u);
}

}  // namespace
}  // namespace dl
