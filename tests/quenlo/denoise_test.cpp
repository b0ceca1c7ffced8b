// The library end to end on the tensor processor's stand-in, with test networks: a
// pass-through returns the frame within a few codes across every seam, and every failure
// leaves the frame as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "quenlo/quenlo.h"
#include "quenlo/quenlo_handle.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

constexpr int32_t kIdentityModel = 11;
constexpr int32_t kFailingModel = 12;  // its network refuses the library's tiles

std::vector<uint16_t> RandomFrame(int32_t h, int32_t w, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, (1 << bits) - 1);
  std::vector<uint16_t> f(size_t(h) * w);
  for (auto& v : f) v = static_cast<uint16_t>(u(rng));
  return f;
}

class Denoiser {
 public:
  Denoiser(int32_t model, int32_t h, int32_t w, uint32_t pattern = 1) {
    Quenlo_DefaultParam(&param_);
    param_.iModelindex = model;
    param_.iUse_hta = kModeHtp;
    param_.iHeight = h;
    param_.iWidth = w;
    param_.iPatternCode = pattern;
    init_ = Quenlo_Init(&handle_, &param_);
  }
  ~Denoiser() { EXPECT_EQ(Quenlo_UnInit(handle_, &param_), kOk); }
  int32_t init() const { return init_; }
  int32_t Prepare() { return Quenlo_Prepare(nullptr, handle_, &param_); }
  int32_t Process(std::vector<uint16_t>& f) {
    return Quenlo_Process(handle_, &param_, f.data(), nullptr, nullptr);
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

TEST(QuenloDenoise, PassThroughReturnsTheFrameAcrossSeamsForAllPatterns) {
  // 2 x 2 tiles: a horizontal band, a vertical band and a corner of four.
  constexpr int32_t h = 1100, w = 1200;
  for (uint32_t pattern = 0; pattern < 4; ++pattern) {
    Denoiser d(kIdentityModel, h, w, pattern);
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

TEST(QuenloDenoise, TinyFramesAreRefusedOrDenoised) {
  for (const auto& [h, w, prepared] : {std::tuple{2, 2, false}, std::tuple{4, 6, true},
                                       std::tuple{38, 34, true}, std::tuple{16, 1100, true}}) {
    Denoiser d(kIdentityModel, h, w, 0);
    ASSERT_EQ(d.init(), kOk);
    EXPECT_EQ(d.Prepare() == kOk, prepared) << h << " x " << w;
    const auto input = RandomFrame(h, w, 14, 7);
    auto frame = input;
    EXPECT_EQ(d.Process(frame) == kOk, prepared);
    EXPECT_LE(MaxDifference(frame, input), prepared ? 4 : 0);
  }
}

TEST(QuenloDenoise, FailuresLeaveTheFrameUnchanged) {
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
    Denoiser d(c.model, h, w);
    ASSERT_EQ(d.init(), kOk);
    c.arrange(d);
    auto frame = input;
    EXPECT_NE(d.Process(frame), kOk) << c.what;
    EXPECT_EQ(frame, input) << c.what;
  }
}

TEST(QuenloDenoise, EndStopsARunningProcess) {
  constexpr int32_t h = 3000, w = 4000;
  Denoiser d(kIdentityModel, h, w);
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

TEST(QuenloInit, ModelsAndModes) {
  struct Case {
    int32_t model, mode, status;
  };
  for (const Case c : {Case{1, kModeHtp, kUnsupported}, Case{1, kModeEngine, kUnsupported},
                       Case{11, kModeHtp, kOk}, Case{40, kModeHtp, kOk}}) {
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
