// Merging one block of the grid: every frame's part of the scene is warped into a tile with a
// margin, scaled to 14 bits, compared with the reference through 8-bit tone maps, and the
// tiles are averaged 4 x 4 pixels at a time with Gaussian weights of the difference.
#pragma once

#include <cstdint>

#include "tarsel/handle.h"

namespace dl::tarsel {

inline constexpr int kMaxTone = 16383;  // white of the 14-bit working samples
inline constexpr int kNeutralMap = 128;

// What every block of one merge reads; shared by the workers, read only.
struct MergeInputs {
  const PixdOffscreen* frames;
  int n;
  int ref;
  int depth;                // of the frames: 10, 12 or 14
  bool greens_on_diagonal;  // greens at cell positions 0 and 3
  const TarselTransform* transforms;
  int black[4];      // in the frames' depth
  float wb_gain[4];  // per cell position
  float isp_gain;
  int radius;                   // of the box means, cells
  int tolerance;                // dead zone of the difference, tone steps
  const uint8_t* raw_curve;     // 1024 entries
  const uint8_t* weight_table;  // 512 entries
};

// One worker's storage, sized for the largest tile once per merge.
struct TileStore {
  int tile_w = 0, tile_h = 0;   // cells
  uint16_t* tiles = nullptr;    // n planes of 2 tile_w x 2 tile_h samples
  uint16_t* means = nullptr;    // one plane: per-pixel local mean of its own channel
  uint32_t* sums = nullptr;     // (tile_w + 5) x (tile_h + 5) window sums
  uint8_t* ref_tone = nullptr;  // 2 tile_w x 2 tile_h
  uint8_t* maps = nullptr;      // n planes of tile_w x tile_h
  uint32_t* energy = nullptr;   // n planes of (tile_w / 2) x (tile_h / 2) window energies
  uint16_t* merged = nullptr;   // 2 tile_w x 2 tile_h
  uint16_t* weights = nullptr;  // (tile_w / 2) x (tile_h / 2): weight sum of the others

  static int64_t Bytes(int tile_w, int tile_h, int n);
  void Carve(void* block, int tile_w, int tile_h, int n);
};

// Where one block lies, in cells of the frame.
struct BlockPlace {
  int x0, y0, w, h;    // the block
  int lead_x, lead_y;  // margin before it in its tile
  int tile_w, tile_h;
};

// Fills store.merged (the whole tile) and store.weights.
void MergeTile(const MergeInputs& in, const BlockPlace& place, TileStore& store);

// 14-bit sample of a frame sample p at cell position k.
struct To14 {
  int shift;
  int32_t G;
  int32_t offset[4];
  To14(int depth, float gain, const int black[4]);
  int operator()(int p, int k) const {
    const int v = static_cast<int>((static_cast<int64_t>(p) * G) >> 10) - offset[k];
    return v < 0 ? 0 : (v > kMaxTone ? kMaxTone : v);
  }
};

}  // namespace dl::tarsel
