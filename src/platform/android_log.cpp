#include "platform/android_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char PriorityLetter(int prio) {
  constexpr char kLetters[] = "??VDIWEF";
  return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char message[4096];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  if (n < 0) return n;
  // A log entry is one line: a message that ends its own line gets no second newline.
  const size_t length = std::strlen(message);
  const char* end = length > 0 && message[length - 1] == '\n' ? "" : "\n";
  // One fprintf a line, so that lines of different threads do not interleave.
  return std::fprintf(stderr, "%c/%s: %s%s", PriorityLetter(prio), tag ? tag : "", message, end);
}
