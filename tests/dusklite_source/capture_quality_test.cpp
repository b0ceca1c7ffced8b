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
};

void PrintTo(const HaloCase& c, std::ostream* os) { *os << c.name; }

class CaptureHalo : public testing::TestWithParam<HaloCase> {};

// Fused and tone-mapped, as a camera service gets it. The unfused merges leave the ring as it
// is (0.1% in state 3); the fusions darken it. In state 3, of the -30% measured, the exposure
// fusion of five synthetic exposures over the Laplacian pyramid makes about 23 points, the
// guided filter of the gain map about 6 and the shaping steps the rest; state 2 measures -16%,
// of which the demosaic-domain fusion's weights make about 11 points, its sharpening 4 and
// the RAW tone step 2. Around the path of an over-bright moving disc state 3 measures -7% and
// state 2 none; where the other frames show the disc the result is about twice as bright as
// the truth: the clipped disc comes from the -2 EV frame, and the -4 EV frame, which the ghost
// detection leaves out below -3.6 EV, adds a ghost of it beside. The aim is within 3%;
// the floors hold today's figures against getting worse. The chart's flat gray squares are
// checked for even shading too: the unevenness comes from the RAW tone step's local contrast
// in state 2, and from the sharpening and the local contrast in state 3.
TEST_P(CaptureHalo, TheBrightSquareKeepsTheLevelAroundIt) {
  CaptureSetup setup;
  setup.burst = StandardBurst();
  setup.burst.bright_square = true;
  setup.burst.moving_object = setup.burst.bright_moving = GetParam().moving;
  setup.camera_state = GetParam().camera_state;
  NightCapture capture(setup);
  const BurstSettings& s = capture.burst().settings;
  // The burst's planes are the capture's scratch memory: the truth is taken first.
  const Frame& reference = capture.burst().frames[capture.burst().reference];
  const HalfSize truth = HalfSizeOf({reference.clean.pixels, s.width, s.height}, s.black_level);
  const CaptureResult r = capture.Run();
  ASSERT_EQ(r.status, 0);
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
    const int ref = capture.burst().reference, n = static_cast<int>(capture.burst().frames.size());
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
    std::printf(
        "%s: the ring around the bright disc's path %+.1f%%, %+.1f%% where "
        "the other frames show it\n",
        GetParam().name, 100 * shadow, 100 * ghost);
    EXPECT_GT(shadow, GetParam().least_moving_halo);
    EXPECT_LT(ghost, GetParam().most_ghost);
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

INSTANTIATE_TEST_SUITE_P(States, CaptureHalo,
                         testing::Values(HaloCase{"State2", 2, -0.19, false, 0, 0},
                                         HaloCase{"State3", 3, -0.33, false, 0, 0},
                                         HaloCase{"State2Moving", 2, -0.19, true, -0.05, 1.2},
                                         HaloCase{"State3Moving", 3, -0.33, true, -0.1, 1.2}),
                         [](const testing::TestParamInfo<HaloCase>& info) {
                           return std::string(info.param.name);
                         });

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
// the night scene: 9.1 dB and 0.89 of the detail with super-resolution (7.8 dB and 0.89 around
// the disc), 10.1 dB and 0.90 with the burst-HDR merge (7.4 dB and 0.93); on the textured
// photograph 225284 of CID22: 6.9 dB and 0.92 (7.6 dB and 0.80), 5.8 dB and 0.86 (7.2 dB and
// 0.80). Of the detail, the burst-HDR merge keeps 0.93 and 0.88 (the mean of the clean frames,
// each moved by the whole Bayer cells that the merge moves it, keeps 0.92 and 0.88), the
// super-resolution merge 0.92 and 0.95; the AI denoise then takes 0.03 to 0.05 more, and its
// blend with the merge gives a quarter to a third of that back. The tile fusion (camera mode 2314)
// gives 10.0 dB and 0.88 (5.7 dB around the disc), the multi-frame denoise library (mode 1900 with
// a face) 8.9 dB and 1.06, a fine contrast above the truth's (4.2 dB around the disc). The aim is
// 12 dB still, 10 dB around the disc and 0.98 of the detail.
const PictureCase kPictureCases[] = {
    {"SuperResolutionNight", 2001, 0, 2, 5, 0, false, false, 8.5, 0.885, 0},
    {"SuperResolutionNightMoving", 2001, 0, 2, 5, 0, false, true, 8.5, 0.885, 7.0},
    {"SuperResolutionPhoto", 2001, 0, 2, 5, 0, true, false, 6.3, 0.915, 0},
    {"SuperResolutionPhotoMoving", 2001, 0, 2, 5, 0, true, true, 6.3, 0.915, 6.9},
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
