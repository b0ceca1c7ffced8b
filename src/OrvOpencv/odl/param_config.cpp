/*
 * Turns the burst's gains, lux index and faces, together with the camera mode and state, into the
 * run's tuning, and shifts the frames' black levels. config_params measures a Scene once, writes
 * the defaults, then lets later rules overwrite earlier ones: the camera mode, state 3, state 1 or
 * scene mode 6, state 4, and last the host. Moving a stage therefore changes results even when its
 * own numbers stay the same. adjust_black_levels takes no part in that chain and works from the
 * frames and the camera mode and state.
 */
#include "OrvOpencv/odl/param_config.h"

#include <algorithm>
#include <cmath>

#include "OrvOpencv/odl/param_rows.h"
#include "common/engine_log.h"

namespace {

using dl::tuning::Scene;

// Needs at least two frames, because frames[1] is read. With the burst ordered dark to bright, the
// last frame is the brightest, and it supplies the lux index and the gain that most rules use.
Scene Measure(const NyxelHDR_Param& p, const std::vector<ODL_RAWImage>& frames) {
  const ODL_RAWImage& last = frames.back();
  Scene s{};
  s.G = static_cast<int>(last.totalGain);
  s.Gf = last.totalGain;
  s.L = last.lLuxIndex;
  // Capped at 3. A zero divisor gives infinity, which the cap handles, but 0/0 gives NaN, which
  // std::min passes through, hence the test that follows.
  s.R = std::min(last.shutter / frames[1].shutter, 3.0f);
  if (std::isnan(s.R)) s.R = 3.0f;
  // The floor of 1 keeps the log2 terms of the face rules from going below 0.
  s.A = std::max(last.adrcGain, 1.0f);
  s.T0 = frames[0].totalGain;
  s.T1 = frames[1].totalGain;
  s.S = last.sensorGain;
  s.F = p.face_info.lFaceNum > 0;
  return s;
}

constexpr int kHlBlueModes[] = {1890, 1891, 1892, 1949, 1950, 1951,
                                1997, 1998, 1999, 2001, 2002, 2003};
constexpr int kCommonRuleModes[] = {1563, 1868, 1891, 1950, 1986, 1998, 2002, 4099};

bool In(int mode, const auto& list) {
  return std::find(std::begin(list), std::end(list), mode) != std::end(list);
}

void Defaults(const NyxelHDR_Param& p, const Scene& s, NyxelTuning& t, PrepTuning& prep) {
  const int B = dl::tuning::B(s);
  const int Lt = dl::tuning::Lt(s);
  const float m = std::min(s.Gf / 15000.0f, 0.015f);
  // Clears first, so a field that no rule sets reads as 0. The PrepTuning record is not cleared;
  // its members are all assigned further down.
  t = {};
  t.bright_ness = B;
  t.tone_contrast = 15;
  t.tone_length = Lt;
  t.tone_limit = 15;
  t.ai_intensity = std::min(2 * s.G + 40, 85);
  t.ai_intensity_low = std::min(2 * s.G, 20) + 70;
  t.mf_noisevar = static_cast<int>(std::min(0.5 * s.G + 25, 100.0));
  t.mf_difftor = static_cast<int>(std::min(s.G / 20.0, 20.0));
  t.down_scale = 2;
  // With G 64 and lux index 450 the first form gives 6 + 4 + 12 = 22 and the second 2 + 12 = 14.
  t.ghost_thresh = p.scene_mode == 6 || p.camerastate == 1 ? std::min(s.G / 10 + s.L / 100 + 12, 25)
                                                           : std::min(s.G / 30, 8) + 12;
  // Up to G 64 the shutter ratio is left out; above it the ratio can triple m, which itself stops
  // growing at a gain of 225.
  t.hl_blob_ratio = s.G <= 64 ? m + 0.01f : m * s.R + 0.01f;
  t.dark_blob_ratio = 0.95f;
  t.demosaic_gain = 2.3f;
  t.select_mode = p.scene_mode;
  t.effect_style = p.effect_style;
  t.reduce_hl_blue = p.reduce_hl_blue;
  // Super-resolution wins over tile fusion when both the flag and a face are present.
  t.mf_mode = p.use_zettar != 0 ? 2 : (s.F ? 3 : 0);
  t.face_gamma = s.F ? 1.01f : 1.0f;
  t.range_scale = 128.0f;
  t.face_gamma_exp = 0.5f;
  t.sky_strength = 0.5f;
  t.ghost_ratio_limit = 0.23f;
  t.lowlow_ghost_limit = 0.08f;
  t.lowlow_hl_limit = 0.015f;
  // A darkest-frame gain of 16 gives (24 + 6) / 15 = 2; the upper limit is reached at 36.
  t.wavelet_strength = std::clamp((1.5f * s.T0 + 6) / 15, 0.25f, 4.0f);
  t.split_lum_shading = 1;
  t.mf_noise_scale = std::max(static_cast<float>(s.G - 64) / 100, 0.0f) + 2.25f;
  t.hl_boost = 1.0f;
  t.hl_level = s.F ? 224 : 200;
  t.face_color_strength = -1.0f;
  t.hl_blue_mode = In(p.cameraMode, kHlBlueModes) ? 1 : 0;
  t.fusion_gain_low = t.fusion_gain_high = 1.0f;
  t.ev_scale_low = 0.75f;
  t.ev_scale_high = 2.0f;
  t.hl_ghost_limit = 0.16f;
  t.dpc_second_pass = p.cameraMode == 1562 || p.cameraMode == 1563 ? 1 : 0;
  prep.select_min_frames = 2;
  prep.select_slack = 1;
  prep.sharpness_ratio = 1.02f;
  prep.lsc_adjust = {s.F ? 0.85f : 0.95f, {1.0f, 1.0f, 1.0f, 1.0f}, 0};
  if (p.use_hta >= 1 && s.L >= 201 && s.L <= 459 && p.camera_focus == 0) {
    prep.lsc_adjust.factor[0] = 1.004f;
    prep.lsc_adjust.factor[3] = 1.01f;
  }
  if (p.camera_focus == 1) {
    t.mf_difftor = static_cast<int>(std::min(s.G / 10.0 + 3, 20.0));
    // Falls from about 0.89 at lux index 381 to the floor of 0.4 at 455.
    if (s.L >= 381) t.dark_blob_ratio = std::max(static_cast<float>(s.L - 380) / -150 + 0.9f, 0.4f);
  }
}

// Stands in for the mode table, so it starts from the defaults and not from a table row. The
// mode-specific tests come after the shared values because they replace or adjust them.
void CommonRule(const NyxelHDR_Param& p, const Scene& s, NyxelTuning& t, PrepTuning& prep) {
  const int Q = dl::tuning::Q(s);
  const int mode = p.cameraMode;
  t.tone_param = 50;
  t.ai_intensity = std::min(static_cast<int>(2.5 * s.G + 50), 87);
  t.mf_difftor = static_cast<int>(std::min(s.G / 10.0 + 3, 20.0));
  t.ghost_thresh = std::min(s.G / 20, 10) + 13;
  prep.sharpness_ratio = 1.055f;
  t.hl_blob_ratio = std::min(s.Gf / 10000, 0.015f) * s.R + 0.01f;
  t.bright_ness = Q;
  if (s.L > 429) {
    t.tone_length = s.G < 130 ? 15 - s.G / 10 : 2;
    // Runs from -20 at lux index 460 to -40 at 480, where it meets the constant used from 481 on.
    if (s.L >= 460) t.bright_ness = s.L < 481 ? std::min(440 - s.L, -10) : -40;
    if (mode <= 1949) {
      if (mode == 1868) {
        prep.lsc_adjust.ratio = 0.5f;
        t.bright_ness -= 10;
      }
      if (mode == 1891) t.ai_intensity = std::min(static_cast<int>(2 * s.G + 45), 82);
    }
  } else {
    t.bright_ness = Q + 10;
    t.tone_length = s.G < 280 ? 30 - s.G / 10 : 2;
    if (mode == 1891) t.ai_intensity = std::min(static_cast<int>(2 * s.G + 45), 82);
  }
  if (mode == 1950) {
    t.hl_level = s.F ? 200 : 148;
    // A curve contrast of 1 or more also makes config_params set tone_contrast to 5 later.
    t.curve_contrast = s.F ? 10 : 14;
  }
  if (mode == 2002) {
    t.ev_scale_low = 0.5f;
    if (s.L >= 381 && s.L <= 519) t.hl_boost = 4.0f;
  }
  if (s.F) t.tone_param = 30;
  if (mode == 1563 && s.G >= 61) {
    prep.lsc_adjust.factor[0] = 0.97f;
    // Has to follow the face test: at G 64 and above this mode uses 20 whether or not there is a
    // face.
    if (s.G >= 64) t.tone_param = 20;
  }
  dl::engine_log(2, "luxindex=%d,purple_refuce_low=%d", s.L, t.purple_refuce_low);
}

// Runs after the mode's own rule, so the tone and brightness values chosen there are lost, while
// the AI intensities are lowered from what that rule left.
void StateThreeRule(const NyxelHDR_Param& p, const Scene& s, NyxelTuning& t, PrepTuning& prep) {
  t.sky_strength = 0;
  t.tone_contrast = 20;
  t.tone_length = 0;
  t.tone_limit = 15;
  t.bright_ness = -5;
  // Subtracts 8 without going below 0: 87 becomes 79, and 5 becomes 0.
  t.ai_intensity = std::max(t.ai_intensity, 8) - 8;
  t.ai_intensity_low = std::max(t.ai_intensity_low, 5) - 5;
  t.face_gamma = s.F ? std::log2(s.A) / 40 + 1.1f : 1.0f;
  if (p.cameraMode == 4352) {
    t.tone_limit = 5;
  } else if (p.cameraMode == 1867) {
    t.bright_ness = s.L < 401 ? 0 : (s.L >= 510 ? -40 : -5);
  } else if (p.cameraMode == 1868 && s.L >= 430) {
    t.bright_ness = -15;
  } else {
    dl::tuning::Rule rule{s, p, t, prep};
    dl::tuning::ApplyStateThreeRows(rule);
  }
}

// The host's overrides: a value of -99 or more replaces the engine's.
void ApplyOverrides(const ODL_EFFECTPARAM& e, NyxelTuning& t) {
  // The host's values are ignored as a group unless this switch is set.
  if (e.use_outer_param == 0) return;
  const auto take = [](int32_t value, int32_t& field) {
    if (value >= -99) field = value;
  };
  take(e.lQuenlo, t.ai_intensity);
  take(e.lBrightness, t.bright_ness);
  take(e.lToneContrast, t.tone_contrast);
  take(e.lToneLength, t.tone_length);
  take(e.lCurveHighlight, t.curve_highlight);
  take(e.lCurveContrast, t.curve_contrast);
}

// Channel order (R, Gr, Gb, B) to cell positions, by pattern.
constexpr int kChannelPositions[4][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3.
int Nearest(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

int config_params(NyxelHDR_Param* param, NyxelTuning* tuning,
                  const std::vector<ODL_RAWImage>& frames, PrepTuning* prep) {
  const Scene s = Measure(*param, frames);
  NyxelTuning& t = *tuning;
  Defaults(*param, s, t, *prep);
  if (In(param->cameraMode, kCommonRuleModes)) {
    CommonRule(*param, s, t, *prep);
  } else {
    // A mode without a row leaves the defaults as they are, which is why the result is ignored.
    dl::tuning::Rule rule{s, *param, t, *prep};
    (void)dl::tuning::ApplyModeRow(rule);
  }
  if (param->camerastate == 3) StateThreeRule(*param, s, t, *prep);
  // Scene mode 6 can coincide with any camera state, so this may replace what state 3 has just
  // set, and state 4 may in turn replace the tone length set here.
  if (t.select_mode == 6 || param->camerastate == 1) {
    t.bright_ness = std::max(std::min(490 - s.L, 0), -10);
    t.ai_intensity = static_cast<int>(std::min(2.5 * s.G + 30, 87.0));
    t.ai_intensity_low = std::min(2 * s.G, 15) + 80;
    t.tone_length = 8;
    if (param->cameraMode == 4352) t.ai_intensity_low = 100;
  }
  if (param->camerastate == 4) {
    t.sky_strength = 0;
    t.tone_param = 0;
    t.reduce_hl_blue = 0;
    t.mf_mode = 0;
    t.tone_length = 0;
    t.tone_limit = 0;
    t.face_gamma = 1.0f;
    // The count is cleared only after Measure has read it, so the face-dependent values not reset
    // in this block keep their face variant.
    param->face_info.lFaceNum = 0;
  }
  // Tests the engine's own curve contrast. The host's overrides come afterwards, so its tone
  // contrast wins, and its curve contrast does not trigger this.
  if (t.curve_contrast >= 1) t.tone_contrast = 5;
  ApplyOverrides(param->effect, t);
  dl::engine_log(2, "mf_noisevar=%d,mf_difftor=%d", t.mf_noisevar, t.mf_difftor);
  dl::engine_log(2, "ai_intensity=%d,ai_intensity_low=%d", t.ai_intensity, t.ai_intensity_low);
  dl::engine_log(2, "bright_ness=%d,tone_length=%d,tone_contrast=%d", t.bright_ness, t.tone_length,
                 t.tone_contrast);
  return 0;
}

// Not repeatable on the same frames: a second call would add the offset again and reorder levels
// that are already in cell order.
void adjust_black_levels(std::vector<ODL_RAWImage>& frames, const NyxelHDR_Param* param) {
  const int mode = param->cameraMode;
  for (size_t i = 0; i < frames.size(); ++i) {
    ODL_RAWImage& f = frames[i];
    const int t = static_cast<int>(f.totalGain);
    const float I = f.ispGain;
    const int lx = f.lLuxIndex;
    int base[4];
    // A copy is needed because the write at the end stores to permuted positions and would
    // otherwise overwrite levels not yet read.
    std::copy(std::begin(f.lBlackLevel), std::end(f.lBlackLevel), base);
    float factor[4] = {1, 1, 1, 1};
    int d = 0;
    // Used as a divisor, so it is held at 1 or more; an ispGain under 2 would round to 0.
    const int quarter_isp = std::max(Nearest(I * 0.25), 1);
    if (mode == 1563 || mode == 1886 || mode == 1891 || mode == 1950 || mode == 1986 ||
        mode == 4099) {
      // At lux index 500 and gain 95, k is 45 / 10 = 4; an ispGain of 8 then halves it to an
      // offset of 2.
      const int k = lx > 480 ? (t >= 60 ? std::min((t - 50) / 10, 10) : 0)
                             : (t >= 70 ? std::min((t - 60) / 10, 10) : 0);
      d = k / quarter_isp;
      if (mode == 1950)
        for (int& b : base) b = (1024 + 3 * b) / 4;
    }
    if (mode != 1950) {
      if (mode == 1868) {
        if (param->camerastate == 2) {
          const bool bright = lx > 457;
          d = t < (bright ? 60 : 70) ? 0 : std::min((t - (bright ? 50 : 60)) / 10, 10);
        } else if (param->camerastate == 3) {
          d = t < 59 ? 0 : std::min((t - 50) / 9, 10);
        }
      } else if (mode == 1875) {
        const int u = Nearest(f.totalGain - 40);
        factor[0] = 1.5f;
        // Gain 70 and ispGain 4 give u = 30 and an offset of 6; the 1.5 factor makes that 9 for R
        // alone.
        d = u < 5 ? 0 : std::min(u / 5, 10) / quarter_isp;
      } else if (mode == 2028) {
        d = static_cast<int>(1.8f * I);
      } else if (mode == 1839 || mode == 1890) {
        if (mode == 1890)
          for (int& b : base) b = (b + 1024) / 2;
        if (lx >= 491) {
          const int k = static_cast<int>(0.125f * I);
          d = k < 2 ? 1 : std::min(k, 10);
        }
      } else if (mode == 1881) {
        // The one negative offset: an ispGain of 5.5 lowers the levels by 2, and the limit is 4.
        d = -static_cast<int>(std::min(std::max(I - 3.0f, 0.0f), 4.0f));
      } else if (mode == 1549 || mode == 1565) {
        factor[0] = factor[3] = 1.25f;
        d = Nearest(I / 4.5) + (lx >= 500 ? 2 : 0);
      }
      if ((mode == 1890 || mode == 1893) && f.totalGain >= 256) d += 2;
    }
    // Levels are read in channel order and stored by cell: for pattern 1, R goes to cell 1 and Gr
    // to cell 0. A pattern outside 0..3 is handled as pattern 0.
    const int* pos = kChannelPositions[f.bayer >= 0 && f.bayer <= 3 ? f.bayer : 0];
    for (int c = 0; c < 4; ++c) f.lBlackLevel[pos[c]] = base[c] + Nearest(factor[c] * d);
    dl::engine_log(2, "input[%d] blacklevel={%d,%d,%d,%d}", static_cast<int>(i), f.lBlackLevel[0],
                   f.lBlackLevel[1], f.lBlackLevel[2], f.lBlackLevel[3]);
  }
}
