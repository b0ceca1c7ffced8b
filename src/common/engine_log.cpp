#include "common/engine_log.h"

#include <cstdio>
#include <cstdlib>

#include "platform/android_log.h"

namespace dl {
namespace {

constexpr const char* kTag = "ZL";
constexpr const char* kLevelNames[] = {"VERBOSE", "INFO", "DEBUG", "WARNING", "ERROR"};

// Written only by set_log_level, before any worker of a run exists.
int g_level = 1;

const char* LevelName(int level) {
  if (level < 0) level = 0;
  return level >= 4 ? kLevelNames[4] : kLevelNames[level];
}

}  // namespace

int set_log_level(int level) {
  const int before = g_level;
  g_level = level;
  return before;
}

int engine_log_level() { return g_level; }

void engine_log(int level, const char* format, ...) {
  if (g_level < level) return;
  char message[kEngineLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  log_output("%s/%s: %s\n", kTag, LevelName(level), message);
}

void log_output(const char* format, ...) {
  char line[kEngineLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", line);
}

void assert_fail(const char* condition, const char* function, const char* file, int line) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, "Assert occurs: %s, at %s:%s:%d: ", condition,
                      function, file, line);
  std::abort();
}

void error_line(const char* function, const char* file, int line, const char* message) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, "Error occurs (%s) at %s:%s:%d: %s", "Bad argument",
                      function, file, line, message);
}

}  // namespace dl
