/*
 * Pins the exact text and the gating of the log, and what the three checking macros do on failure:
 * two abort the process, one returns a status. The log level is global, so the tests that change
 * it put the old one back.
 */
#include "common/engine_log.h"
#include "common/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace dl {
namespace {

TEST(EngineLog, LevelGatesLines) {
  const int before = set_log_level(1);
  testing::internal::CaptureStdout();
  engine_log(2, "hidden %d", 1);
  engine_log(1, "shown %d", 2);
  // A line passes when its level is at most the current one, so at level 1 both 2 and 7 are
  // dropped.
  engine_log(7, "loud");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ZL/INFO: shown 2\n");
  // The setter returns the level it replaces, which is how the tests read and restore it.
  EXPECT_EQ(set_log_level(3), 1);
  EXPECT_EQ(set_log_level(before), 3);
}

TEST(EngineLog, LongLineIsCutAt1023Characters) {
  const int before = set_log_level(1);
  testing::internal::CaptureStdout();
  engine_log(1, "%s", std::string(2000, 'x').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  set_log_level(before);
  // The limit includes the 9-character prefix, leaving 1014 of the 2000 characters; the newline is
  // cut off too.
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

// Lines name the source from the source folder down, never by the building machine's path.
// Nothing is matched past the line's end: an emulator reports the abort after it.
TEST(EngineLogDeathTest, ErrorCheckLogsAndAborts) {
  const int width = 8;
  EXPECT_DEATH(DL_CHECK(width >= 16),
               "^E/ZL: Error occurs \\(Bad argument\\) at "
               "TestBody:tests/common/engine_log_test.cpp:[0-9]+: width >= 16\n");
  // The project root and "src/" are both stripped, whereas a path under "tests/" keeps that
  // folder.
  EXPECT_DEATH(
      ::dl::assert_fail("x > 0", "run", DL_TEST_PROJECT_ROOT "/src/OrvOpencv/odl/dusklite.cpp", 7),
      "^E/ZL: Assert occurs: x > 0, at run:OrvOpencv/odl/dusklite.cpp:7: \n");
}

Status CheckedWidth(int width) {
  DL_HOST_CHECK(width >= 16, kInvalidArgument);
  return kOk;
}

TEST(EngineLog, HostCheckReturnsItsStatus) {
  testing::internal::CaptureStderr();
  // The failing width is logged and returned as a status, with the process still running; 16 meets
  // the limit exactly and passes.
  EXPECT_EQ(CheckedWidth(8), kInvalidArgument);
  EXPECT_EQ(CheckedWidth(16), kOk);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::MatchesRegex("E/ZL: Error occurs \\(Bad argument\\) at CheckedWidth:.*: "
                                    "width >= 16\n"));
}

}  // namespace
}  // namespace dl
