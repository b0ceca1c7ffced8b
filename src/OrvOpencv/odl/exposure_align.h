// Registration of the exposures of one shot to the reference (the last, brightest one) on
// quarter-size thumbnails, with the highlight blue reduction of frame 0 and the face colour
// measurement that the later stages read.
//
// The HDR object derives from this record: it fills the inputs, calls get_warp_martix once
// after its construction, and its later stages read the outputs.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "OrvOpencv/odl/param_config.h"
#include "platform/corvex_mem.h"

namespace dl {

struct ExposureAlignment {
  // Inputs.
  std::vector<cv::Mat> frames;  // 16-bit Bayer samples over the frames' own buffers
  std::vector<float> evs;
  int32_t fusion_num = 0;
  int32_t ref_id = 0;  // fusion_num - 1
  int32_t thumb_w = 0, thumb_h = 0;
  int32_t bayer = 0;
  int32_t bit_depth = 10;
  int32_t black_level = 0;
  float wb_gains[3] = {1, 1, 1};
  float ccm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  CorvexMemMgr mem_mgr = nullptr;
  const ODL_FACEINFO* faces = nullptr;
  // The run's tuning: the highlight blue level and variant (`reduce_hl_blue`, `hl_blue_mode`)
  // are read here, and the face measurement replaces `face_color_strength` for the fusion.
  NyxelTuning tuning{};

  // Outputs, one entry a frame.
  std::vector<cv::Mat> norm_grays;    // gray of the exposure-normalised thumbnails
  std::vector<cv::Mat> native_grays;  // gray of the native thumbnails
  std::vector<cv::Mat> thumb_grays;   // max(B, G, R) of the native thumbnails
  cv::Mat ref_thumb;                  // the reference's native BGR thumbnail
  std::vector<int32_t> avg_lums;
  std::vector<std::vector<double>> homo_matrix;  // reference to frame, thumbnail pixels
  std::vector<cv::Mat> offsetX, offsetY;         // per-pixel displacement of each homography
  cv::Mat hl_blue_mask;

  void get_warp_martix();

 private:
  void make_thumbnails(int i, float gain, std::vector<cv::Mat>& scaled,
                       std::vector<cv::Mat>& native);
  void reduce_hl_bule(const cv::Mat& native0);
  void reduce_hl_bule_with_ccm(const cv::Mat& native0);
  void measure_face_colour();
};

// Mean of an 8-bit plane: the row means (integer), averaged over the rows (integer).
int32_t calcImg_Lum(const cv::Mat& src);

}  // namespace dl
