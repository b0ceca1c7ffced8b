// The system log. On a phone this is liblog; here each line goes to standard error as
// "<priority letter>/<tag>: <message>".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum AndroidLogPriority {
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
};

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
