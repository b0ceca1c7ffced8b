#include "OrvOpencv/orvcv/imgproc/filters.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace dl {
namespace {

using Plane = std::vector<double>;

// Mean over a (2r+1)^2 window, borders mirrored without repeating the edge (reflect-101).
Plane BoxMean(const Plane& v, int rows, int cols, int r) {
  const auto reflect = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; };
  Plane out(v.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double sum = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          sum += v[reflect(y + dy, rows) * cols + reflect(x + dx, cols)];
      out[y * cols + x] = sum / ((2 * r + 1) * (2 * r + 1));
    }
  return out;
}

// The guided filter of radius r, in double precision, at full size.
cv::Mat PlainGuidedFilter(const cv::Mat& I16, const cv::Mat& p16, int r, double eps) {
  const int rows = I16.rows, cols = I16.cols, n = rows * cols;
  Plane I(n), p(n), II(n), Ip(n);
  for (int i = 0; i < n; ++i) {
    I[i] = I16.at<uint16_t>(i / cols, i % cols);
    p[i] = p16.at<uint16_t>(i / cols, i % cols);
    II[i] = I[i] * I[i];
    Ip[i] = I[i] * p[i];
  }
  const Plane mI = BoxMean(I, rows, cols, r), mp = BoxMean(p, rows, cols, r);
  const Plane cI = BoxMean(II, rows, cols, r), cIp = BoxMean(Ip, rows, cols, r);
  Plane a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = (cIp[i] - mI[i] * mp[i]) / (cI[i] - mI[i] * mI[i] + eps);
    b[i] = mp[i] - a[i] * mI[i];
  }
  const Plane ma = BoxMean(a, rows, cols, r), mb = BoxMean(b, rows, cols, r);
  cv::Mat q(rows, cols, CV_64F);
  for (int i = 0; i < n; ++i) q.at<double>(i / cols, i % cols) = ma[i] * I[i] + mb[i];
  return q;
}

// A 10-bit picture with a hard-edged square, a soft gradient and noise.
cv::Mat Picture(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_16U);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double v = 200 + 2.0 * x + rng.gaussian(6.0);
      if (x > cols / 3 && x < 2 * cols / 3 && y > rows / 4 && y < 3 * rows / 4) v += 500;
      m.at<uint16_t>(y, x) = cv::saturate_cast<uint16_t>(v);
    }
  return m;
}

TEST(FastGuidedFilter, FullSizeMatchesPlainGuidedFilter) {
  for (const double eps : {0.1, 5.0, 400.0})
    for (const int r : {2, 7}) {
      const cv::Mat I = Picture(60, 90, 1), p = Picture(60, 90, 2);
      for (const bool self_guided : {true, false}) {
        const cv::Mat& input = self_guided ? I : p;
        cv::Mat q;
        fastGuidedFilter(I, input, q, r, CV_16U, 1, eps);
        ASSERT_EQ(q.type(), CV_16UC1);
        cv::Mat expected;
        PlainGuidedFilter(I, input, r, eps).convertTo(expected, CV_16U);
        EXPECT_LE(cv::norm(q, expected, cv::NORM_INF), 1.0)
            << "eps " << eps << " r " << r << " self " << self_guided;
      }
    }
}

TEST(FastGuidedFilter, ConstantGuideSmoothsInputAndOutputSaturates) {
  const cv::Mat guide(128, 128, CV_16U, cv::Scalar(300));
  const cv::Mat p = Picture(128, 128, 3);
  cv::Mat q;
  fastGuidedFilter(guide, p, q, 4, CV_16U, 2, 5.0);
  ASSERT_EQ(q.size(), p.size());
  // A box mean of p at the small size: far from p's noise and edges, close to its local mean.
  cv::Mat blurred;
  cv::blur(p, blurred, cv::Size(9, 9));
  const cv::Rect inner(58, 56, 10, 10);  // inside the square, away from its edges
  EXPECT_LE(cv::norm(q(inner), blurred(inner), cv::NORM_INF), 8.0);
  cv::Mat bright(32, 32, CV_32F, cv::Scalar(70000.0f)), out;
  fastGuidedFilter(bright, bright, out, 3, CV_16U, 2, 0.1);
  EXPECT_EQ(out.at<uint16_t>(5, 5), 65535);
}

// Narrower than s in either direction: the fit is made on one column or row, not on nothing.
TEST(FastGuidedFilter, PictureNarrowerThanTheSubsampling) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 6), cv::Size(5, 1), cv::Size(3, 3)}) {
    const cv::Mat guide(size, CV_32F, cv::Scalar(2.5f)), p(size, CV_16U, cv::Scalar(1234));
    cv::Mat q;
    fastGuidedFilter(guide, p, q, 7, CV_16U, 4, 0.1);
    ASSERT_EQ(q.size(), size);
    EXPECT_EQ(cv::norm(q, p, cv::NORM_INF), 0) << size;
  }
}

}  // namespace
}  // namespace dl
