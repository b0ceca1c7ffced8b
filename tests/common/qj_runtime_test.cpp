#include "common/qj_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Printed(const std::string& text) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // the log's copy
  qj::printf(qj::kInfo, "%s", text.c_str());
  testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout();
}

TEST(QjRuntime, InformationIsCutAtTheBuffer) {
  const std::string whole(qj::kLineBytes - 1, 'a');
  EXPECT_EQ(Printed(whole), whole);
  EXPECT_EQ(Printed(whole + "bc"), whole);
  EXPECT_EQ(Printed("no newline added"), "no newline added");
}

// Exits with errno as the status, so that the test can read what the fatal path left in it.
// The thread sanitizer runs signal handlers later, with errno of its own, so there the test
// checks the message alone.
[[maybe_unused]] void ExitWithErrno(int) { _exit(errno); }

TEST(QjRuntimeDeathTest, FailedAssertionEndsTheProcess) {
  const void* md = nullptr;
  const char* line =
      "Error Assertion failed \\(-215\\): \\(QJ_Assert failed: md\\) in , file , line -1";
#if defined(__SANITIZE_THREAD__)
  EXPECT_DEATH(QJ_Assert(md), line);
#else
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, ExitWithErrno);
        QJ_Assert(md);
      },
      testing::ExitedWithCode(ENOTRECOVERABLE), line);
#endif
}

TEST(QjRuntimeDeathTest, ErrorNamesTheCode) {
  EXPECT_DEATH(qj::error(qj::kUnsupportedFormat, "depth", "convert", "mf.cpp", 12),
               "Error Unsupported format or combination of formats \\(-210\\): \\(depth\\) in "
               "convert, file mf.cpp, line 12");
  EXPECT_DEATH(qj::error(-999, "x", "f", "g", 1), "Error Unknown error code -999 \\(-999\\)");
}

// Registers three blocks, removes the first and the last, and exits.
void ExitWithOneLiveBlock() {
  static int blocks[3];
  for (uint64_t i = 0; i < 3; ++i) qj_leak_tracker_add(&blocks[i], i + 1, 100 * (i + 1));
  qj_leak_tracker_remove(&blocks[0]);
  qj_leak_tracker_remove(&blocks[2]);
  std::exit(0);
}

void ExitWithNoLiveBlock() {
  static int block;
  qj_leak_tracker_add(&block, 1, 100);
  qj_leak_tracker_remove(&block);
  std::exit(0);
}

// The report goes to the log as well, which is standard error here.
TEST(QjRuntimeDeathTest, ExitReportListsOnlyLiveBlocks) {
  EXPECT_EXIT(ExitWithOneLiveBlock(), testing::ExitedWithCode(0),
              "Possible leaked memory blocks \\*+\n\\(address \\| id \\| size\\)\nI/"
              "qj::printf: 0x[0-9a-f]+ \\| 2 \\| 200\n$");
  EXPECT_EXIT(ExitWithNoLiveBlock(), testing::ExitedWithCode(0), "^$");
}

// Four threads add blocks and drop every other one at once, taking each other's freed slots.
constexpr int kThreads = 4, kBlocksPerThread = 1000;

void ExitAfterThreadsShareTheTable() {
  static int blocks[kThreads][kBlocksPerThread];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        qj_leak_tracker_add(&blocks[t][i], uint64_t(t) * 10000 + i, uint64_t(i) + 1);
        if (i % 2 == 1) qj_leak_tracker_remove(&blocks[t][i - 1]);
      }
    });
  for (std::thread& thread : threads) thread.join();
  // The report also prints to standard output; the test reads its log copy on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(1);
  std::exit(0);
}

// The report's "id | size" pairs must be exactly the blocks still held, each once.
bool ListsTheOddBlocksOnce(const std::string& log) {
  std::set<std::pair<uint64_t, uint64_t>> expected, seen;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kBlocksPerThread; i += 2) expected.insert({t * 10000 + i, i + 1});
  std::istringstream lines(log);
  size_t listed = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long id = 0, size = 0;
    if (std::sscanf(line.c_str(), "I/qj::printf: %*p | %llu | %llu", &id, &size) != 2) continue;
    seen.insert({id, size});
    ++listed;
  }
  return listed == expected.size() && seen == expected;
}

TEST(QjRuntimeDeathTest, ThreadsSharingTheTableLoseNoBlock) {
  EXPECT_EXIT(ExitAfterThreadsShareTheTable(), testing::ExitedWithCode(0),
              testing::Truly(ListsTheOddBlocksOnce));
}

TEST(QjRuntime, MutexWrapper) {
  pthread_mutex_t* mutex = nullptr;
  qj_mutex_create(&mutex);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(pthread_mutex_lock(mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(mutex), 0);
  qj_mutex_destroy(&mutex);
  EXPECT_EQ(mutex, nullptr);
  qj_mutex_destroy(&mutex);
}

TEST(QjRuntime, TicksAreNanoseconds) {
  EXPECT_DOUBLE_EQ(qj::ticks_to_ms(2500000), 2.5);
  const int64_t a = qj::tick_count();
  EXPECT_GE(qj::tick_count(), a);
}

}  // namespace
