// Texture ratio maps: how a frame's local edge strength compares with the reference's, so that
// a blurred frame weighs less where the reference is sharp.
#include <algorithm>
#include <cmath>

#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kFlatReference = 3;
constexpr int kRatioLow = 102, kRatioHigh = 153;

// 3 x 3 Sobel magnitude, the border repeating its neighbour.
void tarsel_gradient_magnitude(Plane8 L, Plane8 G) {
  const int w = L.width, h = L.height;
  for (int y = 1; y + 1 < h; ++y) {
    const uint8_t *a = L.Row(y - 1), *b = L.Row(y), *c = L.Row(y + 1);
    uint8_t* g = G.Row(y);
    auto s = [&](int x) { return a[x] + 2 * b[x] + c[x]; };
    auto d = [&](int x) { return c[x] - a[x]; };
    for (int x = 1; x + 1 < w; ++x) {
      const int gx = (s(x + 1) - s(x - 1) + 2) >> 2;
      const int gy = (d(x - 1) + 2 * d(x) + d(x + 1) + 2) >> 2;
      g[x] = static_cast<uint8_t>(static_cast<int>(
          static_cast<double>(std::sqrt(static_cast<float>((gx * gx + gy * gy + 1) >> 1))) + 0.5));
    }
    g[0] = g[1];
    g[w - 1] = g[w - 2];
  }
  std::copy(G.Row(1), G.Row(1) + w, G.Row(0));
  std::copy(G.Row(h - 2), G.Row(h - 2) + w, G.Row(h - 1));
}

// 5 x 5 binomial, edges repeated.
void tarsel_gauss5(Plane8 G, Plane8 S) {
  const int w = G.width, h = G.height;
  static constexpr int kT[5] = {1, 4, 6, 4, 1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 0;
      for (int j = 0; j < 5; ++j) {
        const uint8_t* row = G.Row(std::clamp(y + j - 2, 0, h - 1));
        int hsum = 0;
        for (int i = 0; i < 5; ++i) hsum += kT[i] * row[std::clamp(x + i - 2, 0, w - 1)];
        v += kT[j] * hsum;
      }
      S.Row(y)[x] = static_cast<uint8_t>((v + 128) >> 8);
    }
}

// The rounded mean of each cell's two greens, from the 3 x 3-box tone map of the tile; false,
// leaving L alone, when the pattern has no greens to take.
bool tarsel_green_luma(Plane16 tile, const TarselToneParams& tone, GreenPlaces g, TextureWork& work,
                       Plane8 L) {
  if (g == GreenPlaces::kNone) return false;
  const Plane16 est{work.estimates, tile.width, tile.height, tile.width};
  const Plane8 T{work.tone, tile.width, tile.height, tile.width};
  ChannelBoxMeans(tile, 1, work.sums, est);
  ToneMap(est, tone, T);
  const int a = g == GreenPlaces::kSides ? 1 : 0, b = g == GreenPlaces::kSides ? 0 : 1;
  for (int y = 0; y < L.height; ++y)
    for (int x = 0; x < L.width; ++x)
      L.Row(y)[x] =
          static_cast<uint8_t>((T.Row(2 * y)[2 * x + a] + T.Row(2 * y + 1)[2 * x + b] + 1) >> 1);
  return true;
}

}  // namespace

void tarsel_texture_ratio_map(Plane16 tile, const TarselToneParams& tone, GreenPlaces g,
                              TextureWork& work, Plane8 map, const Plane8* reference) {
  const int w = tile.width / 2, h = tile.height / 2;
  const Plane8 L{work.luma, w, h, w}, G{work.edges, w, h, w}, S{work.smooth, w, h, w};
  if (!tarsel_green_luma(tile, tone, g, work, L)) return;
  tarsel_gradient_magnitude(L, G);
  tarsel_gauss5(G, S);
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < map.width; ++x)
      map.Row(y)[x] =
          static_cast<uint8_t>((S.Row(2 * y)[2 * x] + S.Row(2 * y)[2 * x + 1] +
                                S.Row(2 * y + 1)[2 * x] + S.Row(2 * y + 1)[2 * x + 1] + 2) >>
                               2);
  if (reference != nullptr) TextureRatio(*reference, map);
}

void TextureRatio(Plane8 reference, Plane8 map) {
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < map.width; ++x) {
      const unsigned r = reference.Row(y)[x], m = map.Row(y)[x];
      map.Row(y)[x] = static_cast<uint8_t>(
          r < kFlatReference ? 128 : std::clamp<unsigned>((m * 128) / r, kRatioLow, kRatioHigh));
    }
}

}  // namespace dl::tarsel
