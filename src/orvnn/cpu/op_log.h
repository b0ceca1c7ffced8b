// The CPU operators' report lines: "%s@%d: " with the routine's name or a fixed 32-hex-digit
// tag and the line, then the message. Nothing is printed on success.
#pragma once

#include <cstdio>

namespace orvnn {

template <class... A>
void OpReport(const char* tag, int line, const char* format, A... args) {
  std::printf("%s@%d: ", tag, line);
  if constexpr (sizeof...(A) == 0) {
    std::puts(format);
  } else {
    std::printf(format, args...);
  }
}

}  // namespace orvnn
