#include "quenlo/tone_tables.h"

#include <algorithm>
#include <cmath>

namespace dl::quenlo {
namespace {

constexpr double kEncode = 0.45454545454545453;  // 1 / 2.2
constexpr double kDecode = 2.2;
constexpr float kScale = 65535.0f;

}  // namespace

bool SizeToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], bool float_forward,
                    ToneTables* t) {
  if (in_bits < 1 || in_bits > 16 || out_bits < 1 || out_bits > 16) return false;
  for (int k = 0; k < 4; ++k) {
    if (!(gains[k] > 0.0f) || !std::isfinite(gains[k])) return false;
  }
  t->in_max = (1u << in_bits) - 1;
  t->out_max = (1u << out_bits) - 1;
  t->curves_.clear();
  t->curves_.reserve(4);  // the positions' pointers stay where they are set
  for (int k = 0; k < 4; ++k) {
    t->gains[k] = gains[k];
    auto curve = std::ranges::find(t->curves_, gains[k], &ToneTables::Curve::gain);
    if (curve == t->curves_.end()) {
      curve = t->curves_.emplace(t->curves_.end());
      curve->gain = gains[k];
      curve->forward.resize(t->in_max + 1);
      curve->inverse.resize(65536);
      if (float_forward) curve->forward_f32.resize(t->in_max + 1);
    }
    t->pu16FwdLut[k] = curve->forward.data();
    t->pu16InvLut[k] = curve->inverse.data();
    t->pfFwdLut[k] = float_forward ? curve->forward_f32.data() : nullptr;
  }
  return true;
}

void FillToneTables(ToneTables* t, uint32_t part, uint32_t parts) {
  const float in_max = static_cast<float>(t->in_max);
  const float out_max = static_cast<float>(t->out_max);
  // Entries first .. end - 1 of a table of n.
  const auto share = [&](uint32_t n, uint32_t* first, uint32_t* end) {
    *first = static_cast<uint32_t>(uint64_t{n} * part / parts);
    *end = static_cast<uint32_t>(uint64_t{n} * (part + 1) / parts);
  };
  for (ToneTables::Curve& curve : t->curves_) {
    const float gain = curve.gain;
    uint32_t first = 0, end = 0;
    share(t->in_max + 1, &first, &end);
    const bool float_forward = !curve.forward_f32.empty();
    for (uint32_t e = first; e < end; ++e) {
      const float a = std::min(gain * static_cast<float>(e), in_max) / in_max;
      const auto f = static_cast<float>(std::pow(static_cast<double>(a), kEncode));
      curve.forward[e] = static_cast<uint16_t>(f * kScale);
      if (float_forward) curve.forward_f32[e] = f;
    }
    share(65536, &first, &end);
    for (uint32_t m = first; m < end; ++m) {
      const float b = static_cast<float>(m) / kScale;
      const auto p = static_cast<float>(std::pow(static_cast<double>(b), kDecode));
      // A gain below 1 would lift bright entries past the output's range: saturate there.
      const float o = std::min(out_max * p / gain, out_max);
      curve.inverse[m] = static_cast<uint16_t>(o);
    }
  }
}

bool BuildToneTables(uint32_t in_bits, uint32_t out_bits, const float gains[4], ToneTables* t) {
  if (!SizeToneTables(in_bits, out_bits, gains, false, t)) return false;
  FillToneTables(t, 0, 1);
  return true;
}

}  // namespace dl::quenlo
