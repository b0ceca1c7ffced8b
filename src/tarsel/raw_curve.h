// The 8-bit display value of each 10-bit raw brightness that the merge compares frames with.
#pragma once

#include <cstdint>

namespace dl::tarsel {

// Entries 0..end: black at `start` removed, stretched by `gain`, then a fixed 64-knot curve
// interpolated linearly. Nothing is written when end is negative.
void tarsel_build_raw_curve(uint8_t* table, int32_t start, int32_t end, float gain);

}  // namespace dl::tarsel
