// The last stage: whether fusing is safe, the exposure offset, tone length, contrast and face
// gamma of the run from the reference's gains, its brightness histogram and the faces, and
// the fusion itself, linear (camera state 3) or in the demosaic domain.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/mf/finishing.h"
#include "OrvOpencv/odl/frame_views.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/odl/fusion_drivers.h"
#include "OrvOpencv/odl/raw_hdr.h"
#include "OrvOpencv/odl/run_trace.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"
#include "common/status.h"

namespace {

constexpr int kLumaRefusal = 16;
constexpr int kGammaEntries = 1 << 14;
constexpr int kWorkBits = 14;
constexpr float kFaceGammaCap = 1.35f;

bool HasFaces(const RAW_HDR& hdr) { return hdr.faces != nullptr && hdr.faces->lFaceNum > 0; }

}  // namespace

// Changes hdr.tuning in place by adding to and scaling what is there, so it must run once per run;
// a second call would compound the changes. The gain G chooses the main branch at 100, then faces,
// style and lux index refine the result.
float LinearToneParameters(RAW_HDR& hdr, const Histogram& H) {
  NyxelTuning& t = hdr.tuning;
  const bool F = HasFaces(hdr);
  const float G = hdr.ref_total_gain, A = hdr.ref_adrc_gain;
  const int L = hdr.lux_index;
  // Half of the shadow share above fusion_gain_low is counted as midtone instead: with H[70] = 0.6
  // and a limit of 0.4, d is 0.1, so low becomes 0.5 and mid grows by 0.1.
  const float d = 0.5f * std::max(H[70] - t.fusion_gain_low, 0.0f);
  const float low = H[70] - d, mid = H[192] - H[70] + d, over = 1 - H[224];
  dl::engine_log(2, "hdr low=%f,mid=%f,over=%f", static_cast<double>(low), static_cast<double>(mid),
                 static_cast<double>(over));
  // With faces, a dark face raises the offset and a bright one lowers it; the face term reaches
  // its 0.3 ceiling at a face luminance of 60. Without faces, clipped highlights count double.
  float e =
      F ? std::clamp((90.0f - hdr.face_lumi) / 100, -0.4f, 0.3f) + over + 0.8f * low - 1.5f * mid
        : 2 * over + low - (G < 100 ? 3.0f : 3.5f) * mid;
  e = std::max(e, -0.1f);
  float b;
  if (G < 100) {
    // The tuning's own length is the floor here. For low 0.7, mid 0.1 and G 40 the formula gives
    // 7.33, cut to 7, and counts only if the tuning asks for less.
    int T = std::max(t.tone_length, static_cast<int>((low - 2 * mid - G / 300) * 20));
    if (F && G < 45 && over >= 0.15f)
      T += static_cast<int>(25 * over);
    else if (!F && G < 45 && low >= 0.65f)
      T += static_cast<int>(10 * low);
    else if (!F && G >= 45 && low >= t.fusion_gain_high)
      T += static_cast<int>(5 * low);
    // The limit also cuts a tuning length that was already above it. The additions further down
    // come after this cap and may pass it.
    t.tone_length = std::min(T, t.tone_limit);
    b = std::min(e, 0.85f - G / 140) + 0.5f + 2.0f * t.bright_ness / 100;
  } else {
    b = std::min(e, 0.7f - G / 600) + 0.5f + 2.0f * t.bright_ness / 100;
  }
  if (F && t.face_mode != 0) {
    // The inner max avoids dividing by zero for a face luminance of 0. Without overexposure, r is
    // 1 from luminance 95 upwards and reaches 1.25 at 76.
    const float r = std::clamp(95.0f / std::max(hdr.face_lumi, 1) + 2 * over, 1.0f, 1.25f);
    t.face_gamma = std::max(t.face_gamma, std::pow(r, t.face_gamma_exp));
    dl::engine_log(2, "face_gamma=%f", static_cast<double>(t.face_gamma));
  } else if (!F) {
    // Without faces the offset follows the ADRC gain: A = 2 adds 0.25, and from A = 4 on the
    // addition stays at 0.5.
    b += std::min(0.25f * std::log2(A), 0.5f);
  }
  const float lA = std::log2(A);
  // This boost trades some face gamma for more tone. At A = 4 it adds 12 to the length and 18 to
  // the contrast, where the other branch adds 15 to both.
  if (t.hdr_boost_flag != 0 && F && over >= 0.05f && t.effect_style == 0 && G < 120 && A > 3.2f) {
    t.face_gamma *= 0.95f;
    t.tone_length += std::min(static_cast<int>(6 * lA), 12);
    t.tone_contrast += std::min(static_cast<int>(10 * lA), 18);
  } else {
    const int grow = std::min(static_cast<int>(8 * lA), 15);
    t.tone_length += grow;
    t.tone_contrast += grow;
    // Style 1 returns from here, so the reduction for low lux indices below is not applied on top
    // of these divisions.
    if (t.effect_style == 1) {
      t.tone_length /= L < 380 ? 4 : 2;
      b /= L < 380 ? 1.5f : 1.3f;
      t.curve_highlight = 0;
      return b;
    }
  }
  if (!F && L < 380 && t.hdr_tone_flag != 0) {
    // The reduction grows with the ADRC gain up to A = 4, where it takes 10 % off the length and 5
    // % off the offset; gains below 1 count as 1.
    const float q = std::clamp(lA, 0.0f, 2.0f);
    t.tone_length = static_cast<int>((1 - q / 20) * t.tone_length);
    b *= 1 - q / 40;
  }
  return b;
}

namespace {

int linearfusion_hdrplus(RAW_HDR& hdr, const ODL_RAWImage& merged, cv::Mat& output,
                         cv::Mat& lum_map) {
  dl::engine_log(1, "%s in", "linearfusion_hdrplus");
  const int fusion_num = hdr.fusion_num, n = fusion_num;
  DL_ASSERT(fusion_num == 2 || fusion_num == 3);
  // This shares output's pixel buffer, so what is written into fused_view reaches the caller as
  // long as the view is not reallocated.
  hdr.fused_view = output;
  hdr.frames[n - 1] = FrameView(merged, CV_16SC1);
  if (FusionRefused(hdr)) {
    CopyPixels(hdr.frames[hdr.ref_id], hdr.fused_view);
    return dl::kFusionRefused;
  }
  if (hdr.frames.size() <= static_cast<size_t>(n))
    hdr.frames.push_back(cv::Mat(hdr.height, hdr.width, CV_16SC1));
  // The 8-bit weight borrows the memory of frame n, keeping that frame's row step, so whatever
  // frame n held is overwritten by the resize.
  cv::Mat weight(hdr.height, hdr.width, CV_8UC1, hdr.frames[n].data, hdr.frames[n].step);
  cv::resize(hdr.norm_grays[n - 1], weight, weight.size(), 0, 0, cv::INTER_LINEAR);
  const cv::Mat& R = hdr.frames[n - 1];
  const cv::Mat& D = hdr.frames[n - 2];
  // Gain for the reference in 1/256 steps, taking it to exposure 0's level on an 18-bit scale.
  // With 14-bit data, evs[n - 1] = 0 and evs[0] = -2 the gain is 2^2, so g8 is 1024.
  const int64_t g8 =
      std::llround(256 * std::exp2(18 - hdr.bit_depth - hdr.evs[n - 1] + hdr.evs[0]));
  cv::Mat W(hdr.height, hdr.width, CV_32SC1);
  dl::ForEachRow(W.size(), [&](int y) {
    const auto* r = R.ptr<uint16_t>(y);
    const auto* d = D.ptr<uint16_t>(y);
    const uint8_t* m = weight.ptr<uint8_t>(y);
    auto* w = W.ptr<int32_t>(y);
    // D holds 15-bit codes from pre_linear_fusion, so times 8 it meets the reference on the 18-bit
    // scale. With m = 64, d = 1000, r = 3000 and g8 = 1024, the sides are 8000 and 12000 and w is
    // 10000.
    for (int x = 0; x < W.cols; ++x)
      w[x] = static_cast<int32_t>(
          ((128 - m[x]) * 8 * static_cast<int64_t>(d[x]) + m[x] * ((g8 * r[x]) >> 8)) >> 7);
  });
  // This must come before p is filled, because it rewrites the tuning values that p copies.
  const float b = LinearToneParameters(hdr, Histogram(hdr.native_grays[hdr.ref_id]));
  const NyxelTuning& t = hdr.tuning;
  dl::engine_log(2, "hdr_bit_offset=%f,eparam.tone_length=%d", static_cast<double>(b),
                 t.tone_length);
  dl::LinearFusionParams p;
  p.pattern = hdr.bayer;
  p.tone_length = t.tone_length;
  p.tone_contrast = t.tone_contrast;
  p.centre = t.hl_level;
  p.curve_hl = t.curve_highlight;
  p.out_bits = hdr.bit_depth;
  p.face_gamma = t.face_gamma;
  // W sits at exposure 0's level, so the offset also bridges the distance to the reference: b =
  // 0.5 with evs of 0 and -4 gives 4.5.
  p.hdr_offset = b + hdr.evs[hdr.ref_id] - hdr.evs[0];
  p.lift_max = t.hl_ghost_limit;
  dl::linear_fusion_scale_map(W, hdr.fused_view, lum_map, hdr.portrait_mask, hdr.sky_weight, p);
  dl::trace::Fusion(dl::FusionRoad::kLinear);
  return dl::kOk;
}

}  // namespace

// Without faces, the exposure of frame 0 sets the first two centres and the lux index the last
// two: ev0 = -5.5 at lux 400 gives 148, 155, 136, 118. With faces the whole list is replaced by
// ev0 alone, so the lux index no longer matters.
std::vector<int32_t> MidValues(const RAW_HDR& hdr) {
  std::vector<int32_t> v = {160, 155, 148, 118};
  const float ev0 = hdr.evs[0];
  if (ev0 <= -5.2f) v[0] = 148, v[1] = 155;
  if (hdr.lux_index >= 351) v[2] = 136, v[3] = 118;
  if (HasFaces(hdr)) {
    if (ev0 >= -5.0f)
      v = {158, 156, 152, 120};
    else if (ev0 >= -5.5f)
      v = {152, 154, 150, 120};
    else if (ev0 >= -6.1f)
      v = {145, 148, 144, 120};
    else
      v = {138, 144, 140, 120};
  }
  return v;
}

namespace {

// The exposure step s of the demosaic-domain fusion, after the face exposure gain.
float DemosaicExposureStep(RAW_HDR& hdr, const Histogram& H) {
  // Besides returning s in stops, this may scale the reference frame in place and changes the
  // tuning, so it must run once, before anything is derived from that frame.
  NyxelTuning& t = hdr.tuning;
  const bool F = HasFaces(hdr);
  const float G = hdr.ref_total_gain, A = hdr.ref_adrc_gain, lA = std::log2(A);
  const int L = hdr.lux_index;
  const float mid = H[192] - H[70], low = H[70], over = 1 - H[240];
  dl::engine_log(2, "mid=%f,low=%f,over=%f", static_cast<double>(mid), static_cast<double>(low),
                 static_cast<double>(over));
  const float q = 2.2f * low - 3.5f * mid;
  // At q = -0.1 both branches give 0.3, so the step does not jump there, provided ev_scale_low is
  // not below -0.1.
  float e = q < -0.1f ? 0.3f : std::min(q, t.ev_scale_low) + 0.4f;
  if (F) {
    e = std::clamp((85.0f - hdr.face_lumi) / 100, -0.4f, 0.4f) + 0.5f * low + (1 - H[172]) + 0.4f;
    if (t.face_mode != 0) {
      float f = hdr.face_drcgain;
      // A dark face with a clear gain gets only part of it: for a gain of 1.4 and over 0.05, f is
      // 1.01 above lux 249 and 1.10 otherwise. In the other cases the gain is used whole.
      if (hdr.face_lumi <= 128 && hdr.face_drcgain > 1.08f)
        f = L > 249 ? std::clamp(0.1f * hdr.face_drcgain + 0.9f + over - 0.08f, 1.0f, 1.25f)
                    : std::min(0.25f * hdr.face_drcgain + 0.75f + 2 * (over - 0.05f), 1.45f);
      t.tone_length += std::min(static_cast<int>(10 * (hdr.face_drcgain - 1) + 5 * over), 15);
      dl::engine_log(2, "face ae compensation=%f", static_cast<double>(f));
      apply_gain(hdr.frames[hdr.ref_id], hdr.frames[hdr.ref_id], kWorkBits, f);
    }
  }
  // D becomes the first level at or below which 90 % of the pixels lie, so a small D means a
  // picture that is dark nearly everywhere.
  int D = 0;
  for (int i = 0; i < 256; ++i)
    if (H[i] >= 0.9f) {
      D = i;
      break;
    }
  dl::engine_log(2, "dark_range=%d", D);
  float s = std::max(e + 2.0f * t.bright_ness / 100 - G / 1200, 0.0f);
  if (G > 172 && D < 29) s = 0.2f;
  if (G > 128 && L >= 520 && D <= 30) s = std::min(s, 0.5f);
  // This follows the two high-gain limits, so without faces s can rise past them again: 0.2 at A =
  // 4 becomes 1.2 if ev_scale_high allows. The outer max keeps a low ev_scale_high from reducing
  // s.
  if (!F) s = std::max(s, std::min(std::min(0.5f * lA, 1.0f) + s, t.ev_scale_high));
  s = std::min(s, 2.0f);
  t.tone_length += std::min(static_cast<int>(10 * lA), 20);
  if (t.effect_style == 1) {
    s /= L < 380 ? 1.8f : 1.5f;
    // Halves the distance of the face gamma from 1, so 1.3 becomes 1.15.
    t.face_gamma = (t.face_gamma + 1) / 2;
    t.tone_length /= L < 380 ? 5 : 2;
  } else if (!F && L < 380 && t.hdr_tone_flag != 0) {
    const float qa = std::clamp(lA, 0.0f, 2.0f);
    s *= 1 - qa / 20;
    t.tone_length = static_cast<int>((1 - qa / 10) * t.tone_length);
  }
  dl::engine_log(2, "ev+ scale_ev=%f", static_cast<double>(s));
  return s;
}

int demosaic_y_hdr(RAW_HDR& hdr, const ODL_RAWImage& merged, cv::Mat& output, cv::Mat& lum_map) {
  dl::engine_log(1, "%s in", "demosaic_y_hdr");
  const int fusion_num = hdr.fusion_num, hdr_num = hdr.hdr_num, ref_id = hdr.ref_id;
  // demosic_preprocess sets hdr_num to fusion_num + 1. The reference is therefore the last fused
  // frame, and the frame after it is the dark exposure raised to its level.
  DL_ASSERT(fusion_num == hdr_num - 1);
  DL_ASSERT(ref_id == fusion_num - 1);
  const int n = hdr.fusion_num, ref = hdr.ref_id;
  hdr.fused_view = output;
  hdr.frames[n - 1] = FrameView(merged, CV_16SC1);
  NyxelTuning& t = hdr.tuning;
  // This mode delivers the merged reference unfused but reports kOk, so raw_hdr_fusion still
  // applies its contrast curve.
  if (t.select_mode == 5) {
    dl::engine_log(
        2, "hdr_bit =%f",
        static_cast<double>(std::clamp((hdr.lux_index - 350) / 250.0f + 0.02f, 0.02f, 1.0f)));
    CopyPixels(hdr.frames[ref], hdr.fused_view);
    return dl::kOk;
  }
  if (FusionRefused(hdr)) {
    CopyPixels(hdr.frames[ref], hdr.fused_view);
    return dl::kFusionRefused;
  }
  if (hdr.hdr_num != 4) return dl::kInvalidArgument;
  // Under highlight ghosts the merged reference gives way to the raised dark exposure.
  if (hdr.hl_edge_diff < 0.5f) {
    cv::Mat& r = hdr.frames[ref];
    const cv::Mat& raised = hdr.frames[n];
    for (int y = 0; y < r.rows; ++y) {
      auto* a = r.ptr<uint16_t>(y);
      const auto* b = raised.ptr<uint16_t>(y);
      const uint8_t* m = hdr.hl_ghost_full.ptr<uint8_t>(y);
      for (int x = 0; x < r.cols; ++x)
        a[x] = static_cast<uint16_t>((a[x] * (255 - m[x]) + b[x] * m[x]) >> 8);
    }
  }
  const Histogram H(hdr.native_grays[ref]);
  const float s = DemosaicExposureStep(hdr, H);
  std::vector<int16_t> gamma(kGammaEntries), degamma(kGammaEntries);
  dl::make_gamma_lut(gamma.data(), kWorkBits, hdr.gamma);
  dl::make_degamma_lut(degamma.data(), kWorkBits, 1 / hdr.gamma);
  if (hdr.frames.size() <= static_cast<size_t>(ref + 1)) hdr.frames.resize(ref + 2);
  if (hdr.frames[ref + 1].empty()) hdr.frames[ref + 1] = cv::Mat(hdr.height, hdr.width, CV_16SC1);
  for (int k : {hdr.hdr_num - 2, hdr.hdr_num - 1}) PrepareLumaRatio(hdr, k);
  // The gain map goes onto the reference before its brighter copy is made, so both carry it.
  dl::apply_gain_map_down2(hdr.frames[ref], lum_map, kWorkBits);
  // Makes the brightest exposure from the reference itself: s = 1 doubles it. With the two dark
  // exposures and the reference, the fusion then has its four inputs.
  apply_gain(hdr.frames[ref], hdr.frames[ref + 1], kWorkBits, std::exp2(s));
  for (int k : {hdr.hdr_num - 2, hdr.hdr_num - 1})
    dl::raw_to_luma_ratio(hdr.frames[k], hdr.demosaic_work, hdr.hdr_lumas[k], hdr.hdr_ratios[k],
                          hdr.bayer, gamma.data(), 1);
  const std::vector<int32_t> mid = MidValues(hdr);
  // The grays end here. The histogram and the step s were taken from them earlier, so code that
  // needs these thumbnails must stay above this point.
  for (auto* v : {&hdr.thumb_grays, &hdr.native_grays, &hdr.norm_grays, &hdr.offsetX, &hdr.offsetY})
    v->clear();
  hdr.demosaic_work.release();
  dl::RawHDRFusion(hdr.frames, hdr.hdr_lumas, hdr.hdr_ratios, hdr.hl_ghost_full,
                   hdr.base_ghost_full, hdr.sky_weight, hdr.portrait_mask, hdr.fused_view, mid,
                   t.hl_level, t.curve_highlight, t.hl_ghost_limit);
  dl::luma_ratio_to_raw(hdr.fused_view, hdr.hdr_ratios[0], degamma.data());
  if (t.tone_length >= 1) {
    float g = t.face_gamma;
    // The preview gain can raise the tuning's face gamma but not lower it. For a face gain of 1.2
    // and a total gain of half range_scale, the mix before clamping is 0.25 * (3.6 + 0.5) = 1.025.
    if (HasFaces(hdr)) {
      // A large preview gain can lift the tuning's gamma above the cap; the cap then holds.
      const float v = std::clamp(
          0.25f * (3 * hdr.face_drcgain + (t.range_scale - hdr.ref_total_gain) / t.range_scale),
          std::min(g, kFaceGammaCap), kFaceGammaCap);
      g = std::max(g, std::pow(v, t.face_gamma_exp));
    }
    dl::raw_dro_tonemap(hdr.fused_view, hdr.portrait_mask, hdr.sky_weight, hdr.bayer, hdr.bit_depth,
                        t.tone_length, t.tone_contrast, g);
  }
  dl::trace::Fusion(dl::FusionRoad::kDemosaic);
  return dl::kOk;
}

}  // namespace

// Too many highlight ghosts refuse the fusion at once. Missing luminances skip the second test
// rather than refuse; with them, a difference of 16 between the reference and the exposure before
// it is enough. That test needs ref_id to be at least 1.
bool FusionRefused(const RAW_HDR& hdr) {
  if (hdr.ghost_hl_ratio > hdr.tuning.ghost_ratio_limit) return true;
  if (hdr.avg_lums.size() < static_cast<size_t>(hdr.fusion_num)) return false;
  return std::abs(hdr.avg_lums[hdr.ref_id] - hdr.avg_lums[hdr.ref_id - 1]) >= kLumaRefusal;
}

// A non-empty lum_map is smoothed in place, so the caller sees it changed. Both roads set
// fused_view, and the finishing steps below work on that view.
int raw_hdr_fusion(RAW_HDR& hdr, const ODL_RAWImage& merged, cv::Mat& output, cv::Mat& lum_map) {
  if (lum_map.empty())
    lum_map = cv::Mat(hdr.height / 2, hdr.width / 2, CV_16SC1, cv::Scalar(1024));
  else
    cv::boxFilter(lum_map, lum_map, -1, cv::Size(5, 5), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT_101);
  const int status = hdr.demosaic == 1 ? demosaic_y_hdr(hdr, merged, output, lum_map)
                                       : linearfusion_hdrplus(hdr, merged, output, lum_map);
  NyxelTuning& t = hdr.tuning;
  // A driver that stopped early has not applied the gain map, so it is applied here when
  // lum_shading_done is set. The contrast curve is kept for successful runs.
  if (status != dl::kOk) {
    if (t.lum_shading_done != 0 && !hdr.fused_view.empty())
      dl::apply_gain_map_down2(hdr.fused_view, lum_map, kWorkBits);
  } else if (t.curve_contrast >= 1) {
    dl::engine_log(2, "cc=%d", t.curve_contrast);
    dl::apply_contrast_curve(hdr.fused_view, t.curve_contrast, kWorkBits);
    dl::engine_log(2, "cc=%d", t.curve_contrast);
  }
  // Runs whatever the status, so a refused fusion still gets its face colour correction; hence the
  // check for an empty view.
  if (t.face_color_strength >= 10.0f && !hdr.fused_view.empty()) {
    dl::engine_log(2, "fci=%d", static_cast<int>(t.face_color_strength));
    dl::reduce_face_color(hdr.fused_view, hdr.portrait_mask, hdr.ccm, hdr.bayer,
                          t.face_color_strength);
  }
  return status;
}
