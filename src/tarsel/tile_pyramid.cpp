// One level up the two pyramids of a tile merge: the 8-bit maps by a [1 2 1] binomial, the
// Bayer tiles by an asymmetric four-tap kernel per colour plane that keeps whole cells.
#include <algorithm>

#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

// Taps of the Bayer reduction on samples 2k - 1 .. 2k + 2 of one colour; they sum to 256.
constexpr int32_t kTaps[4] = {87, 150, 41, -22};

int Mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); }

}  // namespace

void tarsel_map_pyr_down(Plane8 src, Plane8& dst, uint16_t* rows) {
  dst.width = (src.width >> 2) * 2;
  dst.height = (src.height >> 2) * 2;
  const int w = dst.width;
  auto filter_row = [&](int r, uint16_t* h) {
    const uint8_t* p = src.Row(Mirror(r, src.height));
    for (int x = 0; x < w; ++x)
      h[x] = static_cast<uint16_t>(p[Mirror(2 * x - 1, src.width)] + 2 * p[2 * x] + p[2 * x + 1]);
  };
  // Ring of three filtered rows indexed by (source row + 1) mod 3.
  auto slot = [&](int r) { return rows + static_cast<std::ptrdiff_t>((r + 1) % 3) * w; };
  filter_row(-1, slot(-1));
  for (int y = 0; y < dst.height; ++y) {
    filter_row(2 * y, slot(2 * y));
    filter_row(2 * y + 1, slot(2 * y + 1));
    const uint16_t *a = slot(2 * y - 1), *b = slot(2 * y), *c = slot(2 * y + 1);
    uint8_t* d = dst.Row(y);
    for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((a[x] + 2 * b[x] + c[x] + 8) >> 4);
  }
}

void tarsel_bayer_pyr_down(Plane16 src, Plane16& dst, int32_t* row) {
  dst.width = (src.width >> 3) * 4;
  dst.height = (src.height >> 3) * 4;
  if (dst.height < 2) return;
  const int pairs = src.height / 2, w = src.width;
  int32_t* t = row + 4;  // two samples of each colour repeated at each end
  for (int y = 0; y < dst.height; ++y) {
    const int k = y >> 1, parity = y & 1;
    const uint16_t* r[4];
    for (int i = 0; i < 4; ++i)
      r[i] = src.Row(2 * std::clamp(2 * k - 1 + i, 0, pairs - 1) + parity);
    for (int x = 0; x < w; ++x)
      t[x] = kTaps[0] * r[0][x] + kTaps[1] * r[1][x] + kTaps[2] * r[2][x] + kTaps[3] * r[3][x];
    for (int i = 1; i <= 4; ++i) {
      t[-i] = t[i & 1];  // odd columns are one colour, even ones the other
      t[w - 1 + i] = t[w - 2 + ((i + 1) & 1)];
    }
    uint16_t* d = dst.Row(y);
    for (int x = 0; x < dst.width; ++x) {
      // Sample x of the output is colour c = x & 1, its index j = x >> 1 in that colour.
      const int c = x & 1, j = x >> 1;
      const int32_t* s = t + c;
      const int64_t v =
          int64_t{kTaps[0]} * s[2 * (2 * j - 1)] + int64_t{kTaps[1]} * s[2 * (2 * j)] +
          int64_t{kTaps[2]} * s[2 * (2 * j + 1)] + int64_t{kTaps[3]} * s[2 * (2 * j + 2)] + 32768;
      d[x] = static_cast<uint16_t>(v < 0 ? 0 : std::min<int64_t>(v >> 16, 65535));
    }
  }
}

int64_t tarsel_pyramid_scratch_size(int w) {
  return 2 * int64_t{std::max({6 * (w >> 1) + 32, 8 * w + 32, 10 * w + 48})};
}

void tarsel_map_pyramid(Plane8 map, Plane8* upper, int levels, void* scratch) {
  for (int l = 0; l < levels; ++l)
    tarsel_map_pyr_down(l == 0 ? map : upper[l - 1], upper[l], static_cast<uint16_t*>(scratch));
}

void tarsel_bayer_pyramid(Plane16 tile, Plane16* upper, int levels, void* scratch) {
  for (int l = 0; l < levels; ++l)
    tarsel_bayer_pyr_down(l == 0 ? tile : upper[l - 1], upper[l], static_cast<int32_t*>(scratch));
}

}  // namespace dl::tarsel
