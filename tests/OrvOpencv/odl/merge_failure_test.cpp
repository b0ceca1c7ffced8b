// A capture whose super-resolution merge cannot run: this process finds no OpenCL library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "OrvOpencv/odl/mf_dispatch.h"
#include "common/status.h"
#include "engine_fixture.h"

namespace dl::test {
namespace {

TEST(Pipeline, FailedSuperResolutionEndsTheCaptureWithTheReference) {
  // Read when OpenCL is first loaded, which this process has not done yet.
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  const BurstSettings settings = SmallBurst({-4, -2, 0, 0, 0, 0});
  EngineRun run(settings, 0);
  run.param.use_zettar = 1;
  ASSERT_EQ(run.Init(), 0);
  const std::vector<PitchedPlane> before = run.planes;
  EXPECT_EQ(run.Run(), kMergeFailed);
  EXPECT_LE(WorstSingleFrameError(run.output, before[run.param.ref_idx], settings), 2);
}

}  // namespace
}  // namespace dl::test
