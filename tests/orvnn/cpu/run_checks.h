// What a run may touch: heap allocations counted while a check asks for them, and the work
// bytes outside a network's tensors and workspaces, which start as a canary and must keep it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvnn::testing {

// Heap allocations between Start and Stop (always 0 under the sanitizers' allocators, which
// this count does not see; Counted says whether it sees them).
class AllocationCount {
 public:
  static void Start();
  static int Stop();
  static bool Counted();
};

struct Range {
  const uint8_t* begin;
  size_t size;
};

inline constexpr uint8_t kCanary = 0xA5;

// Every work byte outside the ranges still holds the canary.
inline void ExpectCanaryOutside(const std::vector<uint8_t>& work,
                                const std::vector<Range>& ranges) {
  for (size_t i = 0; i < work.size(); ++i) {
    const uint8_t* p = work.data() + i;
    bool inside = false;
    for (const Range& r : ranges) inside = inside || (p >= r.begin && p < r.begin + r.size);
    if (!inside) {
      ASSERT_EQ(*p, kCanary) << "work byte " << i;
    }
  }
}

}  // namespace orvnn::testing
