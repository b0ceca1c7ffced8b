// The interface log: off by default, to the host's function or the Android log when on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "dusklite_source/interface_log.h"

namespace dl::test {
namespace {

// Records the interface log through a host function and checks which lines arrive at which level.
// HostLog appends each formatted line to g_lines and Count searches that list, so tests clear it
// where earlier lines would get in the way. The fixture empties the list before each test and sets
// level 0 without a function afterwards, because both settings outlast a test. Lines bound for the
// Android log are read from captured stderr instead.
struct Line {
  std::string tag, text;
};
std::vector<Line> g_lines;

// Also checks the priority, so a test that receives lines here asserts 6 for each of them.
int32_t HostLog(int32_t priority, const char* tag, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  EXPECT_EQ(priority, 6);
  g_lines.push_back({tag, text});
  return 0;
}

// Counts lines, not occurrences: the comparison adds 0 or 1, however often a line contains the
// text.
int Count(const std::string& needle) {
  int n = 0;
  for (const Line& l : g_lines) n += l.text.find(needle) != std::string::npos;
  return n;
}

class InterfaceLog : public testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override { ORV_DL_SetLogLevel(0, nullptr); }
};

TEST_F(InterfaceLog, LevelAboveOneSendsLinesToTheHostWithoutItsOwnTimer) {
  ORV_DL_SetLogLevel(5, HostLog);
  EXPECT_EQ(Count("fn_log_print = "), 1);
  EXPECT_EQ(Count("ORV_DL_SetLogLevel::i32DLLogLevel = 1, i32LogLevel = 5"), 1);
  // At level 1 this call writes its own timer lines; at 5 they must be missing, although the later
  // ORV_DL_Init is timed.
  EXPECT_EQ(Count("ORV_DL_SetLogLevel, begin"), 0);
  for (const Line& l : g_lines) EXPECT_EQ(l.tag, "Orvanta_C_L1_SYS");
  g_lines.clear();
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(Count("ORV_DL_Init, begin"), 1);
  EXPECT_EQ(Count("ORV_DL_Init, end cost time"), 1);
}

TEST_F(InterfaceLog, ProcessLogsThePreviewValues) {
  ORV_DL_SetLogLevel(2, HostLog);
  Capture c;
  ASSERT_EQ(c.Ready(), 0);
  (void)c.Process();
  EXPECT_EQ(Count("ORV_DL_Process::fPreviewADRCGain = 1.000000, fPreviewMotionSpeed = 0.000000"),
            1);
}

TEST_F(InterfaceLog, LevelOneWritesTheTimerOfTheCallItself) {
  ORV_DL_SetLogLevel(1, HostLog);
  EXPECT_EQ(Count("ORV_DL_SetLogLevel, begin"), 1);
  EXPECT_EQ(Count("ORV_DL_SetLogLevel, end cost time"), 1);
}

TEST_F(InterfaceLog, LevelZeroIsSilentAndANullFunctionMeansTheAndroidLog) {
  ORV_DL_SetLogLevel(0, HostLog);
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(g_lines.empty());
  // In this process the Android log comes out on stderr, so the capture has to begin before the
  // call that logs.
  testing::internal::CaptureStderr();
  ORV_DL_SetLogLevel(1, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("E/Orvanta_C_L1: i32LogLevel = 1"), std::string::npos) << err;
  // HostLog was installed by the first call; the null function has replaced it, so nothing may
  // arrive here although the level is now 1.
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(InterfaceLog, UnconditionalLinesGoToTheAndroidLogOnly) {
  ORV_DL_SetLogLevel(0, HostLog);
  Capture c;
  ASSERT_EQ(c.Ready(), 0);
  // Begins after Ready, so the text holds what Process writes and nothing from the set-up.
  testing::internal::CaptureStderr();
  c.Process();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("E/Orvanta_C: hMyHandle->m_nxHDR_param.effect_style = 0"), std::string::npos)
      << err;
  // The line with the plain tag appears even at level 0, while those whose tag goes on with _L1
  // depend on the level and must not.
  EXPECT_EQ(err.find("Orvanta_C_L1"), std::string::npos);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(InterfaceLog, TimerNamesAreCutTo1023Characters) {
  ORV_DL_SetLogLevel(1, HostLog);
  g_lines.clear();
  const std::string name(2000, 'n');
  { iface::ScopeTimer timer(name.c_str(), 1); }
  // One line from the timer's construction and one from its destruction at the end of the block.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].text.find(std::string(1023, 'n') + ", begin"), std::string::npos);
  // Together with the check above this fixes the cut at exactly 1023: that many characters stand
  // right before ", begin", and no run of 1024 exists.
  EXPECT_EQ(g_lines[0].text.find(std::string(1024, 'n')), std::string::npos);
}

}  // namespace
}  // namespace dl::test
