/*
 * Looks for a projective model that as many point pairs as possible agree with.
 * estimateHomographyRansac draws samples, fits each with calcPerspectiveMatrix, counts the pairs
 * it explains and keeps a better model only if ModelPlausible accepts it. The index permutation
 * and the generator state run on from draw to draw, and the seed is fixed, so equal input gives
 * equal results. The coordinate arrays of the work area hold first the current sample and later
 * the inliers for the refit.
 */
#include "OrvOpencv/OpticalFlow/ransac.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/engine_log.h"

namespace dl::flow {
namespace {

constexpr int kSampleSize = 5;
constexpr int kMaxIterations = 1000;
constexpr double kInlierDistance2 = 1.0;
constexpr double kTinyDenominator = 1e-12;
// Bounds of the model check: 4 degrees of shear, 5 % of scale; 1 degree between sample points
// (both taking 3.14 for pi).
constexpr double kShear = 0.06977777777777779;
constexpr double kShrink = 0.95;
constexpr double kGrow = 1.0526315789473684;
constexpr double kMinDenominator = 0.05;
constexpr double kCollinear = 0.017444444444444446;

// The pairs a fit works on, in the caller's work area.
struct WorkArea {
  int32_t* index;
  float *x, *y, *u, *v;
};

// For n = 100 the five arrays start at bytes 0, 400, 800, 1200 and 1600. The coordinate arrays
// need n entries, not 5, because the refit may store every pair.
WorkArea CarveWork(void* work, int n) {
  auto* index = static_cast<int32_t*>(work);
  auto* x = reinterpret_cast<float*>(index + n);
  return {index, x, x + n, x + 2 * n, x + 3 * n};
}

// Draws that find an all-inlier sample with 99 % confidence at inlier ratio (idx + 50) / 200.
int IterationsFor(int idx) {
  DL_ASSERT(0 <= idx && idx <= 150);
  // Index 18 is a ratio of 0.34 and would need about 1011 draws, so ratios up to there take the
  // cap. Index 50 is a ratio of 0.5: log(0.01) / log(1 - 0.03125) gives 145 draws.
  if (idx < 19) return kMaxIterations;
  if (idx == 150) return 0;
  const double r = (idx + 50) / 200.0;
  return static_cast<int>(std::floor(std::log(0.01) / std::log(1 - std::pow(r, kSampleSize))));
}

bool IsInlier(const PerspectiveModel& m, double x, double y, double u, double v) {
  const double w = 1 - m.p[0] * x - m.p[1] * y;
  // Such a point has no finite image under the model; the test also keeps the divisions below from
  // dividing by zero.
  if (std::fabs(w) < kTinyDenominator) return false;
  const double px = (m.A[0] * x + m.A[1] * y + m.t[0]) / w;
  const double py = (m.A[2] * x + m.A[3] * y + m.t[1]) / w;
  return (px - u) * (px - u) + (py - v) * (py - v) <= kInlierDistance2;
}

int CountInliers(const PerspectiveModel& m, const float* x, const float* y, const float* u,
                 const float* v, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += IsInlier(m, x[i], y[i], u[i], v[i]) ? 1 : 0;
  return count;
}

// The sampler's generator: a multiply-with-carry step on 64 bits.
uint32_t NextRandom(uint64_t& state) {
  // The low word is sign-extended, so from 0x80000000 up it enters the product as a negative
  // number, modulo 2^64. The all-ones seed has low = -1 and steps to 4294967295 - 4164903690 =
  // 130063605; an unsigned low word would give another sequence of samples.
  const auto low = static_cast<int64_t>(static_cast<int32_t>(state & 0xffffffffu));
  state = static_cast<uint64_t>(low) * 4164903690ull + (state >> 32);
  return static_cast<uint32_t>(state);
}

bool TooClose(const float* x, const float* y, int drawn, float cx, float cy, double limit) {
  for (int s = 0; s < drawn; ++s)
    if (std::fabs(double(cx - x[s])) + std::fabs(double(cy - y[s])) <= limit) return true;
  return false;
}

// Measures the angle at drawn point s between the candidate and a later drawn point t; it is
// refused near 0 or 180 degrees. With s (0, 0), t (100, 0) and candidate (50, 0.5), the cross
// product 50 is below 5000 * 0.01744 = 87, so the candidate is refused.
bool NearlyCollinear(const float* x, const float* y, int drawn, float cx, float cy) {
  for (int s = 0; s < drawn; ++s)
    for (int t = s + 1; t < drawn; ++t) {
      const double ax = double(cx) - x[s], ay = double(cy) - y[s];
      const double bx = double(x[t]) - x[s], by = double(y[t]) - y[s];
      if (std::fabs(ay * bx - ax * by) < std::fabs(ax * bx + ay * by) * kCollinear) return true;
    }
  return false;
}

// Continues the permutation and the generator; returns the number of pairs drawn.
int DrawSample(const WorkArea& w, const float* rx, const float* ry, const float* fx,
               const float* fy, int n, uint64_t& state, double min_dist) {
  int drawn = 0;
  for (int j = 0; j < n && drawn < kSampleSize; ++j) {
    // r lies in j..n-1, a partial shuffle: one draw looks at a pair at most once, and a refused
    // pair uses up its position j.
    const uint32_t r = NextRandom(state) % static_cast<uint32_t>(n - j) + j;
    std::swap(w.index[j], w.index[r]);
    const int c = w.index[j];
    // Distance is tested first because a coincident point compares 0 < 0 in the collinearity test
    // and would pass there.
    if (TooClose(w.x, w.y, drawn, rx[c], ry[c], min_dist) ||
        TooClose(w.u, w.v, drawn, fx[c], fy[c], min_dist))
      continue;
    if (NearlyCollinear(w.x, w.y, drawn, rx[c], ry[c]) ||
        NearlyCollinear(w.u, w.v, drawn, fx[c], fy[c]))
      continue;
    w.x[drawn] = rx[c];
    w.y[drawn] = ry[c];
    w.u[drawn] = fx[c];
    w.v[drawn] = fy[c];
    ++drawn;
  }
  return drawn;
}

int Fit(const float* x, const float* y, const float* u, const float* v, int m,
        PerspectiveModel& out) {
  return calcPerspectiveMatrix(x, y, u, v, m, out.A, out.t, out.p);
}

void Store(const PerspectiveModel& m, double A[4], double t[2], double p[2]) {
  std::copy(m.A, m.A + 4, A);
  std::copy(m.t, m.t + 2, t);
  std::copy(m.p, m.p + 2, p);
}

// Means of products of the series a fit needs.
enum Series { kX, kY, kU, kV, kXU, kYU, kXV, kYV, kSeries };

}  // namespace

bool ModelPlausible(const PerspectiveModel& m, double W, double H) {
  const double a00 = m.A[0], a01 = m.A[1], a10 = m.A[2], a11 = m.A[3];
  const double t0 = m.t[0], t1 = m.t[1], p0 = m.p[0], p1 = m.p[1];
  // The model's w at the corners (W, 0), (0, H) and (W, H); at the origin it is 1.
  const double w1 = 1 - p0 * W, w2 = 1 - p1 * H, w3 = w1 + w2 - 1;
  const double q1 = w2 * w3, q2 = w1 * w3;
  // The top edge maps to (s00, s10) * W / w1 and the left edge to (s01, s11) * H / w2.
  const double s00 = a00 + p0 * t0, s11 = a11 + p1 * t1;
  const double s01 = a01 + p1 * t0, s10 = a10 + p0 * t1;
  // The bottom edge maps to (u00, u10) * W / q1 and the right edge to (u01, u11) * H / q2.
  const double u00 = a00 * w2 + p0 * (t0 + a01 * H), u11 = a11 * w1 + p1 * (t1 + a10 * W);
  const double u01 = a01 * w1 + p1 * (t0 + a00 * W), u10 = a10 * w2 + p0 * (t1 + a11 * H);
  const double c = kShear;
  // The length bounds are multiplied by the denominators rather than divided, which is valid only
  // while those are positive. With p = 0 the terms in t vanish, so a pure shift of any finite size
  // passes.
  return q1 > kMinDenominator && w1 > kMinDenominator && w2 > kMinDenominator &&
         q2 > kMinDenominator && s00 > 0 && s11 > 0 && u11 > 0 && u00 > 0 &&
         std::fabs(s01) <= c * s11 && std::fabs(s10) <= c * s00 && std::fabs(u01) <= c * u00 &&
         std::fabs(u10) <= c * u00 && kShrink * w2 < s11 && s11 < kGrow * w2 &&
         kShrink * w1 < s00 && s00 < kGrow * w1 && kShrink * q1 < u00 && u00 < kGrow * q1 &&
         kShrink * q2 < u11 && u11 < kGrow * q2;
}

}  // namespace dl::flow

int calcPerspectiveMatrix(const float* x, const float* y, const float* u, const float* v, int m,
                          double A[4], double t[2], double p[2]) {
  using namespace dl::flow;
  if (m < 4) return kRansacTooFewPairs;
  // Means of every series and of every product of two, over the m pairs.
  double mean[kSeries] = {}, prod[kSeries][kSeries] = {};
  for (int i = 0; i < m; ++i) {
    const double s[kSeries] = {x[i],        y[i],        u[i],        v[i],
                               x[i] * u[i], y[i] * u[i], x[i] * v[i], y[i] * v[i]};
    for (int a = 0; a < kSeries; ++a) {
      mean[a] += s[a];
      for (int b = a; b < kSeries; ++b) prod[a][b] += s[a] * s[b];
    }
  }
  const double inv_m = 1.0 / m;
  for (int a = 0; a < kSeries; ++a) mean[a] *= inv_m;
  double cov[kSeries][kSeries];
  for (int a = 0; a < kSeries; ++a)
    for (int b = a; b < kSeries; ++b)
      cov[a][b] = cov[b][a] = prod[a][b] * inv_m - mean[a] * mean[b];

  const double det_d = cov[kX][kX] * cov[kY][kY] - cov[kX][kY] * cov[kX][kY];
  // The points share one line or one position, so A cannot be determined. The mean shift is still
  // written to the outputs along with the error code.
  if (std::fabs(det_d) <= 1e-12) {
    A[0] = A[3] = 1;
    A[1] = A[2] = 0;
    p[0] = p[1] = 0;
    t[0] = mean[kU] - mean[kX];
    t[1] = mean[kV] - mean[kY];
    return kRansacDegenerate;
  }
  // Covariance of two series after regressing both on (x, y).
  const auto residual = [&](int a, int b) {
    const double ca_x = cov[a][kX], ca_y = cov[a][kY], cb_x = cov[b][kX], cb_y = cov[b][kY];
    // qx and qy are the slopes of series b on (x, y). Removing what x and y explain takes A and t
    // out of the equations, which leaves a 2 x 2 system for p.
    const double qx = (cov[kY][kY] * cb_x - cov[kX][kY] * cb_y) / det_d;
    const double qy = (cov[kX][kX] * cb_y - cov[kX][kY] * cb_x) / det_d;
    return cov[a][b] - (ca_x * qx + ca_y * qy);
  };
  // Normal equations of (p0, p1): u = ... + p0 xu + p1 yu, v = ... + p0 xv + p1 yv.
  const double n00 = residual(kXU, kXU) + residual(kXV, kXV);
  const double n01 = residual(kXU, kYU) + residual(kXV, kYV);
  const double n11 = residual(kYU, kYU) + residual(kYV, kYV);
  const double r0 = residual(kXU, kU) + residual(kXV, kV);
  const double r1 = residual(kYU, kU) + residual(kYV, kV);
  const double det_p = n00 * n11 - n01 * n01;
  double p0 = 0, p1 = 0;
  // If xu, yu, xv and yv add nothing independent, p stays 0 and the rows below become a plain
  // affine fit, still reported as found.
  if (std::fabs(det_p) >= 1e-12) {
    p0 = (n11 * r0 - n01 * r1) / det_p;
    p1 = (n00 * r1 - n01 * r0) / det_p;
  }
  // Rows of A regress u - p0 xu - p1 yu (and the same in v) on (x, y).
  for (int row = 0; row < 2; ++row) {
    const int target = row == 0 ? kU : kV, gx = row == 0 ? kXU : kXV, gy = row == 0 ? kYU : kYV;
    const double cx = cov[kX][target] - p0 * cov[kX][gx] - p1 * cov[kX][gy];
    const double cy = cov[kY][target] - p0 * cov[kY][gx] - p1 * cov[kY][gy];
    const double a0 = (cov[kY][kY] * cx - cov[kX][kY] * cy) / det_d;
    const double a1 = (cov[kX][kX] * cy - cov[kX][kY] * cx) / det_d;
    A[2 * row] = a0;
    A[2 * row + 1] = a1;
    t[row] = mean[target] - p0 * mean[gx] - p1 * mean[gy] - a0 * mean[kX] - a1 * mean[kY];
  }
  p[0] = p0;
  p[1] = p1;
  return kRansacFound;
}

int estimateHomographyRansac(void* work, int W, int H, const float* ref_x, const float* ref_y,
                             const float* frame_x, const float* frame_y, int n, double A[4],
                             double t[2], double p[2]) {
  using namespace dl::flow;
  const int min_side = std::min(W, H);
  // Integer division: a shorter side of 1080 gives 67 pixels, 80 gives 5, and up to 79 the
  // distance is 4.
  const double min_dist = min_side > 79 ? min_side / 16 : 4;
  const PerspectiveModel identity;
  // Stored first so that the early returns inside the search leave the identity in the outputs.
  Store(identity, A, t, p);
  if (n < kSampleSize) {
    PerspectiveModel shift;
    for (int i = 0; i < n; ++i) {
      shift.t[0] += double(frame_x[i]) - ref_x[i];
      shift.t[1] += double(frame_y[i]) - ref_y[i];
    }
    if (n > 0) {
      shift.t[0] /= n;
      shift.t[1] /= n;
    }
    Store(ModelPlausible(shift, W, H) ? shift : identity, A, t, p);
    return kRansacTooFewPairs;
  }
  const WorkArea w = CarveWork(work, n);
  for (int i = 0; i < n; ++i) w.index[i] = i;
  uint64_t state = ~uint64_t{0};
  int max_iter = kMaxIterations, best = 0;
  PerspectiveModel best_model;
  for (int i = 0; i < max_iter; ++i) {
    // A draw that runs out of pairs ends the whole search, even if an earlier sample has already
    // scored.
    if (DrawSample(w, ref_x, ref_y, frame_x, frame_y, n, state, min_dist) < kSampleSize)
      return kRansacTooFewPairs;
    PerspectiveModel model;
    if (const int r = Fit(w.x, w.y, w.u, w.v, kSampleSize, model); r != 0) return r;
    const int count = CountInliers(model, ref_x, ref_y, frame_x, frame_y, n);
    // A tie keeps the earlier model, and an implausible model does not shorten the search however
    // many pairs it explains.
    if (count > best && ModelPlausible(model, W, H)) {
      best_model = model;
      best = count;
      if (count == n) break;
      // The ratio is rounded to steps of 0.005: 5 inliers of 10 give 100, so k = 50 and 145 draws
      // in total, counting those already made. Ratios below 0.25 are clamped to k = 0.
      const int k = std::max(static_cast<int>(200.0 * count / n + 0.5), 50) - 50;
      max_iter = IterationsFor(k);
    }
  }
  if (best == 0 || !ModelPlausible(best_model, W, H)) {
    Store(best_model, A, t, p);
    return kRansacNoModel;
  }
  int m = kSampleSize;
  // The same test on the same pairs as in CountInliers, so m ends equal to best. The inliers
  // overwrite the last sample in the work area.
  if (best >= kSampleSize) {
    m = 0;
    for (int i = 0; i < n; ++i)
      if (IsInlier(best_model, ref_x[i], ref_y[i], frame_x[i], frame_y[i])) {
        w.x[m] = ref_x[i];
        w.y[m] = ref_y[i];
        w.u[m] = frame_x[i];
        w.v[m] = frame_y[i];
        ++m;
      }
  }
  PerspectiveModel refit = best_model;
  const int result = Fit(w.x, w.y, w.u, w.v, m, refit);
  // An implausible refit falls back to the sample's model, while the return value still reports
  // how the refit itself went.
  Store(ModelPlausible(refit, W, H) ? refit : best_model, A, t, p);
  return result;
}
