/*
 * Fills the lookup tables of the RAW tone path from the tuning numbers of one call.
 * BuildToneTables remaps the strengths and derives a boost factor x, then runs the builders in an
 * order that matters: the boost curve comes first, because the gains and the shadow weights are
 * computed from it, and the ramp is cut out of the gains last. Levels are scaled from bg..wg to
 * 0..1 before they go through the display curve.
 */
#include "tarsel/raw_tone_tables.h"

#include <algorithm>
#include <cmath>

namespace dl::tarsel {
namespace {

constexpr int kKnots = 64;
// Knot k is (k / 63, v_k / 255).
constexpr uint8_t kKnotV[kKnots] = {0,   12,  25,  40,  55,  69,  81,  91,  101, 110, 119, 127, 134,
                                    141, 148, 154, 160, 165, 170, 174, 179, 182, 186, 190, 193, 196,
                                    199, 202, 205, 207, 210, 212, 214, 216, 218, 220, 222, 224, 226,
                                    227, 229, 231, 232, 234, 235, 237, 238, 239, 241, 242, 243, 244,
                                    245, 246, 247, 248, 249, 250, 250, 251, 252, 253, 253, 254};

float X(int k) { return static_cast<float>(k) / 63.0f; }
float Y(int k) { return static_cast<float>(kKnotV[k]) / 255.0f; }

// A strength keeps 8 bits; larger values are held at 255 rather than wrapped.
uint8_t Strength8(double v) {
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
}

int Map(int v) { return v < 70 ? v : 5 * v - 280; }

// With a knee of 34 or more the table starts at 0 and rises towards A, faster for a smaller sigma,
// and its last 33 entries before the knee fall from near A to near B. A shorter knee has only the
// fall.
void tarsel_strength_table(uint8_t table[128], float sigma, int A, int B, int knee) {
  const int n = std::clamp(knee, 1, 128);
  int second = 0;
  if (n >= 34) {
    for (int i = 0; i <= n - 34; ++i)
      table[i] = Strength8((1 - std::exp(-float(i * i) / (2 * sigma * sigma))) * float(A) + 0.5f);
    second = n - 33;
  }
  for (int i = second; i < n; ++i) {
    const float e = std::exp(-float((n + 10 - i) * (n + 10 - i)) / 800.0f);
    table[i] = Strength8(((1.0 - e) - 0.113) * (A - B) + B + 0.5);
  }
  for (int i = n; i < 128; ++i) table[i] = table[n - 1];
}

void tarsel_boost_curves(ToneTables& t, int bg, int wg, float x) {
  const float r = static_cast<float>(std::max(wg - bg, 1));
  // log(x) is 0 at x = 1 and could not divide below, so no boost is written as the identity.
  if (std::fabs(x - 1) < 1e-6f) {
    for (int i = 0; i <= wg + 1; ++i) t.boost[i] = static_cast<uint16_t>(i);
  } else {
    for (int i = 0; i < bg; ++i) t.boost[i] = static_cast<uint16_t>(i);
    for (int i = std::max(bg, 1); i <= wg; ++i) {
      const float u = std::min(1.0f, float(i - bg) / r);
      const float v =
          std::clamp(std::log(1 + (x - 1) * tarsel_curve_eval(u)) / std::log(x), 0.0f, 1.0f);
      t.boost[i] = static_cast<uint16_t>(std::clamp(tarsel_curve_invert(v), 0.0f, 1.0f) * r +
                                         float(bg) + 0.5f);
    }
    t.boost[0] = t.boost[1];
    t.boost[wg + 1] = t.boost[wg];
  }
  for (int i = 0; i < bg; ++i) t.gain[i] = 1024;
  for (int i = bg; i <= wg; ++i) {
    const float y = tarsel_curve_eval(std::clamp(float(t.boost[i] - bg) / r, 0.0f, 1.0f));
    t.gain[i] = y < 0.5f   ? 1024
                : y < 0.7f ? static_cast<uint16_t>(((y - 0.5f) / 0.2f * 0.5f + 1) * 1024 + 0.5f)
                           : 1536;
  }
}

void tarsel_shadow_table(ToneTables& t, int bg, int wg, int n) {
  n = std::max(n, 1);
  const float r = static_cast<float>(std::max(wg - bg, 1));
  // At n = 30, a is 0.5; from 80 on a stays 1 and the range widens instead, to 32 / 255 at n =
  // 100.
  float theta = n <= 79 ? 20.0f / 255 : ((n - 80) * 0.6f + 20) / 255;
  const float a = n <= 79 ? n * 0.01f + 0.2f : 1.0f;
  auto level = [&](int i) {
    return tarsel_curve_eval(std::clamp(float(t.boost[i] - bg) / r, 0.0f, 1.0f));
  };
  int hi = wg <= bg ? bg : wg;
  for (int i = bg; i < wg; ++i)
    if (level(i) > theta) {
      hi = i;
      break;
    }
  // When the table's size cuts the range, theta drops to the level at the cut, so the weights
  // still run down to zero there.
  if (hi > bg + kShadowEntries) {
    hi = bg + kShadowEntries;
    theta = level(hi);
  }
  t.shadow_lo = bg;
  t.shadow_hi = hi;
  for (int i = bg; i < hi; ++i)
    t.shadow[i - bg] =
        static_cast<uint16_t>(std::max(a * (1 - level(i) / theta) * 1024 + 0.5f, 0.0f));
}

}  // namespace

float tarsel_curve_eval(float v) {
  int k = 0;
  while (k < kKnots - 1 && X(k) < v) ++k;
  if (k == 0) return Y(0);
  const float f = (v - X(k - 1)) / (X(k) - X(k - 1));
  return Y(k) * f + Y(k - 1) * (1 - f);
}

float tarsel_curve_invert(float v) {
  int k = 0;
  while (k < kKnots && Y(k) < v) ++k;
  if (k == kKnots) return 1.0f;
  if (k == 0) return Y(0);
  // The search stops at the first Y(k) not below v, so Y(k - 1) < v and the repeated knots at 250
  // and 253 cannot give a zero divisor.
  const float f = (v - Y(k - 1)) / (Y(k) - Y(k - 1));
  return X(k) * f + X(k - 1) * (1 - f);
}

void BuildToneTables(ToneTables& t, int bg, int wg, int strength, int base_strength, int knee,
                     int boost_strength, int boost_level, int shadow_strength) {
  // A knee of 0 makes A equal to B, which leaves both strength tables flat.
  const int A = Map(knee != 0 ? strength : base_strength), B = Map(base_strength);
  const float z = static_cast<float>(boost_level * 1.2 / 100) - 1.0f;
  // A boost level of 100 gives z = 0.2, and a boost strength of 70 then gives x = 1.2. Levels up
  // to 83 make z negative, which the lower limit turns into no boost.
  const float x = std::max(1.0f, static_cast<float>(double(z / 70) * boost_strength + 1));
  tarsel_boost_curves(t, bg, wg, x);
  tarsel_shadow_table(t, bg, wg, shadow_strength);
  tarsel_strength_table(t.sa, 5, A, B, knee);
  tarsel_strength_table(t.sb, 20, A, B, knee);
  int s = 0;
  while (s <= wg && t.gain[s] == 1024) ++s;
  int e = s;
  while (e <= wg && t.gain[e] < 1536) ++e;
  t.ramp_start = s;
  t.ramp_end = e;
  for (int i = 0; i < std::min(e - s, kRampEntries); ++i) t.ramp[i] = t.gain[s + i];
}

}  // namespace dl::tarsel
