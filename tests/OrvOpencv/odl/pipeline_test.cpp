// The engine end to end on generated bursts: the region of interest, the reference choice,
// cancellation and the statuses of malformed bursts.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "OrvOpencv/odl/engine_handle.h"
#include "OrvOpencv/odl/mf_dispatch.h"
#include "common/status.h"
#include "engine_fixture.h"
#include "support/scene.h"

namespace dl::test {
namespace {

TEST(Pipeline, RegionOfInterestRoundTripsAtPaddedPitches) {
  // Two frames of one exposure: the result is the reference alone, a closed form of it.
  const BurstSettings settings = SmallBurst({0, 0}, 1408, 1152);
  EngineRun run(settings, 24);
  run.param.roi_rect = {600, 500, 700, 600};
  ASSERT_EQ(run.Init(), 0);
  const OrvRect roi = run.param.roi_rect;
  ASSERT_LT(roi.right - roi.left, settings.width);  // a real region, not the frame
  const PitchedPlane reference = run.planes.back();
  ASSERT_EQ(run.Run(), kSingleFrame);

  EXPECT_EQ(run.param.crop_rect.left, roi.left);
  EXPECT_EQ(run.param.crop_rect.top, roi.top);
  EXPECT_EQ(run.param.crop_rect.right, roi.right);
  EXPECT_EQ(run.param.crop_rect.bottom, roi.bottom);
  int worst = 0;
  for (int y = 0; y < settings.height; ++y)
    for (int x = 0; x < settings.width; ++x) {
      const bool inside = x >= roi.left && x < roi.right && y >= roi.top && y < roi.bottom;
      const double want =
          inside ? SingleFrameModel(reference.At(x, y), settings.black_level, settings.depth) : 0;
      worst = std::max(worst, static_cast<int>(std::abs(run.output.At(x, y) - want)));
    }
  EXPECT_LE(worst, 2);
}

TEST(Pipeline, FullFrameResultHonoursBothPitches) {
  const BurstSettings settings = SmallBurst({0, 0, 0});
  for (int pad : {0, 6}) {
    SCOPED_TRACE(pad);
    EngineRun run(settings, pad);
    ASSERT_EQ(run.Init(), 0);
    const PitchedPlane reference = run.planes.back();
    ASSERT_EQ(run.Run(), kSingleFrame);
    EXPECT_LE(WorstSingleFrameError(run.output, reference, settings), 2);
  }
}

TEST(Pipeline, AcceptedBurstIsFusedOnBothRoads) {
  // Camera state 3 takes the linear fusion, the others the demosaic-domain one.
  for (int state : {2, 3}) {
    SCOPED_TRACE(state);
    const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0}, 512, 384);
    EngineRun run(settings, 0);
    run.param.camerastate = state;
    ASSERT_EQ(run.Init(), 0);
    EXPECT_EQ(run.Run(), kOk);
    const OrvRect& crop = run.param.crop_rect;
    EXPECT_GE(crop.left, 0);
    EXPECT_GE(crop.top, 0);
    EXPECT_LE(crop.right, settings.width);
    EXPECT_LE(crop.bottom, settings.height);
    EXPECT_LT(crop.left, crop.right);
    const auto& out = run.output.samples;
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](uint16_t v) { return v != 0; }));
  }
}

// A face inside the chart's red square, in a camera mode whose tuning measures the face's
// colour and lifts its tones.
void FaceOnTheRedSquare(EngineRun& run, const BurstSettings& settings) {
  run.param.cameraMode = 2028;
  for (const ChartSquare& sq : ChartSquares()) {
    if (sq.radiance[0] < 2 * sq.radiance[1]) continue;
    const int left = static_cast<int>(sq.left * settings.width) + 4;
    const int top = static_cast<int>(sq.top * settings.height) + 4;
    const int side = static_cast<int>(sq.size * settings.height) - 8;
    run.faces[0] = {left, top, left + side, top + side};
    break;
  }
  ASSERT_GT(run.faces[0].right, 0);
  run.param.face_info.lFaceNum = 1;
}

TEST(Pipeline, RedFaceHasItsColourReducedInTheFusion) {
  // The face's colour measurement asks for the reduction, which the fusion must then run.
  const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0}, 512, 384);
  EngineRun run(settings, 0);
  FaceOnTheRedSquare(run, settings);
  run.param.loglevel = 2;
  ASSERT_EQ(run.Init(), 0);
  testing::internal::CaptureStdout();
  const int status = run.Run();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, kOk);
  EXPECT_NE(log.find("fci=75"), std::string::npos);
}

// How closely a capture's result follows the clean reference inside its crop: tone curves are
// monotone, so a right picture stays strongly correlated with the truth sample by sample.
double TruthCorrelation(EngineRun& run, cv::Size size) {
  const OrvRect& c = run.param.crop_rect;
  const cv::Rect crop(c.left, c.top, c.right - c.left, c.bottom - c.top);
  EXPECT_GT(crop.area(), size.area() / 2);
  cv::Mat truth(size, CV_16UC1, run.burst.frames.back().clean.pixels.data());
  cv::Mat result(size, CV_16UC1, run.output.samples.data(), 2 * run.output.pitch);
  cv::Mat t, r;
  truth(crop).convertTo(t, CV_64F);
  result(crop).convertTo(r, CV_64F);
  cv::Scalar tm, ts, rm, rs;
  cv::meanStdDev(t, tm, ts);
  cv::meanStdDev(r, rm, rs);
  return cv::mean((t - tm[0]).mul(r - rm[0]))[0] / (ts[0] * rs[0]);
}

TEST(Pipeline, LargestPreviewGainKeepsTheFaceToneCap) {
  // The preview gain lifts the face gamma of the tuning above the cap of the demosaic-domain
  // fusion's face lift; the cap then holds and the picture stays right.
  const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0}, 512, 384);
  EngineRun run(settings, 0);
  FaceOnTheRedSquare(run, settings);
  for (ODL_RAWImage& f : run.frames) f.adrcGain = 65536.0f;  // the largest the interface takes
  ASSERT_EQ(run.Init(), 0);
  ASSERT_EQ(run.Run(), kOk);
  EXPECT_GT(TruthCorrelation(run, {settings.width, settings.height}), 0.7);
}

TEST(Pipeline, SizesOfHalfCellsRunOnEveryRoad) {
  // Widths and heights that are even but not multiples of 4 run on both fusions, on the short
  // path and through the tile fusion and the multi-frame denoise library, and follow the truth
  // as closely as the size two samples smaller does.
  struct Road {
    int state, scene;
    int mode = 2001;
    bool face = false;
    int merge = 0;  // the multi-frame method the tuning picks
  };
  const Road roads[] = {{2, 0}, {3, 0}, {2, 9}, {2, 0, 2314, false, 3}, {2, 0, 1900, true, 1}};
  // The cross-build's tests run under emulation, where the twenty captures of both sizes take
  // twenty minutes: there the smaller size alone, whose rows and columns of cells end the same way.
#if defined(__x86_64__)
  const cv::Size sizes[] = {{1026, 770}, {2050, 1538}};
#else
  const cv::Size sizes[] = {{1026, 770}};
#endif
  for (const cv::Size size : sizes)
    for (const Road road : roads) {
      SCOPED_TRACE(testing::Message() << size << " state " << road.state << " scene " << road.scene
                                      << " mode " << road.mode);
      double correlation[2] = {};
      for (int k = 0; k < 2; ++k) {
        const cv::Size s = k == 0 ? size - cv::Size(2, 2) : size;
        const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0}, s.width, s.height);
        EngineRun run(settings, 0);
        if (road.face) FaceOnTheRedSquare(run, settings);
        run.param.cameraMode = road.mode;
        run.param.camerastate = road.state;
        run.param.scene_mode = road.scene;
        run.param.loglevel = 1;
        ASSERT_EQ(run.Init(), 0);
        testing::internal::CaptureStdout();
        const int status = run.Run();
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, kOk);
        EXPECT_NE(log.find("mf_mode=" + std::to_string(road.merge)), std::string::npos);
        correlation[k] = TruthCorrelation(run, s);
      }
      EXPECT_GT(correlation[1], 0.7);
      EXPECT_GT(correlation[1], correlation[0] - 0.01);
    }
}

void Blur(PitchedPlane& plane) {
  cv::Mat m(plane.height, plane.width, CV_16UC1, plane.samples.data(), 2 * plane.pitch);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 2.5);
}

TEST(Pipeline, BlurredFrameIsNotTheReference) {
  // Frames 2 and 3 are the two reference candidates of the 0 EV group; the first is favoured.
  for (int blurred : {2, 3}) {
    SCOPED_TRACE(blurred);
    EngineRun run(SmallBurst({-4, -2, 0, 0, 0, 0}), 0);
    Blur(run.planes[blurred]);
    ASSERT_EQ(run.Init(), 0);
    (void)run.Run();
    EXPECT_EQ(run.param.ref_idx, blurred == 2 ? 3 : 2);
  }
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once it has held still for 100 ms: threads that pools start or that are
// leaving show up late on a slow machine (under emulation, say).
int SettledThreadCount() {
  int last = ThreadCount();
  for (int still = 0, tries = 0; still < 10 && tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = ThreadCount();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// The host's user data opens with three 64-bit words; the third may receive the address of
// the reference index.
struct Host {
  int64_t words[3] = {0, 0, 1};
  int calls = 0;
  int answer_at = 0;  // 1-based call that answers `answer`
  int answer = 0;
  static int32_t Callback(int32_t, int32_t, void* user) {
    auto* h = static_cast<Host*>(user);
    return ++h->calls == h->answer_at ? h->answer : 0;
  }
};

// The AI denoise library's one engine mode, which the camera-mode header gives every mode.
constexpr int kTensorProcessorPath = 2;

TEST(Pipeline, CancellingAtEveryCallbackReturnsSixWithEveryThreadJoined) {
  // The image library's pool lives as long as the process: start it before counting.
  cv::parallel_for_(
      cv::Range(0, 64), [](const cv::Range&) {}, 64);
  const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0});
  for (int ai_mode : {0, 1}) {
    SCOPED_TRACE(ai_mode);
    int calls = 0, uncancelled = 0;
    {
      EngineRun run(settings, 0);
      run.param.ai_work_mode = ai_mode;
      run.param.use_hta = kTensorProcessorPath;
      ASSERT_EQ(run.Init(), 0);
      Host host;
      uncancelled = run.Run(Host::Callback, &host);
      calls = host.calls;
      // A cancelled run as well, so that every pool the image library keeps has started.
      EngineRun warm(settings, 0);
      ASSERT_EQ(warm.Init(), 0);
      Host first;
      first.answer_at = 1;
      first.answer = kCallbackCancel;
      (void)warm.Run(Host::Callback, &first);
    }
    ASSERT_GE(calls, 4);  // the four points, and the burst-HDR merge's own check
    for (int at = 1; at <= calls; ++at) {
      SCOPED_TRACE(at);
      EngineRun run(settings, 0);
      run.param.ai_work_mode = ai_mode;
      run.param.use_hta = kTensorProcessorPath;
      ASSERT_EQ(run.Init(), 0);
      Host host;
      host.answer_at = at;
      host.answer = kCallbackCancel;
      const int threads = SettledThreadCount();
      EXPECT_EQ(run.Run(Host::Callback, &host), kCancelled);
      EXPECT_EQ(SettledThreadCount(), threads);
      EXPECT_EQ(run.handle->ai_thread, nullptr);  // joined and freed, not just finished
      EXPECT_EQ(run.handle->ai_args, nullptr);
      EXPECT_EQ(host.words[2], reinterpret_cast<int64_t>(&run.param.ref_idx));
      // Another answer stops the run only at the first and the last point.
      EngineRun other(settings, 0);
      other.param.ai_work_mode = ai_mode;
      other.param.use_hta = kTensorProcessorPath;
      ASSERT_EQ(other.Init(), 0);
      Host five;
      five.answer_at = at;
      five.answer = 5;
      const int status = other.Run(Host::Callback, &five);
      EXPECT_EQ(status, at == 1 || at == calls ? 5 : uncancelled);
    }
  }
}

struct Malformed {
  const char* what;
  BurstSettings settings;
  std::function<void(EngineRun&)> spoil;
  int status;
};

TEST(Pipeline, MalformedBurstsGiveTheirStatuses) {
  const BurstSettings good = SmallBurst({-4, -2, 0, 0, 0, 0});
  const Malformed cases[] = {
      {"one frame", good, [](EngineRun& r) { r.frames.resize(1); }, kInvalidArgument},
      {"black level without a shading table", good,
       [](EngineRun& r) { r.param.lsc_table.enable_lsc = 0; }, kInvalidArgument},
      {"shading table without a black level", good,
       [](EngineRun& r) {
         for (ODL_RAWImage& f : r.frames) f.lBlackLevel[0] = 0;
       },
       kInvalidArgument},
      {"an odd width", SmallBurst({-4, -2, 0, 0}, 251, 192), nullptr, kInvalidArgument},
      {"frames of another size", good, [](EngineRun& r) { r.frames[3].i32Width -= 4; },
       kInvalidArgument},
      {"the darkest frame of a bright-first burst without sensor gain",
       SmallBurst({0, 0, 0, 0, -2, -4}), [](EngineRun& r) { r.frames[5].sensorGain = 0; },
       kInvalidArgument},
      {"one exposure only", SmallBurst({0, 0, 0, 0, 0, 0}), nullptr, kSingleFrame},
      {"two exposure groups in camera state 2", SmallBurst({-2, 0, 0, 0}), nullptr, kSingleFrame},
      {"a single frame at the reference exposure", SmallBurst({-4, -2, 0}), nullptr, kSingleFrame},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRun run(c.settings, 0);
    ASSERT_EQ(run.Init(), 0);
    if (c.spoil) c.spoil(run);
    const std::vector<uint16_t> frame0 = run.planes[0].samples;
    const std::vector<uint16_t> output = run.output.samples;
    EXPECT_EQ(run.Run(), c.status);
    if (c.status == kInvalidArgument) {
      EXPECT_EQ(run.planes[0].samples, frame0);
      EXPECT_EQ(run.output.samples, output);
    }
  }
}

}  // namespace
}  // namespace dl::test
