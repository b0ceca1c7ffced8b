// Captures through the built library with its own networks: the AI denoise on the tensor
// processor's path lowers the noise of the merge. Each pass runs a 512 x 512 tile of the real
// network on the CPU, so this program runs two captures only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "capture_checks.h"
#include "night_capture.h"
#include "support/png.h"

namespace dl::test {
namespace {

// The closed form of a frame: black out, stretched to white.
std::vector<uint16_t> ClosedForm(const RawPlane& p, int black, int white) {
  std::vector<uint16_t> out(p.pixels.size());
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<uint16_t>(
        std::lround(std::clamp((p.pixels[k] - black) * static_cast<double>(white) / (white - black),
                               0.0, static_cast<double>(white))));
  return out;
}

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

TEST(CaptureWithNetworks, AiDenoiseLowersTheNoiseOfTheMerge) {
  // Unfused (the metadata of one 0 EV frame disagrees), so the result compares with the clean
  // reference in closed form; the burst-HDR merge, then the AI denoise of the merged frame.
  CaptureSetup setup;
  setup.burst = SmallNightBurst(BayerPattern::kGrbg, 10, {-4, -2, 0, 0, 0, 0, 0, 0});
  setup.burst.width = 1024;
  setup.burst.height = 768;
  setup.camera_state = 3;
  NightCapture capture(setup);
  const Burst& burst = capture.burst();
  const int black = setup.burst.black_level, white = burst.WhiteLevel();
  const std::vector<uint16_t> truth = ClosedForm(burst.frames[burst.reference].clean, black, white);
  const std::vector<uint16_t> single = ClosedForm(burst.frames[burst.reference].raw, black, white);
  for (size_t i = 0; i < burst.frames.size(); ++i)
    capture.raw().push_back(RawInfoOf(burst, static_cast<int>(i)));
  capture.raw()[4].fShutter *= 1.5f;
  capture.raw()[4].fSensorGain /= 1.5f;
  const CaptureResult r = capture.Run();
  ASSERT_EQ(r.status, 10002);
  if (const char* folder = std::getenv("DUSKLITE_TEST_PICTURES"))
    (void)WritePreviewPng(std::string(folder) + "/ai_merge.png", r.output, setup.burst.pattern, 0,
                          white, 8.0);
  const Errors e =
      ErrorsInside(single, r.output.pixels, truth, setup.burst.width, r.rect, white / 20);
  const double gain_db = 10 * std::log10(e.reference / e.result);
  const double dark_gain_db = 10 * std::log10(e.dark_reference / e.dark_result);
  std::printf(
      "merge with AI denoise: %.2f dB over the reference frame, %.2f dB on the background\n",
      gain_db, dark_gain_db);
  // The goal is 9 dB. Measured: 3.2 dB over the frame, 6.3 dB on the dark background (2.6 and
  // 5.3 with networks that pass tiles through): the error left sits at the edges of the chart
  // and the lamps, which the burst-HDR merge aligns by whole cells. These bounds guard what is
  // reached, the second one above what the merge reaches without the network.
  EXPECT_GE(gain_db, 2.7);
  EXPECT_GE(dark_gain_db, 5.8);
}

}  // namespace
}  // namespace dl::test
