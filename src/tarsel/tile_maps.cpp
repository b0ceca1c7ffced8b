// The 8-bit maps a block is merged with: the reference's tone map from local estimates of each
// channel (box means or medians), every other frame's difference against it, and the
// reference's green guide.
#include <algorithm>
#include <cstdlib>

#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kNeutral = 128;
constexpr int kMapLow = 113, kMapHigh = 143;
// Red or blue wins over green only when it differs by more than this many tone steps more.
constexpr int kColourMargin = 10;

uint16_t Median3(uint16_t a, uint16_t b, uint16_t c) {
  return std::min(std::max(a, b), std::max(std::min(a, b), c));
}

uint8_t tarsel_diff_cells(const int d[4], GreenPlaces g, int tolerance) {
  const int p12 = std::abs(d[2]) > std::abs(d[1]) ? d[2] : d[1];
  const int p03 = std::abs(d[3]) > std::abs(d[0]) ? d[3] : d[0];
  int v = d[3];
  if (g == GreenPlaces::kSides)
    v = std::abs(p03) - std::abs(p12) > kColourMargin ? p03 : p12;
  else if (g == GreenPlaces::kDiagonal)
    v = std::abs(p12) - std::abs(p03) > kColourMargin ? p12 : p03;
  v = v > tolerance ? v - tolerance : (v < -tolerance ? v + tolerance : 0);
  const int half = v >= 0 ? v / 2 : -((-v + 1) / 2);  // floor
  return static_cast<uint8_t>(std::clamp(kNeutral + half, kMapLow, kMapHigh));
}

}  // namespace

void tarsel_row_prefix_add(const uint16_t* row, int n, int r, uint32_t* acc) {
  uint32_t p[2] = {0, 0};
  for (int j = 1; j <= n + 2 * r; ++j) {
    const int at = 2 * std::clamp(j - 1 - r, 0, n - 1);
    for (int c = 0; c < 2; ++c) acc[2 * j + c] += p[c] += row[at + c];
  }
}

void tarsel_row_prefix_slide(const uint16_t* in, const uint16_t* out, int n, int r, uint32_t* acc) {
  uint32_t p[2] = {0, 0};
  for (int j = 1; j <= n + 2 * r; ++j) {
    const int at = 2 * std::clamp(j - 1 - r, 0, n - 1);
    // The difference of the two prefixes, in modular arithmetic: the window sums stay exact.
    for (int c = 0; c < 2; ++c) acc[2 * j + c] += p[c] += in[at + c] - uint32_t{out[at + c]};
  }
}

namespace {

// floor(4096 / (2r+1)^2) kept to 16 bits: the mean differs from an exact one by up to 0.4 %.
uint32_t BoxScale(int r) {
  return static_cast<uint16_t>(4096u / static_cast<uint32_t>((2 * r + 1) * (2 * r + 1)));
}

// The box mean of channel c of cell x from an accumulator row, rounded at 2^12, 16 bits.
uint16_t BoxMean(const uint32_t* acc, int x, int c, int r, uint32_t scale) {
  const uint32_t sum = acc[2 * (x + 2 * r + 1) + c] - acc[2 * x + c];
  return static_cast<uint16_t>((sum * scale + 2048) >> 12);
}

// Runs the (2r+1) x (2r+1) windows of each channel down the tile, cell row by cell row: each
// member of a row pair (even and odd Bayer rows) has its accumulator of column prefix sums,
// rows past the edges repeating the edge row pair; emit(parity, cell row, accumulator).
template <typename Emit>
void BoxRows(Plane16 tile, int r, uint32_t* work, Emit&& emit) {
  const int n = tile.width / 2, ch = tile.height / 2;
  const size_t len = 2 * static_cast<size_t>(n + 2 * r + 1);
  auto row = [&](int parity, int y) { return tile.Row(2 * std::clamp(y, 0, ch - 1) + parity); };
  for (int parity = 0; parity < 2; ++parity) {
    uint32_t* acc = work + parity * len;
    std::fill(acc, acc + len, 0u);
    for (int i = -r; i <= r; ++i) tarsel_row_prefix_add(row(parity, i), n, r, acc);
  }
  for (int y = 0; y < ch; ++y)
    for (int parity = 0; parity < 2; ++parity) {
      uint32_t* acc = work + parity * len;
      emit(parity, y, static_cast<const uint32_t*>(acc));
      if (y + 1 < ch)
        tarsel_row_prefix_slide(row(parity, y + r + 1), row(parity, y - r), n, r, acc);
    }
}

}  // namespace

void tarsel_box_row_tone(const uint32_t* acc, int n, int r, const TarselToneParams& params,
                         int parity, uint8_t* out) {
  const TarselToneParams tone = params;  // a local copy: see DifferenceMap
  const uint32_t scale = BoxScale(r);
  for (int x = 0; x < n; ++x)
    for (int c = 0; c < 2; ++c) out[2 * x + c] = tone(BoxMean(acc, x, c, r, scale), 2 * parity + c);
}

void ChannelBoxMeans(Plane16 tile, int r, uint32_t* sums, Plane16 means) {
  const int n = tile.width / 2;
  const uint32_t scale = BoxScale(r);
  BoxRows(tile, r, sums, [&](int parity, int y, const uint32_t* acc) {
    uint16_t* out = means.Row(2 * y + parity);
    for (int x = 0; x < n; ++x)
      for (int c = 0; c < 2; ++c) out[2 * x + c] = BoxMean(acc, x, c, r, scale);
  });
}

// Vertical median of the same channel two rows apart (the edge row standing in for rows past
// the tile), then the horizontal one two samples apart (edge samples of the channel repeated).
void ChannelMedians(Plane16 tile, Plane16 medians, uint16_t* rows) {
  const int w = tile.width, h = tile.height;
  uint16_t* ext = rows + 2;  // w samples with two repeated at each end
  for (int y = 0; y < h; ++y) {
    const uint16_t* up = tile.Row(y - 2 >= 0 ? y - 2 : y);
    const uint16_t* mid = tile.Row(y);
    const uint16_t* down = tile.Row(y + 2 < h ? y + 2 : y);
    for (int x = 0; x < w; ++x) ext[x] = Median3(up[x], mid[x], down[x]);
    ext[-2] = ext[0];
    ext[-1] = ext[1];
    ext[w] = ext[w - 2];
    ext[w + 1] = ext[w - 1];
    uint16_t* out = medians.Row(y);
    for (int x = 0; x < w; ++x) out[x] = Median3(ext[x - 2], ext[x], ext[x + 2]);
  }
}

void ToneMap(Plane16 estimates, const TarselToneParams& params, Plane8 out) {
  const TarselToneParams tone = params;  // a local copy: see DifferenceMap
  for (int y = 0; y < estimates.height; ++y) {
    const uint16_t* e = estimates.Row(y);
    uint8_t* o = out.Row(y);
    const int k0 = (y & 1) << 1;
    for (int x = 0; x < estimates.width; x += 2) {
      o[x] = tone(e[x], k0);
      o[x + 1] = tone(e[x + 1], k0 + 1);
    }
  }
}

void DifferenceMap(Plane16 estimates, Plane8 ref_tone, const TarselToneParams& params,
                   GreenPlaces g, int tolerance, Plane8 map) {
  // The tone's curve, black and gains in a local copy: the map's byte stores could alias the
  // caller's, which would reload them for every sample.
  const TarselToneParams tone = params;
  for (int cy = 0; cy < map.height; ++cy) {
    const uint16_t* e0 = estimates.Row(2 * cy);
    const uint16_t* e1 = estimates.Row(2 * cy + 1);
    const uint8_t* r0 = ref_tone.Row(2 * cy);
    const uint8_t* r1 = ref_tone.Row(2 * cy + 1);
    uint8_t* m = map.Row(cy);
    for (int cx = 0; cx < map.width; ++cx) {
      const int x = 2 * cx;
      const int d[4] = {tone(e0[x], 0) - r0[x], tone(e0[x + 1], 1) - r0[x + 1],
                        tone(e1[x], 2) - r1[x], tone(e1[x + 1], 3) - r1[x + 1]};
      m[cx] = tarsel_diff_cells(d, g, tolerance);
    }
  }
}

void tarsel_box_tone_map(Plane16 tile, int r, const TarselToneParams& tone, const MapWork& work,
                         Plane8 out) {
  BoxRows(tile, r, work.sums, [&](int parity, int y, const uint32_t* acc) {
    tarsel_box_row_tone(acc, tile.width / 2, r, tone, parity, out.Row(2 * y + parity));
  });
}

void tarsel_box_diff_map(Plane16 tile, int r, Plane8 ref_tone, const TarselToneParams& tone,
                         GreenPlaces g, int tolerance, const MapWork& work, Plane8 map) {
  const Plane16 est = work.EstimatesOf(tile);
  ChannelBoxMeans(tile, r, work.sums, est);
  DifferenceMap(est, ref_tone, tone, g, tolerance, map);
}

namespace {

void MedianToneMap(Plane16 tile, const TarselToneParams& tone, const MapWork& work, Plane8 out) {
  const Plane16 est = work.EstimatesOf(tile);
  ChannelMedians(tile, est, work.rows);
  ToneMap(est, tone, out);
}

// The medians compare without a dead zone.
void MedianDiffMap(Plane16 tile, Plane8 ref_tone, const TarselToneParams& tone, GreenPlaces g,
                   const MapWork& work, Plane8 map) {
  const Plane16 est = work.EstimatesOf(tile);
  ChannelMedians(tile, est, work.rows);
  DifferenceMap(est, ref_tone, tone, g, 0, map);
}

}  // namespace

void tarsel_box_maps(const Plane16* tiles, const Plane8* maps, int n, int ref,
                     const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                     Plane8 ref_tone, int r, int tolerance) {
  tarsel_box_tone_map(tiles[ref], r, tone, work, ref_tone);
  for (int f = 0; f < n; ++f)
    if (f != ref) tarsel_box_diff_map(tiles[f], r, ref_tone, tone, g, tolerance, work, maps[f]);
}

void tarsel_median_maps(const Plane16* tiles, const Plane8* maps, int n, int ref,
                        const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                        Plane8 ref_tone) {
  MedianToneMap(tiles[ref], tone, work, ref_tone);
  for (int f = 0; f < n; ++f)
    if (f != ref) MedianDiffMap(tiles[f], ref_tone, tone, g, work, maps[f]);
}

void tarsel_box_map_frame(const Plane16* tiles, Plane8 map, int ref, const TarselToneParams& tone,
                          GreenPlaces g, const MapWork& work, Plane8 ref_tone, int r, int tolerance,
                          int f) {
  if (f == ref)
    tarsel_box_tone_map(tiles[ref], r, tone, work, ref_tone);
  else
    tarsel_box_diff_map(tiles[f], r, ref_tone, tone, g, tolerance, work, map);
}

void tarsel_median_map_frame(const Plane16* tiles, Plane8 map, int ref,
                             const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                             Plane8 ref_tone, int f) {
  if (f == ref)
    MedianToneMap(tiles[ref], tone, work, ref_tone);
  else
    MedianDiffMap(tiles[f], ref_tone, tone, g, work, map);
}

bool tarsel_green_guide(Plane16 tile, GreenPlaces g, const uint8_t* curve, Plane8 out) {
  if (g == GreenPlaces::kNone) return false;
  const int a = g == GreenPlaces::kSides ? 1 : 0, b = g == GreenPlaces::kSides ? 0 : 1;
  for (int cy = 0; cy < out.height; ++cy) {
    const uint16_t* r0 = tile.Row(2 * cy);
    const uint16_t* r1 = tile.Row(2 * cy + 1);
    uint8_t* o = out.Row(cy);
    for (int cx = 0; cx < out.width; ++cx) {
      const int s = r0[2 * cx + a] + r1[2 * cx + b];
      o[cx] = curve[std::min((s + 16) >> 5, 1023)];
    }
  }
  return true;
}

// Running sums: a horizontal sum per row into a ring of k rows, and one column sum; each output
// row is written only after the source row r below it has been read, so it may run in place.
int32_t box_filter_u8(const uint8_t* src, uint8_t* dst, void* work, uint32_t k, uint32_t width,
                      uint32_t height, uint32_t stride) {
  if (src == nullptr || dst == nullptr || work == nullptr) return -1;
  if (width < 4 || height < 4 || k < 3 || (k & 1) == 0) return -2;
  if (k > width) k = (width - 1) | 1;
  const int r = static_cast<int>(k / 2), w = static_cast<int>(width), h = static_cast<int>(height);
  const uint32_t scale = (1u << 23) / (k * k);
  auto* column = static_cast<uint32_t*>(work);
  auto* ring = reinterpret_cast<uint16_t*>(column + w);
  auto horizontal = [&](int y, uint16_t* out) {
    const uint8_t* s = src + static_cast<std::ptrdiff_t>(y) * stride;
    uint32_t sum = static_cast<uint32_t>(r) * s[0];
    for (int i = 0; i <= r; ++i) sum += s[std::min(i, w - 1)];
    for (int x = 0; x < w; ++x) {
      out[x] = static_cast<uint16_t>(sum);
      sum += s[std::min(x + r + 1, w - 1)];
      sum -= s[std::max(x - r, 0)];
    }
  };
  auto ring_row = [&](int i) {
    return ring + static_cast<std::ptrdiff_t>(i % static_cast<int>(k)) * w;
  };
  // Rows -r .. 0 are row 0; rows 1 .. r - 1 follow.
  horizontal(0, ring_row(0));
  for (int i = 1; i <= r; ++i) std::copy(ring_row(0), ring_row(0) + w, ring_row(i));
  for (int i = r + 1; i < static_cast<int>(k) - 1; ++i)
    horizontal(std::min(i - r, h - 1), ring_row(i));
  std::fill(column, column + w, 0u);
  for (int i = 0; i < static_cast<int>(k) - 1; ++i) {
    const uint16_t* row = ring_row(i);
    for (int x = 0; x < w; ++x) column[x] += row[x];
  }
  int next = static_cast<int>(k) - 1;  // ring slot of the next entering row
  for (int y = 0; y < h; ++y) {
    uint16_t* in = ring_row(next);
    horizontal(std::min(y + r, h - 1), in);
    for (int x = 0; x < w; ++x) column[x] += in[x];
    uint8_t* d = dst + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((column[x] * scale) >> 23);
    const uint16_t* old = ring_row(next + 1);  // entered k - 1 rows before the newest
    for (int x = 0; x < w; ++x) column[x] -= old[x];
    ++next;
  }
  return 0;
}

}  // namespace dl::tarsel
