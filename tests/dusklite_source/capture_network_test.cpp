// Captures through the built library with its own networks: with the AI denoise on the tensor
// processor's path, the merge of the standard burst gains what the camera asks of it. The
// networks run on the CPU over the whole 12-megapixel frame, so this program runs two captures
// only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "night_capture.h"
#include "support/png.h"
#include "support/quality.h"

namespace dl::test {
namespace {

// Mean squared errors of the reference frame and of the result against the truth, over the
// rectangle and over its dark background alone (truth below `dark`).
struct Errors {
  double reference = 0, result = 0, dark_reference = 0, dark_result = 0;
};

Errors ErrorsInside(const std::vector<uint16_t>& reference, const std::vector<uint16_t>& result,
                    const std::vector<uint16_t>& truth, int width, const OrvRect& r, int dark) {
  Errors e;
  double n = 0, n_dark = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      const size_t k = static_cast<size_t>(y) * width + x;
      const double a = reference[k] - double(truth[k]), b = result[k] - double(truth[k]);
      e.reference += a * a;
      e.result += b * b;
      ++n;
      if (truth[k] < dark) {
        e.dark_reference += a * a;
        e.dark_result += b * b;
        ++n_dark;
      }
    }
  e.reference /= n;
  e.result /= n;
  e.dark_reference /= n_dark;
  e.dark_result /= n_dark;
  return e;
}

// An unfused road, so that the result compares with the clean reference in closed form.
struct AiRoad {
  const char* name;
  int32_t camera_state;
  int32_t scene_mode;  // 5 leaves the merge unfused
  int64_t status;      // kUnfusedStatus: the merge is not fused
};

const AiRoad kAiRoads[] = {
    {"SuperResolution", 2, 5, 0},
    {"BurstHdr", 3, 0, kUnfusedStatus},
};

void PrintTo(const AiRoad& road, std::ostream* os) { *os << road.name; }

class CaptureWithNetworks : public testing::TestWithParam<AiRoad> {};

// The figure is measured on the standard burst itself. The scene's chart and lamps are drawn to
// the frame's size while the chart's edges stay one pixel wide: on a quarter of that size the
// edges and the steeper lamp glows, which the merges align less finely than noise allows, weigh
// four times as much (3.4 dB with the burst-HDR merge at 1024 x 768, 6.8 with super-resolution).
TEST_P(CaptureWithNetworks, AiDenoiseLiftsTheMergeOfTheStandardBurst) {
  const AiRoad& road = GetParam();
  CaptureSetup setup;
  setup.burst = StandardBurst();
  setup.camera_state = road.camera_state;
  setup.scene_mode = road.scene_mode;
  NightCapture capture(setup);
  const Burst& burst = capture.burst();
  const int black = setup.burst.black_level, white = burst.WhiteLevel();
  const std::vector<uint16_t> truth = ClosedForm(burst.frames[burst.reference].clean, black, white);
  const std::vector<uint16_t> single = ClosedForm(burst.frames[burst.reference].raw, black, white);
  if (road.status == kUnfusedStatus) capture.DisagreeOnOneFrame();
  const CaptureResult r = capture.Run();
  ASSERT_EQ(r.status, road.status);
  if (const char* folder = std::getenv("DUSKLITE_TEST_PICTURES"))
    (void)WritePreviewPng(std::string(folder) + "/ai_merge_" + road.name + ".png", r.output,
                          setup.burst.pattern, 0, white, 8.0);
  const Errors e =
      ErrorsInside(single, r.output.pixels, truth, setup.burst.width, r.rect, white / 20);
  const double gain_db = 10 * std::log10(e.reference / e.result);
  const double dark_gain_db = 10 * std::log10(e.dark_reference / e.dark_result);
  std::printf(
      "merge with AI denoise: %.2f dB over the reference frame, %.2f dB on the background\n",
      gain_db, dark_gain_db);
  // Measured: 10.2 dB with super-resolution, 10.1 dB with the burst-HDR merge (9.8 on the
  // background with either); the merges alone reach 7.9 and 7.4, and six frames averaged 7.8.
  EXPECT_GE(gain_db, 9.0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CaptureWithNetworks, testing::ValuesIn(kAiRoads),
                         [](const testing::TestParamInfo<AiRoad>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dl::test
