#include "common/engine_log.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/android_log.h"

namespace dl {
namespace {

constexpr const char* kTag = "ZL";
constexpr const char* kLevelNames[] = {"VERBOSE", "INFO", "DEBUG", "WARNING", "ERROR"};

// Written only by set_log_level, before any worker of a run exists.
int g_level = 1;

// The build passes the project's folder, so that lines name files as the project does
// ("OrvOpencv/odl/dusklite.cpp", "tests/common/...") rather than by the building machine's path.
// A compiler cache may hand the compiler paths relative to the build folder instead.
const char* SourcePath(const char* file) {
  std::string_view path(file);
  if (path.starts_with(DL_PROJECT_ROOT "/")) {
    path.remove_prefix(std::string_view(DL_PROJECT_ROOT "/").size());
  } else if (path.starts_with("../")) {
    while (path.starts_with("../")) path.remove_prefix(3);
  } else {
    return file;
  }
  if (path.starts_with("src/")) path.remove_prefix(4);
  return path.data();
}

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
                      function, SourcePath(file), line);
  std::abort();
}

void error_line(const char* function, const char* file, int line, const char* message) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, "Error occurs (%s) at %s:%s:%d: %s", "Bad argument",
                      function, SourcePath(file), line, message);
}

void error_fail(const char* function, const char* file, int line, const char* message) {
  error_line(function, file, line, message);
  std::abort();
}

void unknown_raw_format(const char* function, const char* file, int line, int pattern) {
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "Error occurs (%s) at %s:%s:%d: Unknown raw format  %d\n", "Bad argument",
                      function, SourcePath(file), line, pattern);
  std::abort();
}

}  // namespace dl
