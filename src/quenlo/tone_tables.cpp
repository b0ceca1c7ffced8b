#include "quenlo/tone_tables.h"

#include <algorithm>
#include <cmath>

namespace dl::quenlo {
namespace {

constexpr double kEncode = 0.45454545454545453;  // 1 / 2.2
constexpr double kDecode = 2.2;
constexpr float kScale = 65535.0f;

}  // namespace

bool BuildToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], ToneTables* t) {
  if (in_bits < 1 || in_bits > 16 || out_bits < 1 || out_bits > 16) return false;
  const float in_max = static_cast<float>((1u << in_bits) - 1);
  const float out_max = static_cast<float>((1u << out_bits) - 1);
  t->in_max = (1u << in_bits) - 1;
  for (int k = 0; k < 4; ++k) {
    const float gain = gains[k];
    if (!(gain > 0.0f) || !std::isfinite(gain)) return false;
    auto& fwd = t->pu16FwdLut[k];
    fwd.resize(t->in_max + 1);
    for (uint32_t e = 0; e <= t->in_max; ++e) {
      const float a = std::min(gain * static_cast<float>(e), in_max) / in_max;
      const auto f = static_cast<float>(std::pow(static_cast<double>(a), kEncode));
      fwd[e] = static_cast<uint16_t>(f * kScale);
    }
    auto& inv = t->pu16InvLut[k];
    inv.resize(65536);
    for (uint32_t m = 0; m < 65536; ++m) {
      const float b = static_cast<float>(m) / kScale;
      const auto p = static_cast<float>(std::pow(static_cast<double>(b), kDecode));
      // A gain below 1 would lift bright entries past the output's range: saturate there.
      const float o = std::min(out_max * p / gain, out_max);
      inv[m] = static_cast<uint16_t>(o);
    }
  }
  return true;
}

}  // namespace dl::quenlo
