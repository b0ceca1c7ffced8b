// Start, wait for and free one worker thread, through an opaque handle.
#pragma once

#include <cstdint>

extern "C" {

typedef void* (*WorkerRoutine)(void* argument);

// Starts routine(argument) on a new thread; null for a null routine or when the thread cannot
// be started.
void* createThread(WorkerRoutine routine, void* argument);

// Waits until the thread has ended and drops its exit value; a null handle does nothing. The
// wait has no limit: `time_limit` is accepted for callers that pass one and ignored.
void joinThread(void* handle, int32_t time_limit);

// Frees the handle (null allowed) without joining or detaching the thread; returns 0.
int32_t freeThread(void* handle);

}  // extern "C"
