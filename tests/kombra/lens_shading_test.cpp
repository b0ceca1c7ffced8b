// The lens-shading stage: per-site gains from a small table, interpolated across the frame.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "kombra/kombra_stages.h"

namespace kombra {
namespace {

// Four f32 planes of w x h gains, plane k filled by gain(k, column, row).
struct GainTable {
  int w, h;
  std::vector<float> planes[4];
  template <typename F>
  GainTable(int w_, int h_, F gain) : w(w_), h(h_) {
    for (int k = 0; k < 4; ++k)
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) planes[k].push_back(gain(k, c, r));
  }
  PixdOffscreen Record() {
    PixdOffscreen rec{};
    rec.i32Width = w;
    rec.i32Height = h;
    for (int k = 0; k < 4; ++k) {
      rec.ppu8Plane[k] = reinterpret_cast<uint8_t*>(planes[k].data());
      rec.pi32Pitch[k] = 4 * w;
    }
    return rec;
  }
};

TEST(KombraLensShading, ConstantGainsGoToTheirSites) {
  // Planes 3, 2, 1, 0 serve the (even, even), (even, odd), (odd, even) and (odd, odd) sites.
  const float gain[4] = {1.0f, 1.5f, 2.0f, 0.5f};
  GainTable table(5, 4, [&](int k, int, int) { return gain[k]; });
  cv::Mat image(40, 60, CV_16S, cv::Scalar(1000));
  image.at<int16_t>(1, 1) = 20000;  // gain 1: kept
  image.at<int16_t>(0, 1) = 20000;  // gain 2: saturates
  image.at<int16_t>(2, 2) = -1000;  // below black, halved like any other sample
  kombra_lens_shading(image, table.Record());
  const int expected[2][2] = {{500, 2000}, {1500, 1000}};
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      int want = expected[y & 1][x & 1];
      if (y == 1 && x == 1) want = 20000;
      if (y == 0 && x == 1) want = 32767;
      if (y == 2 && x == 2) want = -500;
      ASSERT_EQ(image.at<int16_t>(y, x), want) << x << "," << y;
    }
}

// A table that varies in both directions against bilinear interpolation in double precision:
// the table's corners sit on the first and last half-rows and half-columns.
TEST(KombraLensShading, GainsFollowTheBilinearInterpolationOfTheTable) {
  GainTable table(7, 5,
                  [](int k, int c, int r) { return 1.0f + 0.1f * c + 0.25f * r + 0.05f * k; });
  for (const cv::Size size : {cv::Size(120, 80), cv::Size(98, 62)}) {
    cv::Mat image(size, CV_16S, cv::Scalar(4000));
    kombra_lens_shading(image, table.Record());
    const int hrows = size.height / 2, hcols = size.width / 2;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const int k = 3 - (2 * (y & 1) + (x & 1));
        const double c = (x / 2) * 6.0 / (hcols - 1), r = (y / 2) * 4.0 / (hrows - 1);
        const double g = 1.0 + 0.1 * c + 0.25 * r + 0.05 * k;
        // Two truncations of the Q12 gain and one of the product: at most three codes low.
        const double want = 4000 * g;
        ASSERT_LE(image.at<int16_t>(y, x), want + 0.5) << x << "," << y;
        ASSERT_GE(image.at<int16_t>(y, x), want - 3) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace kombra
