// The homography stage on luminance planes moved by known maps, and its corner detector and
// descriptor against OpenCV's sub-pixel refinement and closed forms.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "OrvOpencv/OpticalFlow/descriptor.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_features.h"

namespace kombra {
namespace {

constexpr int kLumMax = 2047;  // tile size 32

// A blurred random texture of luminance values, larger than the planes cut from it.
cv::Mat Texture(int rows, int cols, uint64_t seed) {
  cv::Mat t(rows, cols, CV_32F);
  cv::RNG rng(seed);
  rng.fill(t, cv::RNG::UNIFORM, 0, kLumMax);
  cv::GaussianBlur(t, t, cv::Size(0, 0), 3.0);
  cv::normalize(t, t, 0, kLumMax, cv::NORM_MINMAX);
  cv::Mat out;
  t.convertTo(out, CV_16S);
  return out;
}

// A context holding luminance planes only, as the homography stage reads it.
kombra_context ContextOf(const std::vector<cv::Mat>& luma) {
  kombra_context ctx;
  ctx.count = static_cast<int>(luma.size());
  ctx.luma = luma;
  ctx.brows = 2 * luma[0].rows;
  ctx.bcols = 2 * luma[0].cols;
  ctx.gamma8.create(1, kLumMax + 1, CV_8U);
  for (int i = 0; i <= kLumMax; ++i) ctx.gamma8.at<uint8_t>(i) = static_cast<uint8_t>(i / 8);
  return ctx;
}

cv::Point2d Apply(const std::array<double, 9>& h, cv::Point2d p) {
  const double w = h[6] * p.x + h[7] * p.y + h[8];
  return {(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

// Largest distance over the plane's corners between the fitted map and the true one.
double CornerError(const std::array<double, 9>& fit, const cv::Matx33d& truth, cv::Size size) {
  double worst = 0;
  for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(size.width, 0),
                              cv::Point2d(0, size.height), cv::Point2d(size.width, size.height)}) {
    const cv::Vec3d q = truth * cv::Vec3d(p.x, p.y, 1);
    worst = std::max(worst, cv::norm(Apply(fit, p) - cv::Point2d(q[0] / q[2], q[1] / q[2])));
  }
  return worst;
}

TEST(KombraHomography, KnownMapsAreRecovered) {
  constexpr int kRows = 480, kCols = 640;
  const cv::Mat ref = Texture(kRows, kCols, 5);
  struct Case {
    const char* name;
    cv::Matx33d h;  // reference luminance position -> frame position
  };
  const double a = 0.6 * CV_PI / 180;
  const Case cases[] = {
      {"identity", cv::Matx33d::eye()},
      {"three feature pixels right", cv::Matx33d(1, 0, 6, 0, 1, 0, 0, 0, 1)},
      {"turned and moved",
       cv::Matx33d(std::cos(a), -std::sin(a), 4.5, std::sin(a), std::cos(a), -3.25, 0, 0, 1)},
      {"projective", cv::Matx33d(1.01, 0.004, -2.5, -0.006, 0.995, 1.75, 1.5e-5, -1e-5, 1)},
  };
  std::vector<cv::Mat> luma{ref};
  for (const Case& c : cases) {
    cv::Mat frame;
    // The frame at H(p) shows the reference at p.
    cv::warpPerspective(ref, frame, c.h, ref.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    luma.push_back(frame);
  }
  kombra_context ctx = ContextOf(luma);
  kombra_homography_stage(&ctx);
  ASSERT_EQ(ctx.gray8.size(), luma.size());
  EXPECT_EQ(ctx.gray8[1].size(), cv::Size(kCols / 2, kRows / 2));
  EXPECT_EQ(ctx.homographies[0][8], kNoHomography);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& h = ctx.homographies[i + 1];
    ASSERT_NEAR(h[8], 1, 1e-9);
    EXPECT_LT(CornerError(h, cases[i].h, ref.size()), 0.5);
  }
  EXPECT_NEAR(ctx.homographies[2][2], 6, 0.1);
  EXPECT_NEAR(ctx.homographies[2][5], 0, 0.1);
}

TEST(KombraHomography, NoFitWithoutFeaturesOrWithUnrelatedFrames) {
  const cv::Mat flat(240, 320, CV_16S, cv::Scalar(600));
  kombra_context none = ContextOf({flat, flat.clone()});
  kombra_homography_stage(&none);
  EXPECT_EQ(none.homographies[1][8], kNoHomography);

  // Unrelated content: the descriptors refuse the tracks, or RANSAC finds no model.
  kombra_context unrelated = ContextOf({Texture(240, 320, 1), Texture(240, 320, 2)});
  kombra_homography_stage(&unrelated);
  EXPECT_EQ(unrelated.homographies[1][8], kNoHomography);

  kombra_context single = ContextOf({Texture(240, 320, 3)});
  kombra_homography_stage(&single);
  ASSERT_EQ(single.homographies.size(), 1u);
  EXPECT_EQ(single.homographies[0][8], kNoHomography);
}

kombra_homography DetectOn(const cv::Mat& img) {
  kombra_homography s;
  s.refimage = img;
  kombra_detect_corners(s);
  return s;
}

TEST(KombraCorners, RichTextureGivesSpreadCorners) {
  cv::Mat img;
  Texture(400, 400, 9).convertTo(img, CV_8U, 255.0 / kLumMax);
  const kombra_homography s = DetectOn(img);
  ASSERT_EQ(s.valid, 1);
  EXPECT_EQ(s.ncorners, kMaxCorners);
  const float min_dist = 400 / 16;  // cells of a sixteenth of the side
  for (int i = 0; i < s.ncorners; ++i)
    for (int j = 0; j < i; ++j)
      EXPECT_GE(cv::norm(s.corners[i] - s.corners[j]), min_dist - 2 * 2 * std::sqrt(2.0f));
}

TEST(KombraCorners, FlatImageKeepsIntegerCornersApart) {
  const cv::Mat flat(64, 80, CV_8U, cv::Scalar(90));
  const kombra_homography s = DetectOn(flat);
  ASSERT_EQ(s.valid, 1);
  ASSERT_GT(s.ncorners, 4);
  EXPECT_EQ(s.corners[0], cv::Point2f(3, 3));  // equal responses keep their raster order
  for (int i = 0; i < s.ncorners; ++i) {
    EXPECT_EQ(s.corners[i].x, std::round(s.corners[i].x));
    EXPECT_EQ(s.corners[i].y, std::round(s.corners[i].y));
    for (int j = 0; j < i; ++j) EXPECT_GE(cv::norm(s.corners[i] - s.corners[j]), 80 / 16);
  }
}

TEST(KombraCorners, OneDominantCornerIsNotEnough) {
  // Four unequal quadrants meeting at the centre: every other pixel lies within reach of the
  // junction's response.
  constexpr uint8_t kQuadrant[2][2] = {{10, 200}, {120, 40}};
  cv::Mat img(20, 20, CV_8U);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) img.at<uint8_t>(y, x) = kQuadrant[y >= 10][x >= 10];
  const kombra_homography s = DetectOn(img);
  EXPECT_EQ(s.valid, 0);
  EXPECT_EQ(s.ncorners, 0);
}

TEST(KombraCorners, RefinementAgreesWithOpenCv) {
  // Blurred squares whose corners lie between pixels.
  cv::Mat big(480, 640, CV_8U, cv::Scalar(30));
  for (int k = 0; k < 6; ++k) {
    const int x = 60 + 90 * k, y = 50 + 60 * (k % 3);
    cv::rectangle(big, cv::Rect(x, y, 40 + 3 * k, 50), cv::Scalar(220 - 20 * k), cv::FILLED);
  }
  cv::GaussianBlur(big, big, cv::Size(0, 0), 4.0);
  cv::Mat img;
  cv::resize(big, img, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  // Integer starts near every corner of the squares, and a few on flat ground.
  std::vector<cv::Point2f> start;
  for (int k = 0; k < 6; ++k) {
    const int x = (60 + 90 * k) / 2, y = (50 + 60 * (k % 3)) / 2, w = (40 + 3 * k) / 2;
    for (const cv::Point2f p : {cv::Point2f(x, y), cv::Point2f(x + w + 1, y - 1),
                                cv::Point2f(x - 1, y + 26), cv::Point2f(x + w, y + 24)})
      start.push_back(p);
  }
  start.emplace_back(10, 200);
  start.emplace_back(300, 220);
  std::vector<cv::Point2f> ours = start;
  kombra_refine_corners(img, ours);
  std::vector<cv::Point2f> theirs = start;
  cv::cornerSubPix(img, theirs, cv::Size(2, 2), cv::Size(0, 0),
                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.01));
  int moved = 0;
  for (size_t i = 0; i < start.size(); ++i) {
    moved += cv::norm(ours[i] - start[i]) > 0.1;
    EXPECT_LT(cv::norm(ours[i] - theirs[i]), 1e-3) << start[i] << ours[i] << theirs[i];
  }
  EXPECT_GE(moved, 12);
  // Within 8 pixels of the left and top edges, 7 of the right and bottom, nothing moves.
  std::vector<cv::Point2f> edge{{7, 100}, {100, 7}, {img.cols - 7.0f, 100}, {100, img.rows - 7.0f}};
  const std::vector<cv::Point2f> edge_start = edge;
  kombra_refine_corners(img, edge);
  EXPECT_EQ(edge, edge_start);
}

TEST(KombraDescriptor, FrameAndEdgesAreClosedForms) {
  constexpr int kRows = 40, kCols = 50;
  const cv::Mat white(kRows, kCols, CV_8U, cv::Scalar(255));
  cv::Mat pts(1, 4, CV_32FC2);
  pts.at<cv::Point2f>(0) = {0, 0};
  pts.at<cv::Point2f>(1) = {-0.7f, 5};  // described as column 0
  pts.at<cv::Point2f>(2) = {kCols - 0.4f, 5};
  pts.at<cv::Point2f>(3) = {30.2f, 20.9f};
  kombra_descriptor_set set;
  kombra_describe_points(set, white, pts);
  // On a white image a bit is set exactly when its first sample falls in the zero frame and
  // its second inside the image; a pair's first offset runs along the rows.
  const dl::flow::DescriptorTest* t = dl::flow::DescriptorTests();
  const auto inside = [](int r, int c) { return r >= 0 && c >= 0 && r < kRows && c < kCols; };
  struct Where {
    int point, row, col;
  };
  for (const Where w : {Where{0, 0, 0}, Where{1, 5, 0}, Where{3, 21, 30}})
    for (int k = 0; k < 256; ++k) {
      const bool bit =
          !inside(w.row + t[k].x1, w.col + t[k].y1) && inside(w.row + t[k].x2, w.col + t[k].y2);
      EXPECT_EQ((set.descriptors.at<uint8_t>(w.point, k / 8) >> (k % 8)) & 1, bit ? 1 : 0)
          << w.point << " " << k;
    }
  EXPECT_EQ(cv::countNonZero(set.descriptors.row(2)), 0);
}

}  // namespace
}  // namespace kombra
