/*
 * Checks the robust homography estimator, its plausibility test and its least-squares solver
 * against models whose true values are known. Point pairs are made by mapping random positions
 * through a chosen model, optionally with noise and outliers, and are then handed to the
 * estimator. The result is judged by how far the two models move the image corners apart, not by
 * comparing coefficients, since small coefficient differences mean little by themselves. Seeds are
 * fixed, so each run sees the same pairs.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "OrvOpencv/OpticalFlow/ransac.h"

namespace dl::flow {
namespace {

constexpr int kW = 480, kH = 360;

struct Pairs {
  std::vector<float> x, y, u, v;
  int size() const { return static_cast<int>(x.size()); }
};

// The perspective terms are subtracted in the denominator, and A is stored row by row. With p at
// zero this is a plain affine map. Callers must use points where the denominator stays away from
// 0.
cv::Point2d Apply(const PerspectiveModel& m, double x, double y) {
  const double w = 1 - m.p[0] * x - m.p[1] * y;
  return {(m.A[0] * x + m.A[1] * y + m.t[0]) / w, (m.A[2] * x + m.A[3] * y + m.t[1]) / w};
}

// n pairs spread over the image, mapped by `truth` with a little noise; a share of them
// replaced by points far from where they should be.
Pairs MakePairs(const PerspectiveModel& truth, int n, double outliers, uint64_t seed) {
  cv::RNG rng(seed);
  Pairs p;
  for (int i = 0; i < n; ++i) {
    const double x = rng.uniform(10.0, kW - 10.0), y = rng.uniform(10.0, kH - 10.0);
    cv::Point2d q = Apply(truth, x, y);
    q += cv::Point2d(rng.gaussian(0.15), rng.gaussian(0.15));
    // The bad pairs come first: with 100 pairs and a share of 0.3 they are indices 0 to 29. Each
    // moves by at least 4 pixels on both axes, far beyond the noise of 0.15, and all go the same
    // way, so they do not average out.
    if (i < outliers * n) q += cv::Point2d(rng.uniform(4.0, 30.0), rng.uniform(-30.0, -4.0));
    p.x.push_back(float(x));
    p.y.push_back(float(y));
    p.u.push_back(float(q.x));
    p.v.push_back(float(q.y));
  }
  return p;
}

int Estimate(const Pairs& p, PerspectiveModel& out) {
  // The estimator works in memory owned by the caller, and its size depends on the number of
  // pairs.
  std::vector<uint8_t> work(RansacWorkBytes(p.size()));
  return estimateHomographyRansac(work.data(), kW, kH, p.x.data(), p.y.data(), p.u.data(),
                                  p.v.data(), p.size(), out.A, out.t, out.p);
}

// Largest distance in pixels between the two mappings of an image corner. The pairs lie at least
// 10 pixels inside the image, so the corners also show errors that grow through extrapolation.
double CornerError(const PerspectiveModel& a, const PerspectiveModel& b) {
  double worst = 0;
  for (const auto& [x, y] :
       {std::pair{0, 0}, std::pair{kW, 0}, std::pair{0, kH}, std::pair{kW, kH}})
    worst = std::max(worst, cv::norm(Apply(a, x, y) - Apply(b, x, y)));
  return worst;
}

PerspectiveModel Projective() {
  PerspectiveModel m;
  const double a = 0.012;  // radians
  m.A[0] = 1.01 * std::cos(a);
  m.A[1] = -std::sin(a);
  m.A[2] = std::sin(a);
  m.A[3] = 1.01 * std::cos(a);
  m.t[0] = 3.5;
  m.t[1] = -2.25;
  m.p[0] = 2e-5;
  m.p[1] = -1.5e-5;
  return m;
}

TEST(Ransac, HomographyWithThirtyPercentOutliers) {
  const PerspectiveModel truth = Projective();
  for (uint64_t seed : {1, 2, 3}) {
    const Pairs p = MakePairs(truth, 100, 0.3, seed);
    PerspectiveModel m;
    ASSERT_EQ(Estimate(p, m), kRansacFound) << "seed " << seed;
    EXPECT_LT(CornerError(m, truth), 0.5) << "seed " << seed;
  }
}

TEST(Ransac, PerfectFitIsFound) {
  // Every pair an inlier of the first sample: the count must be kept as the best.
  const PerspectiveModel truth = Projective();
  for (int n : {5, 6, 40}) {
    Pairs p = MakePairs(truth, n, 0, 9);
    // Five well spread points first, so that every sample can be drawn.
    const float spread[5][2] = {{40, 40}, {440, 40}, {40, 320}, {440, 320}, {250, 120}};
    // No three of these five points lie on one line. With n = 5 they are the whole input.
    for (int i = 0; i < 5; ++i) {
      p.x[i] = spread[i][0];
      p.y[i] = spread[i][1];
    }
    // Recomputing every target drops the noise of MakePairs and matches the moved points, leaving
    // only the rounding to float.
    for (int i = 0; i < n; ++i) {
      const cv::Point2d q = Apply(truth, p.x[i], p.y[i]);
      p.u[i] = float(q.x);
      p.v[i] = float(q.y);
    }
    PerspectiveModel m;
    EXPECT_EQ(Estimate(p, m), kRansacFound) << n << " pairs";
    EXPECT_LT(CornerError(m, truth), 0.05) << n << " pairs";
  }
}

TEST(Ransac, TooFewOrDegeneratePairs) {
  PerspectiveModel shift;
  shift.t[0] = 2;
  shift.t[1] = -1;
  const Pairs four = MakePairs(shift, 4, 0, 4);
  PerspectiveModel m;
  // The status reports too few pairs, yet the output still carries the shift, which the next two
  // checks rely on.
  EXPECT_EQ(Estimate(four, m), kRansacTooFewPairs);
  EXPECT_NEAR(m.t[0], 2, 0.3);
  EXPECT_NEAR(m.t[1], -1, 0.3);

  // Twenty pairs are enough in number, but all lie on y = x / 2 + 20, so no sample of them can fix
  // a homography.
  Pairs line;
  for (int i = 0; i < 20; ++i) {
    line.x.push_back(20.0f + 20 * i);
    line.y.push_back(30.0f + 10 * i);
    line.u.push_back(line.x.back() + 1);
    line.v.push_back(line.y.back());
  }
  EXPECT_EQ(Estimate(line, m), kRansacTooFewPairs);
}

TEST(Ransac, ImplausibleMotionIsRejected) {
  struct Case {
    double scale, degrees;
    bool plausible;
  };
  // The cases bracket the limits: a scale of 1.04 passes and 1.06 fails, a turn of 3 degrees
  // passes and 5 fails.
  for (const Case c : {Case{1.0, 0, true}, Case{1.04, 0, true}, Case{1.06, 0, false},
                       Case{0.94, 0, false}, Case{1.0, 3, true}, Case{1.0, 5, false}}) {
    PerspectiveModel m;
    const double a = c.degrees * M_PI / 180;
    m.A[0] = c.scale * std::cos(a);
    m.A[1] = -c.scale * std::sin(a);
    m.A[2] = c.scale * std::sin(a);
    m.A[3] = c.scale * std::cos(a);
    EXPECT_EQ(ModelPlausible(m, kW, kH), c.plausible) << c.scale << " " << c.degrees;
    if (!c.plausible) {
      // The search may settle on a plausible model of a few pairs, never on the true one.
      const Pairs p = MakePairs(m, 60, 0, 5);
      PerspectiveModel out;
      if (Estimate(p, out) == kRansacFound) {
        EXPECT_TRUE(ModelPlausible(out, kW, kH));
        EXPECT_GT(CornerError(out, m), 1.0) << c.scale << " " << c.degrees;
      }
    }
  }
  // A perspective term that sends a corner's denominator to 0.05 or below.
  PerspectiveModel steep;
  // At x = 480 the denominator is 1 - 0.96 = 0.04.
  steep.p[0] = 0.96 / kW;
  EXPECT_FALSE(ModelPlausible(steep, kW, kH));
}

TEST(Ransac, LeastSquaresRecoversAnExactModel) {
  const PerspectiveModel truth = Projective();
  Pairs p = MakePairs(truth, 12, 0, 11);
  for (int i = 0; i < p.size(); ++i) {
    const cv::Point2d q = Apply(truth, p.x[i], p.y[i]);
    p.u[i] = float(q.x);
    p.v[i] = float(q.y);
  }
  PerspectiveModel m;
  ASSERT_EQ(calcPerspectiveMatrix(p.x.data(), p.y.data(), p.u.data(), p.v.data(), p.size(), m.A,
                                  m.t, m.p),
            0);
  // Much tighter than the 0.5 allowed with outliers, because these pairs carry no noise.
  EXPECT_LT(CornerError(m, truth), 0.01);
  EXPECT_EQ(calcPerspectiveMatrix(p.x.data(), p.y.data(), p.u.data(), p.v.data(), 3, m.A, m.t, m.p),
            kRansacTooFewPairs);
}

}  // namespace
}  // namespace dl::flow
