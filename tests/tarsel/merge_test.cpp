// The burst merge against the bursts' ground truth.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "support/png.h"
#include "support/quality.h"
#include "support/scene.h"
#include "tarsel/handle.h"
#include "tarsel/run_burst.h"

namespace dl::test {
namespace {

BurstSettings SixShaken(int width, int height, bool moving) {
  BurstSettings s;
  s.width = width;
  s.height = height;
  s.evs = {0, 0, 0, 0, 0, 0};
  s.max_shake = 2;
  s.moving_object = moving;
  s.seed = moving ? 5 : 3;
  return s;
}

const std::vector<int> kSix = {0, 1, 2, 3, 4, 5};

// Squared error of `plane` against the reference frame's ground truth inside a rectangle.
double RegionMse(const Burst& b, const RawPlane& plane, int x0, int y0, int x1, int y1) {
  const RawPlane& truth = b.frames[b.reference].clean;
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double d = double(plane.At(x, y)) - truth.At(x, y);
      sum += d * d;
    }
  return sum / (double(x1 - x0) * (y1 - y0));
}

double RegionMean(const RawPlane& plane, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += plane.At(x, y);
  return sum / (double(x1 - x0) * (y1 - y0));
}

TEST(TarselMerge, IdenticalFramesAtUnityGainReturnTheReference) {
  for (auto [w, h] : {std::pair{800, 600}, std::pair{1004, 756}}) {
    BurstSettings s;
    s.width = w;
    s.height = h;
    s.gain = 1;
    s.evs = {0, 0, 0, 0};
    s.max_shake = 0;
    Burst b = MakeBurst(s);
    for (Frame& f : b.frames) f.raw = b.frames[0].raw;
    const TarselRun run = RunTarsel(b, {0, 1, 2, 3});
    ASSERT_EQ(run.status, 0) << w;
    EXPECT_TRUE(run.result.pixels == b.frames[0].raw.pixels) << w << " x " << h;
    // Every frame was weighed fully: the mean weight is 255 everywhere.
    EXPECT_EQ(*std::min_element(run.weights.begin(), run.weights.end()), 255);
    // Identity frames keep their whole thumbnail, (w / 8) * 2 pixels at a quarter of the size.
    EXPECT_EQ(run.valid.right, (w / 8) * 2 * 4);
    EXPECT_EQ(run.valid.bottom, (h / 8) * 2 * 4);
    TarselSettings third;
    third.reference = 2;
    EXPECT_TRUE(RunTarsel(b, {0, 1, 2, 3}, third).result.pixels == b.frames[0].raw.pixels);
  }
}

TEST(TarselMerge, DepthConversionShiftsAndLimits) {
  struct Case {
    int depth;
    uint16_t merged, expected;
  };
  for (const Case& c : {Case{10, 16383, 1023}, Case{10, 16, 1}, Case{10, 31, 1}, Case{10, 15, 0},
                        Case{12, 16383, 4095}, Case{12, 7, 1}, Case{12, 6, 1}, Case{12, 3, 0},
                        Case{14, 16383, 16383}, Case{14, 16385, 16383}, Case{14, 9, 9}}) {
    uint16_t px[2] = {c.merged, c.merged};
    PixdOffscreen out{};
    out.i32Width = 2;
    out.i32Height = 1;
    out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(px);
    out.pi32Pitch[0] = 4;
    tarsel::ToFrameDepth(out, c.depth);
    EXPECT_EQ(px[1], c.expected) << c.depth << "-bit " << c.merged;
  }
}

TEST(TarselMerge, ShiftWithRotationIsRecoveredWithinACell) {
  BurstSettings s = SixShaken(1280, 960, false);
  s.evs = {0, 0};
  s.max_shake = 6;
  s.max_rotation = M_PI / 180;
  Burst b = MakeBurst(s);
  const Shake shake = b.frames[1].shake;
  ASSERT_GT(std::abs(shake.angle), 0.2 * M_PI / 180);

  std::vector<PixdOffscreen> records = {OffscreenOf(b, b.frames[0].raw),
                                        OffscreenOf(b, b.frames[1].raw)};
  void* handle = nullptr;
  ASSERT_EQ(tarsel_init(nullptr, kTarselInitMode, &handle, 0, s.width, s.height), 0);
  TarselParam param{};
  for (uint32_t& k : param.u32BlackLevel) k = uint32_t(s.black_level);
  for (float& g : param.fCfaGain) g = 1.0f;
  param.fISPGain = 1.0f;
  ASSERT_EQ(tarsel_set_params(nullptr, handle, &param), 0);
  int32_t ref = 0;
  ASSERT_EQ(tarsel_preprocess(nullptr, handle, records.data(), 2, 0, 3, &ref, 0), 0);
  const float* m = static_cast<tarsel::TarselHandle*>(handle)->stTransform[1].m;
  // Frame pixel p sees reference pixel q = c + R (p - c) + d, so p = c + R^-1 (q - c - d).
  const double cx = s.width / 2.0, cy = s.height / 2.0, ca = std::cos(shake.angle),
               sa = std::sin(shake.angle);
  for (double qx : {100.0, 640.0, 1180.0})
    for (double qy : {100.0, 480.0, 860.0}) {
      const double ux = qx - cx - shake.dx, uy = qy - cy - shake.dy;
      const double px = cx + ca * ux + sa * uy, py = cy - sa * ux + ca * uy;
      // Cell c covers pixels 2c and 2c + 1, centred on 2c + 0.5.
      const double X = (qx - 0.5) / 2, Y = (qy - 0.5) / 2;
      const double w = m[6] * X + m[7] * Y + m[8];
      EXPECT_NEAR((m[0] * X + m[1] * Y + m[2]) / w, (px - 0.5) / 2, 1.0) << qx << ", " << qy;
      EXPECT_NEAR((m[3] * X + m[4] * Y + m[5]) / w, (py - 0.5) / 2, 1.0) << qx << ", " << qy;
    }
  EXPECT_EQ(tarsel_uninit(nullptr, nullptr, handle), 0);
}

TEST(TarselMerge, FramesAlignToTheChosenReference) {
  BurstSettings s = SixShaken(800, 600, false);
  s.evs = {0, 0, 0, 0, 0};
  s.max_shake = 4;
  Burst b = MakeBurst(s);
  // Frame 1 blurred: a 3 x 3 mean of each colour.
  RawPlane blurred = b.frames[1].raw;
  for (int y = 2; y < s.height - 2; ++y)
    for (int x = 2; x < s.width - 2; ++x) {
      int sum = 0;
      for (int j = -2; j <= 2; j += 2)
        for (int i = -2; i <= 2; i += 2) sum += b.frames[1].raw.At(x + i, y + j);
      blurred.pixels[size_t(y) * s.width + x] = uint16_t(sum / 9);
    }
  b.frames[1].raw = blurred;
  std::vector<PixdOffscreen> natural, blurred_first;
  for (Frame& f : b.frames) natural.push_back(OffscreenOf(b, f.raw));
  blurred_first = natural;
  std::swap(blurred_first[0], blurred_first[1]);
  TarselParam param{};
  for (uint32_t& k : param.u32BlackLevel) k = uint32_t(s.black_level);
  for (float& g : param.fCfaGain) g = 1.0f;
  param.fISPGain = 1.0f;
  struct Case {
    std::vector<PixdOffscreen>* records;
    int32_t select, candidates, given, expected;
  };
  // The given index; the sharper of the first two (the blurred frame first); one candidate.
  for (const Case& c : {Case{&natural, 0, 3, 2, 2}, Case{&blurred_first, 1, 2, 4, 1},
                        Case{&blurred_first, 1, 0, 4, 0}}) {
    void* handle = nullptr;
    ASSERT_EQ(tarsel_init(nullptr, kTarselInitMode, &handle, 0, s.width, s.height), 0);
    ASSERT_EQ(tarsel_set_params(nullptr, handle, &param), 0);
    int32_t ref = c.given;
    ASSERT_EQ(
        tarsel_preprocess(nullptr, handle, c.records->data(), 5, c.select, c.candidates, &ref, 0),
        0);
    EXPECT_EQ(ref, c.given);  // not written back
    const auto& h = *static_cast<tarsel::TarselHandle*>(handle);
    EXPECT_EQ(h.u16RefIndex, c.expected) << c.select << " " << c.candidates;
    if (c.select == 0) {
      // Frame i maps reference cell X to X + (d_ref - d_i) / 2 for pure shifts.
      const Shake& dr = b.frames[c.expected].shake;
      for (int i = 0; i < 5; ++i) {
        const float* m = h.stTransform[i].m;
        const Shake& di = b.frames[i].shake;
        EXPECT_NEAR(m[2], (dr.dx - di.dx) / 2, 0.5) << i;
        EXPECT_NEAR(m[5], (dr.dy - di.dy) / 2, 0.5) << i;
      }
    }
    EXPECT_EQ(tarsel_uninit(nullptr, nullptr, handle), 0);
  }
}

TEST(TarselMerge, SixShakenFramesGainSixDecibelsAndKeepTheLevel) {
  Burst b = MakeBurst(SixShaken(1600, 1200, false));
  const TarselRun run = RunTarsel(b, kSix);
  ASSERT_EQ(run.status, 0);
  const int m = 16;
  const double ref = RegionMse(b, b.frames[0].raw, m, m, 1600 - m, 1200 - m);
  const double res = RegionMse(b, run.result, m, m, 1600 - m, 1200 - m);
  const double gain = 10 * std::log10(ref / res);
  RecordProperty("gain_db", std::to_string(gain));
  EXPECT_GE(gain, 6.0);
  // The 14-bit result is shifted down to 10 bits, which drops 15/32 of a code on average.
  const double black = b.settings.black_level, truncation = 15.0 / 32;
  EXPECT_NEAR((RegionMean(run.result, m, m, 1600 - m, 1200 - m) + truncation - black) /
                  (RegionMean(b.frames[0].clean, m, m, 1600 - m, 1200 - m) - black),
              1.0, 0.01);
  WritePreviewPng("tarsel_merged.png", run.result, b.settings.pattern, b.settings.black_level,
                  b.WhiteLevel(), 4.0);
  WritePreviewPng("tarsel_reference.png", b.frames[0].raw, b.settings.pattern,
                  b.settings.black_level, b.WhiteLevel(), 4.0);
}

TEST(TarselMerge, NoWorseThanTheReferenceAroundAMovingObject) {
  const int W = 1600, H = 1200;
  Burst b = MakeBurst(SixShaken(W, H, true));
  const TarselRun run = RunTarsel(b, kSix);
  ASSERT_EQ(run.status, 0);
  // The disc moves from 0.15 to 0.30 of the width at 0.35 of the height; radius 0.05 of it.
  const int r = H / 20 + 16;
  const int x0 = int(0.15 * W) - r, x1 = int(0.30 * W) + r;
  const int y0 = int(0.35 * H) - r, y1 = int(0.35 * H) + r;
  EXPECT_LE(RegionMse(b, run.result, x0, y0, x1, y1),
            RegionMse(b, b.frames[0].raw, x0, y0, x1, y1));
  WritePreviewPng("tarsel_moving.png", run.result, b.settings.pattern, b.settings.black_level,
                  b.WhiteLevel(), 4.0);
}

// Around the disc each frame must count where it shows what the reference shows, and nowhere
// else. The blocks are sorted by the scene's geometry, kept 16 px clear of every disc's rim (the
// reach of a block's difference window): where no frame has the disc, all six count (mean weight
// 255); where only the reference has it, the reference alone (255 / 6); where one other frame
// has it, five of six.
TEST(TarselMerge, AroundAMovingObjectWeighsOnlyTheFramesThatShowTheReferencesContent) {
  const int W = 2400, H = 1800;
  Burst b = MakeBurst(SixShaken(W, H, true));
  const TarselRun run = RunTarsel(b, kSix);
  ASSERT_EQ(run.status, 0);
  const auto scene = MakeScene(b.settings);
  const double radius = scene->MovingRadius(), clear = 16;
  struct Region {
    const char* what;
    double ideal;
    double sum = 0;
    int blocks = 0;
  } regions[] = {{"no disc", 255},
                 {"the reference's disc alone", 255.0 / 6},
                 {"one other frame's disc", 255.0 * 5 / 6}};
  const double x0 = scene->MovingX(0) - 2 * radius, x1 = scene->MovingX(5) + 2 * radius;
  for (int by = 0; by < H / 4; ++by)
    for (int bx = 0; bx < W / 4; ++bx) {
      const double x = 4 * bx + 2, y = 4 * by + 2;
      if (x < x0 || x > x1 || std::abs(y - scene->MovingY()) > 2 * radius) continue;
      int inside = 0, near = 0;
      bool in_reference = false;
      for (int f : kSix) {
        const double d = std::hypot(x - scene->MovingX(f), y - scene->MovingY());
        if (std::abs(d - radius) < clear) ++near;
        if (d < radius) {
          ++inside;
          in_reference |= f == b.reference;
        }
      }
      if (near != 0) continue;
      Region* r = inside == 0                    ? &regions[0]
                  : in_reference && inside == 1  ? &regions[1]
                  : !in_reference && inside == 1 ? &regions[2]
                                                 : nullptr;
      if (r == nullptr) continue;
      r->sum += run.weights[static_cast<size_t>(by) * (W / 4) + bx];
      ++r->blocks;
    }
  for (const Region& r : regions) {
    ASSERT_GT(r.blocks, 100) << r.what;
    // A frame let in wrongly, or one shut out wrongly, moves the mean by 255 / 6 = 42.5.
    EXPECT_NEAR(r.sum / r.blocks, r.ideal, 10) << r.what;
  }
}

TEST(TarselMerge, RefusesWhatItCannotMerge) {
  BurstSettings s = SixShaken(800, 600, false);
  s.evs = {0, 0};
  s.noise = false;
  struct Case {
    const char* what;
    int depth, width, height;
    int32_t status;
  };
  for (const Case& c : {Case{"16-bit codes", 16, 800, 600, kTarselBadFormat},
                        Case{"too narrow for the grid", 10, 100, 600, kTarselBadArgument},
                        Case{"last block would be empty", 12, 504, 600, 0}}) {
    s.depth = c.depth;
    s.width = c.width;
    s.height = c.height;
    Burst b = MakeBurst(s);
    EXPECT_EQ(RunTarsel(b, {0, 1}).status, c.status) << c.what;
  }
}

}  // namespace
}  // namespace dl::test
