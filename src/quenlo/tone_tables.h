// The per-frame tables that carry samples into the network's gamma-encoded range and back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dl::quenlo {

struct ToneTables {
  uint32_t in_max = 0;                              // 2^in_bits - 1
  std::array<std::vector<uint16_t>, 4> pu16FwdLut;  // per quad position: sample -> 0..65535
  std::array<std::vector<uint16_t>, 4> pu16InvLut;  // per quad position: 0..65535 -> sample

  // A sample above the bit depth is read as the largest one.
  uint16_t Forward(int k, uint16_t sample) const {
    return pu16FwdLut[k][sample > in_max ? in_max : sample];
  }
};

// Gains are per quad position (red, green, green, blue). False for bit depths outside 1..16
// or a gain that is not positive.
bool BuildToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], ToneTables* t);

}  // namespace dl::quenlo
