// The run's tuning: defaults from the scene's brightness (lux index) and the frames' gains,
// then rules per camera mode and camera state, then the host's overrides; and the per-frame
// black-level offsets that some camera modes need at high gain.
#pragma once

#include <cstdint>
#include <vector>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "common/raw_image.h"

struct NyxelTuning {
  int32_t bright_ness;
  int32_t curve_highlight;
  int32_t curve_contrast;
  int32_t tone_contrast;
  int32_t tone_length;
  int32_t tone_limit;
  int32_t ai_intensity;
  int32_t ai_intensity_low;
  int32_t mf_noisevar;
  int32_t mf_difftor;
  int32_t tone_param;
  int32_t down_scale;
  int32_t ghost_thresh;
  float hl_blob_ratio;
  float dark_blob_ratio;
  float demosaic_gain;
  int32_t select_mode;
  int32_t effect_style;
  int32_t reduce_hl_blue;
  int32_t mf_mode;  // 0 burst-HDR, 1 multi-frame denoise, 2 super-resolution, 3 tile fusion
  float face_gamma;
  float range_scale;
  float face_gamma_exp;
  int32_t green_eq_strength;
  int32_t purple_refuce_low;
  int32_t face_mode;
  float sky_strength;
  float ghost_ratio_limit;
  float lowlow_ghost_limit;
  float lowlow_hl_limit;
  float wavelet_strength;
  uint8_t split_lum_shading;
  uint8_t lum_shading_done;
  float mf_noise_scale;
  float hl_boost;
  int32_t hl_level;
  float face_color_strength;
  int32_t hl_blue_mode;
  float fusion_gain_low;
  float fusion_gain_high;
  float ev_scale_low;
  float ev_scale_high;
  float hl_ghost_limit;
  int32_t dpc_second_pass;
  int32_t hdr_boost_flag;
  int32_t hdr_tone_flag;
  // No rule sets it: exposures below -3.6 EV stay out of the ghost detection.
  int32_t low_ghost_enable;
};

struct LscAdjust {
  float ratio;
  float factor[4];
  uint32_t mode;
};

// What the frame selection and the lens-shading adjustment take from the tuning.
struct PrepTuning {
  LscAdjust lsc_adjust;
  int32_t select_slack;
  int32_t select_min_frames;
  float sharpness_ratio;
};

// Frames ordered dark to bright. Clears the parameter record's faces in camera state 4.
int config_params(NyxelHDR_Param* param, NyxelTuning* tuning,
                  const std::vector<ODL_RAWImage>& frames, PrepTuning* prep);

// Rewrites every frame's four black levels in place, each at its channel's cell position.
void adjust_black_levels(std::vector<ODL_RAWImage>& frames, const NyxelHDR_Param* param);
