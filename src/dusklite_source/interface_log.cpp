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

ScopeTimer::ScopeTimer(const char* name, int32_t level) : start_ms_(NowMs()), level_(level) {
  std::snprintf(name_, sizeof name_, "%s", name);
  if (bPrintBegin_ && !bSilent_)
    LogAt(level_, "AUTO_PERFORMANCE_TEST[TID%lu]: %s, begin", ThreadId(), name_);
}

ScopeTimer::~ScopeTimer() {
  if (bSilent_) return;
  LogAt(level_, "AUTO_PERFORMANCE_TEST[TID%lu]: %s, end cost time %dms", ThreadId(), name_,
        static_cast<int>(NowMs() - start_ms_));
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
