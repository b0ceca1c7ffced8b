// The runtime of the multi-frame denoise library and the super-resolution module: a logger,
// a fatal error call with its assertion, a clock, a mutex wrapper and a table of blocks that
// may have leaked, which is listed at exit.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace qj {

// Flags of qj::printf: information goes to standard output and the log; a fatal text goes to
// the log and standard error and ends the process.
inline constexpr int kInfo = 0;
inline constexpr int kFatal = 1;

// Every call formats into a buffer of its own; longer texts lose their tail.
inline constexpr int kLineBytes = 16384;

// Error codes of the image core that the libraries raise.
inline constexpr int kAssertionFailed = -215;
inline constexpr int kUnsupportedFormat = -210;
inline constexpr int kBadStep = -13;

void printf(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs "Error <text of code> (<code>): (<msg>) in <func>, file <file>, line <line>" and ends
// the process.
[[noreturn]] void error(int code, const char* msg, const char* func, const char* file, int line);

// A monotonic clock for stage timers.
int64_t tick_count();
double ticks_to_ms(int64_t ticks);

}  // namespace qj

// A broken internal precondition: fatal, reported with the expression's source text.
#define QJ_Assert(expr)          \
  ((expr) ? static_cast<void>(0) \
          : ::qj::error(::qj::kAssertionFailed, "QJ_Assert failed: " #expr, "", "", -1))

extern "C" {

// Allocates and initialises a mutex and stores it through `mutex`.
void qj_mutex_create(pthread_mutex_t** mutex);
// Destroys and frees the mutex, when there is one, and nulls the pointer.
void qj_mutex_destroy(pthread_mutex_t** mutex);

// Records a block that is to be listed at exit unless it is removed first.
void qj_leak_tracker_add(const void* address, uint64_t id, uint64_t size);
void qj_leak_tracker_remove(const void* address);

}  // extern "C"
