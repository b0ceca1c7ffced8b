// The library's front: version, parameters and the counts it accepts.
#include <gtest/gtest.h>

#include <cstring>

#include "support/burst.h"
#include "tarsel/handle.h"

namespace dl::tarsel {
namespace {

TEST(TarselFront, VersionAndGainsPerPosition) {
  const OrvVersion* v = tarsel_version();
  EXPECT_EQ(v, tarsel_version());
  EXPECT_EQ(v->lBuild, 12523);
  EXPECT_EQ(v->lRevision, 49);
  EXPECT_STREQ(v->szVersion, "Orvanta_Tarsel_1.0.12523.49");
  void* h = nullptr;
  ASSERT_EQ(tarsel_init(nullptr, kTarselInitMode, &h, 0, 0, 0), 0);
  TarselParam p{};
  const float gains[4] = {1.9f, 1.0f, 1.5f, 2.3f};
  std::memcpy(p.fCfaGain, gains, sizeof gains);
  ASSERT_EQ(tarsel_set_params(nullptr, h, &p), 0);
  const int32_t expected[4] = {1946, 1024, 1536, 2355};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(static_cast<TarselHandle*>(h)->stResample.i32Gain[k], expected[k]);
  EXPECT_EQ(tarsel_uninit(nullptr, nullptr, h), 0);
  EXPECT_EQ(tarsel_uninit(nullptr, nullptr, nullptr), kTarselNoMemory);
}

// Two still frames of a small burst, and an output over a copy of the first.
struct SmallCall {
  test::Burst b = [] {
    test::BurstSettings s;
    s.width = 256;
    s.height = 192;
    s.evs = {0, 0};
    s.max_shake = 0;
    return test::MakeBurst(s);
  }();
  test::RawPlane out_plane = b.frames[0].raw;
  PixdOffscreen out = test::OffscreenOf(b, out_plane);
  TarselProcessOptions options{};
  OrvRect valid{};
};

TEST(TarselFront, CountsOutsideTheSlotsAreRefused) {
  SmallCall call;
  auto& [b, out_plane, out, options, valid] = call;
  std::vector<PixdOffscreen> frames(18, test::OffscreenOf(b, b.frames[0].raw));
  void* h = nullptr;
  ASSERT_EQ(tarsel_init(nullptr, kTarselInitMode, &h, 0, 0, 0), 0);
  int32_t ref = 0;
  struct Case {
    const char* what;
    int count, last_frame;
    int32_t preprocess, process;
  };
  // Before any preprocessing the handle has no transforms to merge with.
  EXPECT_EQ(
      tarsel_process(nullptr, h, frames.data(), 2, 0, 0, 33, &out, nullptr, &options, &valid, 0, 0),
      kTarselWrongState);
  for (const Case& c : {Case{"more frames than tracker slots", 17, 0, kTarselBadArgument, -1},
                        Case{"the last frame is the only one", 1, 1, 0, kTarselBadArgument},
                        Case{"no frame", 0, 0, kTarselBadArgument, 0}}) {
    EXPECT_EQ(tarsel_preprocess(nullptr, h, frames.data(), c.count, 0, 3, &ref, 0), c.preprocess)
        << c.what;
    if (c.process >= 0) {
      EXPECT_EQ(tarsel_process(nullptr, h, frames.data(), c.count, c.last_frame, 0, 33, &out,
                               nullptr, &options, &valid, 0, 0),
                c.process)
          << c.what;
    }
  }
  EXPECT_TRUE(out_plane.pixels == b.frames[0].raw.pixels);
  // With the last-frame flag the first two of three frames are merged; the last frame's fusion,
  // which takes YUV frames, refuses these RAW ones without failing the call, and the handle
  // keeps the pictures it compared with.
  ASSERT_EQ(tarsel_preprocess(nullptr, h, frames.data(), 3, 0, 3, &ref, 0), 0);
  EXPECT_EQ(
      tarsel_process(nullptr, h, frames.data(), 3, 1, 0, 33, &out, nullptr, &options, &valid, 0, 0),
      0);
  const auto& state = *static_cast<TarselHandle*>(h);
  ASSERT_NE(state.pLastCompare, nullptr);
  EXPECT_EQ(state.pLastCompare->i32Width, state.i32ThumbWidth);
  EXPECT_NE(state.pLastGhostMask, nullptr);
  ref = 2;  // a reference outside the burst
  EXPECT_EQ(tarsel_preprocess(nullptr, h, frames.data(), 2, 0, 3, &ref, 0), kTarselBadArgument);
  ASSERT_EQ(tarsel_set_sync_mode(nullptr, h, 1, 2, nullptr), 0);
  EXPECT_EQ(
      tarsel_process(nullptr, h, frames.data(), 2, 0, 0, 33, &out, nullptr, &options, &valid, 0, 0),
      kTarselBadArgument);  // frames delivered one by one have no arrival signal
  EXPECT_EQ(tarsel_uninit(nullptr, nullptr, h), 0);
}

TEST(TarselFront, SyncStateAndAFailedHvxWorkerAreReported) {
  SmallCall call;
  auto& [b, out_plane, out, options, valid] = call;
  std::vector<PixdOffscreen> frames = {test::OffscreenOf(b, b.frames[0].raw),
                                       test::OffscreenOf(b, b.frames[1].raw)};
  void* h = nullptr;
  ASSERT_EQ(tarsel_init(nullptr, kTarselInitMode, &h, 0, 0, 0), 0);
  auto& handle = *static_cast<TarselHandle*>(h);
  // Mode 1 without any synchronisation state: nothing to release.
  ASSERT_EQ(tarsel_set_sync_mode(nullptr, h, 1, 2, nullptr), 0);
  EXPECT_NE(handle.hFrameMutex[1], nullptr);
  EXPECT_EQ(tarsel_release_sync(nullptr, h), kTarselNoSync);
  ASSERT_EQ(tarsel_set_sync_mode(nullptr, h, 0, 2, nullptr), 0);
  int32_t ref = 0;
  ASSERT_EQ(tarsel_preprocess(nullptr, h, frames.data(), 2, 0, 3, &ref, 0), 0);
  ASSERT_EQ(
      tarsel_process(nullptr, h, frames.data(), 2, 0, 0, 33, &out, nullptr, &options, &valid, 0, 0),
      0);
  // A failed HVX worker marks the handle: every later merge reports it, whatever it returns.
  handle.Error_HVX = kTarselNoMemory;
  for (int call = 0; call < 2; ++call)
    EXPECT_EQ(tarsel_process(nullptr, h, frames.data(), 2, 0, 0, 33, &out, nullptr, &options,
                             &valid, 0, 0),
              kTarselHvxFailed);
  EXPECT_EQ(tarsel_uninit(nullptr, nullptr, h), 0);
}

}  // namespace
}  // namespace dl::tarsel
