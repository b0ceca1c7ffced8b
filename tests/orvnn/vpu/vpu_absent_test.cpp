// The VPU path on a machine without the vendor libraries: the glue starts silently, every
// buffer operation fails and VPU models are refused.
#include <gtest/gtest.h>

#include "vpu_net.h"

namespace orvnn::testing {
namespace {

TEST(VpuAbsent, NothingLoadsAndModelsAreRefused) {
  EXPECT_EQ(VpuIonClient(), 0);
  EXPECT_EQ(IonBuffer_Alloc(100), 0u);
  EXPECT_EQ(IonBuffer_AllocCached(100), 0u);
  EXPECT_EQ(IonBufferRegistry_GetSize(0), 0u);
  EXPECT_EQ(VpuCreateStream(), nullptr);

  VpuNet n(FloatSum(1), false);
  EXPECT_EQ(n.status(), kNnDeviceRequestFailed);
}

TEST(VpuAbsent, ExitGivesTheLocksBack) {
  EXPECT_EQ(VpuMutexPoolInUse(), 2u);
  VpuBackend_StaticFini();
  EXPECT_EQ(VpuMutexPoolInUse(), 0u);
  EXPECT_EQ(IonBufferRegistry_Count(), 0u);
}

}  // namespace
}  // namespace orvnn::testing
