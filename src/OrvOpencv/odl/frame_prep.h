// Frame preparation: from the host's burst to the sets that the merges and the fusion take.
//
// Exposure values are recomputed from shutter and gains, the burst is ordered dark to bright
// and checked for its structure (a run at the reference exposure plus darker exposures,
// three groups in all), the tuning is derived, every frame goes to 14 bits and the reference
// is chosen by sharpness.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "OrvOpencv/odl/param_config.h"

// How preparation ended. kUnfused runs every stage but the fusion (status 2); kRefused is a
// value of the host that failed a check and ends the run (status 2) before a pixel changed.
enum class PrepOutcome { kAccepted, kUnfused, kSingleFrame, kRefused };

struct PreparedSets {
  std::vector<ODL_RAWImage> mf_inputs;   // the reference group, reference first
  std::vector<ODL_RAWImage> hdr_inputs;  // one per exposure, darkest first, reference last
  int mf_count = 0;
  int hdr_count = 0;
  std::vector<cv::Mat> copies;  // private copies that hdr_inputs point into
  NyxelTuning tuning{};
};

PrepOutcome preprocess(std::vector<ODL_RAWImage>& rawinputs, PreparedSets* sets, int target_depth,
                       NyxelHDR_Param* param, fnCallback callback, void* user_data);

// 0, or 2 when the host's exposure values disagree with its shutters and gains. Also gives the
// number of distinct declared values and how many frames share the largest.
int check_input_exposure_setting(const std::vector<ODL_RAWImage>& frames, int* distinct,
                                 int* top_count);

void convert_inputs_depth(std::vector<ODL_RAWImage>& frames, int target_depth);
void adjust_lsc_table(dl::LscTable& lsc, const LscAdjust& adjust);
int calcImg_Lum(const ODL_RAWImage& frame);

// The multi-frame merges take at most this many frames.
inline constexpr int kMaxMergeFrames = 16;
