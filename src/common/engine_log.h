// The night-HDR engine's leveled log ("ZL") and its fatal checks.
//
// A line is printed when its level is at most the process-wide level (1 at load); a
// suppressed line costs one comparison. Checks on values that the pipeline computes itself
// abort; checks on what the host supplies return a status instead (see DL_HOST_CHECK).
#pragma once

#include <cstdarg>

namespace dl {

inline constexpr int kEngineLogLineBytes = 1024;

// Stores the level and returns the one set before.
int set_log_level(int level);
int engine_log_level();

void engine_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_output(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Source paths are printed from the source folder down ("OrvOpencv/odl/dusklite.cpp").
[[noreturn]] void assert_fail(const char* condition, const char* function, const char* file,
                              int line);
// Logs "Error occurs (Bad argument) ..." and returns; the caller aborts or returns a status.
void error_line(const char* function, const char* file, int line, const char* message);
// Logs the error line and ends the process.
[[noreturn]] void error_fail(const char* function, const char* file, int line, const char* message);
// The error line of a Bayer pattern outside 0..3, with the pattern; ends the process.
[[noreturn]] void unknown_raw_format(const char* function, const char* file, int line, int pattern);

}  // namespace dl

// A check on the pipeline's own values: a failure is a bug of ours and ends the process.
#define DL_ASSERT(cond) DL_ASSERT_AS(cond, #cond)
// The same, printing `text` for the condition: the line's documented terms where the code's differ.
#define DL_ASSERT_AS(cond, text) \
  ((cond) ? static_cast<void>(0) : ::dl::assert_fail(text, __func__, __FILE__, __LINE__))

// A check that reports "Bad argument" and ends the process: the same fault as DL_ASSERT, logged
// as an error.
#define DL_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::dl::error_fail(__func__, __FILE__, __LINE__, #cond))

// A check on a value the host supplied: logs the error line and returns `status`.
#define DL_HOST_CHECK(cond, status) DL_HOST_CHECK_AS(cond, #cond, status)
// The same, logging `text` for the condition: the host's terms where the code's differ.
#define DL_HOST_CHECK_AS(cond, text, status)                \
  do {                                                      \
    if (!(cond)) {                                          \
      ::dl::error_line(__func__, __FILE__, __LINE__, text); \
      return (status);                                      \
    }                                                       \
  } while (0)
