// A small pool of worker threads shared by the burst-HDR and AI denoise libraries.
//
// A caller submits plain functions with one pointer argument, gets an id for each, waits for
// the ids it cares about and destroys the pool. Up to 32 tasks wait for a worker and up to 32
// finished ids wait to be collected; nothing is allocated per task.
#pragma once

#include <cstdint>

#include "platform/corvex_mem.h"

extern "C" {

typedef struct TaskPool TaskPool;

// The task's result is ignored.
typedef void* (*TaskPoolFunction)(void* argument);

inline constexpr int32_t kTaskPoolNoPool = -1;
inline constexpr int32_t kTaskPoolStopping = -3;
inline constexpr int32_t kTaskPoolQueueFull = -4;

// Starts min(n, configured processors, 16) workers, or one per online processor (at most 16)
// for n = 0. The pool's own memory comes from the manager, or from the heap when it is null.
// Null when memory or a thread cannot be had.
TaskPool* TaskPoolCreate(CorvexMemMgr manager, uint32_t n);

// Queues function(argument) and returns its id (0 and up, restarting at 0 after 2^31 - 2);
// kTaskPoolQueueFull when 32 tasks already wait, kTaskPoolNoPool for a null pool.
int32_t TaskPoolSubmit(TaskPool* pool, TaskPoolFunction function, void* argument);

// Blocks until the task with the id has finished and collects its id; 0, or kTaskPoolNoPool.
// Only ids that were submitted and not yet collected may be waited for. At most 32 finished
// ids stand uncollected: a later one is dropped with "Task lost" and its wait never returns.
int32_t TaskPoolWait(TaskPool* pool, int32_t id);

// Stops the workers after the tasks they are running; queued tasks are not run. 0, or
// kTaskPoolNoPool, or kTaskPoolStopping when another destroy is under way.
int32_t TaskPoolDestroy(TaskPool* pool);

}  // extern "C"

namespace dl {

// The worker count of TaskPoolCreate for the request n and the processor counts.
uint32_t TaskPoolWorkerCount(uint32_t n, uint32_t configured, uint32_t online);

}  // namespace dl
