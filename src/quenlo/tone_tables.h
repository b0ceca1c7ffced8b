// The per-frame tables that carry samples into the network's gamma-encoded range and back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dl::quenlo {

class ToneTables {
 public:
  ToneTables() = default;
  ToneTables(const ToneTables&) = delete;
  ToneTables& operator=(const ToneTables&) = delete;

  uint32_t in_max = 0;           // 2^in_bits - 1
  uint32_t out_max = 0;          // 2^out_bits - 1
  std::array<float, 4> gains{};  // per quad position
  // Per quad position. Positions of one gain read one table: the two greens always do, and
  // every position when the frame is not white-balanced here.
  std::array<const uint16_t*, 4> pu16FwdLut{};  // sample -> 0..65535, in_max + 1 entries
  std::array<const uint16_t*, 4> pu16InvLut{};  // 0..65535 -> sample, 65536 entries
  std::array<const float*, 4> pfFwdLut{};       // sample -> 0..1, when asked for; else null

  // A sample above the bit depth is read as the largest one.
  uint16_t Forward(int k, uint16_t sample) const {
    return pu16FwdLut[k][sample > in_max ? in_max : sample];
  }

 private:
  struct Curve {
    float gain = 0.0f;
    std::vector<uint16_t> forward, inverse;
    std::vector<float> forward_f32;
  };
  std::vector<Curve> curves_;  // one per distinct gain

  friend bool SizeToneTables(uint32_t, uint32_t, const float[4], bool, ToneTables*);
  friend void FillToneTables(ToneTables*, uint32_t, uint32_t);
};

// Gains are per quad position (red, green, green, blue). False for bit depths outside 1..16
// or a gain that is not positive.
bool BuildToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], ToneTables* t);

// The same in two steps, so that several threads can fill one set of tables: SizeToneTables
// checks the arguments and sizes the tables (false as above; with `float_forward` also the f32
// forward tables), then FillToneTables(t, part, parts) computes the share `part` of `parts` of
// every table's entries.
bool SizeToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], bool float_forward,
                    ToneTables* t);
void FillToneTables(ToneTables* t, uint32_t part, uint32_t parts);

}  // namespace dl::quenlo
