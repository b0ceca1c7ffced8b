/*
 * Searches for the homography that the largest number of point pairs agrees with. Each round draws
 * four distinct pairs, drops samples of unusable geometry, fits a model and counts the pairs it
 * maps closely enough. A higher count replaces the stored model and can lower the number of rounds
 * still allowed. The same kernel fits the samples and, at the end, all inliers of the stored
 * model.
 */
#include "kombra/kombra_ransac.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/qj_runtime.h"

namespace kombra {
namespace {

constexpr int kSampleSize = 4;
constexpr int kSampleAttempts = 10;

// Park-Miller minimal standard generator.
struct MinStd {
  uint64_t state = 1;
  int next(int n) {
    // The product stays below 2^47 and so fits uint64_t. The modulus is prime, so a state that
    // starts at 1 never becomes 0.
    state = state * 48271 % 2147483647;
    return static_cast<int>(state % static_cast<uint64_t>(n));
  }
};

// Tests the last point with each pair of earlier ones: the cross product of the two difference
// vectors is near zero when the three lie on a line. Coincident points give 0 and fail too.
bool collinear_free(const cv::Point2f* p, int n) {
  const int i = n - 1;
  for (int j = 0; j < i; ++j)
    for (int k = 0; k < j; ++k) {
      const double d1x = p[j].x - p[i].x, d1y = p[j].y - p[i].y;
      const double d2x = p[k].x - p[i].x, d2y = p[k].y - p[i].y;
      if (std::fabs(d2x * d1y - d2y * d1x) <=
          FLT_EPSILON * (std::fabs(d1x) + std::fabs(d1y) + std::fabs(d2x) + std::fabs(d2y)))
        return false;
    }
  return true;
}

double det3(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) {
  return static_cast<double>(a.x) * (b.y - c.y) - static_cast<double>(a.y) * (b.x - c.x) +
         (static_cast<double>(b.x) * c.y - static_cast<double>(b.y) * c.x);
}

void errors_of(const double* h, const cv::Point2f* src, const cv::Point2f* dst, int n, float* err) {
  float f[8];
  for (int k = 0; k < 8; ++k) f[k] = static_cast<float>(h[k]);
  for (int i = 0; i < n; ++i) {
    const float x = src[i].x, y = src[i].y;
    const float w = 1.0f / (f[6] * x + f[7] * y + 1.0f);
    const float dx = (f[0] * x + f[1] * y + f[2]) * w - dst[i].x;
    const float dy = (f[3] * x + f[4] * y + f[5]) * w - dst[i].y;
    err[i] = dx * dx + dy * dy;
  }
}

// ep is the outlier share and x the chance that a sample of four holds an outlier. With confidence
// 0.995, n = 100 and count = 50, x is 0.9375 and log(0.005) / log(0.9375) gives 82 rounds. The
// limit never grows, and it drops to 0, which ends the search, when all pairs are inliers.
int update_iterations(float confidence, int n, int count, int niters) {
  const float ep = static_cast<float>(n - count) / static_cast<float>(n);
  const float x = 1.0f - std::pow(1.0f - ep, static_cast<float>(kSampleSize));
  if (x <= FLT_MIN) return 0;
  const float num = std::log(std::max(1.0f - confidence, FLT_MIN));
  const float den = std::log(x);
  if (den < 0 && num > den * static_cast<float>(niters))
    return static_cast<int>(std::lrint(num / den));
  return niters;
}

}  // namespace

bool kombra_homography_check_subset(const cv::Point2f* src, const cv::Point2f* dst, int n) {
  if (n < 2) return true;
  if (!collinear_free(src, n) || !collinear_free(dst, n)) return false;
  if (n != kSampleSize) return true;
  constexpr int kTriples[4][3] = {{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}};
  // det3 gives twice a triangle's signed area, so a negative product means that the triangle
  // changes its orientation. None may flip, or all four, as in a mirrored view; a mixture is
  // rejected.
  int negative = 0;
  for (const auto& t : kTriples)
    negative += det3(src[t[0]], src[t[1]], src[t[2]]) * det3(dst[t[0]], dst[t[1]], dst[t[2]]) < 0;
  return negative == 0 || negative == 4;
}

int kombra_homography_kernel(const cv::Point2f* src, const cv::Point2f* dst, int n, double* out) {
  cv::Point2d cM(0, 0), cm(0, 0), sM(0, 0), sm(0, 0);
  for (int i = 0; i < n; ++i) {
    cM += cv::Point2d(src[i]);
    cm += cv::Point2d(dst[i]);
  }
  cM *= 1.0 / n;
  cm *= 1.0 / n;
  for (int i = 0; i < n; ++i) {
    sM.x += std::fabs(src[i].x - cM.x);
    sM.y += std::fabs(src[i].y - cM.y);
    sm.x += std::fabs(dst[i].x - cm.x);
    sm.y += std::fabs(dst[i].y - cm.y);
  }
  // Without spread along an axis the scales below would divide by zero. out is left untouched
  // here, which the final refit relies on.
  if (sM.x < DBL_EPSILON || sM.y < DBL_EPSILON || sm.x < DBL_EPSILON || sm.y < DBL_EPSILON)
    return 0;
  sM = {n / sM.x, n / sM.y};
  sm = {n / sm.x, n / sm.y};
  cv::Matx<double, 9, 9> ltl = cv::Matx<double, 9, 9>::zeros();
  for (int i = 0; i < n; ++i) {
    const double X = (src[i].x - cM.x) * sM.x, Y = (src[i].y - cM.y) * sM.y;
    const double x = (dst[i].x - cm.x) * sm.x, y = (dst[i].y - cm.y) * sm.y;
    const double lx[9] = {X, Y, 1, 0, 0, 0, -x * X, -x * Y, -x};
    const double ly[9] = {0, 0, 0, X, Y, 1, -y * X, -y * Y, -y};
    for (int j = 0; j < 9; ++j)
      for (int k = j; k < 9; ++k) ltl(j, k) += lx[j] * lx[k] + ly[j] * ly[k];
  }
  cv::Mat m(ltl);
  cv::completeSymm(m, false);
  cv::Mat values, vectors;
  cv::eigen(m, values, vectors);
  // cv::eigen sorts the eigenvalues in descending order, so row 8 belongs to the smallest one and
  // minimises the squared residual of the two equations per pair.
  const cv::Matx33d h0(vectors.ptr<double>(8));
  const cv::Matx33d n1(1 / sm.x, 0, cm.x, 0, 1 / sm.y, cm.y, 0, 0, 1);
  const cv::Matx33d n2(sM.x, 0, -cM.x * sM.x, 0, sM.y, -cM.y * sM.y, 0, 0, 1);
  // n2 normalises a source point, h0 maps it and n1 takes the result back to destination units.
  const cv::Matx33d h = n1 * h0 * n2;
  const double s = 1 / h(2, 2);
  for (int k = 0; k < 9; ++k) out[k] = h.val[k] * s;
  return 1;
}

bool kombra_ransac_homography(const kombra_ransac_param& param, const cv::Mat& src,
                              const cv::Mat& dst, cv::Mat& model, cv::Mat& mask) {
  const int n = static_cast<int>(src.total());
  if (n < kSampleSize) return false;
  model.create(3, 3, CV_64F);
  mask.create(1, n, CV_8U);
  QJ_Assert(model.isContinuous() && mask.isContinuous());
  const auto* ps = src.ptr<cv::Point2f>();
  const auto* pd = dst.ptr<cv::Point2f>();
  if (n == kSampleSize) {
    if (kombra_homography_kernel(ps, pd, n, model.ptr<double>()) == 0) return false;
    mask.setTo(1);
    return true;
  }
  int niters = param.maxiters;
  if (niters < 1) return false;
  std::vector<float> err(n);
  std::vector<uint8_t> cur(n), best_mask(n);
  double cur_model[9], best_model[9];
  std::vector<cv::Point2f> ss(n), sd(n);
  MinStd rng;
  const float thr = param.reprojthr * param.reprojthr;
  int best = 0;
  for (int iter = 0; iter < niters; ++iter) {
    bool usable = false;
    for (int attempt = 0; attempt < kSampleAttempts && !usable; ++attempt) {
      int idx[kSampleSize];
      for (int k = 0; k < kSampleSize; ++k) {
        bool repeat;
        do {
          idx[k] = rng.next(n);
          repeat = false;
          for (int j = 0; j < k; ++j) repeat |= idx[j] == idx[k];
        } while (repeat);
        ss[k] = ps[idx[k]];
        sd[k] = pd[idx[k]];
      }
      usable = kombra_homography_check_subset(ss.data(), sd.data(), kSampleSize);
    }
    if (!usable) {
      if (best < kSampleSize) return false;
      break;
    }
    if (kombra_homography_kernel(ss.data(), sd.data(), kSampleSize, cur_model) == 0) continue;
    errors_of(cur_model, ps, pd, n, err.data());
    int count = 0;
    for (int i = 0; i < n; ++i) count += cur[i] = err[i] <= thr;
    // Fewer than four inliers never count, and a tie keeps the earlier model.
    if (count > std::max(best, kSampleSize - 1)) {
      best_mask = cur;
      std::copy_n(cur_model, 9, best_model);
      best = count;
      niters = update_iterations(param.confidence, n, count, niters);
    }
  }
  if (best < kSampleSize) return false;
  std::copy(best_mask.begin(), best_mask.end(), mask.ptr<uint8_t>());
  // Stored before the refit, so that this model remains if the kernel returns 0. The mask
  // describes this model and is not recomputed for the refitted one.
  std::copy_n(best_model, 9, model.ptr<double>());
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (best_mask[i]) {
      ss[m] = ps[i];
      sd[m++] = pd[i];
    }
  (void)kombra_homography_kernel(ss.data(), sd.data(), m, model.ptr<double>());
  return true;
}

}  // namespace kombra
