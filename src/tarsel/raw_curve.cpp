/*
 * Fills a lookup table that turns raw brightness into an 8-bit tone, by scaling each value to 0..1
 * and interpolating between fixed knots. The knots are evenly spaced, and the scaled value is
 * capped at the last one.
 */
#include "tarsel/raw_curve.h"

#include <algorithm>

namespace dl::tarsel {
namespace {

constexpr int kKnots = 64;
// Knot k sits at k / 63, written with six decimals.
constexpr float kKnotY[kKnots] = {
    0.000000f, 0.073425f, 0.141052f, 0.199585f, 0.250366f, 0.295044f, 0.334839f, 0.371094f,
    0.404724f, 0.436157f, 0.465454f, 0.492798f, 0.518372f, 0.542358f, 0.564819f, 0.585999f,
    0.606018f, 0.625000f, 0.643127f, 0.660461f, 0.677002f, 0.692749f, 0.707825f, 0.722168f,
    0.735779f, 0.748840f, 0.761230f, 0.773010f, 0.784302f, 0.793274f, 0.801331f, 0.808350f,
    0.814636f, 0.820740f, 0.826782f, 0.832764f, 0.838684f, 0.844543f, 0.850342f, 0.856079f,
    0.861755f, 0.867371f, 0.872986f, 0.878601f, 0.884155f, 0.889709f, 0.895203f, 0.900757f,
    0.906311f, 0.911865f, 0.917419f, 0.922974f, 0.928589f, 0.934204f, 0.939880f, 0.945618f,
    0.951294f, 0.957031f, 0.962830f, 0.968567f, 0.974365f, 0.980164f, 0.985962f, 0.991760f};

float KnotX(int k) {
  // Six decimals, as the knots are written down.
  return static_cast<float>(static_cast<long>(k / 63.0 * 1e6 + 0.5) / 1e6);
}

}  // namespace

void tarsel_build_raw_curve(uint8_t* table, int32_t start, int32_t end, float gain) {
  if (end < 0) return;
  // With end equal to start the factor is 0, so the whole table becomes black instead of dividing
  // by zero.
  const float inv = end != start ? 1.0f / static_cast<float>(end - start) : 0.0f;
  for (int v = 0; v <= end; ++v) {
    float t = static_cast<float>(v - start) * inv * gain;
    if (t <= 0) {
      table[v] = 0;
      continue;
    }
    t = std::min(t, 1.0f);
    // Finds the first knot at or above t; t lies between it and the one before.
    int k = 0;
    while (k < kKnots - 1 && KnotX(k) < t) ++k;
    if (k == 0) {
      table[v] = 0;
      continue;
    }
    const float x0 = KnotX(k - 1), x1 = KnotX(k);
    const float f = (t - x0) / (x1 - x0);
    const float y = kKnotY[k] * f + kKnotY[k - 1] * (1 - f);
    // Rounds to nearest. For start 0, end 1000 and gain 1, v = 500 falls midway between knots 31
    // and 32, so y is about 0.8115 and the entry 207. The last knot is 0.99176, so the brightest
    // entry is 253.
    table[v] = static_cast<uint8_t>(std::min(static_cast<int>(255 * y + 0.5f), 255));
  }
}

}  // namespace dl::tarsel
