// The library end to end in every engine mode it can run here (the tensor processor's stand-in,
// the mixed mode, and with OpenCL the engine on the GPU), with test networks: a pass-through
// returns the frame within a few codes across every seam, the modes agree, and every failure
// leaves the frame as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "platform/opencl_watch.h"
#include "quenlo/quenlo.h"
#include "quenlo/quenlo_handle.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tile_samples.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

constexpr int32_t kIdentityModel = 11;
constexpr int32_t kFailingModel = 12;  // its network refuses the library's tiles

#ifdef QUENLO_TEST_ENGINE_GPU
constexpr int32_t kModes[] = {kModeEngine, kModeMixed, kModeHtp};
#else
constexpr int32_t kModes[] = {kModeMixed, kModeHtp};
#endif

std::vector<uint16_t> RandomFrame(int32_t h, int32_t w, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, (1 << bits) - 1);
  std::vector<uint16_t> f(size_t(h) * w);
  for (auto& v : f) v = static_cast<uint16_t>(u(rng));
  return f;
}

class Denoiser {
 public:
  Denoiser(int32_t model, int32_t h, int32_t w, uint32_t pattern = 1, int32_t mode = kModeHtp) {
    Quenlo_DefaultParam(&param_);
    param_.iModelindex = model;
    param_.iUse_hta = mode;
    param_.iHeight = h;
    param_.iWidth = w;
    param_.iPatternCode = pattern;
    init_ = Quenlo_Init(&handle_, &param_);
  }
  ~Denoiser() { EXPECT_EQ(Quenlo_UnInit(handle_, &param_), kOk); }
  int32_t init() const { return init_; }
  int32_t Prepare() { return Quenlo_Prepare(nullptr, handle_, &param_); }
  int32_t Process(std::vector<uint16_t>& f, fnCallback callback = nullptr, void* user = nullptr) {
    return Quenlo_Process(handle_, &param_, f.data(), callback, user);
  }
  int32_t End() { return Quenlo_End(nullptr, handle_, &param_); }
  QuenloHandle* handle() { return handle_; }
  QuenloParam& param() { return param_; }

 private:
  QuenloParam param_{};
  QuenloHandle* handle_ = nullptr;
  int32_t init_ = -1;
};

int MaxDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

class QuenloModes : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, QuenloModes, ::testing::ValuesIn(kModes), [](const auto& info) {
  return info.param == kModeEngine ? "Engine" : info.param == kModeMixed ? "Mixed" : "Htp";
});

TEST_P(QuenloModes, PassThroughReturnsTheFrameAcrossSeamsForAllPatterns) {
  // 2 x 2 tiles: a horizontal band, a vertical band and a corner of four (in the engine mode
  // the fixed layout over a padded work frame).
  constexpr int32_t h = 1100, w = 1200;
  for (uint32_t pattern = 0; pattern < 4; ++pattern) {
    Denoiser d(kIdentityModel, h, w, pattern, GetParam());
    ASSERT_EQ(d.init(), kOk);
    ASSERT_EQ(d.Prepare(), kOk);
    const auto input = RandomFrame(h, w, 14, pattern);
    auto frame = input;
    ASSERT_EQ(d.Process(frame), kOk);
    EXPECT_LE(MaxDifference(frame, input), 4) << pattern;
    // The rows and columns before the alignment shift keep their input values.
    const Shift s = AlignmentShift(pattern);
    for (int32_t c = 0; c < w && s.y == 1; ++c) ASSERT_EQ(frame[c], input[c]);
    for (int32_t r = 0; r < h && s.x == 1; ++r) ASSERT_EQ(frame[r * w], input[r * w]);
    // The driver runs a frame twice per Prepare.
    frame = input;
    EXPECT_EQ(d.Process(frame), kOk);
    EXPECT_LE(MaxDifference(frame, input), 4);
    EXPECT_EQ(d.End(), kOk);
  }
}

TEST_P(QuenloModes, TinyFramesAreRefusedOrDenoised) {
  // Odd sides with a pattern that shifts by nothing leave a last row and column in no quad:
  // they keep their input values, as the rows and columns before a shift do.
  for (const auto& [h, w, pattern, prepared] :
       {std::tuple{2, 2, 0u, false}, std::tuple{4, 6, 0u, true}, std::tuple{38, 34, 0u, true},
        std::tuple{16, 1100, 0u, true}, std::tuple{39, 37, 1u, true}, std::tuple{39, 37, 0u, true},
        std::tuple{41, 36, 2u, true}}) {
    Denoiser d(kIdentityModel, h, w, pattern, GetParam());
    ASSERT_EQ(d.init(), kOk);
    EXPECT_EQ(d.Prepare() == kOk, prepared) << h << " x " << w;
    const auto input = RandomFrame(h, w, 14, 7);
    auto frame = input;
    EXPECT_EQ(d.Process(frame) == kOk, prepared);
    EXPECT_LE(MaxDifference(frame, input), prepared ? 4 : 0) << h << " x " << w << ", " << pattern;
  }
}

// A callback that cancels on its second call: before the second tile.
int32_t CancelSecond(int32_t, int32_t, void* user) {
  return ++*static_cast<int*>(user) == 2 ? kCancelled : 1;
}

TEST_P(QuenloModes, FailuresLeaveTheFrameUnchanged) {
  constexpr int32_t h = 1100, w = 1200;
  const auto input = RandomFrame(h, w, 14, 3);
  struct Case {
    const char* what;
    int32_t model;
    void (*arrange)(Denoiser&);
  };
  const Case cases[] = {
      {"a failed tile", kFailingModel, [](Denoiser& d) { ASSERT_EQ(d.Prepare(), kOk); }},
      {"a failed Prepare", kIdentityModel,
       [](Denoiser& d) {
         d.param().iWidth = 2;
         ASSERT_NE(d.Prepare(), kOk);
         d.param().iWidth = 1200;
       }},
      {"no Prepare", kIdentityModel, [](Denoiser&) {}},
      {"after End, twice", kIdentityModel,
       [](Denoiser& d) {
         ASSERT_EQ(d.Prepare(), kOk);
         EXPECT_EQ(d.End(), kOk);
         EXPECT_EQ(d.End(), kOk);
       }},
      {"a stop request", kIdentityModel,
       [](Denoiser& d) {
         ASSERT_EQ(d.Prepare(), kOk);
         d.handle()->bStop.store(1);
       }},
      {"a frame size other than the prepared one", kIdentityModel,
       [](Denoiser& d) {
         ASSERT_EQ(d.Prepare(), kOk);
         d.param().iHeight = 1098;
       }},
  };
  for (const Case& c : cases) {
    Denoiser d(c.model, h, w, 1, GetParam());
    ASSERT_EQ(d.init(), kOk);
    c.arrange(d);
    auto frame = input;
    EXPECT_NE(d.Process(frame), kOk) << c.what;
    EXPECT_EQ(frame, input) << c.what;
  }
  // The host callback: asked before every tile in the engine mode only; 6 cancels there.
  Denoiser d(kIdentityModel, h, w, 1, GetParam());
  ASSERT_EQ(d.init(), kOk);
  ASSERT_EQ(d.Prepare(), kOk);
  int calls = 0;
  auto frame = input;
  if (GetParam() == kModeEngine) {
    EXPECT_EQ(d.Process(frame, CancelSecond, &calls), kCancelled);
    EXPECT_EQ(frame, input);
    EXPECT_EQ(calls, 2);
  } else {
    EXPECT_EQ(d.Process(frame, CancelSecond, &calls), kOk);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(d.End(), kOk);
}

TEST_P(QuenloModes, EndStopsARunningProcess) {
  constexpr int32_t h = 3000, w = 4000;
  Denoiser d(kIdentityModel, h, w, 1, GetParam());
  ASSERT_EQ(d.init(), kOk);
  ASSERT_EQ(d.Prepare(), kOk);
  const auto input = RandomFrame(h, w, 14, 5);
  auto frame = input;
  std::atomic<int32_t> status{-1};
  std::thread run([&] { status = d.Process(frame); });
  while (d.handle()->bRunning.load() == 0 && status.load() == -1) std::this_thread::yield();
  EXPECT_EQ(d.End(), kOk);
  run.join();
  // Either the run finished before the stop or it left the frame untouched.
  if (status.load() == kOk) {
    EXPECT_LE(MaxDifference(frame, input), 4);
  } else {
    EXPECT_EQ(status.load(), kCancelled);
    EXPECT_EQ(frame, input);
  }
}

// A band sample is the sum of its contributions, each truncated, in every order of arrival: a
// contribution just below an integer stays truncated however large the sum it joins (in f32
// beside 40000 it would round up to the integer).
TEST(QuenloBands, ContributionsAddTheSameInEveryOrder) {
  const float below_1235 = std::nextafter(1235.0f, 0.0f);
  const std::vector<float> cases[] = {
      {below_1235, 40000.5f},                                        // a band of two tiles
      {below_1235, 20000.25f, std::nextafter(777.0f, 0.0f), 3.75f},  // a corner of four
      {65000.7f, 900.2f},                                            // saturates
      {0.0f, 0.5f, 0.99f, 0.0f},
  };
  for (const auto& contributions : cases) {
    uint32_t expected = 0;
    for (const float c : contributions) expected += static_cast<uint32_t>(c);
    expected = std::min<uint32_t>(expected, 65535);
    std::vector<size_t> order(contributions.size());
    std::iota(order.begin(), order.end(), size_t{0});
    do {
      uint16_t sample = 0;
      for (const size_t i : order) AddBandContribution(&sample, contributions[i]);
      EXPECT_EQ(sample, expected) << contributions[0] << " first of order " << order[0];
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Neighbouring tiles on different workers add into their shared bands in whatever order the
// workers reach them: 3 x 3 tiles, a row of tiles to each worker, so that every horizontal band
// is added to by two workers at once. The result is the same in every run.
TEST_P(QuenloModes, RunsOfOneFrameGiveTheSameResult) {
  constexpr int32_t h = 2200, w = 2100;
  Denoiser d(kIdentityModel, h, w, 1, GetParam());
  ASSERT_EQ(d.init(), kOk);
  ASSERT_EQ(d.Prepare(), kOk);
  const auto input = RandomFrame(h, w, 14, 11);
  auto first = input;
  ASSERT_EQ(d.Process(first), kOk);
  for (int run = 1; run < 8; ++run) {
    auto frame = input;
    ASSERT_EQ(d.Process(frame), kOk);
    size_t differing = 0;
    for (size_t i = 0; i < frame.size(); ++i) differing += frame[i] != first[i];
    ASSERT_EQ(differing, 0u) << "run " << run;
  }
  EXPECT_EQ(d.End(), kOk);
}

// One frame through every mode: each returns it, and they agree with each other. Gains other
// than 1 at 12 bits take the white balance and its inverse through every path; the engine mode
// gets its own layout here (2 x 3 tiles of 576 x 544 quads, overlaps 52 and 66).
TEST(QuenloDenoise, TheModesAgree) {
  constexpr int32_t h = 2200, w = 3000;
  auto input = RandomFrame(h, w, 11, 9);  // below the largest sample over the largest gain
  std::vector<std::vector<uint16_t>> results;
  for (const int32_t mode : kModes) {
    Denoiser d(kIdentityModel, h, w, 2, mode);
    d.param().iInBits = d.param().iOutBits = 12;
    d.param().fGainR = 1.9f;
    d.param().fGainB = 1.5f;
    ASSERT_EQ(d.init(), kOk);
    ASSERT_EQ(d.Prepare(), kOk) << mode;
    auto frame = input;
    ASSERT_EQ(d.Process(frame), kOk) << mode;
    EXPECT_LE(MaxDifference(frame, input), 4) << mode;
    results.push_back(frame);
  }
  // The engine mode blends at its own seams and rounds twice on the way out (blended planes,
  // then the inverse white balance): within the pass-through's own 4 codes of the others.
  for (size_t i = 1; i < results.size(); ++i)
    EXPECT_LE(MaxDifference(results[i], results[0]), 4) << kModes[i] << " against " << kModes[0];
}

#ifdef QUENLO_TEST_ENGINE_GPU
// The engine mode's OpenCL state: a release whose last call fails is reported, and the state
// record stays with the handle until the next End frees it.
TEST(QuenloDenoise, AFailedReleaseOfTheEngineStateIsReportedAndTheRecordKept) {
  constexpr int32_t h = 1100, w = 1200;
  Denoiser d(kIdentityModel, h, w, 1, kModeEngine);
  ASSERT_EQ(d.init(), kOk);
  ASSERT_EQ(d.Prepare(), kOk);
  auto frame = RandomFrame(h, w, 14, 8);
  ASSERT_EQ(d.Process(frame), kOk);
  ASSERT_NE(d.handle()->pClState, nullptr);
  dl::platform::FailOpenClCall(dl::platform::ClEntry::clReleaseProgram, 1, CL_OUT_OF_RESOURCES);
  EXPECT_EQ(d.End(), CL_OUT_OF_RESOURCES);
  dl::platform::ClearOpenClFailures();
  EXPECT_NE(d.handle()->pClState, nullptr);
  EXPECT_EQ(d.End(), kOk);
  EXPECT_EQ(d.handle()->pClState, nullptr);
}

// A handle whose network could not be created holds no use of the engine's GPU runtime: its
// UnInit leaves another handle's network running.
TEST(QuenloDenoise, AFailedNetworkCreationLeavesOtherHandlesRunning) {
  constexpr int32_t h = 1100, w = 1200;
  Denoiser running(kIdentityModel, h, w, 1, kModeEngine);
  ASSERT_EQ(running.init(), kOk);
  {
    // Its first device memory, a buffer or (on an Adreno) an image.
    for (const auto entry :
         {dl::platform::ClEntry::clCreateBuffer, dl::platform::ClEntry::clCreateImage})
      dl::platform::FailOpenClCall(entry, 1, CL_OUT_OF_RESOURCES);
    Denoiser failed(kIdentityModel, h, w, 1, kModeEngine);
    dl::platform::ClearOpenClFailures();
    EXPECT_NE(failed.init(), kOk);
  }
  ASSERT_EQ(running.Prepare(), kOk);
  const auto input = RandomFrame(h, w, 14, 6);
  auto frame = input;
  ASSERT_EQ(running.Process(frame), kOk);
  EXPECT_LE(MaxDifference(frame, input), 4);
  EXPECT_EQ(running.End(), kOk);
}
#endif

#ifndef QUENLO_TEST_ENGINE_GPU
// Without a GPU (or with a network that is not a GPU one) the engine mode cannot prepare a
// frame: Process then leaves it as it was.
TEST(QuenloDenoise, EngineModeWithoutAGpuLeavesTheFrame) {
  Denoiser d(kIdentityModel, 1100, 1200, 1, kModeEngine);
  ASSERT_EQ(d.init(), kOk);
  EXPECT_NE(d.Prepare(), kOk);
  const auto input = RandomFrame(1100, 1200, 14, 4);
  auto frame = input;
  EXPECT_EQ(d.Process(frame), kNotPrepared);
  EXPECT_EQ(frame, input);
  EXPECT_EQ(d.End(), kOk);
}
#endif

TEST(QuenloInit, ModelsAndModes) {
  struct Case {
    int32_t model, mode, status;
  };
  for (const Case c : {Case{1, kModeHtp, kUnsupported}, Case{1, kModeEngine, kUnsupported},
                       Case{11, kModeHtp, kOk}, Case{40, kModeHtp, kOk}, Case{11, kModeMixed, kOk},
                       Case{40, kModeEngine, kOk}, Case{11, 3, kUnsupported}}) {
    QuenloParam p;
    Quenlo_DefaultParam(&p);
    p.iModelindex = c.model;
    p.iUse_hta = c.mode;
    QuenloHandle* h = nullptr;
    EXPECT_EQ(Quenlo_Init(&h, &p), c.status) << c.model;
    ASSERT_NE(h, nullptr);  // also after a failure, for Quenlo_UnInit
    EXPECT_EQ(Quenlo_UnInit(h, &p), kOk);
  }
}

TEST(QuenloInit, VersionAndDefaults) {
  const OrvVersion* v = Quenlo_GetVersion();
  EXPECT_EQ(v, Quenlo_GetVersion());
  EXPECT_EQ(v->lMajor, 2);
  EXPECT_EQ(v->lMinor, 1);
  EXPECT_EQ(v->lBuild, 125235020);
  EXPECT_EQ(v->lRevision, 217);
  EXPECT_STREQ(v->szVersion, "Orvanta_Quenlo_2.1.125235020.217");
  QuenloParam p;
  Quenlo_DefaultParam(&p);
  EXPECT_EQ(p.iInBits, 14u);
  EXPECT_EQ(p.iHeight, 3000);
  EXPECT_EQ(p.iWidth, 4000);
  EXPECT_EQ(p.iModelindex, 1);
  EXPECT_EQ(p.iPatternCode, 1u);
  EXPECT_EQ(p.fGainG, 1.0f);
}

}  // namespace
}  // namespace dl::quenlo
