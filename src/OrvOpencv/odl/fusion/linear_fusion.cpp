// Tone stage of the linear-fusion road.
//
// Five exposures of a half-size copy are synthesised, fused and shaped; the result, read as a
// gain over the linear input in the log domain, is smoothed along the picture's edges,
// enlarged and applied to the full-resolution frame.
#include "OrvOpencv/mf/bit_depth.h"
#include "OrvOpencv/mf/colour_downsample.h"
#include "OrvOpencv/mf/finishing.h"
#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/odl/fusion/retinex.h"
#include "OrvOpencv/odl/fusion/tone_common.h"
#include "OrvOpencv/orvcv/imgproc/filters.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace dl {
namespace {

constexpr int kExposures = 5;
constexpr int kFusionBits = 12;
constexpr float kMaxOffset = 7.5f;
// log_lut spans 16 stops over 16 bits.
constexpr double kLogScale = 65535.0 / 16.0;
// Gains are Q6.
constexpr int kUnitGain = 64;

cv::Mat As16S(const cv::Mat& m) { return cv::Mat(m.size(), CV_16SC1, m.data, m.step); }

std::vector<int32_t> ExposureGains(float b) {
  const float c[kExposures - 1] = {0.0f, 0.3f, 0.65f, 0.85f};
  std::vector<int32_t> g(kExposures);
  for (int k = 0; k < kExposures - 1; ++k) g[k] = std::lround(1024.0f * std::exp2(c[k] * b - 8.0f));
  g[kExposures - 1] = std::lround(1024.0f * std::exp2(b - 8.0f + 0.2f));
  return g;
}

// log2 from the float's bits, good to about 1e-4 stops.
float FastLog2(float x) {
  const uint32_t n = std::bit_cast<uint32_t>(x);
  const float m = std::bit_cast<float>((n & 0x007FFFFFu) | 0x3f000000u);
  return static_cast<float>(n) * 1.1920929e-7f - 124.22552f - 1.4980303f * m -
         1.72588f / (0.35208872f + m);
}

uint16_t NearestU16(double v) {
  return static_cast<uint16_t>(std::clamp(std::nearbyint(v), 0.0, 65535.0));
}

// Steps 7 to 13: equalisation, 10 bits, retinex, highlights, sharpening and faces.
void ShapeFused(cv::Mat& F, cv::Mat& portrait_mask, int full_cols, const LinearFusionParams& p) {
  const bool portrait = !portrait_mask.empty();
  Equalise(F, portrait ? 0.5 : 1.0, F.total() < 25000000 ? 2 : 4);
  uint16_t* data = F.ptr<uint16_t>();
  const int stride = static_cast<int>(F.step);
  CovertRawToCertainBit(data, data, F.cols, F.rows, stride, 16, 12);
  CovertRawToCertainBit(data, data, F.cols, F.rows, stride, 12, 10);
  if (p.tone_length >= 1) retinex_apply(F, p.tone_length, p.tone_contrast, 10);
  engine_log(2, "curve_hl=%d", p.curve_hl);
  apply_highlight_curve(F, p.curve_hl, 10);
  const int radius = full_cols / 15;
  engine_log(2, "radius=%d", radius);
  cv::Mat signed_view = As16S(F);
  unsharp_mask(signed_view, radius, 10, 1, 0.8f, 0.01f, portrait ? 0.3f : 0.8f);
  engine_log(2, "radius=%d", radius);
  if (std::abs(p.face_gamma - 1.0) <= kFaceGammaNeutral || !portrait) return;
  engine_log(2, "face_gamma=%f", p.face_gamma);
  const std::vector<uint16_t> curve = FaceCurve(400, p.face_gamma, {768});
  BoxSmooth(portrait_mask, 5);
  cv::Mat m;
  cv::resize(portrait_mask, m, F.size(), 0, 0, cv::INTER_LINEAR);
  ForEachRow(F.size(), [&](int y) {
    uint16_t* f = F.ptr<uint16_t>(y);
    const uint8_t* w = m.ptr<uint8_t>(y);
    for (int x = 0; x < F.cols; ++x)
      f[x] = static_cast<uint16_t>((w[x] * curve[f[x]] + (255 - w[x]) * f[x]) >> 8);
  });
}

// Steps 1 to 13 on the half-size copy: the exposures fused and shaped into F, beside the linear
// luminance L. The exposures, their weights and the pyramids die here, before the gain step
// takes its planes, so that the two steps' memory is not held at once.
cv::Mat ShapedHalfPicture(const cv::Mat& src, const cv::Mat& ref, cv::Mat& portrait_mask,
                          const cv::Mat& sky_weight, const LinearFusionParams& p, float b,
                          cv::Mat& L) {
  cv::Mat rgb;
  if (src.channels() == 3)
    rgb32_down2(src, rgb);
  else
    raw32_to_rgb_down2(src, rgb, p.pattern);
  DL_ASSERT(ref.type() == CV_16SC1 && ref.size() == rgb.size());
  const cv::Size half = rgb.size();
  std::vector<cv::Mat> exposures, weights(kExposures);
  hdr_frames_downsample(rgb, exposures, ExposureGains(b), L, ref, tone_lut_10to14.data(), 18);
  rgb.release();
  for (cv::Mat& w : weights) w.create(half, CV_16UC1);
  calc_weight_mask(exposures, weights, kFusionBits);

  std::vector<cv::Mat> signed_exposures, signed_weights;
  for (int k = 0; k < kExposures; ++k) {
    signed_exposures.push_back(As16S(exposures[k]));
    signed_weights.push_back(As16S(weights[k]));
  }
  cv::Mat fused;
  Laplacianblending(signed_exposures, signed_weights, fused, portrait_mask, sky_weight, kFusionBits,
                    kFusionBits, 1, 0, p.centre, p.lift_max);
  cv::Mat F;
  fused.convertTo(F, CV_16U, 16);
  ShapeFused(F, portrait_mask, src.cols, p);
  return F;
}

// The gain of the shaped picture F over the linear luminance L, in the log domain and
// brightening only, smoothed along L's edges and held within [1, cap]: Q6, at half size.
cv::Mat HalfGainMap(const cv::Mat& F, const cv::Mat& L, int cap) {
  std::vector<uint16_t> log_lut(65536), exp_lut(65536);
  for (int i = 0; i < 65536; ++i) {
    log_lut[i] = NearestU16(std::log2(i + 1.0) * kLogScale);
    exp_lut[i] = NearestU16(std::exp2(i / kLogScale) * kUnitGain);
  }
  cv::Mat guide(F.size(), CV_32FC1), loggain(F.size(), CV_16UC1);
  ForEachRow(F.size(), [&](int y) {
    const uint16_t* f = F.ptr<uint16_t>(y);
    const uint16_t* l = L.ptr<uint16_t>(y);
    float* g = guide.ptr<float>(y);
    uint16_t* lg = loggain.ptr<uint16_t>(y);
    for (int x = 0; x < F.cols; ++x) {
      g[x] = FastLog2(l[x] + 1.0f);
      const int shaped = log_lut[16 * linear_lut_10to12[std::min<int>(f[x], 1023)]];
      lg[x] = static_cast<uint16_t>(std::max(0, shaped - log_lut[l[x]]));
    }
  });
  engine_log(2, "fgf");
  cv::Mat q;
  fastGuidedFilter(guide, loggain, q, 7, CV_16U, 2, 0.1);
  cv::Mat half_map(q.size(), CV_16UC1);
  ForEachRow(q.size(), [&](int y) {
    const uint16_t* in = q.ptr<uint16_t>(y);
    uint16_t* out = half_map.ptr<uint16_t>(y);
    for (int x = 0; x < q.cols; ++x)
      out[x] = static_cast<uint16_t>(std::min<int>(std::max<int>(exp_lut[in[x]], kUnitGain), cap));
  });
  return half_map;
}

}  // namespace

void linear_fusion_scale_map(const cv::Mat& src, cv::Mat& dst, const cv::Mat& ref,
                             cv::Mat& portrait_mask, const cv::Mat& sky_weight,
                             const LinearFusionParams& p) {
  DL_ASSERT(src.depth() == CV_32S && (src.channels() == 1 || src.channels() == 3));
  const float b = std::min(p.hdr_offset, kMaxOffset);
  cv::Mat L;
  cv::Mat F = ShapedHalfPicture(src, ref, portrait_mask, sky_weight, p, b, L);
  const int e = std::min(static_cast<int>(std::exp2(b + 0.5f)), 240);
  const int r = std::max(static_cast<int>(ref.at<uint16_t>(0, 0) + 0.5), 1024);
  const int cap = std::min(((e * r) >> 10) * kUnitGain, 65535);
  cv::Mat half_map = HalfGainMap(F, L, cap);
  F.release();
  L.release();
  cv::Mat map;
  cv::resize(half_map, map, src.size(), 0, 0, cv::INTER_LINEAR);
  half_map.release();
  engine_log(2, "scale_map");
  dst.create(src.size(), CV_16UC(src.channels()));
  apply_scale_map(src, dst, map, 6, 18, p.out_bits);
}

}  // namespace dl
