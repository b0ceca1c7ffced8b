// The merge on shaken night bursts, against their ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kombra_test_util.h"
#include "support/burst.h"
#include "support/quality.h"
#include "support/scene.h"

namespace kombra::test {
namespace {

using dl::test::Burst;
using dl::test::MakeBurst;

double MeanAboveBlack(const std::vector<uint16_t>& p, const Burst& b, const int rect[4]) {
  double sum = 0;
  const int w = b.settings.width;
  for (int y = rect[1]; y < rect[3]; ++y)
    for (int x = rect[0]; x < rect[2]; ++x)
      sum += p[static_cast<size_t>(y) * w + x] - b.settings.black_level;
  return sum / ((rect[2] - rect[0]) * static_cast<double>(rect[3] - rect[1]));
}

// The noise scale the pipeline sets for night scenes in the sample domain.
constexpr float kCsvar = 4.0f;

const Burst& ShakenBurst() {
  static const Burst burst = [] {
    dl::test::BurstSettings s = SmallBurst(1600, 1200, 6);
    return MakeBurst(s);
  }();
  return burst;
}

TEST(KombraMerge, SixShakenFramesGainInBothDomains) {
  const Burst& burst = ShakenBurst();
  for (int spatial : {1, 0}) {
    SCOPED_TRACE(spatial ? "sample domain" : "DCT domain");
    const MergeRun run = RunMerge(burst, {.spatial = spatial, .csvar = kCsvar});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.count, 6);
    const double gain = dl::test::GainDb(burst, run.frame0);
    RecordProperty(spatial ? "gain_sample_db" : "gain_dct_db", std::to_string(gain));
    EXPECT_GE(gain, 6.0);
    const double merged = MeanAboveBlack(run.frame0, burst, run.croprect);
    const double truth =
        MeanAboveBlack(burst.frames[burst.reference].clean.pixels, burst, run.croprect);
    EXPECT_NEAR(merged / truth, 1.0, 0.01);
  }
}

// Around the moving disc, over the whole of its path, the merge's error stays at or below the
// reference frame's: a ghost of the disc would cost many times more.
TEST(KombraMerge, MovingObjectLeavesNoGhost) {
  dl::test::BurstSettings s = SmallBurst(800, 600, 6);
  s.moving_object = true;
  const Burst burst = MakeBurst(s);
  const dl::test::NightScene scene(s.width, s.height, s.seed);
  const double radius = scene.MovingRadius() + 8;
  double left = s.width, right = 0;
  for (int step = 0; step < 6; ++step) {
    left = std::min(left, scene.MovingX(step) - radius);
    right = std::max(right, scene.MovingX(step) + radius);
  }
  // Inside the valid area of any pattern.
  constexpr int kMargin = 16;
  const int x0 = std::max<int>(kMargin, static_cast<int>(left));
  const int x1 = std::min<int>(s.width - kMargin, static_cast<int>(right));
  const int y0 = std::max<int>(kMargin, static_cast<int>(scene.MovingY() - radius));
  const int y1 = std::min<int>(s.height - kMargin, static_cast<int>(scene.MovingY() + radius));
  ASSERT_TRUE(x0 < x1 && y0 < y1);
  for (int spatial : {1, 0}) {
    SCOPED_TRACE(spatial ? "sample domain" : "DCT domain");
    const MergeRun run = RunMerge(burst, {.spatial = spatial, .csvar = kCsvar});
    ASSERT_EQ(run.status, 0);
    const auto& truth = burst.frames[burst.reference].clean.pixels;
    const auto& ref = burst.frames[burst.reference].raw.pixels;
    double e_ref = 0, e_out = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(y) * s.width + x;
        e_ref += std::pow(ref[i] - truth[i], 2);
        e_out += std::pow(run.frame0[i] - truth[i], 2);
      }
    EXPECT_LE(e_out, e_ref);
  }
}

TEST(KombraMerge, SameResultOnOneThreadAndOnEight) {
  const Burst burst = MakeBurst(SmallBurst(1300, 1040, 5));
  // The DCT-domain run is toned too.
  for (int spatial : {1, 0}) {
    const int stepmask = kKombraStepMerge | (spatial ? 0 : kKombraStepToneMapping);
    kombra_set_threads(1);
    const MergeRun one = RunMerge(burst, {.spatial = spatial, .stepmask = stepmask, .idxref = -4});
    kombra_set_threads(8);
    const MergeRun eight =
        RunMerge(burst, {.spatial = spatial, .stepmask = stepmask, .idxref = -4});
    kombra_set_threads(-1);
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.count, 5);
    EXPECT_TRUE(one.frame0 == eight.frame0) << (spatial ? "sample domain" : "DCT domain");
  }
}

// With the budget spent at once, each worker completes one frame; only those are fused and
// counted, and the result keeps the scene's level.
TEST(KombraMerge, ForcedDeadlineFusesCompletedFramesOnly) {
  const Burst& burst = ShakenBurst();
  kombra_set_threads(1);
  const MergeRun run = RunMerge(burst, {.chktime = 0});
  kombra_set_threads(-1);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.count, 2);
  EXPECT_GT(dl::test::GainDb(burst, run.frame0), 1.0);
  const double merged = MeanAboveBlack(run.frame0, burst, run.croprect);
  const double truth =
      MeanAboveBlack(burst.frames[burst.reference].clean.pixels, burst, run.croprect);
  EXPECT_NEAR(merged / truth, 1.0, 0.01);
}

// The tone bit brightens frame 0's result, working in the last frame's plane; frame 1 keeps
// the merge before toning.
TEST(KombraMerge, ToneBitBrightensTheResultOnly) {
  const Burst burst = MakeBurst(SmallBurst(800, 600, 3));
  const MergeRun merged = RunMerge(burst, {.csvar = kCsvar});
  const MergeRun toned =
      RunMerge(burst, {.stepmask = kKombraStepMerge | kKombraStepToneMapping, .csvar = kCsvar});
  ASSERT_EQ(toned.status, 0);
  EXPECT_GT(MeanAboveBlack(toned.frame0, burst, toned.croprect),
            1.5 * MeanAboveBlack(merged.frame0, burst, merged.croprect));
  const int w = burst.settings.width;
  int differ = 0;
  for (int y = toned.croprect[1]; y < toned.croprect[3]; ++y)
    for (int x = toned.croprect[0]; x < toned.croprect[2]; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      differ += toned.frame1[i] != merged.frame0[i];
    }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace kombra::test
