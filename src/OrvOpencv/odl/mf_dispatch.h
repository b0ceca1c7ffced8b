// The multi-frame denoise of the reference group, by one of four methods, and the conversion
// of the merged frame into the output.
//
// Every method leaves the merged frame in the output and in mf_inputs[0] and narrows the
// crop rectangle to what the merge left valid. A method that is switched off returns
// kNotMerged and leaves the reference unmerged.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "OrvOpencv/odl/param_config.h"
#include "kombra/kombra.h"

struct NyxelHDR_Handle;

enum MfMode : int { kMfBurstHdr = 0, kMfKombra = 1, kMfZettar = 2, kMfTileFusion = 3 };

// Returned by a merge that did not run (the super-resolution switch is off): the driver keeps
// the reference and never reports a merge that did not happen.
inline constexpr int kNotMerged = -1000;

int muliti_frames_denoise(NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& mf_inputs,
                          cv::Mat& output, cv::Mat& bgr, int mf_mode, int mf_count,
                          const cv::Mat& gain_map, NyxelHDR_Param* param, const NyxelTuning& tuning,
                          fnCallback callback, void* user_data);

// The preparation form: merges `count` frames into the first in place.
int run_kombra_frames(ODL_RAWImage* frames, int count, int spatial, NyxelHDR_Param* param);

// Tone-maps the merged frame into the output through the burst-HDR library when `tone_param`
// asks for it; returns whether the output now holds a tone-mapped frame.
bool convertRaw2Pixd(cv::Mat& merged, cv::Mat& output, int pattern, int depth, int tone_param);

// The burst-HDR merge's strength: 1.5 - (sensor gain x ISP gain - 40) / 200 within [1.0, 1.5].
float MergeStrength(const ODL_RAWImage& f);
// 1 when the burst-HDR library chooses its own reference, 0 in camera state 1 or select mode 6.
int ReferenceAnalysis(int camerastate, int select_mode);
// The multi-frame denoise library's noise variance, tile size and sensor gain by camera mode
// and lux index, `spatial` the spatial switch.
void KombraCameraRules(kombra_param& p, int camera_mode, int lux, int spatial);

// crop = crop ∩ (rect shrunk by 4) when `rect` is a non-empty area inside the frame.
void NarrowCrop(OrvRect* crop, const OrvRect& rect, int width, int height);

// The driver's own status for a merge that failed outright (the reference is the output).
inline constexpr int kMergeFailed = 7;
