// The HDR object of one run: views of the exposures and what each stage leaves for the next,
// from the alignment through the raw warp and the preparation to the fusion.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/exposure_align.h"
#include "OrvOpencv/odl/fusion/deghost.h"
#include "OrvOpencv/odl/nyxel_hdr.h"
#include "OrvOpencv/odl/param_config.h"

using ValidRect = dl::GhostRect;

// The alignment's inputs and outputs are the base's; the members here are the later stages'.
class RAW_HDR : public dl::ExposureAlignment {
 public:
  RAW_HDR(std::vector<ODL_RAWImage>& hdr_inputs, int ai_work_mode, int demosaic,
          const ODL_FACEINFO* faces, const NyxelTuning& tuning);

  cv::Mat fused_view, base_ghost, hl_ghost, hl_static_mask;
  int32_t thumb_scale = 4;
  int32_t width = 0, height = 0;
  float ref_total_gain = 0, ref_adrc_gain = 0, ref_colour_temperature = 0, first_gain = 0;
  int32_t lux_index = 0;
  std::vector<ValidRect> valid_rects;  // thumbnail coordinates, per exposure
  int32_t demosaic = 1;
  int32_t ai_work_mode = 0;
  float face_drcgain = 1.0f;
  int32_t face_lumi = 0;
  cv::Mat portrait_mask, scene_segmask, sky_weight;
  int32_t orientation = 0;
  float hl_edge_diff = 0;
  std::vector<cv::Mat> hdr_lumas, hdr_ratios;
  cv::Mat hl_ghost_full, base_ghost_full, demosaic_work;
  float gamma = 2.3f;
  int32_t hdr_num = 0;
  float ghost_hl_ratio = 0, ghost_area_ratio = 0, low_ghost_ratio = 0;
  std::vector<cv::Mat> warped_grays;  // the face and scene analysis's warped norm_grays
};

// Moves the dark exposures onto the reference and narrows the crop to what they all cover.
void raw_warp(RAW_HDR& hdr, std::vector<ODL_RAWImage>& rawinputs,
              std::vector<ODL_RAWImage>& mf_inputs, int mf_count, OrvRect* crop_rect);

// The preparation of the exposures for the linear fusion (camera state 3) or for the
// demosaic-domain fusion (every other state).
void pre_linear_fusion(RAW_HDR& hdr);
void demosic_preprocess(RAW_HDR& hdr);
// Makes the luminance and ratio matrices of exposure k ready, over a spare frame where one is.
void PrepareLumaRatio(RAW_HDR& hdr, int k);

// destination = min((g10 x source) >> 10, 2^bits - 1), g10 the gain in Q10. In place allowed.
void apply_gain(const cv::Mat& src, cv::Mat& dst, int bits, float gain);

// Cumulative histogram of an 8-bit image over its pixel count.
void getImhist(const cv::Mat& src, float hist[256]);

// The fusion of the prepared exposures with the merged reference into `output`: 0, 14 when
// the exposures differ too much to fuse (the merged reference is the output), or 2.
int raw_hdr_fusion(RAW_HDR& hdr, const ODL_RAWImage& merged, cv::Mat& output, cv::Mat& lum_map);

// Whether fusing is unsafe: too many highlight ghosts, or exposures whose normalised mean
// luminances differ by 16 or more.
bool FusionRefused(const RAW_HDR& hdr);

// The face and scene analysis with the two segmentation handles. The orientation codes of
// the shot's faces are rewritten in degrees.
void get_face_scene_info(RAW_HDR& hdr, ODL_FACEINFO* faces, void* scene_handle,
                         struct MurvelNet* model_handle);

// The face exposure gain from the reference's normalised gray thumbnail.
void calc_face_adrcgain(RAW_HDR& hdr);
