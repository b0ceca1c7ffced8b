// The picture of whole captures with the library's own networks, on the standard burst: the
// halo that tone mapping leaves around a bright square and a bright moving disc, and the gain
// over one frame and the share of fine detail kept by every merge, on the night scene and, for
// the roads that run the AI denoise, on a photograph, still and with a moving object.
//
// A photograph is shot when DUSKLITE_TEST_PHOTO names one (a finely textured picture, e.g. of
// the CID22 set); with DUSKLITE_TEST_PICTURES set to a folder each capture leaves its picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_checks.h"
#include "night_capture.h"
#include "support/png.h"

namespace dl::test {
namespace {

// Brightened four times: the night scene's background then shows, and the square still clips.
void SavePicture(const std::string& name, const RawPlane& plane, const BurstSettings& s) {
  if (const char* folder = std::getenv("DUSKLITE_TEST_PICTURES"))
    (void)WritePreviewPng(std::string(folder) + "/" + name + ".png", plane, s.pattern, 0,
                          (1 << s.depth) - 1, 4.0);
}

struct HaloCase {
  const char* name;
  int32_t camera_state;
  double least_halo;
  bool moving;  // an over-bright disc moves through the burst as well
  double least_moving_halo;
  double most_ghost;
  double least_own;  // the level where only the reference shows the disc
};

void PrintTo(const HaloCase& c, std::ostream* os) { *os << c.name; }

class CaptureHalo : public testing::TestWithParam<HaloCase> {};

// The host's user data, through which the engine tells which frame it took as its reference:
// read at the first progress call, while the run's records still stand.
struct ReferenceWatch {
  int64_t words[3] = {0, 0, 1};  // a non-null third word asks for the reference's index
  int reference = -1;
  static int32_t Callback(int32_t, int32_t, void* user) {
    auto* w = static_cast<ReferenceWatch*>(user);
    if (w->reference < 0 && w->words[2] != 1)
      w->reference = *reinterpret_cast<const int32_t*>(w->words[2]);
    return 0;
  }
};

// Fused and tone-mapped, as a camera service gets it. The unfused merges leave the ring as it is
// (0.1% in state 3); the fusions darken it, each step as its arithmetic fixes it. State 3 measures
// -30%: the exposure fusion of five synthetic exposures over the Laplacian pyramid makes about 20
// points (blended pixel by pixel, the same weights leave +0.6%: at the coarse levels the darkest
// exposure's weight, which the square takes, spreads over the background around it), reading the
// fused picture as a gain that only brightens 3, the guided filter of the gain map 7 (it carries
// the dip, -47% 4 to 8 pixels out, further out) and the shaping steps the rest. State 2 measures
// -16%: the demosaic-domain fusion's pyramid blend makes about 9 points (with the later steps off:
// -8.6% blended, -0.5% as a plain weighted mean of the same weights, -22% without the scaling of
// edge detail by the coarse levels' gains), its sharpening 4, its equalisation 1 and the RAW tone
// step's retinex 2. Around the path of an over-bright moving disc state 3 measures -7% and state 2
// none. The disc makes the second 0 EV frame the reference, and the disc of the reference is a
// highlight ghost against the -2 EV frame: there the fusion takes the -2 EV frame, which clips
// the disc, so that the disc stands where that frame saw it (+265% in state 2, +248% in state 3
// where the other frames show it) and is gone where only the reference shows it (-72%, -84%; a
// pale rim stays at its edge). Where the -2 EV frame clips, the linear fusion takes half of the
// -4 EV frame, which saw the disc further left; in state 2 the -4 EV frame, which the ghost
// detection leaves out below -3.6 EV, adds a crescent of it beside. The aim is within 3%; the
// floors hold today's figures against getting worse. The chart's flat gray squares are checked for
// even shading too: the unevenness comes from the RAW tone step's local contrast in state 2, and
// from the sharpening and the local contrast in state 3.
TEST_P(CaptureHalo, TheBrightSquareKeepsTheLevelAroundIt) {
  CaptureSetup setup;
  setup.burst = StandardBurst();
  setup.burst.bright_square = true;
  setup.burst.moving_object = setup.burst.bright_moving = GetParam().moving;
  setup.camera_state = GetParam().camera_state;
  ReferenceWatch watch;
  setup.callback = ReferenceWatch::Callback;
  setup.user_data = &watch;
  NightCapture capture(setup);
  const BurstSettings& s = capture.burst().settings;
  const CaptureResult r = capture.Run();
  ASSERT_EQ(r.status, 0);
  // The truth is the clean frame that the engine took as its reference, by sharpness: with
  // the bright disc moving, its edge in the middle of the frame makes the second 0 EV frame
  // the sharpest. The engine's own planes were the raw ones; the clean ones are untouched.
  const int ref = watch.reference;
  ASSERT_GE(ref, 0);
  ASSERT_LT(ref, static_cast<int>(capture.burst().frames.size()));
  ASSERT_EQ(capture.burst().frames[ref].ev, 0);
  const Frame& reference = capture.burst().frames[ref];
  const HalfSize truth = HalfSizeOf({reference.clean.pixels, s.width, s.height}, s.black_level);
  SavePicture(std::string("halo_") + GetParam().name, r.output, s);
  const ChartSquare& sq = BrightSquare();
  const Box square{static_cast<int>(sq.left * s.width), static_cast<int>(sq.top * s.height),
                   static_cast<int>(sq.left * s.width + sq.size * s.height),
                   static_cast<int>(sq.top * s.height + sq.size * s.height)};
  const HalfSize result = HalfSizeOf({r.output.pixels, s.width, s.height}, 0);
  const double halo = HaloRing(result, truth, square);
  std::printf("%s: the ring around the bright square %+.1f%%\n", GetParam().name, 100 * halo);
  EXPECT_GT(halo, GetParam().least_halo);
  if (GetParam().moving) {
    // Around the disc's path: its dark shadow, if any. Where a frame other than the
    // reference shows the disc, a ghost of it is measured on its own; under a highlight ghost
    // the fusion takes the dark exposure whole, so that the disc may stand where that saw it.
    const auto scene = MakeScene(s);
    const int n = static_cast<int>(capture.burst().frames.size());
    const double radius = scene->MovingRadius();
    const Disc path{scene->MovingX(0), scene->MovingY(), radius,
                    scene->MovingX(n - 1) - scene->MovingX(0)};
    const double shadow = HaloRing(result, truth, path);
    const auto elsewhere = [&](int x, int y) {
      const auto within = [&](int frame, double reach) {
        return std::hypot(2 * x - scene->MovingX(frame), 2 * y - scene->MovingY()) < reach;
      };
      if (within(ref, radius + 48)) return false;
      for (int f = 0; f < n; ++f)
        if (f != ref && within(f, radius)) return true;
      return false;
    };
    const double ghost = LevelInside(result, truth, elsewhere);
    // Where the reference itself shows the disc, clear of where the others show it.
    const auto own = [&](int x, int y) {
      const auto within = [&](int frame, double reach) {
        return std::hypot(2 * x - scene->MovingX(frame), 2 * y - scene->MovingY()) < reach;
      };
      if (!within(ref, radius - 8)) return false;
      for (int f = 0; f < n; ++f)
        if (f != ref && within(f, radius + 8)) return false;
      return true;
    };
    const double kept = LevelInside(result, truth, own);
    std::printf(
        "%s: the ring around the bright disc's path %+.1f%%, %+.1f%% where "
        "the other frames show it, %+.1f%% where only the reference does\n",
        GetParam().name, 100 * shadow, 100 * ghost, 100 * kept);
    EXPECT_GT(shadow, GetParam().least_moving_halo);
    EXPECT_LT(ghost, GetParam().most_ghost);
    EXPECT_GT(kept, GetParam().least_own);
  }
  // Gray chart squares stay flat: the middle half of each, where its own edges do not reach.
  for (const ChartSquare& gray : ChartSquares()) {
    if (gray.radiance[0] != gray.radiance[1] || gray.radiance[1] != gray.radiance[2]) continue;
    const double spread = ShadingSpread(result, truth, SquareBox(gray, s.width, s.height));
    std::printf("%s: gray square %.2f shaded %.1f%% unevenly\n", GetParam().name,
                static_cast<double>(gray.radiance[1]), 100 * spread);
    // Measured: up to 5.4% in state 2 and 5.6% in state 3, the darkest steps the most.
    EXPECT_LT(spread, 0.08) << gray.radiance[1];
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, CaptureHalo,
    testing::Values(HaloCase{"State2", 2, -0.19, false, 0, 0, 0},
                    HaloCase{"State3", 3, -0.33, false, 0, 0, 0},
                    HaloCase{"State2Moving", 2, -0.19, true, -0.05, 2.8, -0.78},
                    HaloCase{"State3Moving", 3, -0.33, true, -0.1, 2.65, -0.9}),
    [](const testing::TestParamInfo<HaloCase>& info) { return std::string(info.param.name); });

double GainInside(const std::vector<uint16_t>& single, const std::vector<uint16_t>& result,
                  const std::vector<uint16_t>& truth, int width, Box b) {
  double e_single = 0, e_result = 0;
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) {
      const size_t k = static_cast<size_t>(y) * width + x;
      const double a = single[k] - double(truth[k]), c = result[k] - double(truth[k]);
      e_single += a * a;
      e_result += c * c;
    }
  return 10 * std::log10(e_single / e_result);
}

struct PictureCase {
  const char* name;
  int32_t camera_mode;  // picks the merge with the state and the faces
  int faces;
  int32_t camera_state;
  int32_t scene_mode;  // 5 leaves the merge unfused
  int64_t status;      // kUnfusedStatus: the merge is not fused
  bool photo;
  bool moving;
  // Floors, about 0.5 dB and 0.02 under what was measured (the super-resolution road's detail
  // 0.01 under, which a blurring warp would fall below): over the whole rectangle, the share of
  // the truth's detail kept, and around the moving disc's path.
  double least_gain_db;
  double least_kept;
  double least_moving_gain_db;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

// Unfused, so that the result compares with the clean reference in closed form. Measured on
// the night scene: 9.7 dB and 0.90 of the detail with super-resolution (8.3 dB and 0.91 around
// the disc), 10.3 dB and 0.90 with the burst-HDR merge (8.1 dB and 0.93); on the textured
// photograph 225284 of CID22: 6.9 dB and 0.92 (8.0 dB and 0.81), 5.8 dB and 0.86 (7.6 dB and
// 0.80). Of the detail, the burst-HDR merge keeps 0.93 and 0.88 (the mean of the clean frames,
// each moved by the whole Bayer cells that the merge moves it, keeps 0.92 and 0.88), the
// super-resolution merge 0.92 and 0.95; the AI denoise then takes 0.03 to 0.05 more, and its
// blend with the merge gives a quarter to a third of that back. The tile fusion (camera mode 2314)
// gives 10.0 dB and 0.88 (5.7 dB around the disc), the multi-frame denoise library (mode 1900 with
// a face) 8.9 dB and 1.06, a fine contrast above the truth's (4.2 dB around the disc). The aim is
// 12 dB still, 10 dB around the disc and 0.98 of the detail.
const PictureCase kPictureCases[] = {
    {"SuperResolutionNight", 2001, 0, 2, 5, 0, false, false, 9.2, 0.895, 0},
    {"SuperResolutionNightMoving", 2001, 0, 2, 5, 0, false, true, 9.2, 0.895, 7.8},
    {"SuperResolutionPhoto", 2001, 0, 2, 5, 0, true, false, 6.4, 0.915, 0},
    {"SuperResolutionPhotoMoving", 2001, 0, 2, 5, 0, true, true, 6.4, 0.915, 7.4},
    {"BurstHdrNight", 2001, 0, 3, 0, kUnfusedStatus, false, false, 9.5, 0.88, 0},
    {"BurstHdrNightMoving", 2001, 0, 3, 0, kUnfusedStatus, false, true, 9.5, 0.88, 7.0},
    {"BurstHdrPhoto", 2001, 0, 3, 0, kUnfusedStatus, true, false, 5.3, 0.83, 0},
    {"BurstHdrPhotoMoving", 2001, 0, 3, 0, kUnfusedStatus, true, true, 5.3, 0.83, 6.6},
    // The tile fusion and the multi-frame denoise library, unfused on the night scene.
    {"TileFusionNight", 2314, 0, 3, 0, kUnfusedStatus, false, false, 9.5, 0.86, 0},
    {"TileFusionNightMoving", 2314, 0, 3, 0, kUnfusedStatus, false, true, 9.5, 0.86, 5.2},
    {"MultiFrameDenoiseNight", 1900, 1, 3, 0, kUnfusedStatus, false, false, 8.3, 1.04, 0},
    {"MultiFrameDenoiseNightMoving", 1900, 1, 3, 0, kUnfusedStatus, false, true, 8.3, 1.04, 3.7},
};

class CapturePicture : public testing::TestWithParam<PictureCase> {};

TEST_P(CapturePicture, GainsOverOneFrameAndKeepsTheDetail) {
  const PictureCase& c = GetParam();
  CaptureSetup setup;
  setup.burst = StandardBurst();
  setup.burst.moving_object = c.moving;
  setup.camera_mode = c.camera_mode;
  setup.faces = c.faces;
  setup.camera_state = c.camera_state;
  setup.scene_mode = c.scene_mode;
  if (c.photo) {
    const char* photo = std::getenv("DUSKLITE_TEST_PHOTO");
    if (photo == nullptr) GTEST_SKIP() << "DUSKLITE_TEST_PHOTO names no photograph";
    setup.burst.photo = photo;
  }
  NightCapture capture(setup);
  Burst& burst = capture.burst();
  ASSERT_FALSE(burst.frames.empty()) << setup.burst.photo;
  const BurstSettings& s = burst.settings;
  const int white = burst.WhiteLevel();
  // The burst's planes are the capture's scratch memory: truth and reference are taken first.
  const Frame& reference = burst.frames[burst.reference];
  const std::vector<uint16_t> truth = ClosedForm(reference.clean, s.black_level, white);
  const std::vector<uint16_t> single = ClosedForm(reference.raw, s.black_level, white);
  if (c.status == kUnfusedStatus) capture.DisagreeOnOneFrame();
  const CaptureResult r = capture.Run();
  ASSERT_EQ(r.status, c.status);
  SavePicture(std::string("picture_") + c.name, r.output, s);
  const Box whole{r.rect.left, r.rect.top, r.rect.right, r.rect.bottom};
  const double gain = GainInside(single, r.output.pixels, truth, s.width, whole);
  const double kept =
      DetailKept({r.output.pixels, s.width, s.height}, {truth, s.width, s.height}, whole);
  std::printf("%s: %.2f dB over one frame, detail kept %.3f\n", c.name, gain, kept);
  EXPECT_GE(gain, c.least_gain_db);
  EXPECT_GE(kept, c.least_kept);
  if (!c.moving) return;
  // Around the disc's path, where the merges must not take the disc from the other frames.
  const auto scene = MakeScene(s);
  const double reach = scene->MovingRadius() + 16;
  const int n = static_cast<int>(burst.frames.size());
  const Box path{
      static_cast<int>(scene->MovingX(0) - reach), static_cast<int>(scene->MovingY() - reach),
      static_cast<int>(scene->MovingX(n - 1) + reach), static_cast<int>(scene->MovingY() + reach)};
  const double moving_gain = GainInside(single, r.output.pixels, truth, s.width, path);
  const double moving_kept =
      DetailKept({r.output.pixels, s.width, s.height}, {truth, s.width, s.height}, path);
  std::printf("%s, around the moving disc: %.2f dB, detail kept %.3f\n", c.name, moving_gain,
              moving_kept);
  EXPECT_GE(moving_gain, c.least_moving_gain_db);
}

INSTANTIATE_TEST_SUITE_P(Roads, CapturePicture, testing::ValuesIn(kPictureCases),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dl::test
