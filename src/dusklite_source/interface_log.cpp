#include "dusklite_source/interface_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

namespace dl::iface {
namespace {

// Written by ORV_DL_SetLogLevel only; the host sets it before captures run.
int32_t g_interface_level = 0;

}  // namespace

LogSettings& Settings() {
  static LogSettings settings{};
  return settings;
}

int32_t InterfaceLevel() { return g_interface_level; }
void SetInterfaceLevel(int32_t level) { g_interface_level = level; }

int64_t NowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

unsigned long ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

void AutoPerfTest_Begin(ScopeTimerRecord* timer, const char* name, int32_t level) {
  timer->start_ms = NowMs();
  std::snprintf(timer->name, sizeof timer->name, "%s", name);
  timer->bPrintBegin = 1;
  timer->bSilent = 0;
  timer->level = level;
  if (timer->bPrintBegin && !timer->bSilent)
    LogAt(level, "AUTO_PERFORMANCE_TEST[TID%lu]: %s, begin", ThreadId(), timer->name);
}

void AutoPerfTest_End(const ScopeTimerRecord* timer) {
  if (timer->bSilent) return;
  LogAt(timer->level, "AUTO_PERFORMANCE_TEST[TID%lu]: %s, end cost time %dms", ThreadId(),
        timer->name, static_cast<int>(NowMs() - timer->start_ms));
}

void SectionStart(const char* name) {
  ODL_LOG("%s:%s[TID%lu] start", kSourceName, name, ThreadId());
}

void SectionEnd(const char* name, int64_t start_ms) {
  ODL_LOG("%s:%s[TID%lu] cost time %ldms", kSourceName, name, ThreadId(),
          static_cast<long>(NowMs() - start_ms));
}

}  // namespace dl::iface

extern "C" int64_t ORV_DL_SetLogLevel(int32_t i32LogLevel, fnLogPrint fn_log_print) {
  using namespace dl::iface;
  Settings().limit = i32LogLevel < 1 ? i32LogLevel : 1;
  Settings().host = fn_log_print;
  if (Settings().limit >= 1) {
    if (fn_log_print != nullptr)
      fn_log_print(kLogPriority, kHostLogTag, "fn_log_print = %p",
                   reinterpret_cast<void*>(fn_log_print));
    else
      __android_log_print(kLogPriority, kLogTag, "fn_log_print = %p", nullptr);
  }
  SetInterfaceLevel(i32LogLevel > 0 ? 1 : 0);
  ScopeTimer timer("ORV_DL_SetLogLevel", i32LogLevel);
  ODL_LOG("i32LogLevel = %d", i32LogLevel);
  ODL_LOG("ORV_DL_GetVersion::%s", ORV_DL_GetVersion()->szVersion);
  ODL_LOG("ORV_DL_SetLogLevel::i32DLLogLevel = %d, i32LogLevel = %d", InterfaceLevel(),
          i32LogLevel);
  return 0;
}
