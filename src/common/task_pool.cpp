#include "common/task_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kRingSlots = 32;
constexpr uint32_t kMaxWorkers = 16;
// Ids stay non-negative so that they never read as a status.
constexpr int32_t kIdLimit = 0x7fffffff;

// A fixed ring: the slot after the last is (head + count) mod its size.
template <typename T>
struct Ring {
  T slots[kRingSlots];
  uint32_t head = 0;
  uint32_t count = 0;

  bool Full() const { return count >= kRingSlots; }
  void PushBack(const T& value) { slots[(head + count++) % kRingSlots] = value; }
  T PopFront() {
    const T value = slots[head];
    head = (head + 1) % kRingSlots;
    --count;
    return value;
  }
};

struct PendingTask {
  TaskPoolFunction function;
  void* argument;
  int32_t id;
};

struct WorkerStart {
  uint32_t index;
  TaskPool* pool;
};

}  // namespace

struct TaskPool {
  std::mutex task_lock;  // guards pending, stop and next_id
  std::condition_variable task_available;
  std::mutex done_lock;  // guards completed
  std::condition_variable task_done;
  Ring<PendingTask> pending;
  Ring<int32_t> completed;
  bool stop = false;
  int32_t next_id = 0;
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;
  WorkerStart* starts[kMaxWorkers] = {};
  CorvexMemMgr manager = nullptr;
};

namespace {

void* Allocate(CorvexMemMgr manager, size_t bytes) {
  return MMemAlloc(manager, static_cast<int64_t>(bytes));
}

uint32_t ProcessorCount(int which) {
  const long count = sysconf(which);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

// Returns the id of the task that ran, or -1 when the worker is to end.
int32_t RunNextTask(TaskPool* pool) {
  PendingTask task;
  {
    std::unique_lock lock(pool->task_lock);
    pool->task_available.wait(lock, [&] { return pool->pending.count > 0 || pool->stop; });
    // A stopping pool drops what is still queued.
    if (pool->stop) return -1;
    task = pool->pending.PopFront();
  }
  task.function(task.argument);
  return task.id;
}

void Complete(TaskPool* pool, int32_t id) {
  {
    std::lock_guard lock(pool->done_lock);
    if (pool->completed.Full())
      std::fputs("Task lost\n", stdout);
    else
      pool->completed.PushBack(id);
  }
  // Every waiter looks: a waiter woken for another id waits again.
  pool->task_done.notify_all();
}

void* TaskPoolWorker(void* start) {
  TaskPool* pool = static_cast<WorkerStart*>(start)->pool;
  for (int32_t id = RunNextTask(pool); id >= 0; id = RunNextTask(pool)) Complete(pool, id);
  return nullptr;
}

// Stops and joins the first `started` workers and releases everything the pool holds.
// Workers that are running a task finish it first.
void Release(TaskPool* pool, uint32_t started) {
  {
    std::lock_guard lock(pool->task_lock);
    pool->stop = true;
  }
  pool->task_available.notify_all();
  for (uint32_t i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
  CorvexMemMgr manager = pool->manager;
  MMemFree(manager, pool->threads);
  for (WorkerStart* start : pool->starts) MMemFree(manager, start);
  pool->~TaskPool();
  MMemFree(manager, pool);
}

}  // namespace

namespace dl {

uint32_t TaskPoolWorkerCount(uint32_t n, uint32_t configured, uint32_t online) {
  if (n == 0) return std::min(online, kMaxWorkers);
  return std::min({n, configured, kMaxWorkers});
}

}  // namespace dl

extern "C" {

TaskPool* TaskPoolCreate(CorvexMemMgr manager, uint32_t n) {
  void* record = Allocate(manager, sizeof(TaskPool));
  if (record == nullptr) return nullptr;
  TaskPool* pool = new (record) TaskPool;
  pool->manager = manager;
  pool->thread_count = dl::TaskPoolWorkerCount(n, ProcessorCount(_SC_NPROCESSORS_CONF),
                                               ProcessorCount(_SC_NPROCESSORS_ONLN));
  pool->threads =
      static_cast<pthread_t*>(Allocate(manager, sizeof(pthread_t) * pool->thread_count));
  if (pool->threads == nullptr) {
    Release(pool, 0);
    return nullptr;
  }
  for (uint32_t i = 0; i < pool->thread_count; ++i) {
    void* start = Allocate(manager, sizeof(WorkerStart));
    if (start == nullptr) {
      Release(pool, i);
      return nullptr;
    }
    pool->starts[i] = new (start) WorkerStart{i, pool};
    if (pthread_create(&pool->threads[i], nullptr, TaskPoolWorker, pool->starts[i]) != 0) {
      Release(pool, i);
      return nullptr;
    }
  }
  return pool;
}

int32_t TaskPoolSubmit(TaskPool* pool, TaskPoolFunction function, void* argument) {
  if (pool == nullptr) return kTaskPoolNoPool;
  int32_t id;
  {
    std::lock_guard lock(pool->task_lock);
    if (pool->pending.Full()) return kTaskPoolQueueFull;
    id = pool->next_id == kIdLimit ? 0 : pool->next_id;
    pool->pending.PushBack({function, argument, id});
    pool->next_id = id + 1;
  }
  pool->task_available.notify_all();
  return id;
}

int32_t TaskPoolWait(TaskPool* pool, int32_t id) {
  if (pool == nullptr) return kTaskPoolNoPool;
  std::unique_lock lock(pool->done_lock);
  for (;;) {
    pool->task_done.wait(lock, [&] { return pool->completed.count > 0; });
    // One pass over the ring; entries that are not ours go to the back in their order.
    for (uint32_t n = pool->completed.count; n > 0; --n) {
      const int32_t found = pool->completed.PopFront();
      if (found == id) return 0;
      pool->completed.PushBack(found);
    }
    pool->task_done.wait(lock);
  }
}

int32_t TaskPoolDestroy(TaskPool* pool) {
  if (pool == nullptr) return kTaskPoolNoPool;
  {
    std::lock_guard lock(pool->task_lock);
    if (pool->stop) return kTaskPoolStopping;
    pool->stop = true;
  }
  Release(pool, pool->thread_count);
  return 0;
}

}  // extern "C"
