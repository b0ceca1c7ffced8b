/*
 * Takes a thread through create, join and free, with an int doubled in place as evidence that it
 * ran, then makes the same calls with null.
 */
#include "common/worker_thread.h"

#include <gtest/gtest.h>

namespace {

void* Double(void* value) {
  *static_cast<int*>(value) *= 2;
  return value;
}

TEST(WorkerThread, RunsTheRoutineAndJoins) {
  int value = 21;
  void* thread = createThread(Double, &value);
  // Ends the test on failure, since with no thread run value would stay 21.
  ASSERT_NE(thread, nullptr);
  joinThread(thread, -1);
  EXPECT_EQ(value, 42);  // visible once joined
  EXPECT_EQ(freeThread(thread), 0);
}

TEST(WorkerThread, NullRoutineGivesNoThreadAndNullHandlesAreHarmless) {
  EXPECT_EQ(createThread(nullptr, nullptr), nullptr);
  joinThread(nullptr, 0);
  EXPECT_EQ(freeThread(nullptr), 0);
}

}  // namespace
