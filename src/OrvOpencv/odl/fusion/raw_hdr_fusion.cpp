// Fusion of the demosaic-domain road: weights from the luminances (attenuated in ghosts), the
// ratio maps by a weighted mean, the luminances by pyramid blending, then highlight recovery
// from the darkest exposure and the finishing of the fused luminance.
#include "OrvOpencv/mf/bit_depth.h"
#include "OrvOpencv/mf/finishing.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/odl/fusion/tone_common.h"
#include "OrvOpencv/orvcv/imgproc/morphology.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>

namespace dl {
namespace {

constexpr int kExposures = 4;
constexpr int kGrayBits = 14, kWeightBits = 12;
constexpr int kWeightFull = (1 << kWeightBits) - 1;
constexpr float kMinWeightSum = 0.0001f;
// Takes the whole weight where the four curves add up to almost nothing.
constexpr int kFallbackExposure = 2;
// Highlight recovery acts above this 14-bit code of the darkest exposure.
constexpr int kRecoveryFloor = 8192;

using Curve = std::array<float, 256>;

// Copies the headers only; the pixels stay shared with v, which must hold at least four planes.
std::vector<cv::Mat> FirstFour(const std::vector<cv::Mat>& v) {
  return std::vector<cv::Mat>(v.begin(), v.begin() + kExposures);
}

// The weights of the four exposures at half size, spread over weight_mask at full size.
void calc_fusion_mask(std::vector<cv::Mat>& weight_mask, const std::vector<cv::Mat>& grays,
                      const cv::Mat& hl_ghost, const cv::Mat& base_ghost,
                      const std::vector<int32_t>& mid_values) {
  DL_ASSERT(weight_mask.size() >= 4);
  DL_ASSERT(grays.size() >= 4);
  DL_ASSERT(mid_values.size() >= 4);
  const int width = weight_mask[0].cols, height = weight_mask[0].rows;
  const int thumb_w = width / 2, thumb_h = height / 2;
  DL_ASSERT(width >= 2 * thumb_w && height >= thumb_h * 2);
  DL_ASSERT(base_ghost.cols == width && base_ghost.rows == height);
  DL_ASSERT(hl_ghost.cols == width && hl_ghost.rows == height);

  std::array<cv::Mat, kExposures> half;
  ParallelTasks(kExposures, kExposures, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i)
      cv::pyrDown(grays[i], half[i], cv::Size(thumb_w, thumb_h), cv::BORDER_REFLECT_101);
  });
  std::array<Curve, kExposures> curve;
  const float sigma = 28.0f;
  gauss_weight_lut(curve[0].data(), mid_values[0], 0, sigma);
  gauss_weight_lut(curve[1].data(), mid_values[1], 1, sigma);
  gauss_weight_lut(curve[2].data(), mid_values[2], 1, sigma);
  gauss_weight_lut(curve[3].data(), mid_values[3], 2, sigma);
  // Run before the look-up, so that the weight of exposure 0 follows the brightest pixel nearby.
  minmaxFilter(half[0], half[0], cv::Size(2, 2), kMinMaxMax);

  // The half-size planes turn from luminances into weights in the same memory, so a pixel's four
  // luminances are read before its first weight is written. The ghost masks are full size and
  // sampled at every second pixel.
  ForEachRow(cv::Size(thumb_w, thumb_h), [&](int y) {
    std::array<int16_t*, kExposures> h;
    for (int i = 0; i < kExposures; ++i) h[i] = half[i].ptr<int16_t>(y);
    const uint8_t* hl = hl_ghost.ptr<uint8_t>(2 * y);
    const uint8_t* base = base_ghost.ptr<uint8_t>(2 * y);
    for (int x = 0; x < thumb_w; ++x) {
      std::array<float, kExposures> w;
      for (int i = 0; i < kExposures; ++i) w[i] = curve[i][std::clamp(h[i][x] >> 6, 0, 255)];
      // A ghost value takes its share off the weight: 51 leaves four fifths, 255 nothing. hl_ghost
      // acts on exposure 0 and base_ghost on exposure 1.
      if (hl[2 * x]) w[0] = w[0] * (255 - hl[2 * x]) / 255;
      if (base[2 * x]) w[1] = w[1] * (255 - base[2 * x]) / 255;
      const float sum = w[0] + w[1] + w[2] + w[3];
      for (int i = 0; i < kExposures; ++i) {
        // Shares are scaled to 4095 and truncated: weights 0.25, 0.5, 0.25 and 0 give 1023, 2047,
        // 1023 and 0. The test of the sum also avoids a division by zero.
        const float share = sum > kMinWeightSum ? w[i] / sum : i == kFallbackExposure ? 1.0f : 0.0f;
        h[i][x] = static_cast<int16_t>(share * kWeightFull);
      }
    }
  });
  ParallelTasks(kExposures, kExposures, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) BoxSmooth(half[i], 5);
  });
  for (int i = 0; i < kExposures; ++i) {
    cv::Mat& target = weight_mask[i];
    if (target.size() != cv::Size(width, height) || target.elemSize() != 2)
      target.create(height, width, CV_16SC1);
    // The frame's buffer holds the weights from now on; only its type changes.
    target.flags = (target.flags & ~CV_MAT_TYPE_MASK) | CV_16SC1;
    // Size and type now match, so resize writes into the existing buffer; with another type it
    // would allocate a new one.
    cv::resize(half[i], target, target.size(), 0, 0, cv::INTER_LINEAR);
  }
}

// Pulls bright areas towards the darkest exposure, in proportion to its brightness.
void RecoverHighlights(cv::Mat& out, const cv::Mat& darkest, const cv::Mat& hl_ghost) {
  // For 14-bit input the share s runs from 128 to 255 of 256. d = 12800 over o = 9600 gives s =
  // 200 and (2560000 + 537600) >> 8 = 12100. As d must exceed o, a pixel is never lowered, and
  // ghost pixels are left alone.
  ForEachRow(out.size(), [&](int y) {
    int16_t* o = out.ptr<int16_t>(y);
    const int16_t* d = darkest.ptr<int16_t>(y);
    const uint8_t* hl = hl_ghost.ptr<uint8_t>(y);
    for (int x = 0; x < out.cols; ++x)
      if (d[x] > o[x] && d[x] > kRecoveryFloor && hl[x] == 0) {
        const int s = d[x] >> 6;
        o[x] = static_cast<int16_t>((s * d[x] + (256 - s) * o[x]) >> 8);
      }
  });
}

}  // namespace

// weight_mask enters with the frames and leaves with the weights, and ratios[0] leaves with the
// fused ratio map. out must already have the size of grays[0] and 2-byte elements, since the
// luminance steps write through views of its buffer.
int RawHDRFusion(std::vector<cv::Mat>& weight_mask, std::vector<cv::Mat>& grays,
                 std::vector<cv::Mat>& ratios, const cv::Mat& hl_ghost, cv::Mat& base_ghost,
                 const cv::Mat& sky_weight, const cv::Mat& portrait_mask, cv::Mat& out,
                 const std::vector<int32_t>& mid_values, int centre, int curve_hl, float lift_max) {
  engine_log(2, "RawHDRFusion in");
  calc_fusion_mask(weight_mask, grays, hl_ghost, base_ghost, mid_values);
  base_ghost.release();
  DL_ASSERT(ratios.size() >= 4);
  // Exactly the four exposures' weights, whatever else the frame vector holds.
  const std::vector<cv::Mat> weights = FirstFour(weight_mask);
  // ratios[0] is an input as well as the output; the other maps are dropped only after the mean is
  // formed.
  calc_mul_image16u(FirstFour(ratios), weights, ratios[0], kWeightBits);
  for (size_t i = 1; i < ratios.size(); ++i) ratios[i].release();

  const cv::Size size = grays[0].size();
  DL_ASSERT(out.size() == size && out.elemSize() == 2);
  cv::Mat fused(size, CV_16SC1, out.data, out.step);
  Laplacianblending(FirstFour(grays), weights, fused, portrait_mask, sky_weight, kGrayBits,
                    kWeightBits, 1, 0, centre, lift_max);
  // Both sides are still 14-bit codes here; after the scaling by 4 below they could not be
  // compared.
  RecoverHighlights(fused, grays[0], hl_ghost);

  // The same memory as fused, seen as unsigned, because the scaling takes 16383 to 65532, which a
  // signed type cannot hold.
  cv::Mat unsigned_view(size, CV_16UC1, out.data, out.step);
  apply_highlight_curve(unsigned_view, curve_hl, kGrayBits);
  unsigned_view.convertTo(unsigned_view, CV_16U, 4);
  const bool portrait = !portrait_mask.empty();
  Equalise(unsigned_view, portrait ? 1.0 : 1.2, size.area() < 300000000 ? 2 : 4);
  uint16_t* data = unsigned_view.ptr<uint16_t>();
  // Returns to 14 bits in place, after which fused can be read as signed again.
  CovertRawToCertainBit(data, data, size.width, size.height, static_cast<int>(unsigned_view.step),
                        16, kGrayBits);
  unsharp_mask(fused, size.width / 20, kGrayBits, 1, 0.6f, 0.01f, portrait ? 0.35f : 0.7f);
  engine_log(2, "RawHDRFusion out");
  return 0;
}

}  // namespace dl
