// What a capture's picture must keep of the night scene, measured on the Bayer result: gray
// squares neutral and in order, lamps that the reference clips with detail and without a
// colour cast.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "common/bayer.h"
#include "support/burst.h"
#include "support/quality.h"
#include "support/scene.h"

namespace dl::test {

// Colour of a sample: 0 red, 1 green, 2 blue.
inline int RgbIndexAt(BayerPattern pattern, int x, int y) {
  switch (ColourAt(pattern, x, y)) {
    case BayerColour::kRed:
      return 0;
    case BayerColour::kBlue:
      return 2;
    default:
      return 1;
  }
}

// Per-colour means over a box.
inline std::array<double, 3> ColourMeans(const RawPlane& p, BayerPattern pattern, Box b) {
  std::array<double, 3> sum{}, n{};
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) {
      const int c = RgbIndexAt(pattern, x, y);
      sum[c] += p.At(x, y);
      n[c] += 1;
    }
  for (int c = 0; c < 3; ++c) sum[c] /= std::max(n[c], 1.0);
  return sum;
}

// The middle half of a chart square.
inline Box SquareBox(const ChartSquare& s, int width, int height) {
  const double side = s.size * height;
  const int left = static_cast<int>(s.left * width + side / 4);
  const int top = static_cast<int>(s.top * height + side / 4);
  const int inner = static_cast<int>(side / 2);
  return {left, top, left + inner, top + inner};
}

inline Box LampBox(const Lamp& l, int width, int height) {
  const int r = std::max(2, static_cast<int>(l.radius * height));
  const int x = static_cast<int>(l.x * width), y = static_cast<int>(l.y * height);
  return {x - r, y - r, x + r, y + r};
}

inline bool Inside(const Box& b, const OrvRect& r) {
  return b.left >= r.left && b.top >= r.top && b.right <= r.right && b.bottom <= r.bottom;
}

// Share of a box's samples at the white level.
inline double ClippedShare(const RawPlane& p, Box b, int white) {
  int clipped = 0, n = 0;
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x, ++n) clipped += p.At(x, y) >= white;
  return n == 0 ? 0.0 : static_cast<double>(clipped) / n;
}

// The mean of the samples inside a rectangle.
inline double MeanInside(const RawPlane& p, const OrvRect& r) {
  double sum = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) sum += p.At(x, y);
  return sum / (static_cast<double>(r.right - r.left) * (r.bottom - r.top));
}

}  // namespace dl::test
