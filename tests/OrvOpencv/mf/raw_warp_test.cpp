#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

#include "OrvOpencv/mf/raw_warp.h"

namespace dl {
namespace {

cv::Mat NoiseFrame(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16SC1);
  cv::RNG rng(3);
  rng.fill(m, cv::RNG::UNIFORM, 0, 16384);
  return m;
}

std::vector<double> Translation(double tx, double ty) { return {1, 0, tx, 0, 1, ty, 0, 0, 1}; }

TEST(RawWarp, EvenPixelWarpsAreExactInside) {
  const cv::Mat src = NoiseFrame(160, 208);  // 13 blocks across: not a power of two
  struct Case {
    int dx, dy;
  };
  for (const Case c : {Case{0, 0}, Case{4, -2}, Case{-6, 8}, Case{2, 2}}) {
    cv::Mat bx(src.rows / 16, src.cols / 16, CV_32SC1, cv::Scalar(c.dx));
    cv::Mat by(src.rows / 16, src.cols / 16, CV_32SC1, cv::Scalar(c.dy));
    cv::Mat out;
    warp_rawimage(src, out, bx, by);
    int wrong = 0;
    for (int y = 0; y < src.rows; ++y)
      for (int x = 0; x < src.cols; ++x) {
        const int sy = y + c.dy, sx = x + c.dx;
        if (sy < 0 || sy >= src.rows || sx < 0 || sx >= src.cols) continue;
        wrong += out.at<int16_t>(y, x) != src.at<int16_t>(sy, sx);
      }
    EXPECT_EQ(wrong, 0) << c.dx << ", " << c.dy;
  }
}

TEST(RawWarp, ThumbnailOffsetsBecomeEvenBlockShifts) {
  // Thumbnail offsets 0.3 and -0.6 give blocks of 2 and -2 pixels; -0.1 gives 0.
  const cv::Mat src = NoiseFrame(128, 160);
  struct Case {
    double tx, ty;
    int dx, dy;
  };
  for (const Case c : {Case{0.3, -0.1, 2, 0}, Case{-0.6, 0.3, -2, 2}, Case{0, 0, 0, 0}}) {
    cv::Mat ox(32, 40, CV_32FC1, cv::Scalar(0)), oy(32, 40, CV_32FC1, cv::Scalar(0));
    get_homo_offset(Translation(c.tx, c.ty), ox, oy);
    EXPECT_FLOAT_EQ(ox.at<float>(5, 7), static_cast<float>(c.tx));
    cv::Mat out;
    warp_raw_frame(src, out, ox, oy);
    for (int y = 8; y < src.rows - 8; y += 7)
      for (int x = 8; x < src.cols - 8; x += 5)
        ASSERT_EQ(out.at<int16_t>(y, x), src.at<int16_t>(y + c.dy, x + c.dx)) << x << ", " << y;
  }
}

TEST(RawWarp, BlendsNeighbourBlocksAndClampsAtTheEdge) {
  // Two block columns apart by 4 pixels: in between, the cells blend both shifts.
  cv::Mat src(64, 64, CV_16SC1);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) src.at<int16_t>(y, x) = static_cast<int16_t>(100 * x);
  cv::Mat bx(4, 4, CV_32SC1, cv::Scalar(0)), by(4, 4, CV_32SC1, cv::Scalar(-8));
  bx.col(2).setTo(4);
  bx.col(3).setTo(4);
  cv::Mat out;
  warp_rawimage(src, out, bx, by);
  // Rows pulled from above the frame clamp to its top rows, keeping the Bayer phase.
  EXPECT_EQ(out.at<int16_t>(0, 2), src.at<int16_t>(0, 2));
  // Left of the blend the shift is 0, right of it 4; in between, a monotone ramp.
  EXPECT_EQ(out.at<int16_t>(20, 6), 600);
  EXPECT_EQ(out.at<int16_t>(20, 58), 6200);
  for (int x = 8; x < 56; x += 2) EXPECT_LE(out.at<int16_t>(20, x), out.at<int16_t>(20, x + 2));
}

// The mesh warp's blend of the four neighbour blocks, sample by sample, as a plain loop.
cv::Mat PlainMeshWarp(const cv::Mat& src, const cv::Mat& bx, const cv::Mat& by) {
  const int rows = src.rows, cols = src.cols, tw = cols / 16, th = rows / 16;
  cv::Mat out(rows, cols, CV_16SC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int cy = y / 2, cx = x / 2;
      const int up = cy < 4 ? 0 : std::min((cy - 4) / 8, th - 1), down = std::min(up + 1, th - 1);
      const int i = (cy + 4) % 8;
      int left = tw - 1, right = tw - 1, j = 0;
      if (2 * cx < 8) {
        left = right = 0;
        j = (cx + 4) % 8;
      } else {
        j = ((2 * cx - 8) / 2) % 8;
        for (int s = 0; s < cols - 24; s += 16)
          if (2 * cx >= s + 8 && 2 * cx < s + 24)
            left = s / 16, right = std::min(s / 16 + 1, tw - 1);
      }
      const int w_ul = static_cast<int>((7.5 - i) * (7.5 - j) + 0.5);
      const int w_ur = static_cast<int>((7.5 - i) * (j + 0.5) + 0.5);
      const int w_lr = static_cast<int>((i + 0.5) * (j + 0.5) + 0.5);
      const int w[4] = {w_ul, w_ur, 64 - w_ul - w_ur - w_lr, w_lr};
      const int br[4] = {up, up, down, down}, bc[4] = {left, right, left, right};
      int sum = 32;
      for (int k = 0; k < 4; ++k) {
        const int sy = std::clamp(2 * cy + by.at<int32_t>(br[k], bc[k]), 0, rows - 2) + y % 2;
        const int sx = std::clamp(2 * cx + bx.at<int32_t>(br[k], bc[k]), 0, cols - 2) + x % 2;
        sum += w[k] * src.at<int16_t>(sy, sx);
      }
      out.at<int16_t>(y, x) = static_cast<int16_t>(sum >> 6);
    }
  return out;
}

TEST(RawWarp, CopiedRunsAndBlendedCellsMatchTheBlendEverywhere) {
  // Patches of equal shifts (copied runs) beside patches of differing ones, shifts that leave
  // the frame on every side, and a width that is not a multiple of 16.
  const cv::Mat src = NoiseFrame(200, 328);
  cv::Mat bx(12, 20, CV_32SC1), by(12, 20, CV_32SC1);
  cv::RNG rng(5);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool patch = (x / 5 + y / 4) % 2 == 0;
      bx.at<int32_t>(y, x) = patch ? (x < 10 ? -40 : 40) : 2 * rng.uniform(-6, 7);
      by.at<int32_t>(y, x) = patch ? (y < 6 ? -30 : 30) : 2 * rng.uniform(-6, 7);
    }
  cv::Mat out;
  warp_rawimage(src, out, bx, by);
  EXPECT_EQ(cv::countNonZero(out != PlainMeshWarp(src, bx, by)), 0);
}

TEST(RawWarp, SamplingMapsClampToTheImage) {
  cv::Mat ox(4, 6, CV_32FC1, cv::Scalar(-2.5f)), oy(4, 6, CV_32FC1, cv::Scalar(10.0f));
  cv::Mat mx, my;
  convert2Maps(ox, oy, mx, my);
  EXPECT_FLOAT_EQ(mx.at<float>(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(mx.at<float>(0, 5), 2.5f);
  EXPECT_FLOAT_EQ(my.at<float>(1, 1), 3.0f);
}

}  // namespace
}  // namespace dl
