// The match stage on planes shifted by known amounts: a frame that sees the reference's
// content moved by (dx, dy) matches every block at the displacement (-dx, -dy).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kombra/kombra_context.h"

namespace kombra {
namespace {

TEST(KombraMatch, KnownShiftsAreFoundInTexturedBlocks) {
  constexpr int kRows = 600, kCols = 800, kMargin = 24;
  cv::Mat big(kRows + 2 * kMargin, kCols + 2 * kMargin, CV_16S);
  cv::RNG rng(11);
  rng.fill(big, cv::RNG::UNIFORM, 0, 1024);  // within every tile size's luminance range
  cv::GaussianBlur(big, big, cv::Size(5, 5), 1.2);
  struct Shift {
    int dx, dy;
  };
  for (const Shift s : {Shift{0, 0}, Shift{3, -2}, Shift{-7, 5}, Shift{12, 9}})
    for (int tilesize : {16, 32, 64}) {
      SCOPED_TRACE(testing::Message() << s.dx << "," << s.dy << " tile " << tilesize);
      kombra_context ctx;
      ctx.tilesize = tilesize;
      ctx.count = 2;
      ctx.tickdead = INT64_MAX;
      const int lummax = (1 << (16 - (tilesize == 16 ? 4 : tilesize == 32 ? 5 : 6))) - 1;
      cv::Mat ref = big(cv::Rect(kMargin, kMargin, kCols, kRows)).clone();
      cv::Mat frame = big(cv::Rect(kMargin + s.dx, kMargin + s.dy, kCols, kRows)).clone();
      cv::min(ref, lummax, ref);
      cv::min(frame, lummax, frame);
      ctx.luma = {ref, frame};
      ctx.planes.resize(2);
      ctx.homographies.resize(2);
      kombra_match_stage(&ctx);
      ASSERT_EQ(ctx.count, 2);
      const cv::Mat& m = ctx.matches[1];
      int inside = 0, exact = 0;
      for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
          const int x = 8 * c - s.dx, y = 8 * r - s.dy;
          if (x < 0 || y < 0 || x > kCols - 16 || y > kRows - 16) continue;
          ++inside;
          exact += m.at<cv::Vec2i>(r, c) == cv::Vec2i(-s.dx, -s.dy);
        }
      EXPECT_GE(exact, 0.95 * inside);
    }
}

}  // namespace
}  // namespace kombra
