// The interface's log: off until ORV_DL_SetLogLevel turns it on, then every line goes to the
// host's log function or, without one, to the Android log. A line that is off costs one
// comparison; lines are formatted only at their destination.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "dusklite.h"
#include "platform/android_log.h"

namespace dl::iface {

inline constexpr int kLogPriority = ANDROID_LOG_ERROR;
inline constexpr const char* kLogTag = "Orvanta_C_L1";
inline constexpr const char* kHostLogTag = "Orvanta_C_L1_SYS";
inline constexpr const char* kAlwaysTag = "Orvanta_C";
inline constexpr const char* kSourceName = "dusklite_source/ODL_Imp";

struct LogSettings {
  int32_t limit;  // the smaller of the requested level and 1
  fnLogPrint host;
};

// Created zero-filled on first use.
LogSettings& Settings();
// 1 after ORV_DL_SetLogLevel with a level above 0, else 0.
int32_t InterfaceLevel();
void SetInterfaceLevel(int32_t level);

inline bool Emits(int32_t level) { return level >= 1 && level <= Settings().limit; }

template <typename... Args>
void LogAt(int32_t level, const char* format, Args... args) {
  if (!Emits(level)) return;
  const LogSettings& s = Settings();
  if constexpr (sizeof...(Args) == 0) {
    if (s.host != nullptr)
      s.host(kLogPriority, kHostLogTag, "%s", format);
    else
      __android_log_print(kLogPriority, kLogTag, "%s", format);
  } else {
    if (s.host != nullptr)
      s.host(kLogPriority, kHostLogTag, format, args...);
    else
      __android_log_print(kLogPriority, kLogTag, format, args...);
  }
}

// Compiled, never run: lets the compiler check each line's format against its arguments.
[[gnu::format(printf, 1, 2)]] inline void CheckFormat(const char*, ...) {}

// Milliseconds of the wall clock, as the timers measure.
int64_t NowMs();
unsigned long ThreadId();

// Brackets an exported function or a named step with begin and end lines.
// One timed call: its begin and end lines.
struct ScopeTimerRecord {
  int64_t start_ms;
  char name[1024];
  uint8_t bPrintBegin;  // write the begin line
  uint8_t bSilent;      // write no line
  int32_t level;
};

void AutoPerfTest_Begin(ScopeTimerRecord* timer, const char* name, int32_t level);
void AutoPerfTest_End(const ScopeTimerRecord* timer);

// A timer over one scope, ended on every return path.
class ScopeTimer {
 public:
  ScopeTimer(const char* name, int32_t level) { AutoPerfTest_Begin(&record_, name, level); }
  ~ScopeTimer() { AutoPerfTest_End(&record_); }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  ScopeTimerRecord record_;
};

void SectionStart(const char* name);
void SectionEnd(const char* name, int64_t start_ms);

// Runs one platform or engine call between "start" and "cost time" lines.
template <typename Call>
auto Timed(const char* name, Call&& call) {
  SectionStart(name);
  const int64_t start = NowMs();
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    SectionEnd(name, start);
  } else {
    auto result = call();
    SectionEnd(name, start);
    return result;
  }
}

}  // namespace dl::iface

// One interface line, at the interface's level.
#define ODL_LOG(...)                                                \
  do {                                                              \
    if (false) ::dl::iface::CheckFormat(__VA_ARGS__);               \
    ::dl::iface::LogAt(::dl::iface::InterfaceLevel(), __VA_ARGS__); \
  } while (0)

// A line written whatever the level, to the Android log only.
#define ODL_LOG_ALWAYS(...) \
  __android_log_print(::dl::iface::kLogPriority, ::dl::iface::kAlwaysTag, __VA_ARGS__)
