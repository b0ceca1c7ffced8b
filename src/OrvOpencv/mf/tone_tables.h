// The shared tone curve from 10-bit linear luminance to 14-bit tone-mapped luminance.
//
// It brightens the shadows steeply (60 codes a step at first) and compresses the highlights
// towards 16336 at index 1020, bending slightly down over the last three entries. The table
// runs through every anchor below; between anchors it is a monotone (shape-preserving) cubic,
// so it rises wherever its anchors rise. Built at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dl {
namespace tone_detail {

struct Anchor {
  int x;
  int y;
};

inline constexpr Anchor kAnchors[] = {
    {0, 0},        {1, 60},       {2, 120},      {3, 180},      {4, 240},      {5, 300},
    {6, 360},      {7, 420},      {8, 480},      {9, 540},      {10, 600},     {11, 660},
    {12, 720},     {13, 781},     {14, 841},     {15, 901},     {16, 960},     {32, 1824},
    {64, 3232},    {128, 5520},   {192, 7248},   {256, 8704},   {320, 9888},   {384, 10912},
    {448, 11792},  {512, 12528},  {576, 13120},  {640, 13648},  {704, 14128},  {768, 14592},
    {832, 15040},  {896, 15488},  {960, 15936},  {1000, 16208}, {1019, 16335}, {1020, 16336},
    {1021, 16335}, {1022, 16331}, {1023, 16324},
};
inline constexpr size_t kAnchorCount = sizeof(kAnchors) / sizeof(kAnchors[0]);

// Tangent at interior anchor k: the weighted harmonic mean of the two secants when they have
// the same sign, else flat (so the curve never overshoots its anchors).
constexpr double Tangent(size_t k) {
  const double h0 = kAnchors[k].x - kAnchors[k - 1].x;
  const double h1 = kAnchors[k + 1].x - kAnchors[k].x;
  const double d0 = (kAnchors[k].y - kAnchors[k - 1].y) / h0;
  const double d1 = (kAnchors[k + 1].y - kAnchors[k].y) / h1;
  if (d0 * d1 <= 0) return 0.0;
  const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
  return (w0 + w1) / (w0 / d0 + w1 / d1);
}

constexpr double EndTangent(size_t k) {
  const size_t a = k == 0 ? 0 : k - 1;
  return static_cast<double>(kAnchors[a + 1].y - kAnchors[a].y) /
         (kAnchors[a + 1].x - kAnchors[a].x);
}

constexpr std::array<uint16_t, 1024> BuildToneLut() {
  std::array<uint16_t, 1024> lut{};
  double m[kAnchorCount] = {};
  for (size_t k = 0; k < kAnchorCount; ++k)
    m[k] = (k == 0 || k + 1 == kAnchorCount) ? EndTangent(k) : Tangent(k);
  for (size_t k = 0; k + 1 < kAnchorCount; ++k) {
    const Anchor a = kAnchors[k], b = kAnchors[k + 1];
    const double h = b.x - a.x;
    for (int i = a.x; i < b.x; ++i) {
      const double s = (i - a.x) / h, u = 1 - s;
      const double v = a.y * (3 * u * u - 2 * u * u * u) + b.y * (3 * s * s - 2 * s * s * s) +
                       m[k] * h * u * u * s - m[k + 1] * h * s * s * u;
      lut[i] = static_cast<uint16_t>(v + 0.5);
    }
  }
  lut[1023] = static_cast<uint16_t>(kAnchors[kAnchorCount - 1].y);
  return lut;
}

}  // namespace tone_detail

inline constexpr std::array<uint16_t, 1024> tone_lut_10to14 = tone_detail::BuildToneLut();

static_assert(tone_lut_10to14[13] == 781 && tone_lut_10to14[32] == 1824 &&
              tone_lut_10to14[1020] == 16336 && tone_lut_10to14[1023] == 16324);

}  // namespace dl
