// The global tone curve of the fused luminance: normalisation between a black and a white
// point, then a gamma curve with a smooth toe, a mirrored power curve and an S curve.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kEntries = 1024;
constexpr int kTop = 1023;
constexpr int kMinWhite = 4095;
// Slope of the gamma curve's toe at 0.
constexpr float kToeSlope = 32.0f;
constexpr float kPowerKnee = 0.018f;

uint16_t ToEntry(float y) {
  return static_cast<uint16_t>(std::clamp(static_cast<int>(1023.0f * y + 0.5f), 0, kTop));
}

// TA: gamma g = 1 + a; above 1 a cubic toe joins a line of slope 32 at 0 to t^(1/g), below 1 a
// straight toe leads into t^(1/g).
void GammaTable(uint16_t* t, double a) {
  const float g = std::clamp(static_cast<float>(1.0 + a), 0.5f, 2.0f);
  for (int i = 0; i < kEntries; ++i) {
    const float x = static_cast<float>(i) * 0.0009775171f;
    float y = x;
    if (g > 1.00001f) {
      const float q = 1.0f / g, x0 = 2.0f * std::pow(kToeSlope, 1.0f / (q - 1.0f));
      if (x > x0) {
        y = std::pow(x, q);
      } else {
        const float u = x / x0, v = (x0 - x) / x0;
        y = kToeSlope * x * v * v + u * u * std::pow(x0, q) * (3.0f - 2.0f * u - q * v);
      }
    } else if (g < 0.99999f) {
      const float x1 = 2.0f * std::pow(kToeSlope, 1.0f / (g - 1.0f)), y1 = std::pow(x1, g);
      y = x <= y1 ? x1 * x / y1 : std::pow(x, 1.0f / g);
    }
    t[i] = ToEntry(y);
  }
}

// TB: t^e mirrored about the diagonal's ends, with a straight toe below 0.018.
void PowerTable(uint16_t* t, int32_t p0) {
  const float e = p0 >= 0 ? 1.0f + 0.014f * static_cast<float>(p0)
                          : 1.0f / (1.0f - 0.014f * static_cast<float>(p0));
  const float s = std::pow(kPowerKnee, e) / kPowerKnee;
  for (int i = 0; i < kEntries; ++i) {
    const float x = static_cast<float>(i) / 1024.0f;
    const float f = x > kPowerKnee ? std::pow(x, e) : s * x;
    const int v = std::min(static_cast<int>(1023.0f * f + 0.5f), kTop);
    t[kTop - i] = static_cast<uint16_t>(kTop - v);
  }
}

// TC: the lower half pulled down, most at 256, the upper half up, most at 768, by 256 s.
void ContrastTable(uint16_t* t, int32_t p4) {
  const double s = (0.005 * p4 + 1.0) - 1.0;
  for (int i = 0; i < kEntries; ++i) {
    const int v = i <= 511 ? i - static_cast<int>(s * (256 - std::abs(i - 256)))
                           : i + static_cast<int>(s * (256 - std::abs(i - 768)));
    t[i] = static_cast<uint16_t>(std::clamp(v, 0, kTop));
  }
}

}  // namespace

void tarsel_global_tone_curve(uint16_t* out, const int16_t* in, int width, int height,
                              const ToneParams* params) {
  const int64_t n = int64_t{width} * height;
  int32_t mn = 65536, mx = 0;
  for (int64_t i = 0; i < n; ++i) {
    mn = std::min<int32_t>(mn, in[i]);
    mx = std::max<int32_t>(mx, in[i]);
  }
  int32_t black = n < 1 ? 0 : static_cast<int32_t>(0.8 * std::min(mn, 0));
  const int32_t white = n < 1 ? kMinWhite : std::max(mx, kMinWhite);
  int32_t white2 = white;
  double a = 0;
  ToneParams p{};
  if (params != nullptr) {
    p = *params;
    black += 4 * p.black;
    white2 = white - static_cast<int32_t>((int64_t{p.white} * white) / 100);
    a = 0.01 * p.gamma;
    if (p.gamma < 0) a = 1.0 / (1.0 - a) - 1.0;
  }
  // Parameters that move the black point up to a white point would divide by zero or reverse
  // the scale; the span is kept at one level at least.
  const int32_t span = std::max(white - black, 1), span2 = std::max(white2 - black, 1);
  white2 = black + span2;
  const int32_t mid = std::min(white >> 1, white2 - 2048);
  uint16_t ta[kEntries], tb[kEntries], tc[kEntries];
  GammaTable(ta, a);
  PowerTable(tb, p.lift);
  ContrastTable(tc, p.contrast);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t x = in[i];
    const int64_t a1 = (x - black) * kTop / span, a2 = (x - black) * kTop / span2;
    const int64_t v = x < mid ? a1 : (a2 * (x - mid) + a1 * (white2 - x)) / (white2 - mid);
    out[i] = tc[tb[ta[std::clamp<int64_t>(v, 0, kTop)]]];
  }
}

}  // namespace dl::tarsel
