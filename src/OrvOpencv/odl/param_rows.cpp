/*
 * Holds the tuning rules that belong to single camera modes or small groups of them. ApplyModeRow
 * finds the mode in a table and runs its rule on top of the defaults; ApplyStateThreeRows does the
 * same for camera state 3, on top of what StateThreeRule has set. A rule writes only the fields it
 * changes, so the rest keep their earlier values. Within a rule, later lines often replace earlier
 * ones for bright scenes or faces, which makes the statement order part of the result.
 */
#include "OrvOpencv/odl/param_rows.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace dl::tuning {
namespace {

// Truncates before capping: G 11 with 50 added is 77.5 and gives 77, and a cap of 87 is reached at
// G 15.
int Ai25(const Scene& s, int add, int cap) {
  return std::min(static_cast<int>(2.5 * s.G + add), cap);
}
// The cap applies to the sum, not to the gain term: G 45 with divisor 10 and 2 added is 6.5 and
// gives 6.
int Difftor(const Scene& s, double div, double add, double cap) {
  return static_cast<int>(std::min(s.G / div + add, cap));
}
// Gain 100 with divisor 10000 and a shutter ratio of 2 gives 0.01 * 2 + 0.01 = 0.03. As the ratio
// is at most 3, the result stays within 0.055.
float BlobRatio(const Scene& s, float div) { return std::min(s.Gf / div, 0.015f) * s.R + 0.01f; }
// Exactly 1 without a face. With one, an A of 4, divisor 40 and 1.08 added give 2 / 40 + 1.08 =
// 1.13.
float FaceGamma(const Scene& s, float div, float add) {
  return s.F ? std::log2(s.A) / div + add : 1.0f;
}

void Modes1548(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  // This ramp counts up to G 256, where it gives 20 - 12 = 8; from 257 the block below sets 0.
  t.tone_length = s.G < 300 ? 20 - s.G / 20 : 5;
  t.hl_blob_ratio = 0.01f;
  if (s.G >= 17) r.prep.lsc_adjust.ratio = 0.8f;
  if (s.G >= 257) {
    r.prep.lsc_adjust.ratio = 0.5f;
    t.tone_length = 0;
    // Lux index 500 gives -20; the value stays between -10 and -40.
    t.bright_ness = std::max(std::min(480 - s.L, -10), -40);
    t.hl_blob_ratio = std::min(s.Gf / 15000, 0.015f) + 0.01f;
  }
  r.prep.sharpness_ratio = 1.01f;
  if (r.p.cameraMode == 1562) t.hl_level = s.F ? 200 : 148;
}

void Modes1549(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.mf_difftor = Difftor(s, 10.0, 2, 20);
  t.tone_param = 10;
  t.ai_intensity = Ai25(s, 50, 90);
  t.ghost_thresh = std::min(s.G / 20, 11) + 12;
  // G 50 gives -10. The lux test at the end replaces this value from 420 on, so it holds for
  // darker scenes only.
  t.bright_ness = 30 - s.G > 1 ? 0 : (30 - s.G) / 2;
  r.prep.sharpness_ratio = 1.01f;
  // -10 up to lux index 430, then one step per unit down to -50 at 470, where the constant takes
  // over.
  if (s.L >= 420) t.bright_ness = s.L > 470 ? -50 : std::min(420 - s.L, -10);
}

void Modes1839(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  const bool F = s.F;
  t.demosaic_gain = 2.24f;
  t.face_mode = 1;
  t.sky_strength = 0.4f;
  t.ai_intensity = std::min(2 * s.G + 40, 80);
  t.bright_ness = 0;
  if (s.G >= 300) {
    t.tone_length = 20;
    t.tone_contrast = 15;
  } else {
    t.tone_length = 40 - s.G / 15;
    t.tone_contrast = s.G < 150 ? 30 - s.G / 10 : 15;
  }
  r.prep.lsc_adjust.ratio = 1.0f;
  t.curve_highlight = s.L > 420 ? 25 : 15;
  t.tone_param = 30;
  r.prep.select_slack = 2;
  t.lowlow_ghost_limit = 0.07f;
  // Being at least 1, this makes config_params set tone_contrast to 5 after the rules have run.
  t.curve_contrast = F ? 8 : 12;
  // The face variant starts lower but has the higher cap: gain 16 gives 68 with a face and 73
  // without, gain 30 gives 80 and 75.
  t.ai_intensity = F ? std::min(static_cast<int>(1.75f * s.Gf + 40), 80)
                     : std::min(static_cast<int>(1.75f * s.Gf + 45), 75);
  if (r.p.cameraMode == 1890) {
    t.hdr_boost_flag = t.hdr_tone_flag = 1;
    if (r.p.use_hta >= 1 && s.L >= 211 && s.L <= 460) {
      r.prep.lsc_adjust.factor[0] = 1.006f;
      r.prep.lsc_adjust.factor[3] = 1.02f;
    }
  }
  if (F) {
    t.tone_contrast = 20;
    t.tone_length = 20;
    t.tone_param = 20;
  }
  // Placed after the face block so that in bright scenes its tone length also applies to shots
  // with faces.
  if (s.L > 479) {
    t.bright_ness = s.L < 531 ? std::min(510 - s.L, 0) : -20;
    t.tone_length = s.L < 510 ? 20 : 12;
  }
  // Adds to the value chosen above, so it has to come last. Without a face, lux index 520 gives
  // -10 + 15 = 5; with a face and an A of 2 it gives -10 - 25 = -35.
  t.bright_ness += F ? -static_cast<int>(20 * std::log2(s.A)) - 5 : 15;
  // Lux indices 460 to 469 fall back to 2, the same as below 381.
  t.hl_boost = s.L >= 381 && s.L <= 459 ? 4.0f : (s.L < 470 ? 2.0f : 1.5f);
  t.ai_intensity_low = std::min(2 * s.G, 40) + 50;
  t.wavelet_strength = std::clamp((s.T0 - 0.4f) * 5 / 15, 0.15f, 4.0f);
  t.hl_level = F ? 192 : 170;
  t.face_gamma = FaceGamma(s, 40, 1.08f);
  t.range_scale = s.L < 460 ? 40000.0f : 1000.0f;
  t.face_gamma_exp = 0.45f;
}

void Mode1853(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.ai_intensity = Ai25(s, 50, 87);
  t.ghost_thresh = std::min(s.G / 15, 10) + 13;
  // Gain 75 gives 0.03 + 0.01 = 0.04; up to G 64 the default ratio stays.
  if (s.G >= 65) t.hl_blob_ratio = std::min(s.Gf / 2500, 0.04f) + 0.01f;
  t.mf_difftor = Difftor(s, 10.0, 2, 20);
  t.tone_param = 50;
  // The product is formed before the division, so G 20 gives -40 / 3 = -13; the floor is reached
  // at G 45.
  t.bright_ness = std::max(-2 * s.G / 3, -30);
  // From lux index 410 the scene's brightness replaces the gain-based value: 430 gives -30, and
  // -50 is reached at 450.
  if (s.L >= 410) t.bright_ness = s.L < 451 ? std::min(400 - s.L, -10) : -50;
  t.tone_length = s.G < 40 ? 5 - s.G / 10 : 1;
}

// The part that mode 1875 shares with 1865.
void Shared1865(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.mf_difftor = Difftor(s, 10.0, 2, 20);
  t.tone_param = 50;
  t.ai_intensity = Ai25(s, 50, 90);
  t.ghost_thresh = std::min(s.G / 15, 13) + 12;
  t.tone_length = s.G < 160 ? 10 - s.G / 20 : 2;
  t.bright_ness = 0;
  if (s.L >= 420) t.bright_ness = s.L < 471 ? std::min(420 - s.L, -10) : -50;
}

void Mode1865(Rule& r) {
  Shared1865(r);
  // Falls with the lux index: 360 and below give 0.85, 400 gives 0.65, and 510 and above give 0.1.
  r.prep.lsc_adjust.ratio = std::clamp((static_cast<float>(r.s.L) - 330) / -200 + 1, 0.1f, 0.85f);
}

void Mode1875(Rule& r) {
  Shared1865(r);
  // Must follow the shared part, which sets its own tone length: G 40 keeps 8, G 41 drops to 2.
  if (r.s.G >= 41) r.t.tone_length = 2;
  // Depends on gain where mode 1865 depends on the lux index: gain 45 gives 0.5, and 0.1 is
  // reached at 57.
  r.prep.lsc_adjust.ratio = std::clamp((r.s.Gf - 30) / -30 + 1, 0.1f, 0.85f);
}

void Modes1871(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.ai_intensity = static_cast<int>(std::min(1.5 * s.G + 50, 80.0));
  t.mf_noisevar = static_cast<int>(std::min(0.5 * s.G + 30, 100.0));
  t.mf_difftor = Difftor(s, 15.0, 5, 20);
  t.bright_ness = -(s.G / 3);
  if (s.L >= 420) {
    // Reaches -70 at lux index 480, so there is no jump at 481.
    t.bright_ness = s.L < 481 ? std::min(410 - s.L, -10) : -70;
    t.tone_length = 5;
  }
  // Taken off after the lux rule, so a face can bring the value to -85.
  if (s.F) t.bright_ness -= 15;
}

void Mode1885(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.sky_strength = 0.5f;
  t.tone_contrast = 20;
  // The first case starts above lux index 540.
  t.bright_ness = 490 - s.L < -50 ? -30 : B0(s) + 20;
  t.ai_intensity = static_cast<int>(std::min(1.5f * s.Gf + 40, 75.0f));
  t.tone_param = 65;
  t.tone_length = s.G < 200 ? 30 - s.G / 10 : 10;
  // Replaces the three values just set instead of adjusting them, so the -30 for very bright
  // scenes does not apply to faces.
  if (s.F) {
    t.bright_ness = B(s);
    t.tone_contrast = 10;
    t.tone_length = s.G < 150 ? 20 - s.G / 15 : 10;
  }
}

void Mode1886(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.tone_param = 50;
  t.ai_intensity = Ai25(s, 50, 87);
  t.mf_difftor = Difftor(s, 10.0, 3, 20);
  t.ghost_thresh = std::min(s.G / 20, 10) + 13;
  r.prep.sharpness_ratio = 1.01f;
  t.hl_blob_ratio = BlobRatio(s, 10000);
  t.bright_ness = s.L >= 460 ? (s.L < 481 ? std::min(440 - s.L, -10) : -40) : Q(s) + 10;
  t.tone_length = s.G < 160 ? 18 - s.G / 10 : 2;
  if (s.F) {
    t.bright_ness = Q(s) - 40;
    // With a face the range is -40 at lux index 460 to 480, then down to -60 at 500.
    if (s.L >= 460) t.bright_ness = s.L > 500 ? -60 : std::min(440 - s.L, -40);
  }
}

void Mode1900(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.tone_param = 50;
  t.ai_intensity = Ai25(s, 50, 87);
  t.ghost_thresh = std::min(s.G / 20, 10) + 13;
  t.mf_difftor = Difftor(s, 10.0, 3, 20);
  t.hl_blob_ratio = BlobRatio(s, 10000);
  r.prep.lsc_adjust.mode = 1;
  if (s.L > 429) {
    t.tone_length = s.G < 130 ? 15 - s.G / 10 : 2;
    t.bright_ness = Q(s);
    if (s.L >= 460) t.bright_ness = s.L < 481 ? std::min(440 - s.L, -10) : -40;
  } else {
    t.bright_ness = Q(s) + 10;
    t.tone_length = s.G < 280 ? 30 - s.G / 10 : 2;
  }
  // Replaces the mode picked by the defaults, including super-resolution when that was requested.
  if (s.F) t.mf_mode = 1;
  // ApplyStateThreeRows writes slightly higher values to the same two factors in camera state 3.
  r.prep.lsc_adjust.factor[1] = r.prep.lsc_adjust.factor[2] = s.L < 331 ? 0.975f : 0.955f;
}

void Mode1917(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.lowlow_ghost_limit = 0.08f;
  const float m = std::min(s.Gf / 150000, 0.015f);
  // Gain 150 gives m = 0.001, and a shutter ratio of 2 then makes 0.012. Up to G 100 the ratio is
  // ignored and the base is smaller.
  t.hl_blob_ratio = s.G > 100 ? m * s.R + 0.01f : m + 0.004f;
  if (r.p.use_hta >= 1 && s.L >= 201 && s.L <= 549) {
    r.prep.lsc_adjust.factor[0] = 1.004f;
    r.prep.lsc_adjust.factor[3] = 1.018f;
  }
  t.bright_ness = std::max(std::min(500 - s.L, 0), -20);
  t.tone_contrast = 20;
  t.tone_length = s.G < 260 ? 25 - s.G / 20 : 12;
}

void Mode2028(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  // G 10 gives 70 at lux index 400 and 75 at 401; the highest result is 97.
  t.ai_intensity = std::min(2 * s.G, 42) + (s.L >= 401 ? 55 : 50);
  t.hl_level = s.F ? 210 : 170;
  t.face_gamma = FaceGamma(s, 40, 1.08f);
  t.range_scale = s.L < 460 ? 40000.0f : 1000.0f;
  r.prep.lsc_adjust.ratio = 1.0f;
  t.tone_contrast = 5;
  t.tone_length = s.G < 120 ? 20 - s.G / 10 : 8;
  if (s.G >= 87) {
    r.prep.lsc_adjust.factor[0] = 0.97f;
    t.hl_boost = 0.5f;
  }
  t.face_gamma_exp = 0.45f;
  t.face_color_strength = 1.0f;
  t.wavelet_strength = std::clamp((2.5f * s.T0 + 10) / 15, 0.25f, 4.0f);
}

void Modes2313(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.tone_length = s.G < 240 ? 30 - s.G / 10 : 6;
  r.prep.lsc_adjust.factor[0] = 1.005f;
  // Without the use_hta setting, factor 3 keeps its default while factor 0 is still changed.
  if (r.p.use_hta >= 1) r.prep.lsc_adjust.factor[3] = s.L >= 251 && s.L <= 399 ? 1.022f : 1.015f;
  if (s.F)
    t.bright_ness = B(s) + 10;
  else
    t.bright_ness = B(s) + (r.p.cameraMode == 2313 ? -10 : 5);
}

// A braced list does not own its values: its array lives as long as the static table it
// initialises, and a copied row merely points to the same array.
struct ModeRow {
  std::initializer_list<int> modes;
  void (*apply)(Rule&);
};

// A mode may appear once, since the search stops at the first match. Modes listed in
// kCommonRuleModes never get here, so a row for one of them would have no effect.
const ModeRow kModeRows[] = {
    {{1548, 1562, 1564}, Modes1548},
    {{1549, 1565}, Modes1549},
    {{1828}, [](Rule& r) { r.t.ai_intensity = std::min(2 * r.s.G, 25) + 50; }},
    {{1839, 1890, 1893}, Modes1839},
    {{1841},
     [](Rule& r) {
       r.t.ai_intensity = std::min(2 * r.s.G, 30) + 50;
       // Lux index 500 gives -40, and 530 gives -70, which joins the constant above it. Below 460
       // the default brightness stays.
       if (r.s.L >= 460) r.t.bright_ness = r.s.L > 530 ? -70 : std::min(460 - r.s.L, 0);
     }},
    {{1844},
     [](Rule& r) {
       if (r.s.G >= 192 && r.s.L >= 460)
         r.t.bright_ness = r.s.L > 510 ? -50 : std::min(460 - r.s.L, 0);
     }},
    {{1847},
     [](Rule& r) {
       r.t.bright_ness = -10;
       r.t.ai_intensity = std::min(2 * r.s.G, 32) + 50;
       r.t.mf_difftor = Difftor(r.s, 15.0, 0, 20);
     }},
    {{1851},
     [](Rule& r) {
       r.t.bright_ness = 20;
       r.t.ai_intensity = std::min(2 * r.s.G, 40) + 50;
       r.t.tone_length = 10;
     }},
    {{1853}, Mode1853},
    {{1854, 1856}, [](Rule& r) { r.t.ai_intensity = std::min(2 * r.s.G, 38) + 50; }},
    {{1864},
     [](Rule& r) {
       r.t.ai_intensity = static_cast<int>(std::min(2.5 * r.s.G + 60, 87.0));
       if (r.s.L < 400) r.t.bright_ness = 20;
     }},
    {{1865}, Mode1865},
    {{1867},
     [](Rule& r) {
       r.prep.sharpness_ratio = 1.01f;
       r.t.face_gamma = 1.05f;
       r.t.tone_length = r.s.G < 225 ? 23 - r.s.G / 15 : 8;
     }},
    {{1869},
     [](Rule& r) {
       r.t.ai_intensity = std::min(2 * r.s.G + 40, 85);
       r.t.mf_difftor = Difftor(r.s, 20.0, 0, 25);
       r.t.bright_ness = 0;
     }},
    {{1871, 1881}, Modes1871},
    {{1875}, Mode1875},
    {{1882},
     [](Rule& r) {
       const int k = 320 - 2 * r.s.G;
       // The division truncates toward zero: G 146 gives 28 / 30 - 20 = -20, and G 200 gives -80 /
       // 30 - 20 = -22.
       r.t.bright_ness = k < 30 ? k / 30 - 20 : -20;
       // Gain 228 gives 0.5; the limits 0.95 and 0.1 are met at 174 and 276.
       r.prep.lsc_adjust.ratio = std::clamp((r.s.Gf - 168) / -120 + 1, 0.1f, 0.95f);
       r.t.ai_intensity = static_cast<int>(std::min(1.5 * r.s.G + 40, 75.0));
     }},
    {{1885}, Mode1885},
    {{1886}, Mode1886},
    {{1892},
     [](Rule& r) {
       r.prep.select_min_frames = 3;
       r.prep.select_slack = 2;
       r.t.ghost_ratio_limit = 0.32f;
       r.t.ai_intensity = std::min(2 * r.s.G + 40, 80);
       r.t.hl_boost = r.s.L < 480 && r.s.S > 36 ? 4.0f : 2.0f;
       r.t.tone_param = r.s.F ? 10 : 20;
     }},
    {{1900}, Mode1900},
    {{1912},
     [](Rule& r) {
       r.t.bright_ness = B(r.s) + 13;
       r.t.tone_length = Lt(r.s) + 10;
     }},
    {{1914},
     [](Rule& r) {
       r.t.ai_intensity = std::min(2 * r.s.G, 32) + 50;
       r.t.bright_ness = B(r.s) + 8;
       // G 130 gives 0.8 and the floor is met at 175; up to 100 the default ratio stays.
       if (r.s.G >= 101) r.prep.lsc_adjust.ratio = std::max((r.s.G - 100) / -150.0f + 1, 0.5f);
     }},
    {{1917}, Mode1917},
    {{1918},
     [](Rule& r) {
       r.t.mf_difftor = Difftor(r.s, 10.0, 5, 20);
       r.t.mf_noisevar = std::min(r.s.G, 75) + 25;
       r.t.mf_noise_scale = std::max(static_cast<float>(r.s.G - 36) / 100, 0.0f) + 4.0f;
       r.t.bright_ness = std::max(B(r.s), -25);
     }},
    {{1921},
     [](Rule& r) {
       r.t.dark_blob_ratio = std::max(static_cast<float>(r.s.L - 500) / -250 + 0.95f, 0.4f);
     }},
    {{1977}, [](Rule& r) { r.t.hl_ghost_limit = 0.1f; }},
    {{2001},
     [](Rule& r) {
       r.t.ev_scale_low = 0.5f;
       // G 64 gives 32 / 64 + 1 = 1.5. With a face the default of 2 stays.
       if (!r.s.F) r.t.ev_scale_high = std::clamp((r.s.G - 32) * 0.015625f + 1, 1.2f, 2.0f);
     }},
    {{2028}, Mode2028},
    {{2306}, [](Rule& r) { r.t.ai_intensity = std::min(3 * r.s.G, 30) + 60; }},
    {{2310},
     [](Rule& r) {
       r.prep.select_min_frames = 3;
       r.prep.select_slack = 3;
     }},
    {{2313, 2320}, Modes2313},
    {{2314},
     [](Rule& r) {
       r.t.mf_mode = 3;
       if (!r.s.F) r.t.bright_ness = B(r.s) + 10;
     }},
    {{4352},
     [](Rule& r) {
       r.t.bright_ness = -10;
       r.t.ai_intensity = static_cast<int>(std::min(2.5 * r.s.G + 45, 85.0));
       // Uses the second frame's gain, not the brightest one's: 10 gives 25 + 50 = 75.
       // config_params replaces it with 100 in camera state 1 or scene mode 6.
       r.t.ai_intensity_low = std::min(static_cast<int>(2.5f * r.s.T1), 40) + 50;
     }},
    {{4353}, [](Rule& r) { r.t.hl_boost = r.s.L >= 441 && r.s.L <= 519 ? 4.0f : 2.0f; }},
};

// Written over StateThreeRule's values in layers: general, then bright scene, then high gain, then
// face. The face layer comes last and so decides brightness and tone length whenever a face is
// present.
void State3Modes1890(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  t.tone_param = 30;
  t.hl_level = 200;
  t.bright_ness = 5;
  t.curve_contrast = s.F ? 8 : 10;
  t.tone_length = std::max(10 - s.G / 15, 6);
  t.tone_limit = 18;
  t.face_gamma_exp = 0.3f;
  t.sky_strength = 0.4f;
  if (s.L >= 420) {
    t.sky_strength = 0.3f;
    // Lux index 420 gives 8, and 0 is reached at 460.
    t.tone_length = std::max(10 - (s.L - 410) / 5, 0);
    t.hl_level = 180;
    if (s.L < 480) r.prep.lsc_adjust.ratio = 1.2f;
  }
  if (s.G >= 101) t.bright_ness = 10;
  if (s.F) {
    t.tone_contrast = 15;
    t.tone_param = 10;
    t.tone_length = std::min(s.G / 20, 7) + 5;
    t.face_gamma = std::log2(s.A) / 50 + 1.13f;
    // Lux index 450 with an A of 2 gives 5 - 13 = -8.
    t.bright_ness = std::clamp((s.L - 400) / 10, 0, 8) - static_cast<int>(13 * std::log2(s.A));
  }
}

}  // namespace

// False means that no row matched and nothing was changed.
bool ApplyModeRow(Rule& r) {
  for (const ModeRow& row : kModeRows)
    for (int mode : row.modes)
      if (mode == r.p.cameraMode) {
        row.apply(r);
        return true;
      }
  return false;
}

// Works in two passes. A return in the first keeps a mode out of the second, while a mode named in
// neither keeps StateThreeRule's values.
void ApplyStateThreeRows(Rule& r) {
  const Scene& s = r.s;
  NyxelTuning& t = r.t;
  switch (r.p.cameraMode) {
    case 1882:
      t.bright_ness = 5;
      t.tone_contrast = 20;
      t.tone_length = 1;
      return;
    case 1885:
      t.bright_ness = s.F ? -15 : 0;
      t.tone_contrast = s.F ? 10 : 20;
      t.tone_length = 5;
      return;
    case 1886:
      t.tone_contrast = s.F ? 10 : 15;
      t.tone_length = 3;
      if (s.F) t.bright_ness = -30;
      return;
    case 1890:
    case 1893:
      State3Modes1890(r);
      break;
    default:
      break;
  }
  if (r.p.cameraMode == 1891 && s.L <= 399) {
    // G 72 gives 6; any result below 6 becomes 5, which also keeps high gains from going negative.
    t.tone_length = 15 - s.G / 8;
    if (t.tone_length < 6) t.tone_length = 5;
    return;
  }
  switch (r.p.cameraMode) {
    case 1899:
      t.bright_ness = 0;
      t.tone_length = 8;
      break;
    case 1900:
      r.prep.lsc_adjust.factor[1] = r.prep.lsc_adjust.factor[2] = s.L < 331 ? 0.98f : 0.96f;
      break;
    case 1950:
      t.sky_strength = 0.3f;
      break;
    case 1998:
      t.fusion_gain_low = 0.65f;
      break;
    case 2001:
      t.mf_noisevar = static_cast<int>(std::min(0.5 * s.G + 30, 100.0));
      t.mf_difftor = Difftor(s, 15.0, 5, 20);
      t.hl_level = s.F ? 192 : 148;
      if (s.G < 32) t.tone_limit = 10;
      break;
    case 2021:
      t.fusion_gain_low = 0.78f;
      t.fusion_gain_high = 0.75f;
      break;
    case 2028:
      t.tone_length = 5;
      t.bright_ness = 15;
      // Sets the intensity afresh, so the 8 that StateThreeRule subtracted does not count for this
      // mode.
      t.ai_intensity = std::min(2 * s.G, 35) + 55;
      break;
    default:
      break;
  }
}

}  // namespace dl::tuning
