#include "common/engine_log.h"

#include <gtest/gtest.h>

#include <string>

namespace dl {
namespace {

TEST(EngineLog, LevelGatesLines) {
  const int before = set_log_level(1);
  testing::internal::CaptureStdout();
  engine_log(2, "hidden %d", 1);
  engine_log(1, "shown %d", 2);
  engine_log(7, "loud");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ZL/INFO: shown 2\n");
  EXPECT_EQ(set_log_level(3), 1);
  EXPECT_EQ(set_log_level(before), 3);
}

TEST(EngineLog, LongLineIsCutAt1023Characters) {
  const int before = set_log_level(1);
  testing::internal::CaptureStdout();
  engine_log(1, "%s", std::string(2000, 'x').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  set_log_level(before);
  ASSERT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.substr(0, 8), "ZL/INFO:");
  EXPECT_EQ(out.back(), 'x');
}

TEST(EngineLog, HighLevelsAreNamedError) {
  const int before = set_log_level(9);
  testing::internal::CaptureStdout();
  engine_log(7, "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZL/ERROR: x\n");
  set_log_level(before);
}

TEST(EngineLogDeathTest, AssertionAborts) {
  EXPECT_DEATH(DL_ASSERT(1 + 1 == 3), "Assert occurs: 1 \\+ 1 == 3");
}

}  // namespace
}  // namespace dl
