// Ghost detection: areas of the reference thumbnail where the darker exposures, aligned and
// brought to the reference's brightness, disagree with it (moving objects). Detection runs at
// thumbnail / down_scale with hysteresis thresholds, morphology and blob filtering; the masks
// are enlarged back to thumbnail size with soft (linear) edges.
#pragma once

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl {

struct GhostRect {
  int32_t left, top, right, bottom;
};

// The tuning values the detection reads.
struct GhostTuning {
  int32_t down_scale = 4;  // 2 or 4
  int32_t ghost_thresh = 0;
  float hl_blob_ratio = 0;
  float dark_blob_ratio = 0;
  int32_t low_ghost_enable = 0;
};

// gray_thumbs: one 8-bit thumbnail per exposure, darkest first, the reference (ref_id) last.
// Writes base_ghost, hl_ghost, hl_static_mask (thumbnail size) and low_mask (empty unless an
// exposure below -3.6 EV contributed).
void calc_ghost_area(const std::vector<cv::Mat>& gray_thumbs, const std::vector<float>& evs,
                     const std::vector<GhostRect>& valid_rects, cv::Mat& base_ghost,
                     cv::Mat& hl_ghost, cv::Mat& low_mask, cv::Mat& hl_static_mask, int ref_id,
                     const GhostTuning& tuning, float ref_gain);

void calc_diff_map(const cv::Mat& frame, const cv::Mat& ref, cv::Mat& dst, const GhostRect& rect);
void calc_center_diff_map(const cv::Mat& frame, const cv::Mat& ref, cv::Mat& dst,
                          const GhostRect& rect);
void threshold_diff_map(const cv::Mat& diff, cv::Mat& dst, const cv::Mat& ref, int offset);
void calc_hl_static_map(const cv::Mat& R, const cv::Mat& P, const cv::Mat& Q, int t, cv::Mat& dst);

// Turns norm_grays (one 8-bit thumbnail per exposure) into fusion weight masks: exposure 0
// 0 or 255, the others 0 .. 128 and smooth; inside ghosts only one exposure keeps a weight. The
// reference's mask is refined by a guided filter fitted against native_grays[ref_id] and
// applied to the quarter-size green channel of frames[ref_id] (continuous Bayer samples).
void calc_frame_ghost_masks(std::vector<cv::Mat>& native_grays, std::vector<cv::Mat>& thumb_grays,
                            std::vector<cv::Mat>& norm_grays, std::vector<cv::Mat> frames,
                            int bayer, int bit_depth, const cv::Mat& base_ghost,
                            const cv::Mat& hl_ghost, int fusion_num, int ref_id);

// The quarter-size green image: G4 = (sum of the eight greens of a 4 x 4 block - 8 black)
// >> shift (a left shift when negative). dst is an allocated CV_16S matrix.
void downsample4_G(const cv::Mat& raw, cv::Mat& dst, int pattern, int black, int shift);

// Window means (radius r, edges replicated) of the guided filter's coefficients, fixed point:
// a in 1/1024 (CV_16S), b in 1/1024 (CV_32S). The region, plane count and pitch are those of
// the records (whole images, one plane, continuous rows).
void guided_coeffs(CorvexMemMgr mem, const PixdOffscreen* guide, const PixdOffscreen* input,
                   int radius, const OrvRect* region, cv::Mat& a, cv::Mat& b, int planes, int pitch,
                   float eps);

}  // namespace dl
