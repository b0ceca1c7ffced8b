// The driver's stages one at a time: crop rules, gains, black levels, tuning and the fusion's
// refusal, each against the numbers it must give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "OrvOpencv/odl/frame_prep.h"
#include "OrvOpencv/odl/fusion_drivers.h"
#include "OrvOpencv/odl/mf_dispatch.h"
#include "OrvOpencv/odl/param_config.h"
#include "OrvOpencv/odl/raw_hdr.h"
#include "OrvOpencv/odl/roi.h"
#include "common/status.h"
#include "engine_fixture.h"

namespace dl::test {
namespace {

void ExpectRect(const OrvRect& r, const OrvRect& want) {
  EXPECT_EQ(r.left, want.left);
  EXPECT_EQ(r.top, want.top);
  EXPECT_EQ(r.right, want.right);
  EXPECT_EQ(r.bottom, want.bottom);
}

TEST(Stages, MergeRectangleNarrowsTheCropOnlyWhenItIsAnArea) {
  struct Case {
    OrvRect merged, want;
  };
  const Case cases[] = {
      {{8, 8, 4000, 3000}, {12, 12, 3996, 2996}},
      {{0, 0, 0, 0}, {0, 0, 4008, 3008}},         // a failed merge writes nothing
      {{-8, 0, 4000, 3000}, {0, 0, 4008, 3008}},  // outside the frame
  };
  for (const Case& c : cases) {
    OrvRect crop{0, 0, 4008, 3008};
    NarrowCrop(&crop, c.merged, 4008, 3008);
    ExpectRect(crop, c.want);
  }
}

TEST(Stages, RegionNarrowsTheShadingGridAndClampsTheFaces) {
  // The middle half of the frame takes the 17 x 13 grid's nodes 4..12 across and 3..9 down.
  EngineRun run(SmallBurst({0, 0}), 0);
  run.param.roi_rect = {64, 48, 192, 144};
  run.param.width = 128;
  run.param.height = 96;
  for (int k = 0; k < 4; ++k)
    for (int n = 0; n < 17 * 13; ++n)
      run.param.lsc_table.flscTable[k][n] = static_cast<float>(1000 * k + n);
  run.faces[0] = {40, 100, 120, 200};  // reaches out of the region to the left and below
  run.param.face_info.lFaceNum = 1;
  PixdOffscreen out = OffscreenOf(run.burst, run.burst.frames[0].raw);
  out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(run.output.samples.data());
  out.pi32Pitch[0] = 2 * run.output.pitch;
  cv::Mat packed;
  ASSERT_EQ(get_rawimages_roi(run.frames, out, packed, &run.param), kOk);

  const LscTable& lsc = run.param.lsc_table;
  ASSERT_EQ(lsc.lsc_w, 9);
  ASSERT_EQ(lsc.lsc_h, 7);
  for (int k = 0; k < 4; ++k)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x)
        EXPECT_EQ(lsc.flscTable[k][y * 9 + x], 1000 * k + (y + 3) * 17 + x + 4) << x << ", " << y;
  ExpectRect(run.faces[0], {0, 52, 56, 96});
  EXPECT_EQ(packed.size(), cv::Size(128, 96));
}

TEST(Stages, FailedBurstMergeKeepsTheCrop) {
  // 64 x 64 frames pass the library's alignment and are too small for its merge grid.
  EngineRun run(SmallBurst({0, 0, 0}, 64, 64), 0);
  cv::Mat output(64, 64, CV_16SC1, cv::Scalar(0));
  const cv::Mat unit_gains(64, 64, CV_16UC1, cv::Scalar(1024));
  cv::Mat no_bgr;
  NyxelTuning tuning{};
  run.param.crop_rect = {0, 0, 64, 64};
  const int status = muliti_frames_denoise(nullptr, run.frames, output, no_bgr, kMfBurstHdr, 3,
                                           unit_gains, &run.param, tuning, nullptr, nullptr);
  EXPECT_NE(status, kOk);
  ExpectRect(run.param.crop_rect, {0, 0, 64, 64});
}

// 14-bit records of one exposure each, all over `buffer`.
std::vector<ODL_RAWImage> ExposureRecords(uint16_t* buffer, int width, int height,
                                          std::initializer_list<float> evs) {
  std::vector<ODL_RAWImage> frames;
  for (float ev : evs) {
    ODL_RAWImage f{};
    f.data = buffer;
    f.i32Width = width;
    f.i32Height = height;
    f.step = 2 * width;
    f.depth = 14;
    f.ev = ev;
    frames.push_back(f);
  }
  return frames;
}

// Exposures of 4000 x 3000 over one shared buffer: the warp's crop only reads their size.
struct WarpSet {
  std::vector<uint16_t> buffer = std::vector<uint16_t>(4000 * 3000);
  std::vector<ODL_RAWImage> frames;
  NyxelTuning tuning{};
  WarpSet() : frames(ExposureRecords(buffer.data(), 4000, 3000, {-4.0f, -2.0f, 0.0f})) {}
};

TEST(Stages, RawWarpCutsWhatEveryExposureLacksWithinItsLimits) {
  struct Case {
    ValidRect valid;
    OrvRect want;
  };
  const Case cases[] = {
      {{3, 1, 997, 749}, {20, 6, 3980, 2994}},
      {{100, 100, 900, 650}, {240, 180, 3760, 2820}},
  };
  for (const Case& c : cases) {
    WarpSet set;
    RAW_HDR hdr(set.frames, 0, 1, nullptr, set.tuning);
    EXPECT_EQ(hdr.thumb_w, 1000);
    EXPECT_EQ(hdr.thumb_h, 750);
    for (ValidRect& v : hdr.valid_rects) v = c.valid;
    std::vector<ODL_RAWImage> merged{set.frames.back()};
    OrvRect crop{0, 0, 4000, 3000};
    raw_warp(hdr, set.frames, merged, 1, &crop);
    ExpectRect(crop, c.want);
    // One frame left to merge leaves no spare buffer among the frames: the warp makes one.
    ASSERT_GT(hdr.frames.size(), 3u);
    EXPECT_EQ(hdr.frames[3].size(), cv::Size(4000, 3000));
  }
}

TEST(Stages, ApplyGainClampsWithoutOverflow) {
  struct Case {
    float gain;
    int bits;
    uint16_t in, out;
  };
  const Case cases[] = {
      {1.5f, 14, 12000, 16383},
      {1.5f, 14, 1000, 1500},
      {1048576.0f, 16, 65535, 65535},  // 2^20: the product needs 37 bits
      {0.25f, 14, 1001, 250},
  };
  for (const Case& c : cases) {
    cv::Mat m(2, 3, CV_16UC1, cv::Scalar(c.in));
    apply_gain(m, m, c.bits, c.gain);
    EXPECT_EQ(m.at<uint16_t>(1, 2), c.out) << c.gain << " " << c.in;
  }
}

TEST(Stages, CumulativeHistogramOfAFlatImage) {
  float hist[256];
  getImhist(cv::Mat(5, 7, CV_8UC1, cv::Scalar(7)), hist);
  for (int i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(hist[i], i < 7 ? 0.0f : 1.0f) << i;
}

TEST(Stages, BlackLevelsMoveToTheirCellPositions) {
  struct Case {
    int camera_mode, bayer;
    float isp_gain;
    int lux;
    std::array<int, 4> want;
  };
  const Case cases[] = {
      {2001, 1, 1.0f, 300, {65, 64, 67, 66}},  // GRBG, no offset
      {1549, 0, 9.0f, 500, {69, 69, 70, 72}},  // d = 2 + 2, red and blue x 1.25
      {1549, 3, 9.0f, 300, {70, 68, 67, 67}},  // BGGR: blue first; d = 2, 3 for red and blue
  };
  for (const Case& c : cases) {
    ODL_RAWImage f{};
    f.bayer = c.bayer;
    f.ispGain = c.isp_gain;
    f.totalGain = 16;
    f.lLuxIndex = c.lux;
    const int32_t base[4] = {64, 65, 66, 67};
    std::copy(std::begin(base), std::end(base), f.lBlackLevel);
    std::vector<ODL_RAWImage> frames{f};
    NyxelHDR_Param p{};
    p.cameraMode = c.camera_mode;
    adjust_black_levels(frames, &p);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(frames[0].lBlackLevel[q], c.want[q]) << c.camera_mode;
  }
}

struct Tuned {
  NyxelTuning t{};
  PrepTuning prep{};
  NyxelHDR_Param p{};
  std::vector<ODL_RAWImage> frames = std::vector<ODL_RAWImage>(3);
  OrvRect face{10, 10, 50, 50};
  Tuned(int camera_mode, int camera_state, int lux, float gain) {
    p.cameraMode = camera_mode;
    p.camerastate = camera_state;
    for (ODL_RAWImage& f : frames) {
      f.totalGain = f.sensorGain = gain;
      f.shutter = 0.05f;
      f.lLuxIndex = lux;
      f.adrcGain = 1.0f;
    }
    p.face_info = {0, &face, nullptr};
  }
  void Run() { config_params(&p, &t, frames, &prep); }
};

TEST(Stages, TuningRulesAndOverrides) {
  {
    Tuned k(1829, 2, 300, 16);  // a camera mode without rules keeps the defaults
    k.Run();
    EXPECT_EQ(k.t.tone_length, 15 - 16 / 20);
    EXPECT_EQ(k.t.ai_intensity, 2 * 16 + 40);
    EXPECT_EQ(k.t.mf_mode, 0);
    EXPECT_FLOAT_EQ(k.prep.sharpness_ratio, 1.02f);
  }
  {
    Tuned k(1868, 3, 430, 16);  // the state-3 rule has the last word
    k.Run();
    EXPECT_EQ(k.t.bright_ness, -15);
  }
  {
    Tuned k(2001, 4, 300, 16);
    k.p.face_info.lFaceNum = 1;
    k.Run();
    EXPECT_EQ(k.p.face_info.lFaceNum, 0);
    EXPECT_EQ(k.t.mf_mode, 0);
  }
  {
    Tuned k(2001, 2, 300, 16);
    k.p.effect = {1, -99, 0, 0, -100, 1, -100, -100, -100};
    k.Run();
    EXPECT_EQ(k.t.bright_ness, -99);   // -99 replaces
    EXPECT_EQ(k.t.tone_length, 15);    // -100 keeps the computed value
    EXPECT_EQ(k.t.curve_contrast, 1);  // the override comes after the contrast rule
    EXPECT_EQ(k.t.tone_contrast, 15);
    EXPECT_EQ(k.t.curve_highlight, 0);  // -100 keeps
  }
}

TEST(Stages, CameraModeRowsSetTheirFields) {
  struct Case {
    const char* what;
    int mode, state, lux;
    float gain;
    std::function<double(const Tuned&)> field;
    double want;
  };
  const Case cases[] = {
      {"1175 merges with the burst-HDR library", 1175, 2, 300, 16,
       [](const Tuned& k) { return k.t.mf_mode; }, 0},
      {"2314 merges by tile fusion", 2314, 2, 300, 16, [](const Tuned& k) { return k.t.mf_mode; },
       3},
      {"1892 keeps three frames", 1892, 2, 300, 16,
       [](const Tuned& k) { return k.prep.select_min_frames; }, 3},
      {"1853 at lux 420", 1853, 2, 420, 16, [](const Tuned& k) { return k.t.bright_ness; }, -20},
      {"1865 shading ratio", 1865, 2, 430, 16,
       [](const Tuned& k) { return k.prep.lsc_adjust.ratio; }, 0.5},
      {"common rule, dim scene", 1563, 2, 400, 16, [](const Tuned& k) { return k.t.tone_length; },
       30 - 16 / 10},
      {"G 65 scales the blob ratio by R", 1829, 2, 300, 65,
       [](const Tuned& k) { return k.t.hl_blob_ratio; }, 65.0f / 15000 * 1.0f + 0.01f},
      {"state 3 with 2001 at low gain", 2001, 3, 300, 16,
       [](const Tuned& k) { return k.t.tone_limit; }, 10},
      {"1890 in state 3", 1890, 3, 300, 16, [](const Tuned& k) { return k.t.tone_length; },
       10 - 16 / 15},
  };
  for (const Case& c : cases) {
    Tuned k(c.mode, c.state, c.lux, c.gain);
    k.Run();
    EXPECT_NEAR(c.field(k), c.want, 1e-6) << c.what;
  }
}

TEST(Stages, FusionIsRefusedForExposuresOfUnequalBrightness) {
  struct Case {
    int dark_lum, ref_lum;
    float hl_ghosts;
    bool refused;
  };
  const Case cases[] = {
      {100, 120, 0.0f, true},  {120, 100, 0.0f, true},   {100, 115, 0.0f, false},
      {100, 100, 0.24f, true}, {100, 100, 0.23f, false},
  };
  for (const Case& c : cases) {
    cv::Mat ref(8, 8, CV_16UC1, cv::Scalar(777)), dark(8, 8, CV_16UC1, cv::Scalar(5));
    std::vector<ODL_RAWImage> frames(2);
    for (int i = 0; i < 2; ++i) {
      cv::Mat& m = i == 0 ? dark : ref;
      frames[i].data = m.ptr<uint16_t>();
      frames[i].i32Width = frames[i].i32Height = 8;
      frames[i].step = 16;
      frames[i].depth = 14;
    }
    NyxelTuning tuning{};
    tuning.ghost_ratio_limit = 0.23f;
    RAW_HDR hdr(frames, 0, 0, nullptr, tuning);
    hdr.avg_lums = {c.dark_lum, c.ref_lum};
    hdr.ghost_hl_ratio = c.hl_ghosts;
    EXPECT_EQ(FusionRefused(hdr), c.refused)
        << c.dark_lum << " " << c.ref_lum << " " << c.hl_ghosts;
    if (!c.refused) continue;
    // A refused fusion leaves the merged reference as the result.
    cv::Mat output(8, 8, CV_16UC1, cv::Scalar(0)), lum;
    EXPECT_EQ(raw_hdr_fusion(hdr, frames[1], output, lum), kFusionRefused);
    EXPECT_EQ(output.at<uint16_t>(7, 7), 777);
  }
}

TEST(Stages, BlackFaceHasAFiniteGain) {
  std::vector<uint16_t> buffer(64 * 64);
  std::vector<ODL_RAWImage> frames(2);
  for (ODL_RAWImage& f : frames) {
    f.data = buffer.data();
    f.i32Width = f.i32Height = 64;
    f.step = 128;
    f.depth = 14;
  }
  OrvRect face{16, 16, 48, 48};
  int32_t orientation = 0;
  ODL_FACEINFO faces{1, &face, &orientation};
  RAW_HDR hdr(frames, 0, 1, &faces, NyxelTuning{});
  hdr.norm_grays = {cv::Mat(16, 16, CV_8UC1, cv::Scalar(0)),
                    cv::Mat(16, 16, CV_8UC1, cv::Scalar(0))};
  calc_face_adrcgain(hdr);
  EXPECT_TRUE(std::isfinite(hdr.face_drcgain));
  EXPECT_GE(hdr.face_drcgain, 1.0f);
  EXPECT_LE(hdr.face_drcgain, 1.35f);
}

TEST(Stages, ExposureSettingsMustAgreeWithTheirValues) {
  auto frame = [](float ev, float shutter) {
    ODL_RAWImage f{};
    f.ev = ev;
    f.shutter = shutter;
    f.sensorGain = 8;
    f.ispGain = 1;
    return f;
  };
  int distinct = 0, top = 0;
  EXPECT_EQ(check_input_exposure_setting({frame(-2, 0.0125f), frame(0, 0.05f), frame(0, 0.05f)},
                                         &distinct, &top),
            kOk);
  EXPECT_EQ(distinct, 2);
  EXPECT_EQ(top, 2);
  // Same declared exposure, a shutter 30 % shorter.
  EXPECT_EQ(check_input_exposure_setting({frame(-2, 0.0125f), frame(0, 0.05f), frame(0, 0.035f)},
                                         &distinct, &top),
            kInvalidArgument);
}

TEST(Stages, BrightFirstBurstIsReversedAndAccepted) {
  EngineRun run(SmallBurst({0, 0, 0, 0, -2, -4}), 0);
  ASSERT_EQ(run.Init(), 0);
  PreparedSets sets;
  EXPECT_EQ(preprocess(run.frames, &sets, 14, &run.param, nullptr, nullptr),
            PrepOutcome::kAccepted);
  EXPECT_LT(run.frames.front().ev, run.frames.back().ev);
  EXPECT_EQ(sets.hdr_count, 3);
  EXPECT_EQ(sets.hdr_inputs.size(), 3u);
  EXPECT_LE(sets.mf_count, 4);
  EXPECT_EQ(run.frames.front().depth, 14);
}

TEST(Stages, MiddleExposureMergeNarrowsTheCrop) {
  // Two frames at -2 EV make a middle group that is merged before the rest.
  BurstSettings settings = SmallBurst({-4, -2, -2, 0, 0, 0}, 512, 384);
  settings.max_shake = 4;
  EngineRun run(settings, 0);
  ASSERT_EQ(run.Init(), 0);
  PreparedSets sets;
  ASSERT_NE(preprocess(run.frames, &sets, 14, &run.param, nullptr, nullptr), PrepOutcome::kRefused);
  const OrvRect& crop = run.param.crop_rect;
  EXPECT_TRUE(crop.left > 0 || crop.top > 0 || crop.right < 512 || crop.bottom < 384);
}

// Three exposures of 64 x 48 over one buffer, as the HDR object receives them.
struct SmallHdr {
  std::vector<uint16_t> buffer = std::vector<uint16_t>(64 * 48);
  std::vector<ODL_RAWImage> frames;
  OrvRect face{8, 8, 40, 40};
  ODL_FACEINFO faces{0, &face, nullptr};
  explicit SmallHdr(float ev0)
      : frames(ExposureRecords(buffer.data(), 64, 48, {ev0, -2.0f, 0.0f})) {
    for (ODL_RAWImage& f : frames) {
      f.totalGain = 40;
      f.adrcGain = 1;
    }
  }
  RAW_HDR Make(int lux, int face_count, const NyxelTuning& tuning = {}) {
    frames.back().lLuxIndex = lux;
    faces.lFaceNum = face_count;
    return RAW_HDR(frames, 0, 1, &faces, tuning);
  }
};

TEST(Stages, WeightCurveCentresFollowTheDarkestExposureLuxAndFaces) {
  struct Case {
    float ev0;
    int lux, faces;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {-4.0f, 300, 0, {160, 155, 148, 118}}, {-6.0f, 400, 0, {148, 155, 136, 118}},
      {-5.5f, 300, 1, {152, 154, 150, 120}}, {-5.0f, 300, 1, {158, 156, 152, 120}},
      {-6.0f, 300, 1, {145, 148, 144, 120}}, {-6.2f, 300, 1, {138, 144, 140, 120}},
  };
  for (const Case& c : cases) {
    SmallHdr s(c.ev0);
    EXPECT_EQ(MidValues(s.Make(c.lux, c.faces)), c.want) << c.ev0 << " " << c.lux;
  }
}

TEST(Stages, LinearFusionOffsetOfADarkSceneWithoutFaces) {
  // G 40, H[70] 0.7, H[192] 0.95, H[224] 0.99, fusion_gain_low 0.8: d = 0, low 0.7, mid 0.25,
  // over 0.01, e = max(0.02 + 0.7 - 0.75, -0.1) = -0.03; b = min(e, 0.85 - 40 / 140) + 0.5.
  // Tone length: max(0, trunc((0.7 - 0.5 - 40 / 300) x 20)) = 1, plus trunc(10 x 0.7) for a
  // low share of at least 0.65 below gain 45.
  NyxelTuning t{};
  t.fusion_gain_low = 0.8f;
  t.fusion_gain_high = 0.9f;
  t.tone_limit = 100;
  SmallHdr s(-4.0f);
  RAW_HDR hdr = s.Make(300, 0, t);
  hdr.ref_total_gain = 40;
  hdr.ref_adrc_gain = 1;
  Histogram H;
  for (int i = 0; i < 256; ++i) H.h[i] = i < 70 ? 0.5f : i < 192 ? 0.7f : i < 224 ? 0.95f : 0.99f;
  H.h[255] = 1;
  EXPECT_NEAR(LinearToneParameters(hdr, H), -0.03f + 0.5f, 1e-5);
  EXPECT_EQ(hdr.tuning.tone_length, 1 + 7);
}

TEST(Stages, BurstMergeStrengthAndReferenceAnalysis) {
  struct Case {
    float sensor, isp, want;
  };
  // s = 1.5 - (sensor x ISP - 40) / 200, within [1.0, 1.5].
  for (const Case& c : {Case{8, 2, 1.5f}, Case{30, 2, 1.4f}, Case{100, 1, 1.2f}, Case{100, 2, 1.0f},
                        Case{1, 1, 1.5f}}) {
    ODL_RAWImage f{};
    f.sensorGain = c.sensor;
    f.ispGain = c.isp;
    EXPECT_FLOAT_EQ(MergeStrength(f), c.want) << c.sensor << " x " << c.isp;
  }
  ODL_RAWImage nan_gain{};
  nan_gain.sensorGain = std::nanf("");
  nan_gain.ispGain = 1;
  EXPECT_EQ(MergeStrength(nan_gain), 1.0f);
  for (int mode : {0, 5, 6}) EXPECT_EQ(ReferenceAnalysis(1, mode), 0);
  EXPECT_EQ(ReferenceAnalysis(2, 6), 0);
  EXPECT_EQ(ReferenceAnalysis(2, 5), 1);
  EXPECT_EQ(ReferenceAnalysis(3, 0), 1);
}

TEST(Stages, MultiFrameDenoiseCameraModeRules) {
  struct Case {
    int mode, lux, spatial;
    float csvar;
    int tilesize;
    float sensor;
  };
  const Case cases[] = {
      {2001, 300, 1, 4.0f, 32, 8.0f},   {2001, 451, 1, 8.0f, 64, 8.0f},
      {2001, 300, 0, 16.0f, 32, 8.0f},  {1175, 300, 1, 1.5f, 64, 8.0f},
      {1175, 900, 1, 1.5f, 64, 8.0f},   {1868, 300, 1, 8.0f, 64, 8.0f},
      {1853, 300, 1, 16.0f, 64, 16.0f}, {4099, 300, 1, 4.0f, 64, 8.0f},
  };
  for (const Case& c : cases) {
    kombra_param p{};
    p.tilesize = 32;
    p.sensorgain = 8.0f;
    KombraCameraRules(p, c.mode, c.lux, c.spatial);
    EXPECT_EQ(p.csvar, c.csvar) << c.mode << " lux " << c.lux;
    EXPECT_EQ(p.tilesize, c.tilesize) << c.mode << " lux " << c.lux;
    EXPECT_EQ(p.sensorgain, c.sensor) << c.mode;
  }
}

}  // namespace
}  // namespace dl::test
