// The merge's threads: repeatable, the same with the ninth worker, and failures of memory
// reported and cleaned up. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include "platform/corvex_mem.h"
#include "tarsel/raw_tone.h"
#include "tarsel/run_burst.h"

namespace dl::test {
namespace {

Burst SmallBurst() {
  BurstSettings s;
  s.width = 800;
  s.height = 600;
  s.evs = {0, 0, 0, 0};
  s.max_shake = 2;
  s.moving_object = true;
  return MakeBurst(s);
}

TEST(TarselThreads, RepeatableAndTheSameWithTheNinthWorker) {
  Burst b = SmallBurst();
  const TarselRun first = RunTarsel(b, {0, 1, 2, 3});
  ASSERT_EQ(first.status, 0);
  EXPECT_TRUE(RunTarsel(b, {0, 1, 2, 3}).result.pixels == first.result.pixels);
  TarselSettings ninth;
  ninth.hvx = true;
  const TarselRun with_ninth = RunTarsel(b, {0, 1, 2, 3}, ninth);
  ASSERT_EQ(with_ninth.status, 0);
  EXPECT_TRUE(with_ninth.result.pixels == first.result.pixels);
  EXPECT_TRUE(with_ninth.weights == first.weights);
}

TEST(TarselThreads, ExhaustedMemoryIsReportedAndNothingLeaks) {
  Burst b = SmallBurst();
  // Managers too small for the merge's storage, for the tracker, and for the handle.
  for (int64_t bytes : {int64_t{1} << 20, int64_t{1} << 14, int64_t{1024}}) {
    std::vector<uint8_t> block(static_cast<size_t>(bytes));
    TarselSettings s;
    s.mem = MMemMgrCreate(block.data(), bytes);
    ASSERT_NE(s.mem, nullptr);
    EXPECT_EQ(RunTarsel(b, {0, 1, 2, 3}, s).status & kTarselNoMemory, kTarselNoMemory) << bytes;
    EXPECT_EQ(MMemMgrDestroy(s.mem), 0);
  }
}

TEST(TarselThreads, RawToneIsRepeatable) {
  Burst b = SmallBurst();
  RawPlane& src = b.frames[0].raw;
  PixdOffscreen s = OffscreenOf(b, src);
  const float gains[4] = {1, 1, 1, 1};
  const int32_t black[4] = {};
  const uint32_t white[4] = {4095, 4095, 4095, 4095};
  std::vector<RawPlane> results(2, src);
  for (RawPlane& r : results) {
    PixdOffscreen d = OffscreenOf(b, r);
    ASSERT_EQ(
        tarsel_raw_tone(nullptr, &s, &d, 40, 40, 92, gains, black, white, 92, 64, 128, 0, 1, 1.0f),
        0);
  }
  EXPECT_TRUE(results[0].pixels == results[1].pixels);
  EXPECT_FALSE(results[0].pixels == src.pixels);
}

}  // namespace
}  // namespace dl::test
