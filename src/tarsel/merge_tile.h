// Merging one block of the grid: every frame's part of the scene is warped into a tile with a
// margin, scaled to 14 bits and compared with the reference through 8-bit maps; the tiles are
// merged on a two-level pyramid, 4 x 4 pixels at a time with Gaussian weights of the
// difference, and the blocks the other frames hardly covered are refined spatially.
#pragma once

#include <cstdint>

#include "tarsel/handle.h"
#include "tarsel/tile_ops.h"

namespace dl::tarsel {

inline constexpr int kMaxTone = 16383;  // white of the 14-bit working samples

// Which local estimate the difference maps compare: medians in the brightest scenes, box means
// of radius 1 or 2 as the gain rises.
enum class MapMode : int32_t { kMedian = 0, kBox1 = 1, kBox2 = 2 };

// The merge's tuning by total gain g = sensor x ISP x scale: the maps' estimate, and the
// per-frame weight below which a block counts as poorly covered (rising from 32 at g = 2 to 48
// at g = 8 and back to 33 at g = 16, plus half the merge gain).
struct TarselMergeTuning {
  MapMode i32MapMode;
  int32_t i32ListWeight;
};
TarselMergeTuning tarsel_merge_tuning(float merge_gain, float sensor_gain, float isp_gain,
                                      float gain_scale);

// What every block of one merge reads; shared by the workers, read only.
struct MergeInputs {
  const PixdOffscreen* frames;
  int n;
  int ref;
  int depth;  // of the frames: 10, 12 or 14
  GreenPlaces greens;
  const TarselTransform* transforms;
  int black[4];      // in the frames' depth
  float wb_gain[4];  // per cell position
  float isp_gain;
  MapMode map_mode;
  int tolerance;                // dead zone of the box maps' difference, tone steps
  float strength;               // weight scale of the upper level
  int32_t list_threshold;       // other frames' weight below which a block is refined
  const uint8_t* raw_curve;     // 1024 entries
  const uint8_t* weight_table;  // 512 entries
  // The maps' tone of every 14-bit sample at each cell position (tarsel_tone_table), or null.
  const uint8_t* tone_table = nullptr;
};

// The maps' tone of the samples 0 .. 16383 at the four cell positions, from the inputs' curve,
// black and white balance: 4 x kToneTableSamples entries.
void tarsel_tone_table(const MergeInputs& in, uint8_t* table);

// One worker's storage, sized for the largest tile once per merge (tile_w x tile_h cells).
struct TarselMergeStore {
  int tile_w = 0, tile_h = 0, n = 0;
  uint16_t* tiles = nullptr;      // n planes, base level
  uint16_t* tiles1 = nullptr;     // n planes, one level up
  uint16_t* estimates = nullptr;  // local channel estimates of one frame
  uint16_t* level_out = nullptr;
  uint16_t* level_refined = nullptr;
  uint16_t* merged = nullptr;   // the tile without its 8-cell margin
  uint16_t* weights = nullptr;  // per base-level block: weight sum of the other frames
  uint16_t* rows16 = nullptr;   // median rows
  void* pyramid_scratch = nullptr;
  uint32_t* sums = nullptr;
  TarselMergeWork work{};  // allocated on its own
  LowWeightEntry* list = nullptr;
  uint8_t* box_work = nullptr;
  uint8_t* ref_tone = nullptr;
  uint8_t* maps = nullptr;   // n planes, base level: differences, the guide in the reference's
  uint8_t* maps1 = nullptr;  // n planes, one level up

  void* block = nullptr;          // all of the above but the upper levels, from the manager
  void* pyramid_block = nullptr;  // tiles1 and maps1
};

// One worker's storage for tiles of up to tile_w x tile_h cells and n frames: 0, or 4 when
// it cannot be allocated. The free takes a store that never got its block too.
[[nodiscard]] int32_t tarsel_merge_store_alloc(CorvexMemMgr mem, int tile_w, int tile_h, int n,
                                               TarselMergeStore& store);
void tarsel_merge_store_free(CorvexMemMgr mem, TarselMergeStore& store);
// The upper pyramid levels of every frame's tile and map (tiles1, maps1) in one block; the
// bases are the store's tiles and maps. 0, or 4 when it cannot be allocated.
[[nodiscard]] int32_t tarsel_pyramids_alloc(CorvexMemMgr mem, TarselMergeStore& store);
// The block merge's work buffers (store.work) for the same tiles: 0, or 4 when they cannot be
// allocated.
[[nodiscard]] int32_t tarsel_merge_work_alloc(CorvexMemMgr mem, TarselMergeWork& work, int n,
                                              int tile_w, int tile_h);
void tarsel_merge_work_free(CorvexMemMgr mem, TarselMergeWork& work);

// Where one block lies, in cells of the frame.
struct BlockPlace {
  int x0, y0, w, h;    // the block
  int lead_x, lead_y;  // margin before it in its tile
  int tile_w, tile_h;
};

// Pixel offset of the block's interior in store.merged.
inline constexpr int kMergedInset = 16;

// Every frame's transform composed with the tile's top-left cell (ox, oy), normalised: each
// copy maps tile cells to its frame's cells. The pair variant does frames a and b only.
void tarsel_tile_transforms(const TarselTransform* transforms, TarselTransform* copies, int n,
                            float ox, float oy);
void tarsel_tile_transforms_pair(const TarselTransform* transforms, TarselTransform* copies, int n,
                                 float ox, float oy, int a, int b);
// The n tiles of frames of `depth` bits scaled in place to 14 bits, the signal above black
// multiplied by `gain`.
void tarsel_tile_to_14bit(const Plane16* tiles, int n, const int black[4], int depth, float gain);

// Fills store.merged and store.weights (blocks of the tile, tile_w / 2 a row).
void MergeTile(const MergeInputs& in, const BlockPlace& place, TarselMergeStore& store);

// ---- Frame-by-frame merge ----
// When frames arrive one by one, each block's maps are built a frame at a time as the frames
// come in, kept here, and the block is merged from them once all have arrived. Per block and
// frame: the half map (the difference map, or the reference's guide) and the quarter map (the
// texture ratio, or the reference's own edge strength); per block the reference's tone map.
struct StoredMaps {
  int tile_w = 0, tile_h = 0, n = 0, blocks = 0;
  uint8_t* half = nullptr;      // tile_w x tile_h each
  uint8_t* quarter = nullptr;   // (tile_w / 2) x (tile_h / 2) each
  uint8_t* ref_tone = nullptr;  // 2 tile_w x 2 tile_h each

  static int64_t Bytes(int tile_w, int tile_h, int n, int blocks);
  void Carve(void* block, int tile_w, int tile_h, int n, int blocks);
  Plane8 Half(int block, int f, const BlockPlace& p) const;
  Plane8 Quarter(int block, int f, const BlockPlace& p) const;
  Plane8 RefTone(int block, const BlockPlace& p) const;
};

// Dead zone of the frame-by-frame difference maps from the total gain t = sensor x ISP:
// 10 up to t = 10, rising by one every 8 to 50 above 255.
int FramePassTolerance(float sensor_gain, float isp_gain);

// Builds and stores frame f's maps of one block (the reference's must come first). Samples are
// brought to 14 bits with gain 1; the box maps use `tolerance` as their dead zone. The
// reference's tile and frame f's are warped into `store`; nothing else of it survives.
void tarsel_merge_frame_maps(const MergeInputs& in, const BlockPlace& place, int block, int f,
                             int tolerance, TarselMergeStore& store, StoredMaps& stored);
// Merges one block from the stored maps of all frames into store.merged and store.weights, the
// texture ratios weighing the base level.
void tarsel_merge_block_stored(const MergeInputs& in, const BlockPlace& place, int block,
                               TarselMergeStore& store, const StoredMaps& stored);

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
