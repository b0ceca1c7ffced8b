/*
 * Checks the feature tracker from setup to matched points, along with the corner response and
 * binary descriptor beneath it. Tracker tests follow one order: initTracker picks features in the
 * reference, trackFrame follows them into a numbered frame slot, getMatchedPoints reads that slot,
 * and releaseTracker ends the tracker's life. Corner responses and descriptors are compared with
 * slow, direct calculations written out in the tests, so a faster implementation must agree with
 * them exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "OrvOpencv/OpticalFlow/corners.h"
#include "OrvOpencv/OpticalFlow/descriptor.h"
#include "OrvOpencv/OpticalFlow/track.h"
#include "texture.h"

namespace dl::flow {
namespace {

// The step is passed as the pitch, so rows with padding are read correctly. The record is built
// from a pointer into m, which must outlive its use.
PixdOffscreen GrayRecord(cv::Mat& m) {
  return GrayPlaneRecord(m.data, m.cols, m.rows, static_cast<int>(m.step));
}

struct Tracked {
  int features = 0;
  std::vector<float> rx, ry, fx, fy;
};

// Runs the whole sequence for one frame. The buffers hold 128 points, the same capacity given to
// initTracker, and the tracker gets two slots so that index 1 is valid.
Tracked TrackOne(cv::Mat& ref, cv::Mat& frame) {
  PixdOffscreen r = GrayRecord(ref), f = GrayRecord(frame);
  Tracked out;
  out.rx.resize(128);
  out.ry.resize(128);
  out.fx.resize(128);
  out.fy.resize(128);
  FlowTracker* t = initTracker(nullptr, &r, 5, 4, 5, 128, 2, nullptr, nullptr);
  // A gtest ASSERT can only be used in a function returning void, so the check is an EXPECT
  // followed by an explicit return. In that case features stays 0 while the vectors keep 128
  // zeros.
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  out.features = t->featureNum;
  trackFrame(t, &f, nullptr, nullptr, 1, 0);
  const int n = getMatchedPoints(t, 1, out.rx.data(), out.ry.data(), out.fx.data(), out.fy.data());
  // The four vectors are cut to the number of matches, so their size serves as the match count in
  // the tests.
  for (auto* v : {&out.rx, &out.ry, &out.fx, &out.fy}) v->resize(n);
  releaseTracker(nullptr, t);
  return out;
}

TEST(Tracker, FollowsKnownShiftsWithinAQuarterPixel) {
  const cv::Mat base = testing::Texture8(360, 480);
  struct Case {
    double dx, dy;
  };
  for (const Case c :
       {Case{0, 0}, Case{3, -2}, Case{1.5, 0.25}, Case{-4.75, 2.5}, Case{7.3, 5.6}}) {
    SCOPED_TRACE(::testing::PrintToString(c.dx) + ", " + ::testing::PrintToString(c.dy));
    cv::Mat ref = base.clone(), frame = testing::Shifted(base, c.dx, c.dy);
    const Tracked t = TrackOne(ref, frame);
    ASSERT_GE(t.features, 40);
    // At least 80 percent must be matched, rounded down: 43 features need 34. Some may be lost
    // where the shift carries them towards the border.
    ASSERT_GE(static_cast<int>(t.rx.size()), t.features * 8 / 10);
    for (size_t i = 0; i < t.rx.size(); ++i) {
      EXPECT_NEAR(t.fx[i] - t.rx[i], c.dx, 0.25) << "feature " << i;
      EXPECT_NEAR(t.fy[i] - t.ry[i], c.dy, 0.25) << "feature " << i;
    }
  }
}

TEST(Tracker, IdenticalFrameMatchesEveryFeatureExactly) {
  cv::Mat ref = testing::Texture8(240, 320), frame = ref.clone();
  const Tracked t = TrackOne(ref, frame);
  ASSERT_GT(t.features, 0);
  EXPECT_EQ(static_cast<int>(t.rx.size()), t.features);
  for (size_t i = 0; i < t.rx.size(); ++i) {
    // Exact float equality is intended: with identical images the tracking must not add even a
    // tiny sub-pixel step.
    EXPECT_EQ(t.fx[i], t.rx[i]);
    EXPECT_EQ(t.fy[i], t.ry[i]);
  }
}

TEST(Tracker, FeaturesSpreadOverTheGridAwayFromTheBorder) {
  cv::Mat ref = testing::Texture8(300, 400);
  PixdOffscreen r = GrayRecord(ref);
  std::vector<float> x(128), y(128);
  FlowTracker* t = initTracker(nullptr, &r, 5, 4, 5, 128, 1, x.data(), y.data());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->levels, 3);
  EXPECT_EQ(t->gridCols, 5);
  EXPECT_EQ(t->gridRows, 4);
  // 100 is 5 x 4 x 5, the three figures given to initTracker, and stays below the 128 entries of x
  // and y.
  ASSERT_LE(t->featureNum, 100);
  int per_cell[4][5] = {};
  for (int i = 0; i < t->featureNum; ++i) {
    EXPECT_GE(x[i], 10);
    EXPECT_LT(x[i], 390);
    EXPECT_GE(y[i], 10);
    EXPECT_LT(y[i], 290);
    // Inside the 10-pixel border, 380 x 280 pixels remain, so a cell is 76 wide and 70 high. For
    // example, x = 100 gives 90 / 76 = 1, the second column. The min keeps the index inside the
    // array.
    ++per_cell[std::min(3, int(y[i] - 10) / 70)][std::min(4, int(x[i] - 10) / 76)];
  }
  for (auto& row : per_cell)
    for (int n : row) EXPECT_GT(n, 0);
  // A frame index past the slots tracks nothing.
  EXPECT_EQ(trackFrame(t, &r, nullptr, nullptr, 1, 0), 0);
  EXPECT_EQ(getMatchedPoints(t, 1, x.data(), y.data(), x.data(), y.data()), 0);
  releaseTracker(nullptr, t);
}

TEST(Tracker, SetupFollowsImageShapeAndSize) {
  struct Case {
    int w, h, levels, cols, rows;
  };
  // The level count steps up between widths of 1280 and 1281, and a portrait image swaps the
  // grid's columns and rows.
  for (const Case c : {Case{640, 360, 3, 5, 4}, Case{1280, 720, 3, 5, 4}, Case{1281, 720, 4, 5, 4},
                       Case{360, 640, 3, 4, 5}}) {
    cv::Mat img = testing::Texture8(c.h, c.w);
    PixdOffscreen r = GrayRecord(img);
    FlowTracker* t = initTracker(nullptr, &r, 5, 4, 5, 128, 1, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->levels, c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(t->gridCols, c.cols) << c.w << "x" << c.h;
    EXPECT_EQ(t->gridRows, c.rows) << c.w << "x" << c.h;
    releaseTracker(nullptr, t);
  }
}

TEST(Tracker, FlatImageAndBadArguments) {
  cv::Mat flat(120, 160, CV_8U, cv::Scalar(90));
  PixdOffscreen r = GrayRecord(flat);
  FlowTracker* t = initTracker(nullptr, &r, 5, 4, 5, 128, 2, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  // An image without corners still yields a valid tracker, just one with nothing to follow; only
  // bad arguments give null.
  EXPECT_EQ(t->featureNum, 0);
  EXPECT_EQ(trackFrame(t, &r, nullptr, nullptr, 1, 0), 0);
  std::vector<float> buf(128);
  EXPECT_EQ(getMatchedPoints(t, 1, buf.data(), buf.data(), buf.data(), buf.data()), 0);
  releaseTracker(nullptr, t);
  EXPECT_EQ(initTracker(nullptr, nullptr, 5, 4, 5, 128, 2, nullptr, nullptr), nullptr);
  // Slot counts of 0 and 17 are refused.
  EXPECT_EQ(initTracker(nullptr, &r, 5, 4, 5, 128, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(initTracker(nullptr, &r, 5, 4, 5, 128, 17, nullptr, nullptr), nullptr);
  EXPECT_EQ(trackFrame(nullptr, &r, nullptr, nullptr, 0, 0), 0);
  releaseTracker(nullptr, nullptr);
}

// The corner response against a plain window of each pixel: the three gradient products summed
// over the 3 x 3 neighbours, edges repeated, then the smaller eigenvalue's stand-in, halved,
// where the diagonal reaches 153 and the stand-in 306. Gradients over the whole 8-bit range, on
// sizes from the smallest to rows whose stored width is padded.
TEST(Corners, ResponseIsThePlainWindowsMinimumEigenvalue) {
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{3, 3}, Size{5, 4}, Size{37, 9}}) {
    const int w = size.w, h = size.h;
    TrackImage* dx = CreateTrackImage(nullptr, w, h);
    TrackImage* dy = CreateTrackImage(nullptr, w, h);
    ASSERT_NE(dx, nullptr);
    ASSERT_NE(dy, nullptr);
    cv::RNG rng(static_cast<uint64_t>(w));
    for (TrackImage* g : {dx, dy})
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g->Row(y)[x] = static_cast<uint8_t>(rng.uniform(0, 256));
    // Filled with -1, which is never an expected value, so a pixel the function fails to write
    // shows up. The output is packed, with no padding between rows.
    std::vector<int32_t> response(static_cast<size_t>(w) * h, -1);
    calcHarrisMinEigenValue3x3(*dx, *dy, response.data());
    int corners = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int64_t xx = 0, xy = 0, yy = 0;
        for (int j = y - 1; j <= y + 1; ++j)
          for (int i = x - 1; i <= x + 1; ++i) {
            // Clamping repeats the edges: at pixel (0, 0) the sample there enters the sums four
            // times, its right neighbour twice.
            const int64_t a = dx->GradientRow(std::clamp(j, 0, h - 1))[std::clamp(i, 0, w - 1)];
            const int64_t b = dy->GradientRow(std::clamp(j, 0, h - 1))[std::clamp(i, 0, w - 1)];
            xx += a * a;
            xy += a * b;
            yy += b * b;
          }
        const int64_t s = xx >= 153 && yy >= 153 ? MinEigenApprox(xx, xy, yy) : 0;
        // A value of 305 gives 0 and 306 gives 153, so a response is either 0 or at least 153.
        const int32_t expected = s >= 306 ? static_cast<int32_t>(s >> 1) : 0;
        corners += expected > 0;
        ASSERT_EQ(response[static_cast<size_t>(y) * w + x], expected) << x << ", " << y;
      }
    // Guards against a run in which both sides are zero everywhere and the comparison proves
    // nothing.
    EXPECT_GT(corners, 0);
    DestroyTrackImage(nullptr, dx);
    DestroyTrackImage(nullptr, dy);
  }
}

TEST(Descriptor, HammingDistanceAgainstAPlainBitCount) {
  uint8_t a[kDescriptorBytes] = {}, b[kDescriptorBytes] = {};
  a[0] = 0xff;
  b[31] = 0x81;
  b[7] = 0x10;
  // The set bits lie in different bytes, so nothing cancels and the counts add up to 11.
  EXPECT_EQ(HammingDistance(a, b), 8 + 2 + 1);
  EXPECT_EQ(HammingDistance(a, a), 0);
  EXPECT_EQ(HammingDistance(a, nullptr), kNoDescriptorDistance);
}

TEST(Descriptor, EveryBitComparesTwoBoxSums) {
  // A plain double-precision rendering of the same tests.
  cv::Mat img = testing::Texture8(80, 80, 3);
  uint8_t d[kDescriptorBytes];
  // The second point lies near the left and bottom edges, where windows can run past the image and
  // the clamp matters.
  for (const auto& [x, y] : {std::pair{40, 40}, std::pair{5, 70}}) {
    DescribePoint(img.data, static_cast<int>(img.step), img.cols, img.rows, x, y, d);
    for (int k = 0; k < kDescriptorBits; ++k) {
      const DescriptorTest& t = DescriptorTests()[k];
      double s1 = 0, s2 = 0;
      for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i) {
          s1 += img.at<uint8_t>(std::clamp(y + t.y1 + j, 0, 79), std::clamp(x + t.x1 + i, 0, 79));
          s2 += img.at<uint8_t>(std::clamp(y + t.y2 + j, 0, 79), std::clamp(x + t.x2 + i, 0, 79));
        }
      // Bits are packed from the lowest upwards: test 11 is bit 3 of byte 1. Equal sums must give
      // 0.
      EXPECT_EQ((d[k / 8] >> (k % 8)) & 1, s1 > s2 ? 1 : 0) << "test " << k;
    }
  }
}

}  // namespace
}  // namespace dl::flow
