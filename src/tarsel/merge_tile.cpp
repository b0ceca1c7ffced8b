#include "tarsel/merge_tile.h"

#include <algorithm>
#include <cmath>

namespace dl::tarsel {
namespace {

constexpr int kMargin = 8;  // cells around a block in its tile
constexpr int kGuideWindow = 3;
constexpr float kUpperRefineScale = 1.5f;
constexpr float kBaseRefineScale = 0.8f;
constexpr size_t kAlign = 16;

size_t AlignUp(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

struct Dims {
  int W0, H0, W1, H1, M1w, M1h, blocks0, blocks1;
  Dims(int tw, int th)
      : W0(2 * tw),
        H0(2 * th),
        W1((2 * tw >> 3) * 4),
        H1((2 * th >> 3) * 4),
        M1w((tw >> 2) * 2),
        M1h((th >> 2) * 2),
        blocks0((tw / 2) * (th / 2)),
        blocks1((W1 / 4) * (H1 / 4)) {}
};

// Byte sizes of the store's areas, in carving order.
template <typename F>
void ForEachArea(int tw, int th, int n, F&& f) {
  const Dims d(tw, th);
  const size_t px0 = static_cast<size_t>(d.W0) * d.H0, px1 = static_cast<size_t>(d.W1) * d.H1;
  f(2 * px0 * n), f(2 * px1 * n), f(2 * px0), f(2 * px1), f(2 * px1), f(2 * px0);
  f(2 * static_cast<size_t>(d.blocks0)), f(2 * static_cast<size_t>(d.W0 + 4));
  f(2 * 3 * static_cast<size_t>(d.M1w)), f(4 * static_cast<size_t>(d.W0 + 8));
  f(4 * static_cast<size_t>(tw) * (th + 1)), f(4 * static_cast<size_t>(d.blocks0) * n);
  f(4 * static_cast<size_t>(d.blocks0)), f(sizeof(LowWeightEntry) * (d.blocks1 + 2));
  f(static_cast<size_t>(4 + 2 * kGuideWindow) * tw), f(px0);
  f(static_cast<size_t>(tw) * th * n), f(static_cast<size_t>(d.M1w) * d.M1h * n);
}

// Composes a frame's transform with the tile's position, normalised so that h[8] = 1.
void TileTransform(const float m[9], float ox, float oy, float out[9]) {
  const float c[9] = {m[0], m[1], m[0] * ox + m[1] * oy + m[2],
                      m[3], m[4], m[3] * ox + m[4] * oy + m[5],
                      m[6], m[7], m[6] * ox + m[7] * oy + m[8]};
  const float inv = 1.0f / c[8];
  for (int i = 0; i < 8; ++i) out[i] = c[i] * inv;
  out[8] = 1.0f;
}

void ScaleTo14(Plane16 tile, const To14& to14) {
  for (int y = 0; y < tile.height; ++y) {
    uint16_t* row = tile.Row(y);
    const int k0 = (y & 1) << 1;
    for (int x = 0; x < tile.width; x += 2) {
      row[x] = static_cast<uint16_t>(to14(row[x], k0));
      row[x + 1] = static_cast<uint16_t>(to14(row[x + 1], k0 + 1));
    }
  }
}

void LocalEstimates(const MergeInputs& in, Plane16 tile, TileStore& s, Plane16 out) {
  if (in.map_mode == MapMode::kMedian)
    ChannelMedians(tile, out, s.rows16);
  else
    ChannelBoxMeans(tile, in.map_mode == MapMode::kBox2 ? 2 : 1, s.sums, out);
}

}  // namespace

To14::To14(int depth, float gain, const int black[4]) {
  shift = 14 - depth;
  G = static_cast<int32_t>(static_cast<float>(1 << shift) * gain * 1024.0f);
  for (int k = 0; k < 4; ++k)
    offset[k] =
        std::max(static_cast<int32_t>((gain - 1.0f) * static_cast<float>(black[k] << shift)), 0);
}

int64_t TileStore::Bytes(int tile_w, int tile_h, int n) {
  int64_t total = 0;
  ForEachArea(tile_w, tile_h, n, [&](size_t b) { total += static_cast<int64_t>(AlignUp(b)); });
  return total + static_cast<int64_t>(kAlign);
}

void TileStore::Carve(void* block, int tw, int th, int frames) {
  tile_w = tw;
  tile_h = th;
  n = frames;
  auto base = reinterpret_cast<uintptr_t>(block);
  uint8_t* at = reinterpret_cast<uint8_t*>(AlignUp(base));
  void* areas[18];
  int i = 0;
  ForEachArea(tw, th, frames, [&](size_t b) {
    areas[i++] = at;
    at += AlignUp(b);
  });
  tiles = static_cast<uint16_t*>(areas[0]);
  tiles1 = static_cast<uint16_t*>(areas[1]);
  estimates = static_cast<uint16_t*>(areas[2]);
  level_out = static_cast<uint16_t*>(areas[3]);
  level_refined = static_cast<uint16_t*>(areas[4]);
  merged = static_cast<uint16_t*>(areas[5]);
  weights = static_cast<uint16_t*>(areas[6]);
  rows16 = static_cast<uint16_t*>(areas[7]);
  map_rows = static_cast<uint16_t*>(areas[8]);
  pyr_row = static_cast<int32_t*>(areas[9]);
  sums = static_cast<uint32_t*>(areas[10]);
  energy = static_cast<uint32_t*>(areas[11]);
  row_sums = static_cast<uint32_t*>(areas[12]);
  list = static_cast<LowWeightEntry*>(areas[13]);
  box_work = static_cast<uint8_t*>(areas[14]);
  ref_tone = static_cast<uint8_t*>(areas[15]);
  maps = static_cast<uint8_t*>(areas[16]);
  maps1 = static_cast<uint8_t*>(areas[17]);
}

void MergeTile(const MergeInputs& in, const BlockPlace& p, TileStore& s) {
  const Dims max(s.tile_w, s.tile_h);
  const int n = in.n;
  Plane16 tiles[kTarselMaxFrames], tiles1[kTarselMaxFrames];
  Plane8 maps[kTarselMaxFrames], maps1[kTarselMaxFrames];
  const uint32_t* energy[kTarselMaxFrames];
  for (int f = 0; f < n; ++f) {
    tiles[f] = {s.tiles + static_cast<size_t>(f) * max.W0 * max.H0, 2 * p.tile_w, 2 * p.tile_h,
                max.W0};
    tiles1[f] = {s.tiles1 + static_cast<size_t>(f) * max.W1 * max.H1, 0, 0, max.W1};
    maps[f] = {s.maps + static_cast<size_t>(f) * s.tile_w * s.tile_h, p.tile_w, p.tile_h, s.tile_w};
    maps1[f] = {s.maps1 + static_cast<size_t>(f) * max.M1w * max.M1h, 0, 0, max.M1w};
    energy[f] = s.energy + static_cast<size_t>(f) * max.blocks0;
  }

  // Warp: the reference by a whole-cell shift, the others by blocks, then 14-bit samples.
  const float ox = static_cast<float>(p.x0 - p.lead_x), oy = static_cast<float>(p.y0 - p.lead_y);
  const To14 to14(in.depth, in.isp_gain, in.black);
  for (int f = 0; f < n; ++f) {
    float h[9];
    TileTransform(in.transforms[f].m, ox, oy, h);
    if (f == in.ref)
      ShiftTile(in.frames[f], tiles[f], RoundAway(h[2]), RoundAway(h[5]), kMargin);
    else
      BlockWarp(in.frames[f], tiles[f], h);
    ScaleTo14(tiles[f], to14);
  }

  // Maps: the reference's tone map, the others' differences against it, the reference's guide.
  ToneLookup tone{in.raw_curve, in.black[0] << (14 - in.depth), {}};
  for (int k = 0; k < 4; ++k) tone.gain[k] = static_cast<int32_t>(in.wb_gain[k] * 16384.0f);
  const Plane16 est{s.estimates, tiles[0].width, tiles[0].height, max.W0};
  const Plane8 ref_tone{s.ref_tone, tiles[0].width, tiles[0].height, max.W0};
  const int tolerance = in.map_mode == MapMode::kMedian ? 0 : in.tolerance;
  LocalEstimates(in, tiles[in.ref], s, est);
  ToneMap(est, tone, ref_tone);
  for (int f = 0; f < n; ++f) {
    if (f == in.ref) continue;
    LocalEstimates(in, tiles[f], s, est);
    DifferenceMap(est, ref_tone, tone, in.greens, tolerance, maps[f]);
  }
  Plane8& guide = maps[in.ref];
  if (GreenGuide(tiles[in.ref], in.greens, in.raw_curve, guide))
    (void)BoxFilterU8(guide.data, guide.data, s.box_work, kGuideWindow,
                      static_cast<uint32_t>(guide.width), static_cast<uint32_t>(guide.height),
                      static_cast<uint32_t>(guide.pitch));

  // One level up: the maps and tiles halved, merged, and the low-weight blocks listed.
  for (int f = 0; f < n; ++f) {
    MapPyrDown(maps[f], maps1[f], s.map_rows);
    BayerPyrDown(tiles[f], tiles1[f], s.pyr_row);
  }
  for (int f = 0; f < n; ++f)
    if (f != in.ref) BlockEnergies(maps1[f], s.row_sums, s.energy + f * max.blocks0);
  LowWeightList list{s.list, 0};
  const Plane16 level_out{s.level_out, tiles1[in.ref].width, tiles1[in.ref].height, max.W1};
  MergeLevel({tiles1, energy, nullptr, n, in.ref, in.strength, in.weight_table}, level_out, &list,
             in.list_threshold, nullptr);
  // The refined upper level is not read again; the list it refined carries down.
  RefineBlocks(level_out, maps1[in.ref],
               {s.level_refined, level_out.width, level_out.height, max.W1}, in.weight_table, list,
               0, in.list_threshold, kUpperRefineScale, false);

  // Base level, in place into the reference's tile, then its listed blocks refined into merged.
  for (int f = 0; f < n; ++f)
    if (f != in.ref) BlockEnergies(maps[f], s.row_sums, s.energy + f * max.blocks0);
  MergeLevel({tiles, energy, nullptr, n, in.ref, 1.0f, in.weight_table}, tiles[in.ref], nullptr, 0,
             s.weights);
  const Plane16 merged{s.merged, tiles[0].width - 2 * kMergedInset,
                       tiles[0].height - 2 * kMergedInset, max.W0};
  RefineBlocks(tiles[in.ref], guide, merged, in.weight_table, list, kMargin, in.list_threshold,
               kBaseRefineScale, true);
}

}  // namespace dl::tarsel
