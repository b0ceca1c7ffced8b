// Laplacian pyramid blending of exposures, with the brightness correction of coarse levels.
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace dl {
namespace {

// Levels below this many pixels get no brightness correction.
constexpr int64_t kMinCorrectedPixels = 101;
// Protect-mask and reference-mask values from which the pulls act.
constexpr int kProtectSumFloor = 33, kProtectFloor = 2, kReferenceFloor = 5;
// Edge strength from which a level's detail is scaled with the coarse gains.
constexpr int kEdgeFloor = 17;
// The exposure that the pulls lean towards.
constexpr size_t kReferenceExposure = 2;

int LevelCount(int rows, int cols) {
  int levels = 1;
  for (int m = std::max(rows, cols); m > 1; m = (m + 1) / 2) ++levels;
  return levels;
}

// Enlarges `coarse` to `size` with cv::pyrUp in stripes of rows and runs op(enlarged rows, rows)
// on each. A fine row depends on at most the coarse rows above, at and below its own, so each
// stripe enlarges the coarse rows it needs and one more on either side; the rows it keeps are
// those of the whole image's enlargement.
template <typename Op>
void ForEnlargedStripes(const cv::Mat& coarse, cv::Size size, const Op& op) {
  ParallelRows(
      size.height, static_cast<int64_t>(size.area()), kPixelsPerStripe, [&](const cv::Range& rows) {
        const int first = std::max(rows.start / 2 - 1, 0);
        const int last = std::min((rows.end - 1) / 2 + 2, coarse.rows);
        const int height = last == coarse.rows ? size.height - 2 * first : 2 * (last - first);
        cv::Mat up;
        cv::pyrUp(coarse.rowRange(first, last), up, cv::Size(size.width, height),
                  cv::BORDER_REFLECT_101);
        op(up.rowRange(rows.start - 2 * first, rows.end - 2 * first), rows);
      });
}

// Runs op(rows of a, rows of b) over stripes of rows of two images of one size.
template <typename Op>
void ForRowStripes(const cv::Mat& a, const cv::Mat& b, const Op& op) {
  ParallelRows(a.rows, static_cast<int64_t>(a.total()), kPixelsPerStripe,
               [&](const cv::Range& rows) { op(a.rowRange(rows), b.rowRange(rows)); });
}

// Mask pyramid from `first` up to `top`, level `first` resized from the mask (empty when absent).
std::vector<cv::Mat> MaskPyramid(const cv::Mat& mask, const std::vector<cv::Mat>& shape, int first,
                                 int top) {
  std::vector<cv::Mat> p(top + 1);
  if (mask.empty() || first > top) return p;
  cv::resize(mask, p[first], shape[first].size(), 0, 0, cv::INTER_LINEAR);
  for (int l = first; l < top; ++l)
    cv::pyrDown(p[l], p[l + 1], shape[l + 1].size(), cv::BORDER_REFLECT_101);
  return p;
}

// Pulls B towards the reference inside the protect mask, when the reference is brighter there.
void ProtectPull(cv::Mat& B, const cv::Mat& ref, const cv::Mat& ref_weight, const cv::Mat& mask,
                 int weight_bit) {
  int64_t ref_sum = 0, sum = 0;
  for (int y = 0; y < B.rows; ++y)
    for (int x = 0; x < B.cols; ++x)
      if (mask.at<uint8_t>(y, x) >= kProtectSumFloor) {
        ref_sum += ref.at<int16_t>(y, x);
        sum += B.at<int16_t>(y, x);
      }
  if (ref_sum <= sum) return;
  ForEachRow(B.size(), [&](int y) {
    int16_t* b = B.ptr<int16_t>(y);
    const int16_t* g = ref.ptr<int16_t>(y);
    const int16_t* w = ref_weight.ptr<int16_t>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < B.cols; ++x)
      if (m[x] >= kProtectFloor) {
        const int t = (3 * (w[x] >> (weight_bit - 8)) + m[x]) >> 4;
        b[x] = cv::saturate_cast<int16_t>((t * g[x] + (256 - t) * b[x]) >> 8);
      }
  });
}

void ReferencePull(cv::Mat& B, const cv::Mat& ref, const cv::Mat& mask) {
  ForEachRow(B.size(), [&](int y) {
    int16_t* b = B.ptr<int16_t>(y);
    const int16_t* g = ref.ptr<int16_t>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < B.cols; ++x)
      if (m[x] >= kReferenceFloor)
        b[x] = cv::saturate_cast<int16_t>((m[x] * g[x] + (256 - m[x]) * b[x]) >> 8);
  });
}

}  // namespace

void calc_diff_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst) {
  DL_ASSERT(src1.depth() == 3);
  DL_ASSERT(src2.depth() == 3);
  dst.create(src1.size(), src1.type());
  ParallelRows(src1.rows, static_cast<int64_t>(src1.total()), kPixelsPerStripe,
               [&](const cv::Range& rows) {
                 cv::Mat out = dst.rowRange(rows);
                 cv::subtract(src1.rowRange(rows), src2.rowRange(rows), out);  // saturating
               });
}

void calc_add_image16s(const cv::Mat& src1, cv::Mat& dst) {
  DL_ASSERT(src1.depth() == 3);
  DL_ASSERT(dst.depth() == 3);
  ForRowStripes(src1, dst, [](const cv::Mat& a, cv::Mat b) { cv::add(a, b, b); });  // saturating
}

void calc_edge_mask(const cv::Mat& weight, const cv::Mat& gray, cv::Mat& out, int gray_bit,
                    int weight_bit) {
  out.create(gray.size(), CV_8UC1);
  out.setTo(0);
  const int gray_edge = 15 << (gray_bit - 8), weight_edge = 15 << (weight_bit - 8);
  if (gray.rows < 3) return;
  const auto gradient = [](const cv::Mat& m, int y, int x) {
    const int16_t* up = m.ptr<int16_t>(y - 1);
    const int16_t* row = m.ptr<int16_t>(y);
    const int16_t* down = m.ptr<int16_t>(y + 1);
    return std::max(std::abs(down[x] - up[x]), std::abs(row[x + 1] - row[x - 1]));
  };
  // The interior rows, in stripes of the whole image's size.
  ParallelRows(gray.rows - 2, static_cast<int64_t>(gray.total()), kPixelsPerStripe,
               [&](const cv::Range& range) {
                 for (int y = range.start + 1; y < range.end + 1; ++y) {
                   uint8_t* o = out.ptr<uint8_t>(y);
                   for (int x = 1; x + 1 < gray.cols; ++x) {
                     const int g = gradient(gray, y, x), w = gradient(weight, y, x);
                     // A strong edge on one image alone saturates rather than wrapping to a weak
                     // value.
                     o[x] = g > gray_edge && w > weight_edge
                                ? 255
                                : static_cast<uint8_t>(std::min((g + w) >> 3, 255));
                   }
                 }
               });
}

float adjust_pyramid_level(cv::Mat& B, const cv::Mat& mask, int has_mask, int gray_bit, int level,
                           int centre, float lift_max) {
  const int N = (1 << gray_bit) - 1;
  const int dark_limit = 16 >> (14 - gray_bit);
  const double bright_limit = 0.9 * N;
  int64_t dark = 0, bright = 0;
  double over = 0;
  for (int y = 0; y < B.rows; ++y) {
    const int16_t* b = B.ptr<int16_t>(y);
    for (int x = 0; x < B.cols; ++x) {
      dark += b[x] <= dark_limit;
      if (b[x] > bright_limit) {
        ++bright;
        over += b[x] - bright_limit;
      }
    }
  }
  const double total = static_cast<double>(B.total());
  const double r_over = over / (1.33 * N * bright + 0.01);
  const double base = std::min(dark / total, 0.05);
  double d = -std::pow(base, 0.8) - std::pow(std::min(r_over, 0.05), 0.9);
  if (has_mask) d = std::max(d, -0.05);
  if (level < 4) {
    d = std::max(d, -0.06);
    if (has_mask) d = std::max(d, -0.05);
  }
  const float fa = static_cast<float>(1.0 + d);
  const float fb = static_cast<float>(std::min(std::pow(base, 0.6) * N, double{lift_max} * N));
  engine_log(2, "fa=%f,fb=%f", fa, fb);
  std::array<float, 256> T;
  gauss_weight_lut(T.data(), centre, 0, 70.0f);
  const int fa12 = static_cast<int>(fa * 4096 + 0.5f), fb12 = static_cast<int>(fb * 4096 + 0.5f);
  const int shift = gray_bit - 8;
  ForEachRow(B.size(), [&](int y) {
    int16_t* b = B.ptr<int16_t>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < B.cols; ++x) {
      const int v = static_cast<int>(b[x] + fb);
      const int k = std::clamp(v, 0, N);
      const int g = static_cast<int>(T[k >> shift] * 256);
      const int w = m[x] ? ((255 - m[x]) * g) >> 8 : g;
      b[x] = cv::saturate_cast<int16_t>((w * ((fb12 + fa12 * b[x]) >> 12) + (256 - w) * v) >> 8);
    }
  });
  return fa;
}

void Laplacianblending(const std::vector<cv::Mat>& pImgArray,
                       const std::vector<cv::Mat>& pWeightmask, cv::Mat& dst, const cv::Mat& mask3,
                       const cv::Mat& mask4, int gray_bit, int weight_bit, int clamp,
                       int level_reduce, int centre, float lift_max) {
  DL_ASSERT(pImgArray.size() >= 2);
  DL_ASSERT(pWeightmask.size() >= 2);
  DL_ASSERT(pImgArray[0].depth() == 3);
  DL_ASSERT(pWeightmask[0].depth() == 3);
  DL_ASSERT(gray_bit <= 15);
  DL_ASSERT(weight_bit <= 14);
  const size_t n = pImgArray.size();
  DL_ASSERT(pWeightmask.size() == n);
  const cv::Size size = pImgArray[0].size();
  const int levels = LevelCount(size.height, size.width);
  const int maxlevels = levels - level_reduce;
  DL_ASSERT(maxlevels >= 1);
  const int top = maxlevels - 1;
  const int64_t pixels = static_cast<int64_t>(size.area());
  const int L3 = pixels > 17999999 && !mask3.empty() ? 4 : 3;
  const int K = pixels >= 7000000 ? 5 : 4;
  const int N = (1 << gray_bit) - 1;

  // Gaussian pyramids of images and weights, one pyramid a stripe, then the Laplacian levels of
  // the images.
  std::vector<std::vector<cv::Mat>> G(n), W(n);
  const int pyramids = static_cast<int>(2 * n);
  ParallelTasks(pyramids, pyramids, [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const size_t i = static_cast<size_t>(k) % n;
      if (static_cast<size_t>(k) < n)
        cv::buildPyramid(pImgArray[i], G[i], top, cv::BORDER_REFLECT_101);
      else
        cv::buildPyramid(pWeightmask[i], W[i], top, cv::BORDER_REFLECT_101);
    }
  });
  const std::vector<cv::Mat> M3 = MaskPyramid(mask3, G[0], L3, top);
  const std::vector<cv::Mat> M4 = MaskPyramid(mask4, G[0], L3, top);
  std::vector<cv::Mat> E(top + 1);
  if (L3 <= top) {
    calc_edge_mask(W[n - 2][L3 - 1], G[n - 2][L3 - 1], E[L3 - 1], gray_bit, weight_bit);
    cv::blur(E[L3 - 1], E[L3 - 1], cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    for (int l = L3 - 1; l < top; ++l)
      cv::pyrDown(E[l], E[l + 1], G[0][l + 1].size(), cv::BORDER_REFLECT_101);
  }
  std::vector<std::vector<cv::Mat>> Lap(n, std::vector<cv::Mat>(top + 1));
  for (size_t i = 0; i < n; ++i)
    for (int l = 0; l < top; ++l) {
      const cv::Mat& fine = G[i][l];
      cv::Mat& detail = Lap[i][l];
      detail.create(fine.size(), fine.type());
      ForEnlargedStripes(G[i][l + 1], fine.size(), [&](const cv::Mat& up, const cv::Range& rows) {
        cv::Mat out = detail.rowRange(rows);
        calc_diff_image16s(fine.rowRange(rows), up, out);
      });
    }

  // Blend every level. The blended detail levels take the first image's detail storage: every
  // pixel reads its inputs before it is written.
  std::vector<cv::Mat> B(top + 1);
  std::vector<cv::Mat> level_images(n), level_weights(n);
  for (int l = 0; l <= top; ++l) {
    for (size_t i = 0; i < n; ++i) {
      level_images[i] = l < top ? Lap[i][l] : G[i][l];
      level_weights[i] = W[i][l];
    }
    if (l < top) B[l] = Lap[0][l];
    calc_mul_image16s(level_images, level_weights, B[l], weight_bit);
  }

  // Collapse, correcting the coarse levels' brightness on the way.
  int S = N;
  for (int l = top - 1; l >= 0; --l) {
    ForEnlargedStripes(B[l + 1], B[l].size(), [&](const cv::Mat& up, const cv::Range& rows) {
      cv::Mat sum = B[l].rowRange(rows);
      calc_add_image16s(up, sum);
    });
    if (l >= L3 && static_cast<int64_t>(B[l].total()) >= kMinCorrectedPixels) {
      const bool has_mask = !mask3.empty();
      const cv::Mat protect = has_mask ? M3[l] : cv::Mat::zeros(B[l].size(), CV_8UC1);
      const float fa = adjust_pyramid_level(B[l], protect, has_mask, gray_bit, l, centre, lift_max);
      if (has_mask && l >= L3 + 4 && n == 4)
        ProtectPull(B[l], G[kReferenceExposure][l], W[kReferenceExposure][l], protect, weight_bit);
      if (!mask4.empty() && l >= L3 + K) ReferencePull(B[l], G[kReferenceExposure][l], M4[l]);
      S = static_cast<int>(fa * static_cast<float>(S));
      cv::Mat& finer = B[l - 1];
      const cv::Mat& edges = E[l - 1];
      ForEachRow(finer.size(), [&](int y) {
        int16_t* b = finer.ptr<int16_t>(y);
        const uint8_t* e = edges.ptr<uint8_t>(y);
        for (int x = 0; x < finer.cols; ++x)
          if (e[x] >= kEdgeFloor) b[x] = cv::saturate_cast<int16_t>((b[x] * S) >> gray_bit);
      });
    }
    if (clamp & 1)
      ForRowStripes(B[l], B[l], [N](const cv::Mat&, cv::Mat rows) {
        cv::max(rows, 0, rows);
        cv::min(rows, N, rows);
      });
  }
  B[0].copyTo(dst);
}

}  // namespace dl
