// A camera-state-2 capture merged by the super-resolution module on the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OrvOpencv/odl/engine_handle.h"
#include "common/status.h"
#include "engine_fixture.h"

namespace dl::test {
namespace {

struct Level {
  double mean = 0;
  double rms_error = 0;  // against the expected picture
};

// Over the part of the frame that every run keeps, with a margin for the alignment.
Level Measure(const PitchedPlane& result, const PitchedPlane& expected, const OrvRect& crop) {
  constexpr int kMargin = 16;
  double sum = 0, sq = 0;
  int64_t n = 0;
  for (int y = crop.top + kMargin; y < crop.bottom - kMargin; ++y)
    for (int x = crop.left + kMargin; x < crop.right - kMargin; ++x) {
      const double d = result.At(x, y) - expected.At(x, y);
      sum += result.At(x, y);
      sq += d * d;
      ++n;
    }
  return {sum / n, std::sqrt(sq / n)};
}

TEST(PipelineOnTheGpu, MergedCaptureKeepsTheLevelAndLowersTheNoise) {
  const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0}, 512, 384);
  // The expected picture: the noiseless frames through the engine's default merge.
  EngineRun clean(settings, 0);
  for (size_t i = 0; i < clean.planes.size(); ++i) {
    const RawPlane& c = clean.burst.frames[i].clean;
    std::copy(c.pixels.begin(), c.pixels.end(), clean.planes[i].samples.begin());
  }
  ASSERT_EQ(clean.Init(), 0);
  ASSERT_EQ(clean.Run(), kOk);

  // The noise of one frame: every frame at the reference exposure is the reference itself, so
  // whatever the default merge does, it returns that frame's noise.
  EngineRun single(settings, 0);
  const test::Frame& reference = single.burst.frames[single.burst.reference];
  for (size_t i = 0; i < single.planes.size(); ++i)
    if (single.burst.frames[i].ev == reference.ev)
      std::copy(reference.raw.pixels.begin(), reference.raw.pixels.end(),
                single.planes[i].samples.begin());
  ASSERT_EQ(single.Init(), 0);
  ASSERT_EQ(single.Run(), kOk);

  EngineRun merged(settings, 0);
  merged.param.use_zettar = 1;
  ASSERT_EQ(merged.Init(), 0);
  ASSERT_EQ(merged.Run(), kOk);
  EXPECT_EQ(merged.handle->zettar_param.status, kZettarOk);
  ASSERT_EQ(merged.param.ref_idx, clean.param.ref_idx);

  const OrvRect& crop = merged.param.crop_rect;
  const Level want = Measure(clean.output, clean.output, crop);
  const Level one = Measure(single.output, clean.output, crop);
  const Level got = Measure(merged.output, clean.output, crop);
  EXPECT_NEAR(got.mean, want.mean, 0.02 * want.mean);
  EXPECT_LT(got.rms_error, 0.8 * one.rms_error);
}

}  // namespace
}  // namespace dl::test
