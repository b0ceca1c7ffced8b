// A capture whose super-resolution merge cannot run, since this process finds no OpenCL
// library: the failure comes back as a failure, with the reference frame in the output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_checks.h"
#include "night_capture.h"

namespace dl::test {
namespace {

TEST(CaptureWithoutOpenCl, FailedMergeIsNotSuccess) {
  // Read when OpenCL is first loaded, which this process has not done yet.
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  CaptureSetup setup;
  setup.burst = SmallNightBurst(BayerPattern::kGbrg, 12);
  setup.camera_state = 2;
  NightCapture capture(setup);
  const CaptureResult r = capture.Run();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 10002);
  EXPECT_NE(r.status, 10003);
  EXPECT_NE(r.status, 10014);
  // The reference frame, black level out: its level is the closed form's.
  const RawPlane& clean = capture.burst().frames[capture.burst().reference].clean;
  const double white = capture.burst().WhiteLevel(), black = setup.burst.black_level;
  double want = 0;
  for (uint16_t v : clean.pixels)
    want += std::clamp((v - black) * white / (white - black), 0.0, white);
  want /= static_cast<double>(clean.pixels.size());
  const OrvRect frame{0, 0, setup.burst.width, setup.burst.height};
  EXPECT_NEAR(MeanInside(r.output, frame), want, 0.02 * want);
}

}  // namespace
}  // namespace dl::test
