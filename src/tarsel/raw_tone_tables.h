// Tables of the RAW tone path, built once per call and only read by its workers.
#pragma once

#include <cstdint>

#include "platform/corvex_mem.h"

namespace dl::tarsel {

inline constexpr int kRampEntries = 766;
inline constexpr int kShadowEntries = 126;

struct ToneTables {
  uint16_t boost[4100];      // C: level after the boost curve, by 12-bit level
  uint16_t gain[4100];       // G: x 1024, 1024..1536
  uint8_t sa[128], sb[128];  // strength by departure: image centre, border
  int ramp_start, ramp_end;
  uint16_t ramp[kRampEntries];
  int shadow_lo, shadow_hi;
  uint16_t shadow[kShadowEntries];
};

void BuildToneTables(ToneTables& t, int bg, int wg, int strength, int base_strength, int knee,
                     int boost_strength, int boost_level, int shadow_strength);

// The display curve through its 64 knots, and its inverse; both on [0, 1].
float tarsel_curve_eval(float v);
float tarsel_curve_invert(float v);

// One block of a memory manager, released with its owner.
class MemBlock {
 public:
  MemBlock(CorvexMemMgr mem, int64_t bytes) : mem_(mem), p_(MMemAlloc(mem, bytes)) {}
  ~MemBlock() { MMemFree(mem_, p_); }
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  CorvexMemMgr mem_;
  void* p_;
};

}  // namespace dl::tarsel
