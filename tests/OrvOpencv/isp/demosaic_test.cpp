/*
 * Runs the demosaic methods over synthetic Bayer frames and compares the results with a known
 * picture, with OpenCV's own conversion or with another run of the same code. In the fixtures
 * colour 0 is red, 1 green and 2 blue, and patterns 0 to 3 select the layout. Nearly all cases go
 * through demosaic_raw; the masked one drives PPG_Demosaic directly. Several outputs are filled
 * with a marker first, so that a pixel wrongly skipped or written shows up.
 */
#include "OrvOpencv/isp/demosaic.h"

#include "OrvOpencv/isp/demosaic_methods.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "../raw_fixtures.h"
#include "../test_pictures.h"

namespace dl {
namespace {

using testing::MakeBayer;
using testing::RgbAt;

constexpr int kMethods[] = {kDemosaicHomogeneity, kDemosaicBilinear, kDemosaicPatternGradient,
                            kDemosaicRatioCorrected};

// The 4 x 4 grid is twice the Bayer cell each way, so the repeat of the filter words is checked
// too.
TEST(Demosaic, FilterWordsAgreeWithTheBayerTables) {
  for (int pattern = 0; pattern < 4; ++pattern)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(FilterColour(kBayerFilterWords[pattern], r, c), RgbAt(pattern, r, c));
}

TEST(Demosaic, EveryMethodIsExactOnFlatColour) {
  const int levels[3] = {1000, 2000, 3000};
  struct Case {
    cv::Size size;
    std::vector<int> methods;
  };
  // 300 x 300 gives 2 x 2 homogeneity tiles. 481 rows end in a ratio tile that writes nothing;
  // the methods that fill pixel pairs need even sizes.
  const Case cases[] = {
      {cv::Size(300, 300), {std::begin(kMethods), std::end(kMethods)}},
      {cv::Size(262, 481), {kDemosaicBilinear, kDemosaicRatioCorrected}},
  };
  for (const Case& k : cases)
    for (const int method : k.methods)
      for (int pattern = 0; pattern < 4; ++pattern) {
        const cv::Size size = k.size;
        const cv::Mat raw =
            MakeBayer(size.height, size.width, pattern, [&](int, int, int c) { return levels[c]; });
        // Zero differs from all three levels, so a pixel left unwritten at a border or tile seam
        // fails the comparison.
        cv::Mat rgb(raw.size(), CV_16UC3, cv::Scalar::all(0));
        demosaic_raw(raw, rgb, pattern, method);
        const cv::Mat flat(raw.size(), CV_16UC3, cv::Scalar(levels[0], levels[1], levels[2]));
        EXPECT_TRUE(testing::Identical(rgb, flat))
            << "method " << method << " pattern " << pattern << " size " << size;
      }
}

// OpenCV names its Bayer codes after the second and third pixels of the second row, so pattern 0,
// which starts RGGB, pairs with BayerBG.
TEST(Demosaic, BilinearIsOpenCvsWithRedFirst) {
  // OpenCV's code for each pattern when it writes blue first; ours writes red first.
  const int opencv_bgr[4] = {cv::COLOR_BayerBG2BGR, cv::COLOR_BayerGB2BGR, cv::COLOR_BayerGR2BGR,
                             cv::COLOR_BayerRG2BGR};
  const cv::Mat raw = testing::NoiseFrame(64, 96, 0, 16383);
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat ours(raw.size(), CV_16UC3);
    demosaic_raw(raw, ours, pattern, kDemosaicBilinear);
    cv::Mat bgr, rgb;
    cv::cvtColor(raw, bgr, opencv_bgr[pattern]);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(testing::Identical(ours, rgb)) << "pattern " << pattern;
  }
}

// A preallocated signed image must keep both its type and its buffer, or a caller holding the old
// pointer would miss the result. The channels are flattened at the end because countNonZero takes
// a single-channel image.
TEST(Demosaic, SignedOutputIsFilledInPlace) {
  const cv::Mat raw = testing::NoiseFrame(32, 32, 0, 4000);
  for (const int method : kMethods) {
    cv::Mat out(raw.size(), CV_16SC3, cv::Scalar::all(0));
    const uint8_t* data = out.data;
    demosaic_raw(raw, out, 0, method);
    EXPECT_EQ(out.type(), CV_16SC3);
    EXPECT_EQ(out.data, data);
    EXPECT_NE(cv::countNonZero(out.reshape(1)), 0);
  }
}

TEST(Demosaic, UnknownMethodsSelectHomogeneity) {
  // Both outputs below start empty, so demosaic_raw also has to allocate them.
  const cv::Mat raw = testing::Mosaic(testing::EdgePicture(64, 80), 3);
  cv::Mat expected, other;
  demosaic_raw(raw, expected, 3, kDemosaicHomogeneity);
  demosaic_raw(raw, other, 3, 7);
  EXPECT_TRUE(testing::Identical(expected, other));
}

TEST(Demosaic, TwoRowFrameGivesZerosForBilinear) {
  const cv::Mat raw(2, 8, CV_16UC1, cv::Scalar(500));
  cv::Mat rgb(raw.size(), CV_16UC3, cv::Scalar::all(7));
  demosaic_raw(raw, rgb, 0, kDemosaicBilinear);
  EXPECT_EQ(cv::countNonZero(rgb.reshape(1)), 0);
}

TEST(Demosaic, AdaptiveMethodsBeatBilinearOnEdges) {
  const cv::Mat truth = testing::EdgePicture(256, 320);
  for (int pattern = 0; pattern < 4; ++pattern) {
    const cv::Mat raw = testing::Mosaic(truth, pattern);
    // Indexed by the method constant itself, so the four constants have to stay within 0 to 3.
    double psnr[4];
    for (const int method : kMethods) {
      // Signed, so that the pattern-gradient method's undershoots stay negative.
      cv::Mat rgb(raw.size(), CV_16SC3);
      demosaic_raw(raw, rgb, pattern, method);
      psnr[method] = testing::Psnr14(rgb, truth, 10);
    }
    for (const int method :
         {kDemosaicHomogeneity, kDemosaicPatternGradient, kDemosaicRatioCorrected})
      EXPECT_GT(psnr[method], psnr[kDemosaicBilinear] + 1.0)
          << "method " << method << " pattern " << pattern << ": " << psnr[method] << " dB against "
          << psnr[kDemosaicBilinear] << " dB";
  }
}

TEST(Demosaic, BordersTakeTheMeansOfTheirNeighbours) {
  // At (0, 0) of RGGB: green from (0, 1) and (1, 0), blue from (1, 1).
  cv::Mat raw(64, 64, CV_16UC1, cv::Scalar(0));
  // Only neighbours inside the frame count at the corner. The greens 201 and 400 average 300.5,
  // which tells rounding (301) from truncation (300); blue has a single neighbour, so 900 passes
  // through.
  raw.at<uint16_t>(0, 0) = 100;
  raw.at<uint16_t>(0, 1) = 201;
  raw.at<uint16_t>(1, 0) = 400;
  raw.at<uint16_t>(1, 1) = 900;
  struct Case {
    int method;
    int green;  // the ratio method truncates, the others round
  };
  for (const Case c : {Case{kDemosaicHomogeneity, 301}, Case{kDemosaicPatternGradient, 301},
                       Case{kDemosaicRatioCorrected, 300}}) {
    cv::Mat rgb;
    demosaic_raw(raw, rgb, 0, c.method);
    EXPECT_EQ(rgb.at<cv::Vec3w>(0, 0), cv::Vec3w(100, c.green, 900)) << "method " << c.method;
  }
}

TEST(Demosaic, PatternGradientKeepsNegativeResults) {
  // A green site between two red samples of 0 whose neighbouring greens exceed its own by 10.
  cv::Mat raw(16, 16, CV_16SC1, cv::Scalar(0));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      if (RgbAt(0, r, c) == 1) raw.at<int16_t>(r, c) = 100;
  raw.at<int16_t>(6, 7) = 90;  // green between reds at (6, 6) and (6, 8)
  cv::Mat out(raw.size(), CV_16SC3, cv::Scalar::all(0));
  demosaic_raw(raw, out, 0, kDemosaicPatternGradient);
  // The reds on both sides average 0, and the site's green is 90 against 100 around it, so red
  // becomes 0 + 90 - 100 = -10. Clamping at zero would lose this.
  EXPECT_EQ(out.at<cv::Vec3s>(6, 7)[0], -10);
}

TEST(Demosaic, PatternGradientBandsWithTheirReachEqualTheWholeFrame) {
  // Signed noise over the whole 14-bit range, with undershoots, so that every branch of the
  // passes runs; bands at the top, the bottom, in the middle, of one pixel row pair and of the
  // whole frame.
  const cv::Mat raw = testing::NoiseFrame(90, 68, -200, 16383, CV_16SC1);
  const struct {
    int first, end;
  } bands[] = {{0, 2}, {0, 16}, {2, 10}, {4, 6}, {36, 54}, {80, 90}, {86, 90}, {88, 90}, {0, 90}};
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat whole;
    demosaic_raw(raw, whole, pattern, kDemosaicPatternGradient);
    for (const auto& b : bands) {
      // The band gets extra rows on both sides, fewer where the frame ends. It is demosaiced with
      // the frame's own pattern number, so top has to be even: an odd reach or first row would
      // swap the colour rows.
      const int top = std::max(0, b.first - kPatternGradientReach);
      const int bottom = std::min(raw.rows, b.end + kPatternGradientReach);
      cv::Mat band;
      demosaic_raw(raw.rowRange(top, bottom).clone(), band, pattern, kDemosaicPatternGradient);
      // The extra rows are dropped before comparing, since those next to a cut see a border that
      // the whole frame does not have there.
      EXPECT_TRUE(testing::Identical(band.rowRange(b.first - top, b.end - top),
                                     whole.rowRange(b.first, b.end)))
          << "pattern " << pattern << " rows " << b.first << " to " << b.end;
    }
  }
}

TEST(Demosaic, MaskedPatternGradientLeavesUnmaskedPixels) {
  const cv::Mat raw = testing::NoiseFrame(64, 64, 0, 4000, CV_16SC1);
  // One mask entry stands for a 2 x 2 cell, hence half the frame's size.
  cv::Mat mask = cv::Mat::zeros(32, 32, CV_8UC1);
  cv::Mat out(raw.size(), CV_16UC3, cv::Scalar::all(7));
  PPG_Demosaic(raw, out, 0).process_masked(mask);
  for (int r = 3; r < 61; ++r)
    for (int c = 3; c < 61; ++c)
      for (int k = 0; k < 3; ++k) {
        // A site's own colour is exempt, as are the outer 3 pixels; elsewhere the marker 7 must
        // survive an all-zero mask.
        if (k == RgbAt(0, r, c)) continue;
        ASSERT_EQ(out.at<cv::Vec3w>(r, c)[k], 7) << r << "," << c;
      }
  // Entry (16, 16) covers rows and columns 32 and 33. In pattern 0, (32, 33) is a green site on a
  // red row, so its red is interpolated, while (50, 51) belongs to cell (25, 25), which stays
  // unmasked.
  mask.at<uint8_t>(16, 16) = 1;
  PPG_Demosaic(raw, out, 0).process_masked(mask);
  cv::Mat full(raw.size(), CV_16UC3);
  demosaic_raw(raw, full, 0, kDemosaicPatternGradient);
  // Masked sites take the halved green guess everywhere: within one code.
  EXPECT_NEAR(out.at<cv::Vec3w>(32, 33)[0], full.at<cv::Vec3w>(32, 33)[0], 1);
  EXPECT_EQ(out.at<cv::Vec3w>(50, 51)[0], 7);
}

}  // namespace
}  // namespace dl
