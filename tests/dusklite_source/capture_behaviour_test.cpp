// What a camera service relies on beyond the picture: the unmerged and unfused results in closed
// form, repeatable captures, no leak over many captures, independent handles, failures that
// come back as failures, the refused fusion and the lens-shading call.
#include <gtest/gtest.h>
#include <malloc.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "OrvOpencv/odl/mf_dispatch.h"
#include "OrvOpencv/odl/run_trace.h"
#include "capture_checks.h"
#include "capture_fixture.h"
#include "capture_networks.h"
#include "common/status.h"
#include "night_capture.h"

namespace dl::test {
namespace {

using P = BayerPattern;

// The single-frame closed form of the clean reference frame: black taken out, ISP gain applied,
// stretched back to the white level, clipped there.
double ClosedFormMean(const Burst& burst, double isp_gain, const OrvRect& r) {
  const RawPlane& clean = burst.frames[burst.reference].clean;
  const double white = burst.WhiteLevel(), black = burst.settings.black_level;
  double sum = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      sum += std::clamp((clean.At(x, y) - black) * isp_gain * white / (white - black), 0.0, white);
  return sum / (static_cast<double>(r.right - r.left) * (r.bottom - r.top));
}

// The same exposure reached by a longer shutter at a lower gain: the frames are consistent in
// brightness, but the metadata of one exposure group disagrees, so the merged frame is
// returned without fusion.
void SpoilOneShutter(NightCapture& c) {
  ORV_DL_RAWINFO& r = c.raw()[4];
  r.fShutter *= 1.5f;
  r.fSensorGain /= 1.5f;
}

struct Unfused {
  const char* name;
  CaptureSetup setup;
  bool spoil;  // the shutter of one frame, for 10002
  int64_t status;
  int merge;  // the merge whose frame the output is; -1 for the single frame
  bool needs_gpu = false;
};

TEST(CaptureClosedForm, UnfusedAndSingleFrameResultsEqualTheReferenceScaled) {
  constexpr float kIspGain = 2.0f;
  const Unfused cases[] = {
      {"super-resolution, scene mode 5", Shot(2001, 2, SmallNightBurst(P::kGrbg, 10), 0, 5), false,
       0, kMfZettar, true},
      {"burst-HDR", Shot(2001, 3, SmallNightBurst(P::kRggb, 12)), true, 10002, kMfBurstHdr},
      {"tile fusion", Shot(2001, 3, SmallNightBurst(P::kGbrg, 14), 1), true, 10002, kMfTileFusion},
      {"multi-frame denoise", Shot(1900, 3, SmallNightBurst(P::kBggr, 10), 1), true, 10002,
       kMfKombra},
      {"single frame", Shot(2001, 3, SmallNightBurst(P::kGrbg, 12, {0, 0, 0, 0})), false, 10003,
       -1},
  };
  for (const Unfused& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef DUSKLITE_CAPTURE_GPU
    if (c.needs_gpu) continue;
#endif
    NightCapture capture(c.setup);
    for (size_t i = 0; i < capture.burst().frames.size(); ++i) {
      capture.raw().push_back(RawInfoOf(capture.burst(), static_cast<int>(i)));
      capture.raw().back().fSensorGain /= kIspGain;
      capture.raw().back().fISPGain = kIspGain;
    }
    if (c.spoil) SpoilOneShutter(capture);
    const CaptureResult r = capture.Run();
    ASSERT_EQ(r.status, c.status);
    if (c.merge >= 0) {
      EXPECT_EQ(LastRunTrace().merge, c.merge);
    }
    EXPECT_EQ(LastRunTrace().fusion, FusionRoad::kNone);
    const double want = ClosedFormMean(capture.burst(), kIspGain, r.rect);
    EXPECT_NEAR(MeanInside(r.output, r.rect), want, 0.02 * want);
  }
}

TEST(CaptureRepeat, SameBurstGivesTheSamePicture) {
  for (int state : {2, 3}) {
    SCOPED_TRACE(state);
#ifndef DUSKLITE_CAPTURE_GPU
    if (state == 2) continue;
#endif
    const CaptureSetup setup = Shot(2001, state, SmallNightBurst(P::kGbrg, 12), 1);
    NightCapture first(setup), second(setup);
    const CaptureResult a = first.Run();
    const CaptureResult b = second.Run();
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_TRUE(a.output.pixels == b.output.pixels);
    EXPECT_EQ(a.rect.left, b.rect.left);
    EXPECT_EQ(a.rect.bottom, b.rect.bottom);
  }
}

int EntriesOf(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Resident memory once the allocator has handed back what it keeps free: what is left is what
// the process holds.
double TrimmedResidentMiB() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

TEST(CaptureSoak, FiftyCapturesLeakNoMemoryDescriptorOrThread) {
  const CaptureSetup setup = Shot(2001, 3, SmallNightBurst(P::kRggb, 10), 0, 0);
  BurstSettings small = setup.burst;
  small.width = 256;
  small.height = 192;
  CaptureSetup s = setup;
  s.burst = small;
  // glibc gives each thread that allocates an arena of its own, up to eight a core, and keeps
  // fragments in each that a trim cannot return; how many arenas a run touches depends on how
  // the work lands on threads. Two arenas keep the measure to what the library holds.
  mallopt(M_ARENA_MAX, 2);
  // The first capture starts the pools that live as long as the process; the image library's
  // grows with the work it is given, so it is started whole.
  cv::parallel_for_(
      cv::Range(0, 64), [](const cv::Range&) {}, 64);
  ASSERT_EQ(NightCapture(s).Run().status, 0);
  // The resident memory that the first captures leave behind (caches, the allocator's per-thread
  // arenas) holds still after about ten of them.
  for (int k = 0; k < 10; ++k) ASSERT_EQ(NightCapture(s).Run().status, 0);
  const int threads = EntriesOf("/proc/self/task");
  const int descriptors = EntriesOf("/proc/self/fd");
  const size_t heap = mallinfo2().uordblks;
  [[maybe_unused]] const double resident = TrimmedResidentMiB();
  for (int k = 0; k < 50; ++k) {
    s.burst.seed = static_cast<uint64_t>(k + 2);
    ASSERT_EQ(NightCapture(s).Run().status, 0) << k;
  }
  EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
  EXPECT_EQ(EntriesOf("/proc/self/fd"), descriptors);
  // A leak of one frame a capture would be 5 MiB; allow the allocator's own growth.
  EXPECT_LT(static_cast<double>(mallinfo2().uordblks), static_cast<double>(heap) + 1e6);
  // Untrimmed, resident memory climbs further: that is the allocator's free blocks, which a trim
  // returns. Under AddressSanitizer freed blocks wait in its quarantine instead, and under the
  // cross-build's emulation the emulator's own code cache grows with what it runs. Trimmed, it
  // still moves by a few MiB with the load of the machine (thread stacks, the OpenCL runtime's
  // caches); the arenas' climb was hundreds of MiB, and a leak through the allocator fails the
  // check above.
#if !defined(__SANITIZE_ADDRESS__) && defined(__x86_64__)
  EXPECT_LT(TrimmedResidentMiB(), resident + 8);
#endif
}

// The host's user data opens with three 64-bit words, the third of which the engine may fill.
struct Host {
  int64_t words[3] = {0, 0, 0};
  int calls = 0;
  int at = 1;  // the 1-based call that answers `answer`; the others answer 0
  int answer = 0;
  static int32_t Callback(int32_t, int32_t, void* user) {
    auto* h = static_cast<Host*>(user);
    return ++h->calls == h->at ? h->answer : 0;
  }
};

// An answer that ends the run at the first point leaves the reference frame in the output, so
// that a status claiming a single-frame result is true.
TEST(CaptureCancel, AnEndingAnswerAtTheFirstPointLeavesTheReference) {
  CaptureSetup setup = Shot(2001, 3, SmallNightBurst(P::kRggb, 10));
  const Burst burst = MakeBurst(setup.burst);
  Host cancel;
  cancel.answer = kCallbackCancel;
  setup.callback = Host::Callback;
  setup.user_data = &cancel;
  const CaptureResult cancelled = NightCapture(setup, burst).Run();
  ASSERT_EQ(cancelled.status, 6);
  const std::vector<uint16_t>& reference = cancelled.output.pixels;
  ASSERT_NE(std::count(reference.begin(), reference.end(), reference[0]),
            static_cast<std::ptrdiff_t>(reference.size()));
  for (const auto& [answer, status] : {std::pair{3, 10003}, std::pair{2, 10002}, std::pair{7, 7}}) {
    SCOPED_TRACE(answer);
    Host host;
    host.answer = answer;
    setup.user_data = &host;
    const CaptureResult r = NightCapture(setup, burst).Run();
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(r.output.pixels == reference);
  }
}

// A host answering 6 at any one call of a capture cancels it, also when the call came from
// inside the merge (the super-resolution module's poll between frames): the status is 6.
TEST(CaptureCancel, SixAtEveryCallCancels) {
#ifndef DUSKLITE_CAPTURE_GPU
  GTEST_SKIP() << "the super-resolution merge of states 1 and 2 needs OpenCL";
#endif
  for (int state : {1, 2}) {
    SCOPED_TRACE(state);
    CaptureSetup setup = Shot(2001, state, SmallNightBurst(P::kRggb, 10));
    const Burst burst = MakeBurst(setup.burst);
    setup.callback = Host::Callback;
    Host count;
    setup.user_data = &count;
    ASSERT_EQ(NightCapture(setup, burst).Run().status, 0);
    ASSERT_GE(count.calls, 4);
    for (int at = 1; at <= count.calls; ++at) {
      SCOPED_TRACE(at);
      Host host;
      host.at = at;
      host.answer = kCallbackCancel;
      setup.user_data = &host;
      EXPECT_EQ(NightCapture(setup, burst).Run().status, kCallbackCancel);
    }
  }
}

TEST(CaptureHandles, TwoHandlesAtOnceDoNotDisturbEachOther) {
  const CaptureSetup a = Shot(2001, 3, SmallNightBurst(P::kBggr, 14));
  const CaptureSetup b = Shot(2314, 3, SmallNightBurst(P::kGrbg, 10), 1);
  const CaptureResult alone_a = NightCapture(a).Run();
  const CaptureResult alone_b = NightCapture(b).Run();
  CaptureResult together_a, together_b;
  std::thread other([&] { together_b = NightCapture(b).Run(); });
  together_a = NightCapture(a).Run();
  other.join();
  ASSERT_EQ(alone_a.status, 0);
  ASSERT_EQ(alone_b.status, 0);
  EXPECT_EQ(together_a.status, 0);
  EXPECT_EQ(together_b.status, 0);
  EXPECT_TRUE(together_a.output.pixels == alone_a.output.pixels);
  EXPECT_TRUE(together_b.output.pixels == alone_b.output.pixels);
}

TEST(CaptureFailures, FailuresOfTheTensorProcessorAndOfMemoryAreNotSuccess) {
  const CaptureSetup setup = Shot(2001, 3, SmallNightBurst(P::kRggb, 10));
  {
    BreakNetworks(true);
    const CaptureResult r = NightCapture(setup).Run();
    BreakNetworks(false);
    EXPECT_NE(r.status, 0);
  }
  {
    // A work buffer of 1 MiB: the AI denoise library's frame buffers do not fit.
    ScopedProperty buffer(kWorkBuffer12, "1");
    const CaptureResult r = NightCapture(setup).Run();
    EXPECT_NE(r.status, 0);
  }
  EXPECT_EQ(NightCapture(setup).Run().status, 0);  // and the next capture is whole again
}

TEST(CaptureRefusal, ExposuresThatDisagreeWithTheirMetadataRefuseTheFusion) {
  // The -2 EV frame is declared as -3 EV: raised by 8 instead of 4, it is twice as bright as
  // the reference, and the fusion is refused with the merged reference as the output.
  NightCapture capture(Shot(2001, 3, SmallNightBurst(P::kGbrg, 10)));
  for (size_t i = 0; i < capture.burst().frames.size(); ++i)
    capture.raw().push_back(RawInfoOf(capture.burst(), static_cast<int>(i)));
  capture.raw()[1].fShutter /= 2;
  const CaptureResult r = capture.Run();
  EXPECT_EQ(r.status, 10014);
  EXPECT_EQ(LastRunTrace().merge, kMfBurstHdr);
  EXPECT_EQ(LastRunTrace().fusion, FusionRoad::kNone);
  const double want = ClosedFormMean(capture.burst(), 1.0, r.rect);
  EXPECT_NEAR(MeanInside(r.output, r.rect), want, 0.02 * want);
}

TEST(CaptureLensShading, CorrectImageAppliesTheTableOnce) {
  // A table of 2 everywhere; the frame comes back as the engine's frames do, above black.
  NightCapture capture(Shot(2001, 3, SmallNightBurst(P::kRggb, 10)));
  Burst& burst = capture.burst();
  ODL_HANDLE* handle = nullptr;
  ASSERT_EQ(
      ORV_DL_Init(&handle, 2001, 3, burst.settings.width, burst.settings.height, nullptr, 400), 0);
  ASSERT_EQ(ORV_DL_PreProcess(handle), 0);
  ORV_DL_RAWINFO raw = RawInfoOf(burst, kReferenceSlot);
  for (auto& channel : raw.fLensShadingTable) std::fill_n(channel, kLscValues, 2.0f);
  RawPlane& plane = burst.frames[kReferenceSlot].raw;
  const RawPlane before = plane;
  ORV_DL_INPUTINFO in{};
  in.i32CameraState = 3;
  in.ImgNum = 1;
  in.InputImages[0] = OffscreenOf(burst, plane);
  EXPECT_EQ(ORV_DL_CorrectImage(handle, &raw, &in), 0);
  ORV_DL_PostProcess(handle);
  ORV_DL_Uninit(&handle);
  // The corrected frame has the black level taken out and its range stretched to white.
  const double black = burst.settings.black_level, white = burst.WhiteLevel();
  double want = 0, got = 0;
  for (size_t k = 0; k < plane.pixels.size(); ++k) {
    if (before.pixels[k] > (white + black) / 2) continue;  // doubled, it would clip
    want += std::max(2.0 * (before.pixels[k] - black) * white / (white - black), 0.0);
    got += plane.pixels[k];
  }
  EXPECT_NEAR(got, want, 0.01 * want);
}

// Found by the fuzzer: an infinite ISP gain reached the integer stretch of the correction.
TEST(CaptureLensShading, CorrectImageRefusesBadGainsAndSaturatesLargeOnes) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::function<void(ORV_DL_RAWINFO&)> spoils[] = {
      [&](ORV_DL_RAWINFO& r) { r.fISPGain = inf; },
      [](ORV_DL_RAWINFO& r) { r.fISPGain = std::numeric_limits<float>::quiet_NaN(); },
      [](ORV_DL_RAWINFO& r) { r.fISPGain = -1; },
      [](ORV_DL_RAWINFO& r) { r.lBlackLevel[0] = 5000; },
  };
  NightCapture capture(Shot(2001, 3, SmallNightBurst(P::kGbrg, 12)));
  Burst& burst = capture.burst();
  ODL_HANDLE* handle = nullptr;
  ASSERT_EQ(
      ORV_DL_Init(&handle, 2001, 3, burst.settings.width, burst.settings.height, nullptr, 400), 0);
  ASSERT_EQ(ORV_DL_PreProcess(handle), 0);
  RawPlane& plane = burst.frames[kReferenceSlot].raw;
  const std::vector<uint16_t> before = plane.pixels;
  for (size_t k = 0; k < std::size(spoils); ++k) {
    SCOPED_TRACE(k);
    ORV_DL_RAWINFO raw = RawInfoOf(burst, kReferenceSlot);
    spoils[k](raw);
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = 3;
    in.ImgNum = 1;
    in.InputImages[0] = OffscreenOf(burst, plane);
    EXPECT_EQ(ORV_DL_CorrectImage(handle, &raw, &in), 2);
    EXPECT_TRUE(plane.pixels == before);
  }
  // Found by the fuzzer too: shading gains beyond the map's range saturate at 32; a black level
  // far below 0 and the largest gain stay within the arithmetic, every sample at white.
  const auto corrected = [&](float gain, int32_t black_level = 0) {
    ORV_DL_RAWINFO raw = RawInfoOf(burst, kReferenceSlot);
    if (black_level != 0)
      std::fill(std::begin(raw.lBlackLevel), std::end(raw.lBlackLevel), black_level);
    for (auto& channel : raw.fLensShadingTable) std::fill_n(channel, kLscValues, gain);
    RawPlane copy = plane;
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = 3;
    in.ImgNum = 1;
    in.InputImages[0] = OffscreenOf(burst, copy);
    EXPECT_EQ(ORV_DL_CorrectImage(handle, &raw, &in), 0);
    return copy.pixels;
  };
  const std::vector<uint16_t> saturated = corrected(32767.0f / 1024);
  EXPECT_TRUE(corrected(1e30f) == saturated);
  EXPECT_TRUE(std::any_of(saturated.begin(), saturated.end(), [](uint16_t v) { return v > 0; }));
  const std::vector<uint16_t> far_below = corrected(1e30f, -30000);
  const int top = burst.WhiteLevel();
  EXPECT_TRUE(
      std::all_of(far_below.begin(), far_below.end(), [&](uint16_t v) { return v == top; }));
  // Found by the fuzzer too: a finite gain so large that the stretch overflowed. Every sample
  // above black goes to white.
  ORV_DL_RAWINFO raw = RawInfoOf(burst, kReferenceSlot);
  raw.fISPGain = 3e38f;
  ORV_DL_INPUTINFO in{};
  in.i32CameraState = 3;
  in.ImgNum = 1;
  in.InputImages[0] = OffscreenOf(burst, plane);
  EXPECT_EQ(ORV_DL_CorrectImage(handle, &raw, &in), 0);
  const int black = burst.settings.black_level, white = burst.WhiteLevel();
  for (size_t k = 0; k < plane.pixels.size(); ++k)
    ASSERT_EQ(plane.pixels[k], before[k] > black ? white : 0) << k;
  ORV_DL_PostProcess(handle);
  ORV_DL_Uninit(&handle);
}

}  // namespace
}  // namespace dl::test
