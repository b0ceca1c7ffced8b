// The HDR object's preparation between the raw warp and the fusion: for the linear fusion the
// dark exposures are brought to exposure 0's level in 15 bits and blended by their weight
// masks; for the demosaic-domain fusion the weight masks come from the thumbnails, and every
// dark exposure is split into a luminance and colour ratios.
#include <algorithm>
#include <cmath>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "OrvOpencv/mf/wavelet_denoise.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/odl/raw_hdr.h"
#include "common/engine_log.h"

namespace {

constexpr int kLinearBits = 15;
constexpr int kGammaEntries = 1 << 14;
constexpr int kWeightShare = 128;  // a mask value m gives the brighter exposure m / 128

// 128 - src per pixel, wrapping as 8-bit values do.
void Complement(const cv::Mat& src, cv::Mat& dst) {
  dst.create(src.size(), CV_8UC1);
  // A mask value of 28 becomes 100, while 200 wraps to 184.
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x)
      dst.at<uint8_t>(y, x) = static_cast<uint8_t>(kWeightShare - src.at<uint8_t>(y, x));
}

// A full-size 8-bit matrix over the buffer of the spare frame at `index`.
cv::Mat SpareBytes(RAW_HDR& hdr, size_t index) {
  // The returned matrix only borrows the frame's memory, using the first half of a 16-bit row.
  // Growing the vector can move its elements, so references into hdr.frames taken before this call
  // must not be used after it.
  if (hdr.frames.size() <= index) hdr.frames.resize(index + 1);
  if (hdr.frames[index].empty()) hdr.frames[index] = cv::Mat(hdr.height, hdr.width, CV_16SC1);
  return cv::Mat(hdr.height, hdr.width, CV_8UC1, hdr.frames[index].data, hdr.frames[index].step);
}

void calc_weight_samllmask(RAW_HDR& hdr, int k) {
  DL_ASSERT(hdr.thumb_grays.size() >= 3);
  float t0[256], t1[256], t2[256];
  dl::gauss_weight_lut(t0, 150, 0, 28.0f);
  dl::gauss_weight_lut(t1, 128, 1, 28.0f);
  dl::gauss_weight_lut(t2, 108, 2, 28.0f);
  const cv::Mat &g0 = hdr.thumb_grays[0], &g1 = hdr.thumb_grays[1], &g2 = hdr.thumb_grays[2];
  cv::Mat &n0 = hdr.norm_grays[0], &n1 = hdr.norm_grays[1];
  cv::parallel_for_(
      cv::Range(0, g0.rows),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y)
          for (int x = 0; x < g0.cols; ++x) {
            const float w0 = t0[g0.at<uint8_t>(y, x)], w1 = t1[g1.at<uint8_t>(y, x)];
            const float w2 = t2[g2.at<uint8_t>(y, x)];
            // Mask 0 takes the share of exposure 0 and mask 1 that of exposure 2; the share of
            // exposure 1 is not stored. Weights 0.5, 0.25 and 0.25 give 127 and 63. A sum near
            // zero writes 0 instead of dividing.
            const float s = w0 + w1 + w2;
            n0.at<uint8_t>(y, x) = s > 0.0001f ? static_cast<uint8_t>(255 * w0 / s) : 0;
            n1.at<uint8_t>(y, x) = s > 0.0001f ? static_cast<uint8_t>(255 * w2 / s) : 0;
          }
      },
      std::max(1, static_cast<int>(g0.total() / 65536)));
  // Ghost pixels enter the denoiser with at least their ghost value, however small their exposure
  // weight is.
  cv::max(hdr.norm_grays[k], hdr.base_ghost, hdr.norm_grays[k]);
  (void)dl::wavelet_denoise(hdr.frames[k], hdr.norm_grays[k], hdr.bit_depth, hdr.bayer,
                            hdr.tuning.wavelet_strength);
}

// Full-size ghost weights: the smoothed highlight ghosts, and the ghosts outside them.
void FullSizeGhosts(RAW_HDR& hdr) {
  const cv::Size full(hdr.width, hdr.height);
  cv::Mat smooth;
  cv::boxFilter(hdr.hl_ghost, smooth, -1, cv::Size(9, 9), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  cv::resize(smooth, hdr.hl_ghost_full, full, 0, 0, cv::INTER_LINEAR);
  // The masked copy leaves unselected pixels as they are, so the matrix must start at zero. A base
  // ghost of 200 is kept where the highlight ghost is 0 and dropped where it is 50.
  cv::Mat outside = cv::Mat::zeros(hdr.base_ghost.size(), CV_8UC1);
  hdr.base_ghost.copyTo(outside, (hdr.base_ghost != 0) & (hdr.hl_ghost == 0));
  cv::boxFilter(outside, outside, -1, cv::Size(5, 5), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  cv::resize(outside, hdr.base_ghost_full, full, 0, 0, cv::INTER_LINEAR);
}

}  // namespace

void pre_linear_fusion(RAW_HDR& hdr) {
  dl::engine_log(1, "%s in", "pre_linear_fusion");
  const int n = hdr.fusion_num;
  const NyxelTuning& t = hdr.tuning;
  // Frame 0 is left out by giving frame 1 the full weight of 128 and adopting its exposure value.
  // This has to happen before the gains below, which are computed from evs[0].
  if (n == 3 &&
      (hdr.ghost_hl_ratio > t.lowlow_ghost_limit || hdr.low_ghost_ratio > t.lowlow_hl_limit)) {
    dl::engine_log(2, "lowlow frame not fusion");
    hdr.norm_grays[1].setTo(kWeightShare);
    hdr.evs[0] = hdr.evs[1];
  }
  // With 14-bit data and evs of -4 and -2, frame 0 is doubled for the extra bit and frame 1 is
  // halved, which puts both at exposure 0's level.
  for (int k = 0; k <= n - 2; ++k)
    apply_gain(hdr.frames[k], hdr.frames[k], kLinearBits,
               std::exp2(kLinearBits - hdr.bit_depth - hdr.evs[k] + hdr.evs[0]));
  if (n >= 3 && hdr.ai_work_mode == 1) {
    // norm_grays[0] serves as scratch for the part of the blend that falls to frame 0; the blend
    // below starts at mask 1 and does not read it.
    Complement(hdr.norm_grays[1], hdr.norm_grays[0]);
    (void)dl::wavelet_denoise(hdr.frames[0], hdr.norm_grays[0], kLinearBits, hdr.bayer,
                              t.wavelet_strength);
  }
  cv::Mat blend = SpareBytes(hdr, static_cast<size_t>(n));
  // The result of one step is the dark side of the next, so the order must stay ascending. The
  // blend ends up in frames[n - 2], where linearfusion_hdrplus picks it up.
  for (int k = 1; k <= n - 2; ++k) {
    cv::resize(hdr.norm_grays[k], blend, blend.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat& bright = hdr.frames[k];
    const cv::Mat& dark = hdr.frames[k - 1];
    for (int y = 0; y < bright.rows; ++y) {
      auto* b = bright.ptr<uint16_t>(y);
      const auto* d = dark.ptr<uint16_t>(y);
      const uint8_t* m = blend.ptr<uint8_t>(y);
      for (int x = 0; x < bright.cols; ++x) {
        // With m = 32, b = 1000 and d = 2000 the result is (32000 + 192000) >> 7 = 1750. A mask
        // above 128 gives the darker frame no weight instead of a negative one, and the min below
        // stops the larger product from wrapping.
        const int v = (m[x] * b[x] + std::max(kWeightShare - m[x], 0) * d[x]) >> 7;
        b[x] = static_cast<uint16_t>(std::min(v, 65535));
      }
    }
  }
  if (hdr.ai_work_mode == 0 && n >= 2) {
    Complement(hdr.norm_grays[hdr.ref_id], hdr.norm_grays[0]);
    (void)dl::wavelet_denoise(hdr.frames[std::min(1, n - 1)], hdr.norm_grays[0], kLinearBits,
                              hdr.bayer, t.wavelet_strength);
  }
}

void demosic_preprocess(RAW_HDR& hdr) {
  dl::engine_log(1, "%s in", "demosic_preprocess");
  const int n = hdr.fusion_num;
  hdr.gamma = hdr.tuning.demosaic_gain;
  // Counts the fused frames plus the raised copy placed in slot n. The two vectors must be resized
  // to it before PrepareLumaRatio indexes them.
  hdr.hdr_num = n + 1;
  hdr.hdr_lumas.resize(hdr.hdr_num);
  hdr.hdr_ratios.resize(hdr.hdr_num);
  if (n >= 3)
    for (int k = 0; k <= n - 3; ++k) calc_weight_samllmask(hdr, k);
  // The brightest dark exposure raised to the reference's level, into the spare buffer.
  (void)SpareBytes(hdr, static_cast<size_t>(n));
  // Exposure values of 0 for the reference and -2 for the dark frame give a gain of 4. The dark
  // frame itself stays unchanged, as the result goes to slot n.
  apply_gain(hdr.frames[hdr.ref_id - 1], hdr.frames[n], hdr.bit_depth,
             std::exp2(hdr.evs[hdr.ref_id] - hdr.evs[hdr.ref_id - 1]));
  FullSizeGhosts(hdr);
  std::vector<int16_t> gamma(kGammaEntries);
  dl::make_gamma_lut(gamma.data(), 14, hdr.gamma);
  hdr.demosaic_work.create(hdr.height, hdr.width, CV_16SC3);
  // Stops before the last two exposures, which demosaic_y_hdr splits itself because they depend on
  // the merged reference. For n = 3 this covers 0 and 1, leaving 2 and 3.
  for (int k = 0; k <= hdr.hdr_num - 3; ++k) {
    PrepareLumaRatio(hdr, k);
    dl::raw_to_luma_ratio(hdr.frames[k], hdr.demosaic_work, hdr.hdr_lumas[k], hdr.hdr_ratios[k],
                          hdr.bayer, gamma.data(), k != 0);
  }
}

void PrepareLumaRatio(RAW_HDR& hdr, int k) {
  // Slots from hdr_num on hold no exposure, so an allocated one there lends its buffer to the
  // luminance: with hdr_num 4, exposure 0 uses frames[4]. Writing that luminance then overwrites
  // the frame.
  const size_t spare = static_cast<size_t>(hdr.hdr_num + k);
  if (spare < hdr.frames.size() && !hdr.frames[spare].empty())
    hdr.hdr_lumas[k] = hdr.frames[spare];
  else if (hdr.hdr_lumas[k].size() != cv::Size(hdr.width, hdr.height) ||
           hdr.hdr_lumas[k].type() != CV_16SC1)
    hdr.hdr_lumas[k].create(hdr.height, hdr.width, CV_16SC1);
  hdr.hdr_ratios[k].create(hdr.height, hdr.width, CV_16SC1);
}
