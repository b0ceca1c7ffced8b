/*
 * Fills lookup tables for gamma, inverse gamma and Gaussian weights, and remaps whole 16-bit
 * images through tone curves. A curve starts with init, which sets the two end points, takes
 * further points through add_point, and is then sampled into a table by build_table. Two points
 * give a straight line; more go through SplineSlopes. The highlight and contrast functions follow
 * that order and hand the finished table to MapImage, which rewrites the image in place.
 */
#include "OrvOpencv/odl/fusion/fusion_lut.h"

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <algorithm>
#include <cmath>

namespace dl {
namespace {

// The sRGB knee in linear light, and the same knee in encoded values (12.92 x 0.0031308).
constexpr double kLinearKnee = 0.0031308;
constexpr double kEncodedKnee = 0.040449936;

// Limits y at the top only and truncates towards zero, so a negative y stays a negative code.
int16_t StoreUnit(double y, int n) {
  const float f = std::min(static_cast<float>(y), 1.0f);
  return static_cast<int16_t>(static_cast<int>(n * f));
}

// Clamps while still a double, because converting an out-of-range double to int is undefined.
int Clamp(double v, int lo, int hi) {
  return static_cast<int>(
      std::clamp(std::trunc(v), static_cast<double>(lo), static_cast<double>(hi)));
}

// Maps every sample of a 16-bit single-channel image through lut, rows in parallel stripes.
void MapImage(cv::Mat& image, const uint16_t* lut, int last) {
  DL_ASSERT(image.depth() == CV_16U && image.channels() == 1);
  const int64_t pixels = static_cast<int64_t>(image.rows) * image.cols;
  ParallelTasks(image.rows, pixels / kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      uint16_t* row = image.ptr<uint16_t>(y);
      // The table must hold last + 1 entries; larger samples take the final one.
      for (int x = 0; x < image.cols; ++x) row[x] = lut[std::min<int>(row[x], last)];
    }
  });
}

// Natural spline slopes from the tridiagonal system, forward elimination and back substitution.
std::vector<double> SplineSlopes(const std::vector<ToneCurve::Point>& p) {
  // Needs at least two points with strictly increasing x, since every spacing is a divisor.
  const size_t n = p.size();
  std::vector<double> h(n - 1), lower(n), diag(n, 2.0), upper(n), rhs(n);
  for (size_t j = 0; j + 1 < n; ++j) h[j] = p[j + 1].x - p[j].x;
  // The end rows, 2 * m0 + m1 = 3 * slope, make the second derivative zero at the ends.
  upper[0] = 1.0;
  rhs[0] = 3.0 * (p[1].y - p[0].y) / h[0];
  for (size_t j = 1; j + 1 < n; ++j) {
    const double a = h[j - 1] / (h[j - 1] + h[j]);
    lower[j] = 1.0 - a;
    upper[j] = a;
    rhs[j] =
        3.0 * ((1.0 - a) * (p[j].y - p[j - 1].y) / h[j - 1] + a * (p[j + 1].y - p[j].y) / h[j]);
  }
  lower[n - 1] = 1.0;
  rhs[n - 1] = 3.0 * (p[n - 1].y - p[n - 2].y) / h[n - 2];
  // Each diagonal 2 outweighs its neighbours, which sum to 1, so elimination needs no pivoting.
  for (size_t j = 1; j < n; ++j) {
    const double f = lower[j] / diag[j - 1];
    diag[j] -= f * upper[j - 1];
    rhs[j] -= f * rhs[j - 1];
  }
  std::vector<double> m(n);
  m[n - 1] = rhs[n - 1] / diag[n - 1];
  for (size_t j = n - 1; j-- > 0;) m[j] = (rhs[j] - upper[j] * m[j + 1]) / diag[j];
  return m;
}

}  // namespace

void make_gamma_lut(int16_t* table, int bits, float g) {
  const int n = (1 << bits) - 1;
  const double inv = 1.0 / g;
  // The slope makes the line meet the power branch at the knee; g = 2.4 gives about 12.92.
  const double k = (1.055 * std::pow(kLinearKnee, inv) - 0.055) / kLinearKnee;
  for (int i = 0; i <= n; ++i) {
    const double x = static_cast<double>(i) / n;
    table[i] = StoreUnit(x < kLinearKnee ? k * x : 1.055 * std::pow(x, inv) - 0.055, n);
  }
}

void make_degamma_lut(int16_t* table, int bits, float g) {
  const int n = (1 << bits) - 1;
  // With g = 1 / gamma this is the same slope as in make_gamma_lut, here used as a divisor.
  const double k = (1.055 * std::pow(kLinearKnee, static_cast<double>(g)) - 0.055) / kLinearKnee;
  const double inv = 1.0 / g;
  for (int i = 0; i <= n; ++i) {
    const double x = static_cast<double>(i) / n;
    table[i] = StoreUnit(x < kEncodedKnee ? x / k : std::pow((x + 0.055) / 1.055, inv), n);
  }
}

void gauss_weight_lut(float table[256], int centre, int mode, float sigma) {
  DL_ASSERT(centre >= 0 && centre <= 256);
  // Folding sqrt 2 into s makes exp(-d * d) the usual Gaussian: one sigma from the centre gives
  // about 0.607.
  const float s = static_cast<float>(sigma * std::sqrt(2.0));
  for (int i = 0; i < 256; ++i) {
    const float d = (i - centre) / s;
    const float gauss = std::exp(-(d * d));
    const bool below = i < centre;
    // For modes other than 1, the comparison picks the side that falls off: below the centre for
    // mode 0, from the centre up otherwise.
    table[i] = mode == 1 ? gauss : (mode == 0) == below ? gauss : 1.0f;
  }
}

void ToneCurve::init(int n) {
  tolerance = 3;
  max_index = n;
  points = {{0, 0}, {n, n}};
}

void ToneCurve::add_point(int x, int y) {
  // The order of calls matters: after init(1024), a point at x = 1023 is dropped for lying within
  // 3 of the end point.
  for (const Point& p : points)
    if (std::abs(p.x - x) <= tolerance) return;
  // Inserting before the first larger x keeps the points sorted, as build_table and SplineSlopes
  // require.
  const auto at =
      std::find_if(points.begin(), points.end(), [&](const Point& p) { return p.x > x; });
  points.insert(at, Point{x, y});
}

int ToneCurve::build_table(uint16_t* out) const {
  const int n = max_index;
  const Point first = points.front(), last = points.back();
  const auto end_value = [](int y) { return static_cast<uint16_t>(std::clamp(y, 0, 65535)); };
  // Codes outside the points take the nearest end's y, limited to 16 bits rather than to
  // max_index. The caller provides max_index + 1 entries.
  for (int i = 0; i <= n; ++i) {
    if (i < first.x) out[i] = end_value(first.y);
    if (i >= last.x) out[i] = end_value(last.y);
  }
  if (points.size() == 2) {
    const double slope =
        last.x == first.x ? 0.0 : static_cast<double>(last.y - first.y) / (last.x - first.x);
    for (int i = std::max(first.x, 0); i < std::min(last.x, n + 1); ++i)
      out[i] = static_cast<uint16_t>(Clamp(slope * (i - first.x) + first.y, 0, n));
    return 0;
  }
  const std::vector<double> m = SplineSlopes(points);
  for (size_t j = 0; j + 1 < points.size(); ++j) {
    const Point a = points[j], b = points[j + 1];
    const double h = b.x - a.x;
    // The half-open range leaves each inner point to the segment that starts there; the last point
    // was written above.
    for (int i = std::max(a.x, 0); i < std::min(b.x, n + 1); ++i) {
      const double s = (i - a.x) / h, u = 1.0 - s;
      // Cubic Hermite form: at s = 0.5 it gives the mean of both y values plus h * (m[j] - m[j +
      // 1]) / 8.
      const double v = a.y * (3 * u * u - 2 * u * u * u) + b.y * (3 * s * s - 2 * s * s * s) +
                       m[j] * h * u * u * s - m[j + 1] * h * s * s * u;
      out[i] = static_cast<uint16_t>(Clamp(v, 0, n));
    }
  }
  return 0;
}

void apply_highlight_curve(cv::Mat& image, int strength, int bits) {
  if (strength < 1) return;
  const int M = 1 << bits;
  ToneCurve curve;
  curve.init(M);
  curve.add_point(0, 0);
  curve.add_point(M - 1, M - 1);
  curve.add_point((M - 1) / 2, (M - 1) / 2);
  curve.add_point((M - 1) / 4, (M - 1) / 4);
  const float three_quarters = 3.0f * M / 4;
  // At 10 bits, strength 30 gives 0.9 * 768 = 691.2, so the curve passes through (768, 691).
  const int t = static_cast<int>((1.0f - std::min(strength, 100) / 300.0f) * three_quarters);
  curve.add_point(3 * M / 4, t);
  std::vector<uint16_t> table(M + 1);
  (void)curve.build_table(table.data());
  MapImage(image, table.data(), M);
}

void apply_contrast_curve(cv::Mat& image, int contrast, int bits) {
  const int M = 1 << bits, N = M - 1;
  std::vector<uint16_t> enc(M), dec(M), curve_table(M + 1), lut(M);
  const float exponent = 1.0f / 2.3f;
  // enc and dec are the 2.3 power curve and its inverse, so the contrast curve can act on encoded
  // codes.
  for (int i = 0; i <= N; ++i) {
    const float x = static_cast<float>(i) / N;
    enc[i] = static_cast<uint16_t>(N * std::min(std::pow(x, exponent), 1.0f));
    dec[i] = static_cast<uint16_t>(N * std::min(std::pow(x, 2.3f), 1.0f));
  }
  ToneCurve curve;
  curve.init(M);
  const float c = static_cast<float>(contrast);
  curve.add_point(M / 2, M / 2);
  // At 10 bits, contrast 30 moves 256 down to 230, and the next point moves 768 up to 800.
  curve.add_point(M / 4, static_cast<int>((1.0f - c / 300.0f) * (M / 4)));
  curve.add_point(3 * M / 4, static_cast<int>((1.0f + c / 700.0f) * (3 * M / 4)));
  curve.add_point(0, 0);
  curve.add_point(N, N);
  (void)curve.build_table(curve_table.data());
  // Joining the three steps in one table leaves one lookup per pixel. Curve entries can reach M,
  // one past the end of dec, hence the limit to N.
  for (int i = 0; i <= N; ++i) lut[i] = dec[std::min<int>(curve_table[enc[i]], N)];
  MapImage(image, lut.data(), N);
}

}  // namespace dl
