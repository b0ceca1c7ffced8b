// The process's resident set, for tests of memory that is given back to the system.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace dl::test {

// VmRSS in bytes, or -1 where the system gives no such figure.
inline int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

}  // namespace dl::test
