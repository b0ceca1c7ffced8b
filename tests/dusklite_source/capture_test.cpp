// Whole captures through the public interface, one row a road: the merge that ran, whether the
// AI denoise and the fusion ran, and what the picture keeps of the scene.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "OrvOpencv/odl/mf_dispatch.h"
#include "OrvOpencv/odl/run_trace.h"
#include "capture_checks.h"
#include "capture_fixture.h"
#include "night_capture.h"
#include "support/png.h"

namespace dl::test {
namespace {

using P = BayerPattern;
// Chart steps bright enough to measure 3% of colour on (radiance at the 0 EV white level).
constexpr float kMeasurableGray = 0.04f;
// The brightest lamp peak (in 0 EV white levels) whose core the -2 EV frame holds.
constexpr float kHeldByTheDarkerFrame = 4.0f;

struct Road {
  const char* name;
  CaptureSetup setup;
  int merge;  // the MfMode that must run
  FusionRoad fusion;
  bool ai;        // AI denoise passes ran
  bool raw_tone;  // the RAW tone path ran
  bool copy_mode = false;
};

// The zoom region grows to at least 1024 samples each way: the frame must be larger.
CaptureSetup Zoomed(CaptureSetup s) {
  s.burst.width = 1600;
  s.burst.height = 1200;
  s.zoom = {700, 500, 800, 600};
  return s;
}

// With DUSKLITE_TEST_PICTURES set to a folder, each road leaves its picture there.
void SavePicture(const std::string& name, const Burst& burst, const RawPlane& output) {
  const char* folder = std::getenv("DUSKLITE_TEST_PICTURES");
  if (folder == nullptr) return;
  (void)WritePreviewPng(std::string(folder) + "/" + name + ".png", output, burst.settings.pattern,
                        0, burst.WhiteLevel());
}

// The four patterns and the three depths spread over the roads; the super-resolution roads
// take every pattern, since its result is turned back into Bayer samples by the driver.
const Road kRoads[] = {
    {"State2", Shot(2001, 2, SmallNightBurst(P::kRggb, 10)), kMfZettar, FusionRoad::kDemosaic, true,
     false},
    {"State2Faces", Shot(2001, 2, SmallNightBurst(P::kGrbg, 12), 1), kMfZettar,
     FusionRoad::kDemosaic, true, false},
    {"State1", Shot(2001, 1, SmallNightBurst(P::kGbrg, 14)), kMfZettar, FusionRoad::kDemosaic,
     false, false},
    {"State3", Shot(2001, 3, SmallNightBurst(P::kBggr, 10)), kMfBurstHdr, FusionRoad::kLinear, true,
     false},
    {"State3Faces", Shot(2001, 3, SmallNightBurst(P::kRggb, 12), 1), kMfTileFusion,
     FusionRoad::kLinear, true, false},
    {"Scene5", Shot(2001, 2, SmallNightBurst(P::kBggr, 14), 0, 5), kMfZettar, FusionRoad::kNone,
     true, false},
    {"Scene7", Shot(2001, 3, SmallNightBurst(P::kGbrg, 10), 0, 7), kMfBurstHdr, FusionRoad::kLinear,
     true, false},
    {"Scene9", Shot(2001, 3, SmallNightBurst(P::kBggr, 12), 0, 9), kMfBurstHdr, FusionRoad::kNone,
     true, false},
    {"Mode2002", Shot(2002, 3, SmallNightBurst(P::kRggb, 14)), kMfBurstHdr, FusionRoad::kLinear,
     true, true},
    {"Mode2314", Shot(2314, 3, SmallNightBurst(P::kGrbg, 10)), kMfTileFusion, FusionRoad::kLinear,
     true, false},
    {"Mode1900Faces", Shot(1900, 3, SmallNightBurst(P::kGbrg, 12), 1), kMfKombra,
     FusionRoad::kLinear, true, true},
    {"TwoMiddleExposures", Shot(2001, 3, SmallNightBurst(P::kBggr, 14, {-4, -2, -2, 0, 0, 0, 0})),
     kMfBurstHdr, FusionRoad::kLinear, true, false},
    {"Zoom", Zoomed(Shot(2001, 3, SmallNightBurst(P::kGrbg, 12))), kMfBurstHdr, FusionRoad::kLinear,
     true, false},
    {"CopyMode", Shot(2001, 3, SmallNightBurst(P::kRggb, 10)), kMfBurstHdr, FusionRoad::kLinear,
     true, false, true},
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class CaptureRoad : public testing::TestWithParam<Road> {};

TEST_P(CaptureRoad, TakesItsMergeAndKeepsTheScene) {
  const Road& road = GetParam();
#ifndef DUSKLITE_CAPTURE_GPU
  if (road.merge == kMfZettar) GTEST_SKIP() << "the super-resolution merge needs OpenCL";
#endif
  ScopedProperty copy(kHardCopy, road.copy_mode ? "1" : "0");
  NightCapture capture(road.setup);
  const Burst& burst = capture.burst();
  const BurstSettings& s = burst.settings;
  // Kept before the capture: the frames are its scratch memory.
  const RawPlane reference = burst.frames[burst.reference].raw;
  const CaptureResult r = capture.Run();
  const RunTrace trace = LastRunTrace();
  SavePicture(road.name, burst, r.output);

  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(trace.merge, road.merge);
  EXPECT_EQ(trace.fusion, road.fusion);
  EXPECT_EQ(trace.ai_passes > 0, road.ai);
  EXPECT_EQ(trace.raw_tone, road.raw_tone);

  EXPECT_GE(r.rect.left, 0);
  EXPECT_GE(r.rect.top, 0);
  EXPECT_LE(r.rect.right, s.width);
  EXPECT_LE(r.rect.bottom, s.height);
  const OrvRect& zoom = road.setup.zoom;
  if (zoom.right > 0) {
    // The region, grown to 1088 x 1088 samples around the zoom box, and nothing outside it.
    EXPECT_LE(r.rect.right - r.rect.left, 1088);
    EXPECT_LE(r.rect.left, zoom.left);
    EXPECT_GE(r.rect.right, zoom.right);
    EXPECT_EQ(r.output.At(0, s.height / 2), 0);
    EXPECT_EQ(r.output.At(s.width - 1, s.height - 1), 0);
  } else {
    EXPECT_GT(r.rect.right - r.rect.left, s.width * 9 / 10);
    EXPECT_GT(r.rect.bottom - r.rect.top, s.height * 9 / 10);
  }

  // No dark border inside the rectangle: against the twelve samples inside them, the outer four
  // each side keep the level that they have in the scene.
  const OrvRect& c = r.rect;
  const OrvRect edges[4][2] = {
      {{c.left, c.top, c.right, c.top + 4}, {c.left, c.top + 4, c.right, c.top + 16}},
      {{c.left, c.bottom - 4, c.right, c.bottom}, {c.left, c.bottom - 16, c.right, c.bottom - 4}},
      {{c.left, c.top, c.left + 4, c.bottom}, {c.left + 4, c.top, c.left + 16, c.bottom}},
      {{c.right - 4, c.top, c.right, c.bottom}, {c.right - 16, c.top, c.right - 4, c.bottom}},
  };
  const RawPlane& truth = burst.frames[burst.reference].clean;
  const double black = s.black_level;
  for (const auto& [edge, inner] : edges) {
    const double ratio = (MeanInside(r.output, edge) / MeanInside(r.output, inner)) /
                         ((MeanInside(truth, edge) - black) / (MeanInside(truth, inner) - black));
    EXPECT_GT(ratio, 0.9) << edge.left << "," << edge.top;
    EXPECT_LT(ratio, 1.1) << edge.left << "," << edge.top;
  }

  // Gray stays neutral and in order. The two darkest steps hold 10 and 20 codes of a 10-bit
  // frame: their colour ratios carry a few per cent of noise, so only their order is checked.
  double previous = 0;
  int grays = 0;
  for (const ChartSquare& sq : ChartSquares()) {
    if (sq.radiance[0] != sq.radiance[1] || sq.radiance[1] != sq.radiance[2]) continue;
    const Box b = SquareBox(sq, s.width, s.height);
    if (!Inside(b, r.rect)) continue;
    SCOPED_TRACE(sq.radiance[1]);
    const auto m = ColourMeans(r.output, s.pattern, b);
    if (sq.radiance[1] >= kMeasurableGray) {
      EXPECT_NEAR(m[0] / m[1], 1.0, 0.03);
      EXPECT_NEAR(m[2] / m[1], 1.0, 0.03);
    }
    EXPECT_GT(m[1], previous);
    previous = m[1];
    ++grays;
  }
  EXPECT_GE(grays, 4);
  // A colour square keeps its colour: red stays red, blue stays blue.
  for (const ChartSquare& sq : ChartSquares()) {
    const Box b = SquareBox(sq, s.width, s.height);
    if (!Inside(b, r.rect)) continue;
    const auto m = ColourMeans(r.output, s.pattern, b);
    for (int c = 0; c < 3; ++c)
      if (sq.radiance[c] > 2 * sq.radiance[(c + 1) % 3] &&
          sq.radiance[c] > 2 * sq.radiance[(c + 2) % 3]) {
        EXPECT_GT(m[c], 1.3 * m[(c + 1) % 3]) << c;
        EXPECT_GT(m[c], 1.3 * m[(c + 2) % 3]) << c;
      }
  }
  // Lamps that the reference clips come back with detail and without a magenta cast: the lamps
  // are warm, so blue never rises above green. The linear fusion takes its highlights from the
  // -2 EV frame, which holds a lamp of peak 4 but clips the cores of the brighter ones; the
  // demosaic-domain fusion brings every core below half of the reference's clipping.
  const int white = burst.WhiteLevel();
  double clipped_out = 0, clipped_ref = 0;
  for (const Lamp& lamp : Lamps()) {
    const Box b = LampBox(lamp, s.width, s.height);
    const double ref_share = ClippedShare(reference, b, white);
    if (!Inside(b, r.rect) || ref_share < 0.5) continue;
    SCOPED_TRACE(lamp.x);
    const double share = ClippedShare(r.output, b, white);
    clipped_out += share;
    clipped_ref += ref_share;
    if (road.fusion == FusionRoad::kDemosaic) {
      EXPECT_LT(share, 0.5 * ref_share);
    }
    if (road.fusion == FusionRoad::kLinear && lamp.peak <= kHeldByTheDarkerFrame) {
      EXPECT_LT(share, 0.75 * ref_share);
    }
    const auto m = ColourMeans(r.output, s.pattern, b);
    EXPECT_LT(m[0] / m[1], 1.25);
    EXPECT_LT(m[2] / m[1], 1.03);
  }
  if (road.fusion != FusionRoad::kNone) {
    EXPECT_LT(clipped_out, clipped_ref);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, CaptureRoad, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dl::test
