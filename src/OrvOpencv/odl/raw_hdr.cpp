/*
 * Collects the exposures of one HDR run as views on the callers' buffers, then lines the dark ones
 * up with the reference and works out the crop they share. The constructor takes the last input as
 * the reference and starts each valid rectangle at the full thumbnail. raw_warp then rebuilds the
 * frame list, using the offsets and masks held in the object by that time, and turns the thumbnail
 * rectangles into full-size crop limits. apply_gain and getImhist are pixel helpers that keep no
 * state.
 */
#include "OrvOpencv/odl/raw_hdr.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/utility.hpp>

#include "OrvOpencv/mf/purple_fringe.h"
#include "OrvOpencv/mf/raw_warp.h"
#include "OrvOpencv/odl/frame_views.h"
#include "common/engine_log.h"
#include "common/status.h"

namespace {

// The raw warp never cuts more than this from an edge.
constexpr int kMaxCutX = 240;
constexpr int kMaxCutY = 180;

// Holds the frame's own pixels, not a copy: the input buffers must outlive the view, and writing
// through it changes them.
cv::Mat View16(const ODL_RAWImage& f) { return FrameView(f, CV_16SC1); }

}  // namespace

RAW_HDR::RAW_HDR(std::vector<ODL_RAWImage>& hdr_inputs, int ai_mode, int demosaic_flag,
                 const ODL_FACEINFO* face_info, const NyxelTuning& run_tuning) {
  tuning = run_tuning;
  fusion_num = static_cast<int32_t>(hdr_inputs.size());
  // With fewer than two exposures there is no dark frame beside the reference, and ref_id - 1 in
  // raw_warp would fall below zero.
  DL_ASSERT(fusion_num >= 2);
  ref_id = fusion_num - 1;
  const ODL_RAWImage& first = hdr_inputs[0];
  const ODL_RAWImage& ref = hdr_inputs[ref_id];
  width = first.i32Width;
  height = first.i32Height;
  thumb_w = width / thumb_scale;
  thumb_h = height / thumb_scale;
  valid_rects.resize(fusion_num);
  for (int i = 0; i < fusion_num; ++i) {
    frames.push_back(View16(hdr_inputs[i]));
    evs.push_back(hdr_inputs[i].ev);
    valid_rects[i] = {0, 0, thumb_w, thumb_h};
  }
  bayer = first.bayer;
  bit_depth = first.depth;
  std::copy(std::begin(ref.ccm), std::end(ref.ccm), ccm);
  faces = face_info;
  ref_total_gain = ref.totalGain;
  ref_adrc_gain = ref.adrcGain;
  ref_colour_temperature = ref.ColorTemperature;
  first_gain = first.totalGain;
  lux_index = ref.lLuxIndex;
  demosaic = demosaic_flag;
  ai_work_mode = ai_mode;
  orientation = ref.angle;
  hdr_num = fusion_num + 1;
}

// The gain is rounded to Q10 once, then applied in integers. A gain of 1.5 becomes 1536, so a
// sample of 1000 gives 1536000 >> 10 = 1500; with 14 bits, a sample of 12000 would give 18000 and
// is held at 16383.
void apply_gain(const cv::Mat& src, cv::Mat& dst, int bits, float gain) {
  // 64-bit products: a gain of many stops times a 16-bit sample overflows 32 bits.
  const int64_t g10 = static_cast<int64_t>(gain * 1024.0f + 0.5f);
  const int64_t top = std::min<int64_t>((int64_t{1} << bits) - 1, 65535);
  if (dst.data != src.data) dst.create(src.size(), src.type());
  cv::parallel_for_(
      cv::Range(0, src.rows),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const uint16_t* s = src.ptr<uint16_t>(y);
          uint16_t* d = dst.ptr<uint16_t>(y);
          for (int x = 0; x < src.cols; ++x)
            d[x] = static_cast<uint16_t>(std::min((g10 * s[x]) >> 10, top));
        }
      },
      std::max(1, src.rows * src.cols / 65536));
}

// Samples of all channels are counted together. For the four samples 0, 0, 1, 255, entry 0 is 0.5,
// entries 1 to 254 are 0.75 and entry 255 is 1. An empty image gives zeros instead of dividing by
// zero.
void getImhist(const cv::Mat& src, float hist[256]) {
  DL_ASSERT(src.depth() == 0);
  std::array<int64_t, 256> counts{};
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* row = src.ptr<uint8_t>(y);
    for (int x = 0; x < src.cols * src.channels(); ++x) ++counts[row[x]];
  }
  const double total = static_cast<double>(src.total() * src.channels());
  int64_t running = 0;
  for (int i = 0; i < 256; ++i) {
    running += counts[i];
    hist[i] = total > 0 ? static_cast<float>(running / total) : 0.0f;
  }
}

void raw_warp(RAW_HDR& hdr, std::vector<ODL_RAWImage>& rawinputs,
              std::vector<ODL_RAWImage>& mf_inputs, int mf_count, OrvRect* crop_rect) {
  DL_ASSERT(hdr.fusion_num >= 2);
  const int n = hdr.fusion_num;
  const size_t length = std::min(rawinputs.size(), static_cast<size_t>(n + mf_count - 1));
  // Slots 0 to n-2 take the dark exposures, slot n-1 of the reference stays empty, and slots from
  // n on take mf_inputs from its second frame. With n = 3, mf_count = 4 and six raw inputs, slots
  // 3 to 5 view mf_inputs[1] to [3].
  hdr.frames.assign(std::max(length, static_cast<size_t>(n)), cv::Mat());
  for (int k = 0; k < n - 1; ++k) hdr.frames[k] = View16(rawinputs[k]);
  for (size_t i = n; i < length; ++i) hdr.frames[i] = View16(mf_inputs[i - n + 1]);
  // A spare full-size buffer for the later stages, whatever the frame selection left.
  if (hdr.frames.size() <= static_cast<size_t>(n))
    hdr.frames.push_back(cv::Mat(hdr.height, hdr.width, CV_16SC1));
  // The frames after the reference slot serve as warp targets, so their old pixels are lost; a new
  // buffer is made only where no such frame exists.
  std::vector<cv::Mat> dst(n - 1);
  for (int k = 0; k < n - 1; ++k)
    dst[k] = static_cast<size_t>(n + k) < hdr.frames.size() && !hdr.frames[n + k].empty()
                 ? hdr.frames[n + k]
                 : cv::Mat(hdr.height, hdr.width, CV_16SC1);
  // Without an offset map for each exposure the dark frames stay unwarped, but the crop below is
  // still computed.
  if (hdr.offsetX.size() >= static_cast<size_t>(n)) {
    cv::parallel_for_(
        cv::Range(0, n - 1),
        [&](const cv::Range& r) {
          for (int k = r.start; k < r.end; ++k) {
            dl::warp_raw_frame(hdr.frames[k], dst[k], hdr.offsetX[k], hdr.offsetY[k]);
            // Copying back keeps frames[k] on the input's own buffer and frees dst[k] for later
            // use as a spare.
            CopyPixels(dst[k], hdr.frames[k]);
          }
        },
        n - 1);
  }
  if (!hdr.hl_ghost.empty())
    (void)dl::reduce_purple_mask(hdr.frames[hdr.ref_id - 1], hdr.hl_ghost, 0, hdr.bayer,
                                 hdr.tuning.purple_refuce_low);
  const int s = hdr.thumb_scale;
  // Intersects the incoming crop with each exposure's rectangle, so the tightest edge wins. At
  // scale 4 a full 1000 x 750 thumbnail gives left 8, right 3992, top 2 and bottom 2998.
  for (const ValidRect& v : hdr.valid_rects) {
    crop_rect->left = std::max(crop_rect->left, 8 + s * v.left);
    crop_rect->right = std::min(crop_rect->right, s * v.right - 8);
    crop_rect->top = std::max(crop_rect->top, 2 + s * v.top);
    crop_rect->bottom = std::min(crop_rect->bottom, s * v.bottom - 2);
  }
  // These limits override the intersection: for a 4000 x 3000 frame, left is at most 240, top at
  // most 180, right at least 3760 and bottom at least 2820.
  crop_rect->left = std::min(crop_rect->left, kMaxCutX);
  crop_rect->top = std::min(crop_rect->top, kMaxCutY);
  crop_rect->right = std::max(crop_rect->right, hdr.width - kMaxCutX);
  crop_rect->bottom = std::max(crop_rect->bottom, hdr.height - kMaxCutY);
  dl::engine_log(2, "output crop_rect={%d,%d,%d,%d}", crop_rect->left, crop_rect->top,
                 crop_rect->right, crop_rect->bottom);
}
