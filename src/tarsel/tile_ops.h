// The kernels one block of the merge runs on its tiles: warping frames into tiles, the 8-bit
// maps that compare them, the pyramids of the maps and tiles, and the low-weight refinement.
// Every buffer is the caller's; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dusklite_types.h"
#include "tarsel/handle.h"

namespace dl::tarsel {

// A 16-bit or 8-bit plane: width and height in samples, pitch in samples.
template <typename T>
struct PlaneView {
  T* data = nullptr;
  int width = 0, height = 0, pitch = 0;
  T* Row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * pitch; }
};
using Plane16 = PlaneView<uint16_t>;
using Plane8 = PlaneView<uint8_t>;

// ---- Tile extraction (cells are 2 x 2 Bayer quads) ----

// Round half away from zero, in single precision.
int RoundAway(float v);

// The reference's tile: a whole-cell shift by (dx, dy) from the tile's position, with the
// margin cells that fall outside the frame repeating the nearest copied pixel pair or row pair.
void tarsel_shift_tile(const PixdOffscreen& frame, Plane16 tile, int dx, int dy, int margin);

// Another frame's tile: blocks of 8 x 8 cells, each copied whole from the nearest source cell of
// its top-left corner under h (tile cells to frame cells, h[8] = 1).
void tarsel_block_warp(const PixdOffscreen& frame, Plane16 tile, const float h[9]);

// The tiles of all n frames under their tile transforms (tile cells to frame cells): the
// reference's by the shift of its rounded translation, every other frame's by block warp.
void tarsel_warp_tiles(const PixdOffscreen* frames, const Plane16* tiles,
                       const TarselTransform* transforms, int ref, int n, int margin);
// The reference's tile and, when f is another frame, frame f's.
void tarsel_warp_tile_frame(const PixdOffscreen* frames, const Plane16* tiles,
                            const TarselTransform* transforms, int ref, int margin, int f);

// ---- Maps ----

// 8-bit tone of a 14-bit sample at a cell position, and the frame comparison that uses it.
inline constexpr int kToneTableSamples = 1 << 14;
struct TarselToneParams {
  const uint8_t* curve;  // 1024 entries
  int32_t black;         // 14-bit
  int32_t gain[4];       // white balance per cell position, x 16384
  // Optional: the tone of every sample 0 .. 16383 at each cell position, kToneTableSamples a
  // position, as the formula below gives it; other samples take the formula.
  const uint8_t* table = nullptr;
  uint8_t operator()(int m, int k) const {
    if (table != nullptr && static_cast<unsigned>(m) < unsigned{kToneTableSamples})
      return table[k * kToneTableSamples + m];
    return Formula(m, k);
  }
  uint8_t Formula(int m, int k) const {
    const int64_t v = static_cast<int64_t>(m - black) * gain[k] + int64_t{black} * 16384;
    if (v < -139264) return curve[0];
    int64_t index = (((v + 8192) >> 14) + 8) >> 4;
    if (index > 1023) index = 1023;
    return curve[index < 0 ? 0 : index];
  }
};

// Greens at cell positions 1 and 2 (group A), at 0 and 3 (group B), or neither.
enum class GreenPlaces { kSides, kDiagonal, kNone };

// Per pixel, the (2r + 1)^2 box mean of its own channel (edges repeated), rounded as the maps
// define it. `sums` holds 4 x (width / 2 + 2r + 1) values.
void ChannelBoxMeans(Plane16 tile, int r, uint32_t* sums, Plane16 means);
// Row kernels of the box means. An accumulator row holds, for the two channels of a Bayer row
// of n cells (interleaved), the prefix sums P[0 .. n + 2r] of the row padded by r repeats of its
// end samples, summed over the rows of the window. The add puts a row in; the slide puts `in`
// in and takes `out` out; the tone writes one Bayer row (parity 0 even, 1 odd) of tone values
// of the means.
void tarsel_row_prefix_add(const uint16_t* row, int n, int r, uint32_t* acc);
void tarsel_row_prefix_slide(const uint16_t* in, const uint16_t* out, int n, int r, uint32_t* acc);
// Per pixel, the separable 3 x 3 median of its own channel (vertical first).
void ChannelMedians(Plane16 tile, Plane16 medians, uint16_t* rows);

// The reference's tone map from its local estimates, full resolution.
void ToneMap(Plane16 estimates, const TarselToneParams& tone, Plane8 out);
void tarsel_box_row_tone(const uint32_t* acc, int n, int r, const TarselToneParams& tone,
                         int parity, uint8_t* out);
// One byte per cell: 128 plus half the tone difference beyond the dead zone T, in 113..143.
void DifferenceMap(Plane16 estimates, Plane8 ref_tone, const TarselToneParams& tone, GreenPlaces g,
                   int tolerance, Plane8 map);

// Scratch of the map kernels: local estimates at the tiles' size (`pitch` samples a row), the
// box means' sums and the medians' two padded rows.
struct MapWork {
  uint16_t* estimates;
  int pitch;
  uint32_t* sums;
  uint16_t* rows;
  Plane16 EstimatesOf(Plane16 tile) const { return {estimates, tile.width, tile.height, pitch}; }
};

// Box variant, radius r: the reference's tone map, and one frame's difference map against it
// with the dead zone T.
void tarsel_box_tone_map(Plane16 tile, int r, const TarselToneParams& tone, const MapWork& work,
                         Plane8 out);
void tarsel_box_diff_map(Plane16 tile, int r, Plane8 ref_tone, const TarselToneParams& tone,
                         GreenPlaces g, int tolerance, const MapWork& work, Plane8 map);

// First pass: the reference's tone map into `ref_tone`, then every other frame's difference
// map into maps[f]; box means of radius r with the dead zone T, or medians without one.
void tarsel_box_maps(const Plane16* tiles, const Plane8* maps, int n, int ref,
                     const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                     Plane8 ref_tone, int r, int tolerance);
void tarsel_median_maps(const Plane16* tiles, const Plane8* maps, int n, int ref,
                        const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                        Plane8 ref_tone);
// Frame-by-frame pass, frame f: the reference writes its tone map into `ref_tone`, kept by the
// caller between calls; any other frame writes its difference map against it into `map`.
void tarsel_box_map_frame(const Plane16* tiles, Plane8 map, int ref, const TarselToneParams& tone,
                          GreenPlaces g, const MapWork& work, Plane8 ref_tone, int r, int tolerance,
                          int f);
void tarsel_median_map_frame(const Plane16* tiles, Plane8 map, int ref,
                             const TarselToneParams& tone, GreenPlaces g, const MapWork& work,
                             Plane8 ref_tone, int f);

// The reference's guide: the tone of the rounded mean of each cell's greens. False for a
// pattern whose greens are not known.
bool tarsel_green_guide(Plane16 tile, GreenPlaces g, const uint8_t* curve, Plane8 out);

// k x k mean of an 8-bit plane with edges repeated, truncated; may run in place. `work` holds
// (4 + 2k) x width bytes. -1 for a null pointer, -2 for a size under 4 or an even k under 3.
int32_t box_filter_u8(const uint8_t* src, uint8_t* dst, void* work, uint32_t k, uint32_t width,
                      uint32_t height, uint32_t stride);

// ---- Pyramids ----

// Half of a map, [1 2 1] x [1 2 1] / 16 at even positions, mirrored edges; the destination's
// size is set ((w >> 2) x 2 each way). `rows` holds 3 x destination width values.
void tarsel_map_pyr_down(Plane8 src, Plane8& dst, uint16_t* rows);
// Half of a Bayer tile, each colour filtered on its own with taps 87 150 41 -22 / 256 in both
// directions; the destination's size is set ((w >> 3) x 4 each way). `row` holds w + 8 values.
void tarsel_bayer_pyr_down(Plane16 src, Plane16& dst, int32_t* row);
// Bytes of scratch that both reductions need for tiles of w pixels across.
int64_t tarsel_pyramid_scratch_size(int w);
// The levels above a map (or a Bayer tile): upper[l - 1] is level l = 1 .. levels, each the
// reduction of the one below; only their planes and pitches need be set.
void tarsel_map_pyramid(Plane8 map, Plane8* upper, int levels, void* scratch);
void tarsel_bayer_pyramid(Plane16 tile, Plane16* upper, int levels, void* scratch);

// ---- Block merge ----

struct LowWeightEntry {
  uint32_t position;  // block row x blocks per row + block column
  int32_t value;      // weight sum of the other frames
};
struct TarselMergeList {
  LowWeightEntry* entries = nullptr;
  int count = 0;
};

// The weight sum and the 16 weighted samples of one 4 x 4 block, in row order.
struct TarselBlockAcc {
  uint32_t weight;
  uint32_t sum[16];
  void Start(uint32_t w, const uint16_t* block, int pitch) {
    weight = w;
    for (int i = 0; i < 16; ++i) sum[i] = w * block[(i >> 2) * pitch + (i & 3)];
  }
  void Add(uint32_t w, const uint16_t* block, int pitch) {
    weight += w;
    for (int i = 0; i < 16; ++i) sum[i] += w * block[(i >> 2) * pitch + (i & 3)];
  }
  void Store(uint16_t* block, int pitch) const {
    const int32_t ws = static_cast<int32_t>(weight);
    for (int i = 0; i < 16; ++i)
      block[(i >> 2) * pitch + (i & 3)] =
          static_cast<uint16_t>((static_cast<int32_t>(sum[i]) + (ws >> 1)) / ws);
  }
};

// Work buffers of the block merge: each frame's block energies (one plane per frame), the row
// sums they are made from, and one row of block accumulators.
struct TarselMergeWork {
  uint32_t* row_sums;
  uint32_t* energy;
  TarselBlockAcc* acc;
  void* block;  // all three, from the memory manager
};

// Window sums of the difference energy 2 |m - 128| of one map sample per block (every second
// sample of every second row), 5 x 5 blocks around each, edges repeated.
void BlockEnergies(Plane8 map, uint32_t* row_sums, uint32_t* energy);
// One block row of it: the 5-block sums along map row `row`, its ends repeated.
void tarsel_energy_row(Plane8 map, int row, uint32_t* out);

struct LevelMerge {
  const Plane16* tiles;           // per frame
  const uint32_t* const* energy;  // per frame (unused for the reference)
  const Plane8* ratio;            // per frame at the base level, else null
  int n, ref;
  float scale;
  const uint8_t* weight_table;  // 512 entries
  TarselBlockAcc* acc;          // one block row
};

// Weighted 4 x 4-block average of the frames, block row by block row. An upper level writes
// into `out` and appends the blocks whose other weight falls below the threshold to the list;
// the base level merges in place into the reference's tile, its weights scaled by the texture
// ratios, and writes each block's other weight into `weights` (blocks per row entries a row).
void tarsel_merge_level(const LevelMerge& m, Plane16 out, TarselMergeList& list, int32_t threshold);
void tarsel_merge_base_level(const LevelMerge& m, uint16_t* weights);

// Low-weight refinement: `dst` gets `merged` from (2 margin, 2 margin) on; the listed blocks
// are replaced by their average with the eight one-cell-shifted blocks, weighed by the guide's
// cell differences and limited to top the block's weight up to the threshold. The base level
// reads the list as positions one level up, each four blocks, and skips the blocks within
// `margin` cells of the tile's edge; an upper level leaves out the neighbours past its edge.
void tarsel_refine_level(Plane16 merged, Plane8 guide, Plane16 dst, const uint8_t* weight_table,
                         const TarselMergeList& list, int32_t threshold, float scale);
void tarsel_refine_base(Plane16 merged, Plane8 guide, Plane16 dst, const uint8_t* weight_table,
                        const TarselMergeList& list, int margin, int32_t threshold, float scale);

}  // namespace dl::tarsel

namespace dl::tarsel {

// ---- Texture ratio ----

// Per 4 x 4-pixel block, the frame's smoothed edge strength of its green luminance (3 x 3 box
// means, white balance and tone as the maps) against the reference's: 128 x frame / reference
// within 102..153, 128 where the reference is flat (below 3). The reference's own map keeps its
// edge strength. `work` holds 3 planes of (width / 2) x (height / 2) bytes, the tile's size in
// bytes twice over, and (width / 2 + 4) 32-bit values.
struct TextureWork {
  uint8_t* luma;
  uint8_t* edges;
  uint8_t* smooth;
  uint16_t* estimates;  // width x height
  uint8_t* tone;        // width x height
  uint32_t* sums;       // 4 x (width / 2 + 3)
};
// `reference` is the reference frame's map, or null for the reference itself.
void tarsel_texture_ratio_map(Plane16 tile, const TarselToneParams& tone, GreenPlaces g,
                              TextureWork& work, Plane8 map, const Plane8* reference);
void TextureRatio(Plane8 reference, Plane8 map);

}  // namespace dl::tarsel
