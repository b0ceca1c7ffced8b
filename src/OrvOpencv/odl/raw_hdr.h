// The HDR object of one run: views of the exposures and what each stage leaves for the next,
// from the alignment through the raw warp and the preparation to the fusion.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "OrvOpencv/odl/param_config.h"

struct ValidRect {
  int32_t left, top, right, bottom;
};

class RAW_HDR {
 public:
  RAW_HDR(std::vector<ODL_RAWImage>& hdr_inputs, int ai_work_mode, int demosaic,
          ODL_FACEINFO* faces, const NyxelTuning& tuning);

  std::vector<cv::Mat> frames;  // 16-bit views; from fusion_num on, spare full-size buffers
  std::vector<cv::Mat> native_grays, thumb_grays, norm_grays;
  cv::Mat ref_thumb, fused_view, base_ghost, hl_ghost, hl_static_mask;
  int32_t bayer = 0;
  int32_t fusion_num = 0;
  int32_t ref_id = 0;
  int32_t thumb_scale = 4;
  int32_t width = 0, height = 0, thumb_w = 0, thumb_h = 0;
  float ref_total_gain = 0, ref_adrc_gain = 0, ref_colour_temperature = 0, first_gain = 0;
  std::array<float, 3> wb_gains{1.0f, 1.0f, 1.0f};
  std::array<float, 9> ccm{};
  int32_t bit_depth = 0;
  int32_t black_level = 0;
  int32_t lux_index = 0;
  std::vector<float> evs;
  std::vector<int32_t> avg_lums;
  std::vector<std::array<double, 9>> homo_matrix;
  std::vector<cv::Mat> offsetX, offsetY;
  std::vector<ValidRect> valid_rects;
  int32_t demosaic = 1;
  int32_t ai_work_mode = 0;
  ODL_FACEINFO* faces = nullptr;
  float face_drcgain = 1.0f;
  int32_t face_lumi = 0;
  cv::Mat portrait_mask, scene_segmask, sky_weight, hl_blue_mask;
  int32_t orientation = 0;
  float hl_edge_diff = 0;
  std::vector<cv::Mat> hdr_lumas, hdr_ratios;
  cv::Mat hl_ghost_full, base_ghost_full, demosaic_work;
  float gamma = 2.3f;
  int32_t hdr_num = 0;
  float ghost_hl_ratio = 0, ghost_area_ratio = 0, low_ghost_ratio = 0;
  NyxelTuning tuning;
  bool aligned = false;  // the alignment measured thumbnails and offsets
};

// Moves the dark exposures onto the reference and narrows the crop to what they all cover.
void raw_warp(RAW_HDR& hdr, std::vector<ODL_RAWImage>& rawinputs,
              std::vector<ODL_RAWImage>& mf_inputs, int mf_count, OrvRect* crop_rect);

// destination = min((g10 x source) >> 10, 2^bits - 1), g10 the gain in Q10. In place allowed.
void apply_gain(const cv::Mat& src, cv::Mat& dst, int bits, float gain);

// Cumulative histogram of an 8-bit image over its pixel count.
void getImhist(const cv::Mat& src, float hist[256]);

// The fusion of the prepared exposures with the merged reference into `output`: 0, 14 when
// the exposures differ too much to fuse (the merged reference is the output), 2, or
// kLibraryAbsent when the fusion could not run (the output is left as it was).
int raw_hdr_fusion(RAW_HDR& hdr, const ODL_RAWImage& merged, cv::Mat& output, cv::Mat& lum_map);

// Whether fusing is unsafe: too many highlight ghosts, or exposures whose normalised mean
// luminances differ by 16 or more.
bool FusionRefused(const RAW_HDR& hdr);

// The face and scene analysis with the two segmentation handles.
void get_face_scene_info(RAW_HDR& hdr, void* scene_handle, struct MurvelNet* model_handle);

// The face exposure gain from the reference's normalised gray thumbnail.
void calc_face_adrcgain(RAW_HDR& hdr);
