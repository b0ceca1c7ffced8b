// The per-frame tables that carry samples into the network's gamma-encoded range and back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dl::quenlo {

struct ToneTables {
  uint32_t in_max = 0;                              // 2^in_bits - 1
  uint32_t out_max = 0;                             // 2^out_bits - 1
  std::array<float, 4> gains{};                     // per quad position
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

// The same in two steps, so that several threads can fill one set of tables: SizeToneTables
// checks the arguments and sizes the tables (false as above), then FillToneTables(t, part,
// parts) computes the share `part` of `parts` of every table's entries.
bool SizeToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], ToneTables* t);
void FillToneTables(ToneTables* t, uint32_t part, uint32_t parts);

}  // namespace dl::quenlo
