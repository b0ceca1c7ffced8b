/*
 * Exercises the task pool from creation to destruction: worker count, ids, the bounded queue,
 * waiting, racing destroys and memory use. Tasks are either CountRun, which records that it ran,
 * or Gate::Task, which blocks its worker so that a test can fix what is running and what is
 * queued. The tests synchronise through gates and waits, not sleeps, so their outcome does not
 * depend on timing. A gate or counter must outlive the tasks that use it.
 */
#include "common/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Tasks that hold their worker until the test opens the gate.
class Gate {
 public:
  static void* Task(void* gate) {
    static_cast<Gate*>(gate)->Hold();
    return nullptr;
  }
  // Returns once n tasks in total have arrived. The count never falls, so tasks that have already
  // left still count.
  void WaitForHeld(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ >= n; });
  }
  // The gate stays open, so tasks that arrive later pass straight through. All waiters are woken
  // because held tasks and WaitForHeld share one condition variable.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  void Hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    // Counted before the task returns, so once the pool reports a task finished, passed() includes
    // it.
    ++passed_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0, passed_ = 0;
  bool open_ = false;
};

void* CountRun(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return nullptr;
}

TEST(TaskPool, WorkerCountFollowsRequestAndProcessors) {
  struct Case {
    uint32_t n, configured, online, workers;
  };
  // Zero asks for one worker per online processor. A request is limited by the configured
  // processors, not the online ones, and 16 is the ceiling for both: 20 with 32 configured and 4
  // online gives 16.
  for (const Case& c : {Case{0, 8, 8, 8}, Case{3, 8, 8, 3}, Case{40, 8, 8, 8}, Case{0, 32, 24, 16},
                        Case{20, 32, 4, 16}, Case{0, 8, 6, 6}, Case{7, 6, 6, 6}})
    EXPECT_EQ(dl::TaskPoolWorkerCount(c.n, c.configured, c.online), c.workers)
        << c.n << " " << c.configured << " " << c.online;
}

// Several threads submit and wait at once, each keeping a few tasks in flight.
TEST(TaskPool, EveryTaskRunsExactlyOnce) {
  TaskPool* pool = TaskPoolCreate(nullptr, 4);
  ASSERT_NE(pool, nullptr);
  constexpr int kThreads = 3, kTasks = 600, kInFlight = 4;
  std::vector<std::atomic<int>> runs(kThreads * kTasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int32_t> ids;
      for (int i = 0; i < kTasks; ++i) {
        int32_t id;
        // A full queue is a passing state here, so the submit is tried again until a worker has
        // made room. Any other negative result fails the test.
        while ((id = TaskPoolSubmit(pool, CountRun, &runs[t * kTasks + i])) == kTaskPoolQueueFull)
          std::this_thread::yield();
        ASSERT_GE(id, 0);
        ids.push_back(id);
        // Collecting after every 4 keeps at most 3 * 4 = 12 ids outstanding, well below the 32
        // finished ids the pool can hold.
        if (ids.size() == kInFlight) {
          for (int32_t wait_id : ids) EXPECT_EQ(TaskPoolWait(pool, wait_id), 0);
          ids.clear();
        }
      }
      // Collects a last, partial group; 600 divides evenly by 4, so with these counts it is empty.
      for (int32_t wait_id : ids) EXPECT_EQ(TaskPoolWait(pool, wait_id), 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(TaskPoolDestroy(pool), 0);
  int wrong = 0;
  // Each task has a counter of its own, so a lost task shows as 0 and a repeated one as 2, where a
  // single sum could hide both.
  for (const std::atomic<int>& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
}

TEST(TaskPool, IdsCountFromZeroAndWaitsNeedNoOrder) {
  TaskPool* pool = TaskPoolCreate(nullptr, 2);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> counter{0};
  std::vector<int32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(TaskPoolSubmit(pool, CountRun, &counter));
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // Waiting for the newest id first must neither block the older ones nor use up their results.
  for (int i : {5, 0, 3, 1, 4, 2}) EXPECT_EQ(TaskPoolWait(pool, ids[i]), 0);
  EXPECT_EQ(counter.load(), 6);
  EXPECT_EQ(TaskPoolDestroy(pool), 0);
}

TEST(TaskPool, FullQueueIsRefusedUntilAWorkerTakesOne) {
  TaskPool* pool = TaskPoolCreate(nullptr, 1);
  ASSERT_NE(pool, nullptr);
  Gate first, rest, last;
  ASSERT_EQ(TaskPoolSubmit(pool, Gate::Task, &first), 0);
  first.WaitForHeld(1);  // the one worker is busy; the queue is empty
  std::vector<int32_t> ids;
  // With the worker held, nothing leaves the queue, so these 32 tasks, ids 1 to 32, fill it
  // exactly.
  for (int i = 0; i < 32; ++i) ids.push_back(TaskPoolSubmit(pool, Gate::Task, &rest));
  EXPECT_EQ(ids.back(), 32);
  EXPECT_EQ(TaskPoolSubmit(pool, Gate::Task, &last), kTaskPoolQueueFull);
  first.Open();
  EXPECT_EQ(TaskPoolWait(pool, 0), 0);
  rest.WaitForHeld(1);  // the worker has taken one more from the queue
  const int32_t id = TaskPoolSubmit(pool, Gate::Task, &last);
  EXPECT_EQ(id, 33) << "the refused submit took no id";
  // At most 32 finished ids may stand uncollected, so the last task waits for its own gate.
  rest.Open();
  for (int32_t wait_id : ids) EXPECT_EQ(TaskPoolWait(pool, wait_id), 0);
  last.Open();
  EXPECT_EQ(TaskPoolWait(pool, id), 0);
  // The 32 tasks on the second gate and the one accepted on the third; the refused submit must not
  // have run.
  EXPECT_EQ(rest.passed() + last.passed(), 33);
  EXPECT_EQ(TaskPoolDestroy(pool), 0);
}

TEST(TaskPool, DestroyFinishesRunningTasksAndDropsQueuedOnes) {
  TaskPool* pool = TaskPoolCreate(nullptr, 2);
  ASSERT_NE(pool, nullptr);
  Gate running;
  std::atomic<int> queued_runs{0};
  TaskPoolSubmit(pool, Gate::Task, &running);
  TaskPoolSubmit(pool, Gate::Task, &running);
  // Both workers are now inside the gate, so the five tasks submitted next have to stay in the
  // queue.
  running.WaitForHeld(2);
  for (int i = 0; i < 5; ++i) TaskPoolSubmit(pool, CountRun, &queued_runs);

  // Two destroys race: the first one to stop the pool joins the held workers, so the gate
  // opens only once the other has been refused.
  std::mutex mutex;
  std::condition_variable refused;
  std::vector<int32_t> results;
  auto destroy = [&] {
    const int32_t result = TaskPoolDestroy(pool);
    std::lock_guard lock(mutex);
    results.push_back(result);
    refused.notify_all();
  };
  std::thread a(destroy), b(destroy);
  {
    std::unique_lock lock(mutex);
    // Opening the gate earlier could let one destroy finish and free the pool before the other
    // call had reached it.
    refused.wait(lock, [&] { return !results.empty(); });
    EXPECT_EQ(results[0], kTaskPoolStopping);
  }
  running.Open();
  a.join();
  b.join();
  // Results are stored in order of return: the refused call at once, the other after the workers
  // were joined. Which thread gets which is left open.
  EXPECT_EQ(results, (std::vector<int32_t>{kTaskPoolStopping, 0}));
  EXPECT_EQ(running.passed(), 2);
  EXPECT_EQ(queued_runs.load(), 0);
}

TEST(TaskPool, NullPoolCallsFail) {
  EXPECT_EQ(TaskPoolSubmit(nullptr, CountRun, nullptr), kTaskPoolNoPool);
  EXPECT_EQ(TaskPoolWait(nullptr, 0), kTaskPoolNoPool);
  EXPECT_EQ(TaskPoolDestroy(nullptr), kTaskPoolNoPool);
}

TEST(TaskPool, PoolOnAManagerReturnsAllItsMemory) {
  std::vector<unsigned char> buffer(16 * 1024);
  CorvexMemMgr manager = MMemMgrCreate(buffer.data(), static_cast<int64_t>(buffer.size()));
  ASSERT_NE(manager, nullptr);
  std::atomic<int> counter{0};
  // Repetition exposes a leak: losing even 328 bytes a round would exhaust the 16 KiB before the
  // 50 rounds were over.
  for (int round = 0; round < 50; ++round) {
    TaskPool* pool = TaskPoolCreate(manager, 2);
    ASSERT_NE(pool, nullptr) << "round " << round;
    EXPECT_EQ(TaskPoolWait(pool, TaskPoolSubmit(pool, CountRun, &counter)), 0);
    EXPECT_EQ(TaskPoolDestroy(pool), 0);
  }
  EXPECT_EQ(counter.load(), 50);
  // A manager too small for the pool's record gives no pool.
  std::vector<unsigned char> small(sizeof(void*) * 64);
  CorvexMemMgr tight = MMemMgrCreate(small.data(), static_cast<int64_t>(small.size()));
  ASSERT_NE(tight, nullptr);
  // Creation must return null here, so there is no pool to destroy before its manager goes.
  EXPECT_EQ(TaskPoolCreate(tight, 2), nullptr);
  MMemMgrDestroy(tight);
  MMemMgrDestroy(manager);
}

}  // namespace
