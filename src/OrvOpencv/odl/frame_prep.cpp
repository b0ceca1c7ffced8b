/*
 * Checks a burst of raw frames and turns it into two sets: the reference-exposure frames for the
 * multi-frame merge, and a set with one entry an exposure group for the HDR fusion. `preprocess`
 * drives the other functions in a fixed order: the caller's exposure data is checked before it is
 * recomputed, then gains, bit depth, shading table and black levels are settled, and only then are
 * frames merged, selected and corrected. Frame records hold pointers, so copied records share
 * samples and in-place work on the burst shows in both sets until a record gets a private copy.
 * The outcome tells a refused burst from one that falls back to a single frame or is prepared but
 * not fused.
 */
#include "OrvOpencv/odl/frame_prep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OrvOpencv/isp/defect_pixels.h"
#include "OrvOpencv/mf/bit_depth.h"
#include "OrvOpencv/odl/exposure_align.h"
#include "OrvOpencv/odl/frame_selection.h"
#include "OrvOpencv/odl/frame_views.h"
#include "OrvOpencv/odl/mf_dispatch.h"
#include "OrvOpencv/orvcv/imgproc/mapped_planes.h"
#include "common/engine_log.h"
#include "common/status.h"

namespace {

// In exposure ratios, 0.35 EV is a factor of about 1.27 and 0.5 EV about 1.41.
constexpr double kSameGroupEv = 0.35;
constexpr double kGroupStepEv = 0.5;
constexpr double kMiddleGroupEv = 0.15;
constexpr int kExposureGroups = 3;
constexpr int kStrictCameraState = 2;
constexpr int kShortPathScene = 9;
constexpr int kBrightnessJoin = 6;   // a scaled middle frame this close joins the merge
constexpr int kUserDataRefSlot = 2;  // the host's third 64-bit word of its user data
constexpr const char* kProductMismatch = "(input id:%d & %d) shutter*gain not match with ev!";

struct Counts {
  int merge;   // frames at the reference exposure
  int groups;  // exposure groups
};

// Exposure values relative to the brightest frame, the burst ordered dark to bright.
void RecomputeExposures(std::vector<ODL_RAWImage>& frames) {
  double e_max = 0;
  for (ODL_RAWImage& f : frames) {
    // The DRC gain is only raised to at least 1 here; it takes no part in the exposure product.
    f.adrcGain = std::max(f.adrcGain, 1.0f);
    e_max = std::max(e_max, static_cast<double>(f.shutter) * f.sensorGain * f.ispGain);
  }
  // The brightest frame gets 0 and the others negative values: a quarter of its exposure gives -2.
  // The caller's `ev` is overwritten.
  for (ODL_RAWImage& f : frames)
    f.ev = static_cast<float>(
        std::log2(static_cast<double>(f.shutter) * f.sensorGain * f.ispGain / e_max));
  // Only a burst given bright to dark is turned round; nothing is sorted, so a mixed order stays
  // mixed.
  if (frames.front().ev > frames.back().ev) std::reverse(frames.begin(), frames.end());
  dl::engine_log(1, "real ev list:");
  for (size_t i = 0; i < frames.size(); ++i)
    dl::engine_log(1, "input[%02d] EV:%.6f", static_cast<int>(i),
                   static_cast<double>(frames[i].ev));
}

// Needs the dark-to-bright order, as the last frame is the reference and only upward steps open a
// group. Values -4, -2, 0, 0 give merge 2 and groups 3.
Counts CountGroups(const std::vector<ODL_RAWImage>& frames) {
  Counts c{0, 1};
  const double ref = frames.back().ev;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (std::abs(static_cast<double>(frames[i].ev) - ref) <= kSameGroupEv) ++c.merge;
    if (i + 1 < frames.size() && frames[i + 1].ev - frames[i].ev > kGroupStepEv) ++c.groups;
  }
  return c;
}

bool FacesInside(const ODL_FACEINFO& faces, int width, int height) {
  for (int i = 0; i < faces.lFaceNum; ++i) {
    const OrvRect& f = faces.pFaceRects[i];
    if (f.left < 0 || f.top < 0 || f.right > width || f.bottom > height) return false;
  }
  return true;
}

cv::Mat View(const ODL_RAWImage& f) { return FrameView(f); }

// A private copy of `frame` that the record then points into.
void TakePrivateCopy(ODL_RAWImage& frame, cv::Mat& copy) {
  // The samples are copied before the record is redirected. `copy` owns the new buffer and must
  // live as long as the record is used.
  View(frame).copyTo(dl::MapPlanes(copy));
  frame.data = copy.ptr<uint16_t>();
  frame.step = static_cast<int32_t>(copy.step);
}

void correct_defect_pixels(std::vector<ODL_RAWImage>& frames, int ref_idx, bool second_pass) {
  const int n = static_cast<int>(frames.size());
  // An index outside the burst falls back to the last frame.
  const int ref = ref_idx < 0 || ref_idx >= n ? n - 1 : ref_idx;
  cv::Mat mask;
  dl::detect_defect_pixels(View(frames[ref]), mask, 1, 1, 20.0f);
  // The reference's defect map serves the other frames too. With a second pass frame 0 is skipped
  // here and gets a map of its own below, detected with 40 instead of 20.
  for (int i = second_pass ? 1 : 0; i < n; ++i) {
    cv::Mat v = View(frames[i]);
    dl::interpolate_defect_pixels(mask, v, frames[i].bayer);
  }
  if (!second_pass) return;
  cv::Mat first = View(frames[0]);
  dl::detect_defect_pixels(first, mask, 1, 1, 40.0f);
  dl::interpolate_defect_pixels(mask, first, frames[0].bayer);
}

// Scales the merged middle exposure to the reference's: out = ((in - black) k + 512) >> 10 +
// black, k in Q10.
void ScaleToReference(const ODL_RAWImage& merged, const ODL_RAWImage& ref, ODL_RAWImage& dst) {
  // The ratio uses shutter and sensor gain only. A reference four times as exposed gives k = 4096.
  const int64_t k =
      static_cast<int64_t>(1024.0 * (static_cast<double>(ref.shutter) * ref.sensorGain) /
                           (static_cast<double>(merged.shutter) * merged.sensorGain));
  const int black = merged.lBlackLevel[0];
  const int white = (1 << merged.depth) - 1;
  const cv::Mat src = View(merged);
  cv::Mat out = View(dst);
  for (int y = 0; y < src.rows; ++y) {
    const uint16_t* s = src.ptr<uint16_t>(y);
    uint16_t* d = out.ptr<uint16_t>(y);
    for (int x = 0; x < src.cols; ++x) {
      // With black 64 and k = 4096, a sample of 164 becomes 464. A sample of 60 comes out at 48
      // and is lifted to 64, so nothing ends below black.
      const int64_t v = (((static_cast<int64_t>(s[x]) - black) * k + 512) >> 10) + black;
      d[x] = static_cast<uint16_t>(std::clamp<int64_t>(v, black, std::min(white, 32767)));
    }
  }
}

// Merges the middle exposures and, when the result is close enough to the reference, lets it
// join the reference group. Returns whether it joined.
bool MergeMiddleExposure(std::vector<ODL_RAWImage>& frames, int merge_count, NyxelHDR_Param* param,
                         const PrepTuning& prep) {
  const int n = static_cast<int>(frames.size());
  // `dark` counts the frames before the reference group and is also the index of its first frame.
  // At least three are needed: frame 0, which stays out of the merge, and two middle ones.
  const int dark = n - merge_count;
  if (dark < 3) return false;
  int close = 0;
  // The count includes frame 1 itself, so 2 means one more frame matches its exposure.
  for (int i = 1; i < dark; ++i)
    if (std::abs(frames[i].ev - frames[1].ev) <= kMiddleGroupEv) ++close;
  if (close < 2) return false;
  const int k = dark - 1;
  // The choice is made on copied records, which then go back to position 1 onwards, so the kept
  // frames lie side by side for the merge.
  std::vector<ODL_RAWImage> set(frames.begin() + 1, frames.begin() + dark);
  int kept = k, ref = 0;
  select_frames(set, &kept, std::min(k, 2), k, &ref, param->face_info, 0, param->cameraMode,
                prep.sharpness_ratio);
  std::copy(set.begin(), set.end(), frames.begin() + (dark - k));
  ODL_RAWImage& first = frames[dark - k];
  // The ISP gain is saved and put back after the merge, whether or not it succeeded.
  const float isp = first.ispGain;
  // The merge's valid area narrows the crop.
  const int merged = run_kombra_frames(&frames[dark - k], kept, 1, param);
  first.ispGain = isp;
  if (merged != dl::kOk) return false;  // nothing was merged: the middle set stays as it is
  const ODL_RAWImage& ref_frame = frames[dark];
  const float gain_bound = param->cameraMode == 1173 ? 25.0f : 10.0f;
  if (!(first.shutter > 0.75f * ref_frame.shutter || first.totalGain < gain_bound)) return false;
  // The last middle frame is overwritten with the scaled result because it sits right before the
  // reference group: when it joins, taking one more frame from the end picks it up. The merged
  // frame at position 1 stays unscaled for the HDR set.
  ODL_RAWImage& target = frames[dark - 1];
  ScaleToReference(first, ref_frame, target);
  target.ev = ref_frame.ev;
  target.sensorGain = ref_frame.sensorGain;
  target.ispGain = ref_frame.ispGain;
  target.shutter = ref_frame.shutter;
  // The exposure fields now equal the reference's, so the measured brightness has the last word:
  // means of 80 and 85 join, 80 and 86 do not.
  return std::abs(calcImg_Lum(target) - calcImg_Lum(ref_frame)) < kBrightnessJoin;
}

void PublishReference(NyxelHDR_Param* param, fnCallback callback, void* user_data) {
  if (callback == nullptr) return;
  if (user_data == nullptr) {
    dl::engine_log(2, "user_data is nullptr");
    return;
  }
  auto* words = static_cast<int64_t*>(user_data);
  // A zero word means the slot is left alone. Otherwise it receives the address of
  // `param->ref_idx`, not its value, so `param` must still exist when the host follows it.
  if (words[kUserDataRefSlot] == 0) return;
  words[kUserDataRefSlot] = reinterpret_cast<int64_t>(&param->ref_idx);
  dl::engine_log(2, "user_data->ref_idx=%d", param->ref_idx);
}

}  // namespace

int check_input_exposure_setting(const std::vector<ODL_RAWImage>& frames, int* distinct,
                                 int* top_count) {
  // A mismatch is reported and remembered, but the remaining pairs are still checked and both
  // counts are still filled. The burst must not be empty.
  int status = dl::kOk;
  // `format` holds the two frame indices.
  const auto report = [&](size_t i, size_t j, const char* format) {
    char message[160];
    std::snprintf(message, sizeof message, format, static_cast<int>(i), static_cast<int>(j));
    dl::error_line(__func__, __FILE__, __LINE__, message);
    status = dl::kInvalidArgument;
  };
  // The share is relative to the second value: 130 against 100 differs by 0.3, 100 against 130 by
  // about 0.23.
  const auto differs = [](float a, float b, float share) { return std::abs(1 - a / b) > share; };
  for (size_t i = 0; i < frames.size(); ++i) {
    for (size_t j = i + 1; j < frames.size(); ++j) {
      const ODL_RAWImage &a = frames[i], &b = frames[j];
      const float pa = a.sensorGain * a.ispGain * a.shutter;
      const float pb = b.sensorGain * b.ispGain * b.shutter;
      // Frames with nearly equal `ev` must agree in each setting and in the product. For the
      // others the product must follow the order of `ev`: the darker frame has to stay below about
      // three quarters of the brighter one.
      if (std::abs(a.ev - b.ev) < 0.25f) {
        if (differs(a.shutter, b.shutter, 0.25f))
          report(i, j, "(input id:%d & %d) inconsistent shutter_time of same ev input!");
        if (differs(a.sensorGain, b.sensorGain, 0.35f))
          report(i, j, "(input id:%d & %d) inconsistent sensor_gain of same ev input!");
        if (differs(a.ispGain, b.ispGain, 0.35f))
          report(i, j, "(input id:%d & %d) inconsistent digital_gain of same ev input!");
        if (std::abs(1 - pa / pb) >= 0.25f) report(i, j, kProductMismatch);
      } else if ((a.ev < b.ev && pa / pb >= 0.75f) || (a.ev > b.ev && pa / pb <= 1.33f)) {
        report(i, j, kProductMismatch);
      }
    }
  }
  std::vector<float> evs;
  for (const ODL_RAWImage& f : frames) evs.push_back(f.ev);
  std::sort(evs.begin(), evs.end());
  *distinct = 1;
  // After sorting, each rise starts a new value: -4, -2, 0, 0 gives 3 distinct values and a top
  // count of 2. These counts use exact equality of the caller's `ev`, unlike the tolerances in
  // CountGroups.
  for (size_t i = 1; i < evs.size(); ++i) *distinct += evs[i] > evs[i - 1];
  *top_count = static_cast<int>(std::count(evs.begin() + 1, evs.end(), evs.back()));
  return status;
}

void convert_inputs_depth(std::vector<ODL_RAWImage>& frames, int target_depth) {
  for (ODL_RAWImage& f : frames) {
    if (f.depth == target_depth) continue;
    // Source and destination are the same buffer, so every record that points to these samples
    // sees the new depth.
    dl::CovertRawToCertainBit(f.data, f.data, f.i32Width, f.i32Height, f.step, f.depth,
                              target_depth);
    // A 10-bit frame whose black is above 512 declares it at the higher scale already.
    const bool prescaled = f.depth == 10 && f.lBlackLevel[0] > 512;
    if (!prescaled) {
      // From 10 to 14 bits a black level of 64 becomes 1024; a lower target depth shifts right
      // instead.
      const int shift = target_depth - f.depth;
      for (int32_t& b : f.lBlackLevel) b = shift >= 0 ? b << shift : b >> -shift;
    }
    f.depth = target_depth;
  }
}

void adjust_lsc_table(dl::LscTable& lsc, const LscAdjust& adjust) {
  dl::engine_log(2, "lsc scale ratio=%f", static_cast<double>(adjust.ratio));
  if (lsc.enable_lsc == 0) return;
  const int n = lsc.lsc_w * lsc.lsc_h;
  for (int i = 0; i < n; ++i) {
    // Read once before the planes change, because plane 0 is itself scaled in the loop below.
    const float g0 = lsc.flscTable[0][i];
    // Plane 0 is blended towards 1 and the other planes take the same factor, which keeps their
    // ratios to it. With ratio 0.5, a gain of 3 becomes 2 and 3.6 in another plane becomes 2.4.
    const float f = ((1 - adjust.ratio) + adjust.ratio * g0) / (g0 + 0.000001f);
    for (auto& plane : lsc.flscTable) plane[i] *= f;
  }
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < n; ++i) {
      float& g = lsc.flscTable[p][i];
      // A non-zero mode pulls the gain towards 1, otherwise it is scaled outright: gain 2 with
      // factor 0.5 gives 1.5 or 1.
      g = adjust.mode != 0 ? g * adjust.factor[p] + (1 - adjust.factor[p]) : g * adjust.factor[p];
    }
}

int calcImg_Lum(const ODL_RAWImage& frame) {
  cv::Mat gray;
  RAWImage_G_downsample(frame, gray, 2);
  return dl::calcImg_Lum(gray);
}

PrepOutcome preprocess(std::vector<ODL_RAWImage>& rawinputs, PreparedSets* sets, int target_depth,
                       NyxelHDR_Param* param, fnCallback callback, void* user_data) {
  const int width = rawinputs.front().i32Width, height = rawinputs.front().i32Height;
  param->crop_rect = {0, 0, width, height};
  int distinct = 0, top = 0;
  // Must come before RecomputeExposures, which replaces the `ev` values this check compares.
  int status = check_input_exposure_setting(rawinputs, &distinct, &top);
  RecomputeExposures(rawinputs);
  Counts counts = CountGroups(rawinputs);
  sets->hdr_count = counts.groups;
  if (param->scene_mode != kShortPathScene) {
    if (counts.merge < 2 || (counts.groups != 2 && counts.groups != kExposureGroups)) {
      dl::engine_log(1, "mf_denoise frames=%d,raw_hdr_fusion frames=%d", counts.merge,
                     counts.groups);
      dl::error_line(__func__, __FILE__, __LINE__, "incorrect input array setting!");
      status = dl::kInvalidArgument;
    }
    if (counts.groups != kExposureGroups && param->camerastate == kStrictCameraState) {
      dl::error_line(__func__, __FILE__, __LINE__, "input array must have three different ev!");
      status = dl::kInvalidArgument;
    }
    bool accepted = counts.merge >= 2 && counts.groups == kExposureGroups;
    // After any error the counts from the caller's own `ev` values decide. A burst accepted this
    // way is still prepared in full, but ends as kUnfused because `status` stays set.
    if (status != dl::kOk) {
      counts = {top, distinct};
      sets->hdr_count = distinct;
      accepted = top >= 2 && distinct == kExposureGroups;
    }
    if (!accepted) {
      dl::error_line(__func__, __FILE__, __LINE__, "unsupported input array! please check!");
      return PrepOutcome::kSingleFrame;
    }
  } else if (counts.merge < 2) {
    // The short path merges the reference group and needs two frames of it.
    return PrepOutcome::kSingleFrame;
  }
  dl::engine_log(1, "mf_denoise frames=%d,raw_hdr_fusion frames=%d", counts.merge, counts.groups);
  if (param->lsc_table.enable_lsc != 0) {
    DL_HOST_CHECK_AS(rawinputs[0].lBlackLevel[0] > 0, "input[0].black_level[0] > 0",
                     PrepOutcome::kRefused);
    const dl::LscTable* lsc = &param->lsc_table;
    DL_HOST_CHECK(lsc->flscTable[0][0] > 0.f, PrepOutcome::kRefused);
  } else {
    DL_HOST_CHECK_AS(rawinputs[0].lBlackLevel[0] == 0, "input[0].black_level[0] == 0",
                     PrepOutcome::kRefused);
    // Without shading correction the total gain moves into the sensor gain. This comes after
    // RecomputeExposures, so `ev` still reflects the separate gains.
    for (ODL_RAWImage& f : rawinputs) {
      f.sensorGain = f.totalGain;
      f.ispGain = 1.0f;
    }
  }
  // One face outside the frame discards all of them.
  if (!FacesInside(param->face_info, width, height)) param->face_info.lFaceNum = 0;

  PrepTuning prep{};
  config_params(param, &sets->tuning, rawinputs, &prep);
  convert_inputs_depth(rawinputs, target_depth);
  adjust_lsc_table(param->lsc_table, prep.lsc_adjust);
  adjust_black_levels(rawinputs, param);

  const int n = static_cast<int>(rawinputs.size());
  bool joined = false;
  if (counts.groups == kExposureGroups && counts.merge <= n)
    joined = MergeMiddleExposure(rawinputs, counts.merge, param, prep);
  if (joined) ++counts.merge;
  counts.merge = std::min(counts.merge, n);

  // The set is the tail of the burst; if the middle exposure joined, the larger count brings the
  // scaled frame in as its first entry.
  sets->mf_inputs.assign(rawinputs.end() - counts.merge, rawinputs.end());
  sets->mf_count = counts.merge;
  int ref = 0;
  if (!joined) {
    int kept = sets->mf_count;
    // Of 6 frames with a slack of 2 the upper bound is 4, while 3 frames keep a bound of 3.
    select_frames(sets->mf_inputs, &kept, std::min(kept, prep.select_min_frames),
                  std::min(kept, std::max(kept - prep.select_slack, 3)), &ref, param->face_info,
                  sets->tuning.select_mode, param->cameraMode, prep.sharpness_ratio);
    const int dropped = sets->mf_count - kept;
    sets->mf_count = kept;
    dl::engine_log(2, "valid_mf_frames=%d", kept);
    // Each dropped frame adds 2, up to 95: 90 with four dropped gives 95, and a value already
    // above 95 stays as it is.
    if (dropped > 0)
      sets->tuning.ai_intensity = std::min(sets->tuning.ai_intensity + 2 * dropped,
                                           std::max(sets->tuning.ai_intensity, 95));
  }
  // The merges take at most 16 frames: the reference and the sharpest of the rest.
  sets->mf_count = std::min(sets->mf_count, kMaxMergeFrames);
  sets->mf_inputs.resize(sets->mf_count);
  // Stored two above the position in `mf_inputs`, so position 0 gives 2; the defect correction
  // uses it as an index into the burst.
  param->ref_idx = ref + 2;
  dl::engine_log(2, "pNxharam->ref_idx=%d", param->ref_idx);
  // Has to precede the private copies below, which would otherwise keep the uncorrected samples.
  if (param->enable_dpc != 0)
    correct_defect_pixels(rawinputs, param->ref_idx, sets->tuning.dpc_second_pass != 0);

  sets->copies.resize(3);
  if (sets->hdr_count >= 2) {
    // With three groups these are frames 0 and 1, followed by the first frame of the merge set.
    sets->hdr_inputs.assign(rawinputs.begin(), rawinputs.begin() + (sets->hdr_count - 1));
    sets->hdr_inputs.push_back(sets->mf_inputs[0]);
    // From here on, changes to the first merge frame no longer reach the HDR set. The buffers
    // belong to `sets->copies`.
    TakePrivateCopy(sets->hdr_inputs.back(), sets->copies[0]);
    if (param->ai_work_mode == 1 && sets->hdr_inputs.size() >= 2)
      TakePrivateCopy(sets->hdr_inputs[sets->hdr_inputs.size() - 2], sets->copies[1]);
  }
  PublishReference(param, callback, user_data);
  const int result = status == dl::kOk ? dl::kOk : dl::kInvalidArgument;
  dl::engine_log(1, "%s return error code=%d", "preprocess", result);
  return result == dl::kOk ? PrepOutcome::kAccepted : PrepOutcome::kUnfused;
}
