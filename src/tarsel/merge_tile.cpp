/*
 * Merges one block of the frame at a time. Transforms are moved to the tile's corner, the frames
 * are warped through them and scaled to 14 bits, maps are built from the tiles, and a two-level
 * merge leaves pixels and weights in the store. MergeTile does this in one call; alternatively
 * tarsel_merge_frame_maps runs per frame, reference first, and tarsel_merge_block_stored warps
 * again and merges from the kept maps. Buffers are laid out for the largest tile, and TileViews
 * narrows them to the current block. store.work is allocated separately, after
 * tarsel_merge_store_alloc, which clears it.
 */
#include "tarsel/merge_tile.h"

#include <algorithm>
#include <cmath>

#include <hwy/highway.h>

namespace hn = hwy::HWY_NAMESPACE;

namespace dl::tarsel {
namespace {

constexpr int kMargin = 8;  // cells around a block in its tile
constexpr int kGuideWindow = 3;
constexpr float kUpperRefineScale = 1.5f;
constexpr float kBaseRefineScale = 0.8f;
constexpr size_t kAlign = 16;

// Rounds up to a multiple of kAlign, which must be a power of two for the mask to work: 40 becomes
// 48 and 48 stays.
size_t AlignUp(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Sizes derived from a tile of tw x th cells: samples at the base level (W0, H0) and one level up
// (W1, H1, held to multiples of 4), the halved map, and the number of 4 x 4 sample blocks on each
// level. A tile of 100 x 100 cells has W0 = 200, W1 = 100, M1w = 50, blocks0 = 2500 and blocks1 =
// 625.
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
  // CarveStore picks the areas by their index in this sequence of thirteen calls, so an area
  // added, dropped or moved here must change there too.
  f(2 * px0 * n), f(2 * px0), f(2 * px1), f(2 * px1), f(2 * px0);
  f(2 * static_cast<size_t>(d.blocks0)), f(2 * static_cast<size_t>(d.W0 + 4));
  f(static_cast<size_t>(tarsel_pyramid_scratch_size(d.W0)));
  f(4 * static_cast<size_t>(tw) * (th + 1)), f(sizeof(LowWeightEntry) * (d.blocks1 + 2));
  f(static_cast<size_t>(4 + 2 * kGuideWindow) * tw), f(px0);
  f(static_cast<size_t>(tw) * th * n);
}

// Composes a frame's transform with the tile's position, normalised so that h[8] = 1.
void TileTransform(const float m[9], float ox, float oy, float out[9]) {
  // Multiplies the matrix by a shift of (ox, oy): the first two columns stay, and the third
  // becomes the image of the tile's corner. Tile cell (0, 0) thus lands where frame cell (ox, oy)
  // did.
  const float c[9] = {m[0], m[1], m[0] * ox + m[1] * oy + m[2],
                      m[3], m[4], m[3] * ox + m[4] * oy + m[5],
                      m[6], m[7], m[6] * ox + m[7] * oy + m[8]};
  // A projective matrix keeps its mapping under any common factor, so the division changes only
  // the scale. It needs c[8] to be nonzero.
  const float inv = 1.0f / c[8];
  for (int i = 0; i < 8; ++i) out[i] = c[i] * inv;
  out[8] = 1.0f;
}

// A row of the cell pair (o0, o1) in 32 bits, which hold the product exactly when |G| < 2^15:
// the same value as the 64-bit step, a vector of samples at a time. A vector holds an even
// number of lanes, so that its lanes alternate o0 and o1 from the row's start.
void NarrowRowTo14(uint16_t* row, int width, int32_t g, int32_t o0, int32_t o1) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto gain = hn::Set(d, g);
  const auto offset = hn::InterleaveLower(d, hn::Set(d, o0), hn::Set(d, o1));
  const auto zero = hn::Zero(d), white = hn::Set(d, kMaxTone);
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto p = hn::PromoteTo(d, hn::LoadU(d16, row + x));
    // Shifts before it subtracts, as To14 does; the other order would round differently. The shift
    // is arithmetic, so negative products round down in both.
    const auto v = hn::Sub(hn::ShiftRight<10>(hn::Mul(p, gain)), offset);
    hn::StoreU(hn::DemoteTo(d16, hn::Min(hn::Max(v, zero), white)), d16, row + x);
  }
  // The samples that do not fill a vector. The offset follows the parity of x itself, so it stays
  // right wherever the vector loop stopped.
  for (; x < width; ++x) {
    const int32_t v = ((int32_t{row[x]} * g) >> 10) - ((x & 1) != 0 ? o1 : o0);
    row[x] = static_cast<uint16_t>(v < 0 ? 0 : (v > kMaxTone ? kMaxTone : v));
  }
}

void ScaleTo14(Plane16 tile, const To14& to14) {
  // With |G| below 2^15 the largest product, 65535 * 32767 = 2147385345, still fits 32 signed
  // bits. G includes the depth shift, so 10-bit frames take this path for gains below 2 and 14-bit
  // frames for gains below 32.
  const bool narrow = to14.G > -(1 << 15) && to14.G < (1 << 15);
  for (int y = 0; y < tile.height; ++y) {
    uint16_t* row = tile.Row(y);
    // Cell position of the row's first sample: 0 on even rows, 2 on odd ones; the sample to its
    // right is one more.
    const int k0 = (y & 1) << 1;
    if (narrow) {
      NarrowRowTo14(row, tile.width, to14.G, to14.offset[k0], to14.offset[k0 + 1]);
      continue;
    }
    for (int x = 0; x < tile.width; x += 2) {
      row[x] = static_cast<uint16_t>(to14(row[x], k0));
      row[x + 1] = static_cast<uint16_t>(to14(row[x + 1], k0 + 1));
    }
  }
}

}  // namespace

// Multiplies by the gain and then takes off (gain - 1) times black, which leaves the black level
// where it was. At depth 10, gain 2 and black 64, shift is 4, G is 32768 and the offset 1024; a
// sample of 100 gives 3200 - 1024 = 2176, that is 1024 + 2 * (1600 - 1024). For gains below 1 the
// offset is held at 0, so black shrinks with the signal.
To14::To14(int depth, float gain, const int black[4]) {
  shift = 14 - depth;
  G = static_cast<int32_t>(static_cast<float>(1 << shift) * gain * 1024.0f);
  for (int k = 0; k < 4; ++k)
    offset[k] =
        std::max(static_cast<int32_t>((gain - 1.0f) * static_cast<float>(black[k] << shift)), 0);
}

void tarsel_tile_transforms(const TarselTransform* transforms, TarselTransform* copies, int n,
                            float ox, float oy) {
  for (int f = 0; f < n; ++f) TileTransform(transforms[f].m, ox, oy, copies[f].m);
}

// Entries of copies other than a and b are not written, so only these two may be used afterwards.
// With a equal to b a single transform is made.
void tarsel_tile_transforms_pair(const TarselTransform* transforms, TarselTransform* copies, int n,
                                 float ox, float oy, int a, int b) {
  for (int f = 0; f < n; ++f)
    if (f == a || f == b) TileTransform(transforms[f].m, ox, oy, copies[f].m);
}

// Works in place, so a tile must pass through here once only; a second pass would scale it again.
void tarsel_tile_to_14bit(const Plane16* tiles, int n, const int black[4], int depth, float gain) {
  const To14 to14(depth, gain, black);
  for (int f = 0; f < n; ++f) ScaleTo14(tiles[f], to14);
}

namespace {

int64_t StoreBytes(int tile_w, int tile_h, int n) {
  int64_t total = 0;
  ForEachArea(tile_w, tile_h, n, [&](size_t b) { total += static_cast<int64_t>(AlignUp(b)); });
  // The extra kAlign bytes leave room for CarveStore to round the start of the block up.
  return total + static_cast<int64_t>(kAlign);
}

void CarveStore(TarselMergeStore& s, void* block) {
  // Walks the same areas that StoreBytes added up, so tile_w, tile_h and n must already be in the
  // store and be the values the block was sized with.
  uint8_t* at = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(block)));
  void* areas[13];
  int i = 0;
  ForEachArea(s.tile_w, s.tile_h, s.n, [&](size_t b) {
    areas[i++] = at;
    at += AlignUp(b);
  });
  s.tiles = static_cast<uint16_t*>(areas[0]);
  s.estimates = static_cast<uint16_t*>(areas[1]);
  s.level_out = static_cast<uint16_t*>(areas[2]);
  s.level_refined = static_cast<uint16_t*>(areas[3]);
  s.merged = static_cast<uint16_t*>(areas[4]);
  s.weights = static_cast<uint16_t*>(areas[5]);
  s.rows16 = static_cast<uint16_t*>(areas[6]);
  s.pyramid_scratch = areas[7];
  s.sums = static_cast<uint32_t*>(areas[8]);
  s.list = static_cast<LowWeightEntry*>(areas[9]);
  s.box_work = static_cast<uint8_t*>(areas[10]);
  s.ref_tone = static_cast<uint8_t*>(areas[11]);
  s.maps = static_cast<uint8_t*>(areas[12]);
}

}  // namespace

// Clears the store before anything else, so a store in use must be freed first. If the pyramid
// allocation fails, the first block stays recorded in the store and is still the caller's to free.
int32_t tarsel_merge_store_alloc(CorvexMemMgr mem, int tile_w, int tile_h, int n,
                                 TarselMergeStore& store) {
  store = {};
  store.tile_w = tile_w;
  store.tile_h = tile_h;
  store.n = n;
  store.block = MMemAlloc(mem, StoreBytes(tile_w, tile_h, n));
  if (store.block == nullptr) return kTarselNoMemory;
  CarveStore(store, store.block);
  return tarsel_pyramids_alloc(mem, store);
}

// Releases the store's two blocks and then wipes the whole struct, store.work included. The work
// buffers therefore have to go through tarsel_merge_work_free before this call.
void tarsel_merge_store_free(CorvexMemMgr mem, TarselMergeStore& store) {
  MMemFree(mem, store.pyramid_block);
  MMemFree(mem, store.block);
  store = {};
}

int32_t tarsel_pyramids_alloc(CorvexMemMgr mem, TarselMergeStore& store) {
  const Dims d(store.tile_w, store.tile_h);
  const size_t tiles = 2 * static_cast<size_t>(d.W1) * d.H1 * store.n;
  const size_t maps = static_cast<size_t>(d.M1w) * d.M1h * store.n;
  auto* block = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<int64_t>(tiles + maps)));
  if (block == nullptr) return kTarselNoMemory;
  // The 16-bit tiles come first, at the aligned start of the block; the maps are bytes and can
  // begin anywhere after them.
  store.tiles1 = reinterpret_cast<uint16_t*>(block);
  store.maps1 = block + tiles;
  store.pyramid_block = block;
  return kTarselOk;
}

// Takes the same tile size and frame count as the store, because TileViews and tarsel_merge_tile
// step through work.energy by the store's own blocks0.
int32_t tarsel_merge_work_alloc(CorvexMemMgr mem, TarselMergeWork& work, int n, int tile_w,
                                int tile_h) {
  work = {};
  const Dims d(tile_w, tile_h);
  const size_t energy = sizeof(uint32_t) * static_cast<size_t>(d.blocks0);
  const size_t acc = sizeof(TarselBlockAcc) * static_cast<size_t>(d.W0 / 4);
  // n + 1 planes of sums: one for row_sums and one per frame for the energies.
  auto* block = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<int64_t>(acc + energy * (n + 1))));
  if (block == nullptr) return kTarselNoMemory;
  // The accumulators first: their 32-bit words need no more alignment than the sums after them.
  work.acc = reinterpret_cast<TarselBlockAcc*>(block);
  work.row_sums = reinterpret_cast<uint32_t*>(block + acc);
  work.energy = reinterpret_cast<uint32_t*>(block + acc + energy);
  work.block = block;
  return kTarselOk;
}

void tarsel_merge_work_free(CorvexMemMgr mem, TarselMergeWork& work) {
  MMemFree(mem, work.block);
  work = {};
}

namespace {

// The store's planes sized for one block.
struct TileViews {
  // Plane f starts f largest-size planes into its buffer and keeps the largest width as its pitch,
  // while width and height are those of this block. The upper-level views start at size 0 and are
  // passed by pointer to the pyramid calls before their sizes are read. The arrays hold
  // kTarselMaxFrames entries, so s.n must not exceed that.
  Plane16 tiles[kTarselMaxFrames], tiles1[kTarselMaxFrames];
  Plane8 maps[kTarselMaxFrames], maps1[kTarselMaxFrames];
  const uint32_t* energy[kTarselMaxFrames];
  TarselTransform copies[kTarselMaxFrames];  // tile cells to each frame's cells
  TileViews(const BlockPlace& p, TarselMergeStore& s) {
    const Dims max(s.tile_w, s.tile_h);
    for (int f = 0; f < s.n; ++f) {
      tiles[f] = {s.tiles + static_cast<size_t>(f) * max.W0 * max.H0, 2 * p.tile_w, 2 * p.tile_h,
                  max.W0};
      tiles1[f] = {s.tiles1 + static_cast<size_t>(f) * max.W1 * max.H1, 0, 0, max.W1};
      maps[f] = {s.maps + static_cast<size_t>(f) * s.tile_w * s.tile_h, p.tile_w, p.tile_h,
                 s.tile_w};
      maps1[f] = {s.maps1 + static_cast<size_t>(f) * max.M1w * max.M1h, 0, 0, max.M1w};
      energy[f] = s.work.energy + static_cast<size_t>(f) * max.blocks0;
    }
  }
};

// The tile's transforms, from its top-left cell (the block's start less its lead margin).
float TileOriginX(const BlockPlace& p) { return static_cast<float>(p.x0 - p.lead_x); }
// Can be negative: a block at y0 = 0 with a lead of 8 starts its tile at -8, above the frame.
float TileOriginY(const BlockPlace& p) { return static_cast<float>(p.y0 - p.lead_y); }

MapWork MapWorkOf(TarselMergeStore& s) {
  return {s.estimates, Dims(s.tile_w, s.tile_h).W0, s.sums, s.rows16};
}

// Asked only after the callers have dealt with kMedian, which has no radius.
int BoxRadius(MapMode mode) { return mode == MapMode::kBox2 ? 2 : 1; }

// White balance becomes fixed point with 14 fraction bits, so a gain of 1.5 is stored as 24576.
// The black level is that of cell position 0, raised to 14 bits.
TarselToneParams ToneOf(const MergeInputs& in) {
  TarselToneParams tone{in.raw_curve, in.black[0] << (14 - in.depth), {}, in.tone_table};
  for (int k = 0; k < 4; ++k) tone.gain[k] = static_cast<int32_t>(in.wb_gain[k] * 16384.0f);
  return tone;
}

// The reference's guide: its green tone, 3 x 3 mean.
void Guide(const MergeInputs& in, Plane16 tile, TarselMergeStore& s, Plane8 guide) {
  // The mean is taken in place, with box_work as its scratch. When tarsel_green_guide returns
  // false it is skipped, and the guide stays as that call left it.
  if (tarsel_green_guide(tile, in.greens, in.raw_curve, guide))
    (void)box_filter_u8(guide.data, guide.data, s.box_work, kGuideWindow,
                        static_cast<uint32_t>(guide.width), static_cast<uint32_t>(guide.height),
                        static_cast<uint32_t>(guide.pitch));
}

// The two-level merge of the warped tiles from their maps; `ratio` (per frame) weighs the base
// level, or is null.
void tarsel_merge_tile(const MergeInputs& in, TarselMergeStore& s, TileViews& v,
                       const Plane8* ratio) {
  const Dims max(s.tile_w, s.tile_h);
  const int n = in.n;
  Plane16* tiles = v.tiles;
  Plane8* maps = v.maps;
  // One level up: the maps and tiles halved, merged, and the low-weight blocks listed.
  for (int f = 0; f < n; ++f) {
    // Both halvings must precede the base merge, which overwrites the reference's tile.
    tarsel_map_pyramid(maps[f], &v.maps1[f], 1, s.pyramid_scratch);
    tarsel_bayer_pyramid(tiles[f], &v.tiles1[f], 1, s.pyramid_scratch);
  }
  // The reference is left out because its map plane holds the guide, not differences. The base
  // level later writes its energies over these, so the upper merge has to be finished by then.
  for (int f = 0; f < n; ++f)
    if (f != in.ref) BlockEnergies(v.maps1[f], s.work.row_sums, s.work.energy + f * max.blocks0);
  // Starts empty for every tile and links the stages: the upper merge receives it first, then the
  // upper refinement, then the base refinement.
  TarselMergeList list{s.list, 0};
  const Plane16 level_out{s.level_out, v.tiles1[in.ref].width, v.tiles1[in.ref].height, max.W1};
  tarsel_merge_level(
      {v.tiles1, v.energy, nullptr, n, in.ref, in.strength, in.weight_table, s.work.acc}, level_out,
      list, in.list_threshold);
  // The refined upper level is not read again; the list it refined carries down.
  tarsel_refine_level(level_out, v.maps1[in.ref],
                      {s.level_refined, level_out.width, level_out.height, max.W1}, in.weight_table,
                      list, in.list_threshold, kUpperRefineScale);

  // Base level, in place into the reference's tile, then its listed blocks refined into merged.
  for (int f = 0; f < n; ++f)
    if (f != in.ref) BlockEnergies(maps[f], s.work.row_sums, s.work.energy + f * max.blocks0);
  // Unlike the upper level, this one takes the ratio maps and a fixed weight scale of 1.
  tarsel_merge_base_level({tiles, v.energy, ratio, n, in.ref, 1.0f, in.weight_table, s.work.acc},
                          s.weights);
  // Smaller than the tile by 16 samples, or 8 cells, on each side, but still at the largest tile's
  // pitch: a tile 200 samples wide leaves 168.
  const Plane16 merged{s.merged, tiles[0].width - 2 * kMergedInset,
                       tiles[0].height - 2 * kMergedInset, max.W0};
  tarsel_refine_base(tiles[in.ref], maps[in.ref], merged, in.weight_table, list, kMargin,
                     in.list_threshold, kBaseRefineScale);
}

void CopyPlane(Plane8 src, Plane8 dst) {
  for (int y = 0; y < src.height; ++y) std::copy_n(src.Row(y), src.width, dst.Row(y));
}

}  // namespace

void tarsel_tone_table(const MergeInputs& in, uint8_t* table) {
  const TarselToneParams tone = ToneOf(in);
  for (int k = 0; k < 4; ++k)
    for (int m = 0; m < kToneTableSamples; ++m)
      table[k * kToneTableSamples + m] = tone.Formula(m, k);
}

// Each step feeds the next: the warp needs the moved transforms, the maps compare samples already
// at 14 bits, and the merge reads the maps. Here the ISP gain is applied to the samples, whereas
// the frame-by-frame path uses gain 1.
void MergeTile(const MergeInputs& in, const BlockPlace& p, TarselMergeStore& s) {
  const Dims max(s.tile_w, s.tile_h);
  TileViews v(p, s);
  tarsel_tile_transforms(in.transforms, v.copies, in.n, TileOriginX(p), TileOriginY(p));
  tarsel_warp_tiles(in.frames, v.tiles, v.copies, in.ref, in.n, kMargin);
  tarsel_tile_to_14bit(v.tiles, in.n, in.black, in.depth, in.isp_gain);

  // Maps: the reference's tone map, the others' differences against it, the reference's guide.
  const TarselToneParams tone = ToneOf(in);
  const Plane8 ref_tone{s.ref_tone, v.tiles[0].width, v.tiles[0].height, max.W0};
  if (in.map_mode == MapMode::kMedian)
    tarsel_median_maps(v.tiles, v.maps, in.n, in.ref, tone, in.greens, MapWorkOf(s), ref_tone);
  else
    tarsel_box_maps(v.tiles, v.maps, in.n, in.ref, tone, in.greens, MapWorkOf(s), ref_tone,
                    BoxRadius(in.map_mode), in.tolerance);
  // Goes into the reference's own map slot, where tarsel_merge_tile looks for it, and is taken
  // before the merge changes the reference's tile.
  Guide(in, v.tiles[in.ref], s, v.maps[in.ref]);
  tarsel_merge_tile(in, s, v, nullptr);
}

// Per block, one half and one quarter map for each frame plus a single tone map of four bytes per
// cell. With 40 x 40 cells and 4 frames that is 4 * (1600 + 400) + 6400 = 14400 bytes. The
// arithmetic is 64-bit throughout.
int64_t StoredMaps::Bytes(int tw, int th, int n, int blocks) {
  const int64_t per_frame = int64_t{tw} * th + int64_t{tw / 2} * (th / 2);
  return int64_t{blocks} * (per_frame * n + int64_t{4} * tw * th);
}

// Splits a block of at least Bytes() into three runs: all half maps, all quarter maps, then the
// tone maps. The struct only points into the block and does not own it.
void StoredMaps::Carve(void* block, int tw, int th, int frames, int count) {
  tile_w = tw;
  tile_h = th;
  n = frames;
  blocks = count;
  half = static_cast<uint8_t*>(block);
  quarter = half + static_cast<size_t>(count) * frames * tw * th;
  ref_tone = quarter + static_cast<size_t>(count) * frames * (tw / 2) * (th / 2);
}

// Maps are ordered by block, then by frame: with n = 4, frame 2 of block 3 is slot 14. Slots have
// the largest tile's size, and the view is cut to this block's.
Plane8 StoredMaps::Half(int block, int f, const BlockPlace& p) const {
  return {half + (static_cast<size_t>(block) * n + f) * tile_w * tile_h, p.tile_w, p.tile_h,
          tile_w};
}

Plane8 StoredMaps::Quarter(int block, int f, const BlockPlace& p) const {
  const int w = tile_w / 2;
  return {quarter + (static_cast<size_t>(block) * n + f) * w * (tile_h / 2), p.tile_w / 2,
          p.tile_h / 2, w};
}

Plane8 StoredMaps::RefTone(int block, const BlockPlace& p) const {
  return {ref_tone + static_cast<size_t>(block) * 4 * tile_w * tile_h, 2 * p.tile_w, 2 * p.tile_h,
          2 * tile_w};
}

// The product is truncated before the ramp: t = 100 gives 90 / 8 + 10 = 21. The ramp ends at 40
// for t = 255, and from 256 on the result is 50.
int FramePassTolerance(float sensor_gain, float isp_gain) {
  const int t = static_cast<int>(sensor_gain * isp_gain);
  return t < 10 ? 10 : (t > 255 ? 50 : (t - 10) / 8 + 10);
}

// The reference's call leaves its tone map, edge strength and guide in st; calls for the other
// frames then use the stored tone map and edge strength. Both tiles are warped afresh on each
// call, so nothing in the store has to last between calls.
void tarsel_merge_frame_maps(const MergeInputs& in, const BlockPlace& p, int block, int f,
                             int tolerance, TarselMergeStore& s, StoredMaps& st) {
  TileViews v(p, s);
  tarsel_tile_transforms_pair(in.transforms, v.copies, in.n, TileOriginX(p), TileOriginY(p), in.ref,
                              f);
  tarsel_warp_tile_frame(in.frames, v.tiles, v.copies, in.ref, kMargin, f);
  tarsel_tile_to_14bit(&v.tiles[in.ref], 1, in.black, in.depth, 1.0f);
  // The check keeps the reference from being scaled twice when it is itself frame f.
  if (f != in.ref) tarsel_tile_to_14bit(&v.tiles[f], 1, in.black, in.depth, 1.0f);

  const TarselToneParams tone = ToneOf(in);
  const Plane8 ref_tone = st.RefTone(block, p);
  if (in.map_mode == MapMode::kMedian)
    tarsel_median_map_frame(v.tiles, st.Half(block, f, p), in.ref, tone, in.greens, MapWorkOf(s),
                            ref_tone, f);
  else
    tarsel_box_map_frame(v.tiles, st.Half(block, f, p), in.ref, tone, in.greens, MapWorkOf(s),
                         ref_tone, BoxRadius(in.map_mode), tolerance, f);

  // Texture: the reference's edge strength, or frame f's ratio against the stored one. The
  // merged tile is free until the final pass and holds the gray images.
  const int w = p.tile_w, h = p.tile_h;
  uint8_t* gray = reinterpret_cast<uint8_t*>(s.merged);
  // Three images of w * h bytes fit easily in merged, which has eight bytes per cell. The
  // estimates and sums are free again once the difference map is done, and s.ref_tone is unused on
  // this path because the tone map lives in st.
  TextureWork work{gray,
                   gray + static_cast<size_t>(w) * h,
                   gray + 2 * static_cast<size_t>(w) * h,
                   s.estimates,
                   s.ref_tone,
                   s.sums};
  const Plane8 quarter = st.Quarter(block, f, p);
  const Plane8 reference = st.Quarter(block, in.ref, p);
  tarsel_texture_ratio_map(v.tiles[f], tone, in.greens, work, quarter,
                           f != in.ref ? &reference : nullptr);
  // Comes last because the map call above was given this same half map when f is the reference;
  // the guide is what must remain there.
  if (f == in.ref) Guide(in, v.tiles[in.ref], s, st.Half(block, in.ref, p));
}

// The tiles were not kept, so all frames are warped again, with the same transforms and gain 1
// that their stored maps were built with.
void tarsel_merge_block_stored(const MergeInputs& in, const BlockPlace& p, int block,
                               TarselMergeStore& s, const StoredMaps& st) {
  TileViews v(p, s);
  tarsel_tile_transforms(in.transforms, v.copies, in.n, TileOriginX(p), TileOriginY(p));
  tarsel_warp_tiles(in.frames, v.tiles, v.copies, in.ref, in.n, kMargin);
  tarsel_tile_to_14bit(v.tiles, in.n, in.black, in.depth, 1.0f);
  Plane8 ratio[kTarselMaxFrames];
  for (int f = 0; f < in.n; ++f) {
    // Half maps are copied into the store's planes, where the merge expects them; the quarter maps
    // are read in place through views.
    CopyPlane(st.Half(block, f, p), v.maps[f]);
    ratio[f] = st.Quarter(block, f, p);
  }
  tarsel_merge_tile(in, s, v, ratio);
}

}  // namespace dl::tarsel
