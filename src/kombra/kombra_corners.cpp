// Corner detector of the homography stage: a Harris response of 3 x 3 summed Sobel products,
// local maxima of a 21 x 21 window, the strongest first, spread over a grid of cells, then
// refined to sub-pixel positions by the gradient-orthogonality scheme on 7 x 7 patches.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "OrvOpencv/orvcv/imgproc/morphology.h"
#include "common/qj_runtime.h"
#include "kombra/kombra_features.h"
#include "kombra/kombra_loop.h"

namespace kombra {
namespace {

// Sobel sums reach 4 x 255 per direction; the scale brings the products near 1.
constexpr float kGradientScale = 1.0f / 3060;
constexpr float kHarrisK = 0.04f;
// Candidates keep this far from the image's edges.
constexpr int kCandidateBorder = 3;
constexpr int kMinCandidates = 4;
// Room for the corners of one cell. They lie a cell's side apart, so no more than two fit.
constexpr int kCellPoints = 6;

// Refinement: 10 updates at most, stopping when a step falls to 0.01 px.
constexpr int kRefineIterations = 10;
constexpr double kRefineStep2 = 0.0001;
constexpr double kSingular = 4.930380657631324e-32;
constexpr float kMaxRefineMove = 2;
// The refined corner keeps this far from the image's edges (its 7 x 7 patch, with one more
// sample for the interpolation, and a margin).
constexpr int kRefineLow = 8, kRefineHigh = 7;

void covariance(const cv::Mat& img, cv::Mat& cov) {
  const int rows = img.rows, cols = img.cols;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* up = img.ptr<uint8_t>(std::max(r - 1, 0));
    const uint8_t* mid = img.ptr<uint8_t>(r);
    const uint8_t* dn = img.ptr<uint8_t>(std::min(r + 1, rows - 1));
    float* out = cov.ptr<float>(r);
    for (int c = 0; c < cols; ++c) {
      const int l = std::max(c - 1, 0), rr = std::min(c + 1, cols - 1);
      const int dx = (up[rr] - up[l]) + 2 * (mid[rr] - mid[l]) + (dn[rr] - dn[l]);
      const int dy = (dn[l] - up[l]) + 2 * (dn[c] - up[c]) + (dn[rr] - up[rr]);
      const float fx = static_cast<float>(dx) * kGradientScale;
      const float fy = static_cast<float>(dy) * kGradientScale;
      out[3 * c] = fx * fx;
      out[3 * c + 1] = fx * fy;
      out[3 * c + 2] = fy * fy;
    }
  }
}

// kombra_corner_response: R = det - k trace^2 of the summed products, per pixel index.
void corner_response(const cv::Mat& cov, cv::Mat& response) {
  const int n = response.rows * response.cols;
  const float* s = cov.ptr<float>();
  float* out = response.ptr<float>();
  parallel_loop(0, n, -1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, 4096, [&](int a, int b) {
      for (int i = a; i < b; ++i) {
        const float xx = s[3 * i], xy = s[3 * i + 1], yy = s[3 * i + 2];
        out[i] = xx * yy - xy * xy - kHarrisK * (xx + yy) * (xx + yy);
      }
    });
  });
}

// Pixels inside the candidate border that equal the maximum of their window, row by row,
// then ordered by response, the strongest first; equal responses keep their raster order.
std::vector<const float*> candidates(const cv::Mat& response, const cv::Mat& maxed) {
  std::vector<const float*> out;
  out.reserve(static_cast<size_t>(response.rows) * response.cols / 441);
  for (int y = kCandidateBorder; y <= response.rows - 1 - kCandidateBorder; ++y) {
    const float* r = response.ptr<float>(y);
    const float* d = maxed.ptr<float>(y);
    for (int x = kCandidateBorder; x <= response.cols - 1 - kCandidateBorder; ++x)
      if (r[x] == d[x]) out.push_back(r + x);
  }
  return out;
}

struct Cell {
  int count = 0;
  float threshold = 0;
  std::array<cv::Point, kCellPoints> points;
};

// Takes candidates in order unless a taken corner lies closer than mindist, or the candidate's
// cell already has a corner more than twice as strong.
void spread_on_grid(const std::vector<const float*>& cand, const cv::Mat& response, int mindist,
                    std::vector<cv::Point2f>& corners) {
  const int cols = response.cols, rows = response.rows;
  const int gw = (cols + mindist - 1) / mindist, gh = (rows + mindist - 1) / mindist;
  std::vector<Cell> grid(static_cast<size_t>(gw) * gh);
  const float* base = response.ptr<float>();
  const int64_t min2 = int64_t{mindist} * mindist;
  for (const float* p : cand) {
    const int64_t ofs = p - base;
    const int y = static_cast<int>(ofs / cols), x = static_cast<int>(ofs % cols);
    const int cx = x / mindist, cy = y / mindist;
    Cell& own = grid[static_cast<size_t>(cy) * gw + cx];
    if (own.count > 0 && *p < own.threshold) continue;
    bool near = false;
    for (int j = std::max(cy - 1, 0); j <= std::min(cy + 1, gh - 1) && !near; ++j)
      for (int i = std::max(cx - 1, 0); i <= std::min(cx + 1, gw - 1) && !near; ++i) {
        const Cell& c = grid[static_cast<size_t>(j) * gw + i];
        for (int k = 0; k < c.count && !near; ++k) {
          const int64_t dx = x - c.points[k].x, dy = y - c.points[k].y;
          near = dx * dx + dy * dy < min2;
        }
      }
    if (near) continue;
    QJ_Assert(own.count < kCellPoints);
    if (own.count == 0) own.threshold = 0.5f * *p;
    own.points[own.count++] = {x, y};
    corners.emplace_back(static_cast<float>(x), static_cast<float>(y));
    if (static_cast<int>(corners.size()) == kMaxCorners) return;
  }
}

// Weights of the 5 x 5 gradient window: a Gaussian without its centre.
std::array<float, 25> refine_weights() {
  std::array<float, 25> w;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      w[5 * i + j] = std::exp(-static_cast<float>((i - 2) * (i - 2) + (j - 2) * (j - 2)) / 4);
  w[12] = 0;
  return w;
}

// kombra_sample_patch: 7 x 7 bilinear samples centred on (x, y).
void sample_patch(const cv::Mat& img, float x, float y, float out[7][7]) {
  const float sx = x - 3, sy = y - 3;
  const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
  const float fx = std::max(sx - static_cast<float>(ix), 0.0001f);
  const float fy = sy - static_cast<float>(iy);
  for (int i = 0; i < 7; ++i) {
    const uint8_t* a = img.ptr<uint8_t>(iy + i) + ix;
    const uint8_t* b = img.ptr<uint8_t>(iy + i + 1) + ix;
    for (int j = 0; j < 7; ++j) {
      const float top = a[j] + fx * static_cast<float>(a[j + 1] - a[j]);
      const float bottom = b[j] + fx * static_cast<float>(b[j + 1] - b[j]);
      out[i][j] = top + fy * (bottom - top);
    }
  }
}

cv::Point2f refine_corner(const cv::Mat& img, const std::array<float, 25>& w, cv::Point2f start) {
  float x = start.x, y = start.y;
  for (int iter = 0; iter < kRefineIterations; ++iter) {
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    if (yi < kRefineLow || yi + kRefineHigh >= img.rows || xi < kRefineLow ||
        xi + kRefineHigh >= img.cols)
      break;
    float p[7][7];
    sample_patch(img, x, y, p);
    double a = 0, b = 0, c = 0, bb1 = 0, bb2 = 0;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 5; ++j) {
        const double m = w[5 * i + j];
        const double gx = p[i + 1][j + 2] - p[i + 1][j];
        const double gy = p[i + 2][j + 1] - p[i][j + 1];
        const double px = j - 2, py = i - 2;
        a += m * gx * gx;
        b += m * gx * gy;
        c += m * gy * gy;
        bb1 += m * (gx * gx * px + gx * gy * py);
        bb2 += m * (gx * gy * px + gy * gy * py);
      }
    const double det = a * c - b * b;
    if (std::fabs(det) <= kSingular) break;
    const float nx = static_cast<float>(x + (c * bb1 - b * bb2) / det);
    const float ny = static_cast<float>(y + (a * bb2 - b * bb1) / det);
    const double step2 = double(nx - x) * (nx - x) + double(ny - y) * (ny - y);
    x = nx;
    y = ny;
    if (step2 <= kRefineStep2) break;
  }
  if (std::fabs(x - start.x) > kMaxRefineMove || std::fabs(y - start.y) > kMaxRefineMove)
    return start;
  return {x, y};
}

}  // namespace

void fastMinMaxFilter(const cv::Mat& src, cv::Mat& dst, cv::Size radii, int op) {
  dl::minmaxFilter(src, dst, radii, op);
}

void kombra_detect_corners(kombra_homography& stage) {
  const cv::Mat& img = stage.refimage;
  QJ_Assert(img.type() == CV_8UC1);
  const int rows = img.rows, cols = img.cols;
  stage.corners.clear();
  stage.ncorners = 0;
  stage.valid = 1;

  cv::Mat cov(rows, cols, CV_32FC3);
  covariance(img, cov);
  cv::boxFilter(cov, cov, -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_REFLECT_101);
  cv::Mat response(rows, cols, CV_32F);
  corner_response(cov, response);
  // The maximum-filtered response reuses the covariance memory.
  cv::Mat maxed(rows, cols, CV_32F, cov.ptr());
  fastMinMaxFilter(response, maxed, cv::Size(stage.winSize.width / 2, stage.winSize.height / 2),
                   dl::kMinMaxMax);

  std::vector<const float*> cand = candidates(response, maxed);
  if (static_cast<int>(cand.size()) < kMinCandidates) {
    stage.valid = 0;
    return;
  }
  // Feature images are at least 16 pixels wide and high.
  const int mindist = std::max(rows, cols) / 16;
  QJ_Assert(mindist > 0);
  std::stable_sort(cand.begin(), cand.end(),
                   [](const float* a, const float* b) { return *a > *b; });
  spread_on_grid(cand, response, mindist, stage.corners);
  kombra_refine_corners(img, stage.corners);
  stage.ncorners = static_cast<int>(stage.corners.size());
}

void kombra_refine_corners(const cv::Mat& img, std::vector<cv::Point2f>& corners) {
  const std::array<float, 25> w = refine_weights();
  parallel_loop(0, static_cast<int>(corners.size()), -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int i) {
      corners[i] = refine_corner(img, w, corners[i]);
      return true;
    });
  });
}

}  // namespace kombra
