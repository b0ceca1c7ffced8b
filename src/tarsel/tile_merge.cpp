// Weighted block merge of one pyramid level, and the spatial refinement of the blocks that the
// other frames hardly covered.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

constexpr int kEnergyRadius = 2;  // 5 x 5 blocks
constexpr int kLastIndex = 511;
constexpr uint32_t kRefWeight = 255;
// Upper bound of a weight scaled by a texture ratio.
constexpr uint32_t kMaxRatioWeight = 256;
// The spatial weights of a refined block sum to at least this much.
constexpr int32_t kMinSpatialWeight = 16;

}  // namespace

void tarsel_energy_row(Plane8 map, int row, uint32_t* out) {
  const int bw = map.width / 2;
  constexpr int r = kEnergyRadius;
  const uint8_t* m = map.Row(row);
  auto e = [&](int bx) { return static_cast<uint32_t>(2 * std::abs(m[2 * bx] - 128)); };
  uint32_t s = static_cast<uint32_t>(r) * e(0);
  for (int i = 0; i <= r; ++i) s += e(std::min(i, bw - 1));
  for (int bx = 0; bx < bw; ++bx) {
    out[bx] = s;
    s += e(std::min(bx + r + 1, bw - 1));
    s -= e(std::max(bx - r, 0));
  }
}

void BlockEnergies(Plane8 map, uint32_t* row_sums, uint32_t* energy) {
  const int bw = map.width / 2, bh = map.height / 2;
  constexpr int r = kEnergyRadius;
  for (int by = 0; by < bh; ++by)
    tarsel_energy_row(map, 2 * by, row_sums + static_cast<std::ptrdiff_t>(by) * bw);
  for (int by = 0; by < bh; ++by) {
    uint32_t* out = energy + static_cast<std::ptrdiff_t>(by) * bw;
    std::fill(out, out + bw, 0u);
    for (int j = -r; j <= r; ++j) {
      const uint32_t* in =
          row_sums + static_cast<std::ptrdiff_t>(std::clamp(by + j, 0, bh - 1)) * bw;
      for (int bx = 0; bx < bw; ++bx) out[bx] += in[bx];
    }
  }
}

namespace {

// Starts the accumulators of block row `by` with the reference's blocks at weight 255.
void tarsel_block_acc_init(Plane16 ref, TarselBlockAcc* acc, int by) {
  for (int bx = 0; bx < ref.width / 4; ++bx)
    acc[bx].Start(kRefWeight, ref.Row(4 * by) + 4 * bx, ref.pitch);
}

// Writes the rounded means of block row `by`.
void tarsel_block_acc_store(const TarselBlockAcc* acc, int blocks, Plane16 out, int by) {
  for (int bx = 0; bx < blocks; ++bx) acc[bx].Store(out.Row(4 * by) + 4 * bx, out.pitch);
}

// Gaussian weight of a frame's block from the 5 x 5 window of its difference energy.
uint32_t EnergyWeight(const LevelMerge& m, int f, int j) {
  const float e = static_cast<float>(m.energy[f][j]);
  return m.weight_table[std::min(static_cast<int>(e * m.scale + 0.5f), kLastIndex)];
}

// Frame f's blocks of row `by` added with their weights; at the base level each weight is
// scaled by the frame's texture ratio of the block (128 leaves it).
template <bool kRatio>
void AddFrameRow(const LevelMerge& m, int f, int by, TarselBlockAcc* acc) {
  const Plane16& tile = m.tiles[f];
  const int bw = m.tiles[m.ref].width / 4;
  for (int bx = 0; bx < bw; ++bx) {
    uint32_t w = EnergyWeight(m, f, by * bw + bx);
    if constexpr (kRatio) w = std::min((64 + w * m.ratio[f].Row(by)[bx]) >> 7, kMaxRatioWeight);
    if (w != 0) acc[bx].Add(w, tile.Row(4 * by) + 4 * bx, tile.pitch);
  }
}

// Upper levels: the other frames into block row `by`, its poorly covered blocks listed, the
// row stored.
void tarsel_merge_block_row(const LevelMerge& m, int by, Plane16 out, TarselMergeList& list,
                            int32_t threshold) {
  const int bw = m.tiles[m.ref].width / 4;
  tarsel_block_acc_init(m.tiles[m.ref], m.acc, by);
  for (int f = 0; f < m.n; ++f)
    if (f != m.ref) AddFrameRow<false>(m, f, by, m.acc);
  for (int bx = 0; bx < bw; ++bx) {
    const int32_t others = static_cast<int32_t>(m.acc[bx].weight - kRefWeight);
    if (others < threshold)
      list.entries[list.count++] = {static_cast<uint32_t>(by * bw + bx), others};
  }
  tarsel_block_acc_store(m.acc, bw, out, by);
}

// The base level: the same with the texture ratios, each block's other weight into the map.
void tarsel_merge_block_row_ratio(const LevelMerge& m, int by, Plane16 out, uint16_t* weights) {
  const int bw = m.tiles[m.ref].width / 4;
  tarsel_block_acc_init(m.tiles[m.ref], m.acc, by);
  for (int f = 0; f < m.n; ++f) {
    if (f == m.ref) continue;
    // Without ratio maps (the first pass) every ratio is the neutral 128.
    if (m.ratio != nullptr)
      AddFrameRow<true>(m, f, by, m.acc);
    else
      AddFrameRow<false>(m, f, by, m.acc);
  }
  for (int bx = 0; bx < bw; ++bx)
    weights[by * bw + bx] = static_cast<uint16_t>(m.acc[bx].weight - kRefWeight);
  tarsel_block_acc_store(m.acc, bw, out, by);
}

}  // namespace

void tarsel_merge_level(const LevelMerge& m, Plane16 out, TarselMergeList& list,
                        int32_t threshold) {
  const Plane16& ref = m.tiles[m.ref];
  if (m.n == 1) {
    if (out.data != ref.data)
      for (int y = 0; y < ref.height; ++y)
        std::memcpy(out.Row(y), ref.Row(y), 2 * static_cast<size_t>(ref.width));
    return;
  }
  for (int by = 0; by < ref.height / 4; ++by) tarsel_merge_block_row(m, by, out, list, threshold);
}

void tarsel_merge_base_level(const LevelMerge& m, uint16_t* weights) {
  const Plane16& ref = m.tiles[m.ref];
  const int bw = ref.width / 4, bh = ref.height / 4;
  if (m.n == 1) {
    std::fill(weights, weights + bw * bh, uint16_t{0});
    return;
  }
  for (int by = 0; by < bh; ++by) tarsel_merge_block_row_ratio(m, by, ref, weights);
}

namespace {

// The listed block itself, at its merge weight: the other frames' sum plus the reference's 255.
void tarsel_block_add(TarselBlockAcc& acc, const uint16_t* block, int pitch, int32_t value) {
  acc.Add(static_cast<uint32_t>(value) + kRefWeight, block, pitch);
}

void RefineBlocks(Plane16 merged, Plane8 guide, Plane16 dst, const uint8_t* weight_table,
                  const TarselMergeList& list, int margin, int32_t threshold, float scale,
                  bool base_level) {
  for (int y = 0; y < dst.height; ++y)
    std::memcpy(dst.Row(y), merged.Row(y + 2 * margin) + 2 * margin,
                2 * static_cast<size_t>(dst.width));
  const int cells_w = merged.width / 2, cells_h = merged.height / 2;
  auto refine = [&](int y, int x, int32_t value) {
    if (2 * x < margin || 2 * y < margin || 2 * x >= cells_w - margin || 2 * y >= cells_h - margin)
      return;
    const int32_t limit = std::max(threshold - value, kMinSpatialWeight);
    TarselBlockAcc acc{};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (dy == 0 && dx == 0) continue;
        if (!base_level && ((y == 0 && dy < 0) || (x == 0 && dx < 0) ||
                            (2 * y >= cells_h - 2 && dy > 0) || (2 * x >= cells_w - 2 && dx > 0)))
          continue;
        int d = 0;
        for (int i = 0; i < 2; ++i)
          for (int k = 0; k < 2; ++k)
            d += std::abs(guide.Row(2 * y + dy + i)[2 * x + dx + k] -
                          guide.Row(2 * y + i)[2 * x + k]);
        const float scaled = static_cast<float>((25 * d + 1) >> 1) * scale;
        const int index = std::min(static_cast<int>(static_cast<double>(scaled) + 0.5), kLastIndex);
        acc.Add(weight_table[index], merged.Row(4 * y + 2 * dy) + 4 * x + 2 * dx, merged.pitch);
      }
    const float f =
        acc.weight == 0 ? 1.0f : static_cast<float>(limit) / static_cast<float>(acc.weight);
    if (f < 1.0f) {
      auto shrink = [&](uint32_t v) {
        return static_cast<uint32_t>(static_cast<double>(v) * f + 0.5);
      };
      acc.weight = shrink(acc.weight);
      for (uint32_t& s : acc.sum) s = shrink(s);
    }
    tarsel_block_add(acc, merged.Row(4 * y) + 4 * x, merged.pitch, value);
    acc.Store(dst.Row(4 * y - 2 * margin) + 4 * x - 2 * margin, dst.pitch);
  };
  // Base-level entries were made one level up, blocks per row half as many.
  const int per_row = base_level ? merged.width / 8 : merged.width / 4;
  for (int e = 0; e < list.count; ++e) {
    const int p = static_cast<int>(list.entries[e].position), v = list.entries[e].value;
    const int y = p / per_row, x = p % per_row;
    if (!base_level) {
      refine(y, x, v);
      continue;
    }
    refine(2 * y, 2 * x, v);
    refine(2 * y, 2 * x + 1, v);
    refine(2 * y + 1, 2 * x, v);
    refine(2 * y + 1, 2 * x + 1, v);
  }
}

}  // namespace

void tarsel_refine_level(Plane16 merged, Plane8 guide, Plane16 dst, const uint8_t* weight_table,
                         const TarselMergeList& list, int32_t threshold, float scale) {
  RefineBlocks(merged, guide, dst, weight_table, list, 0, threshold, scale, false);
}

void tarsel_refine_base(Plane16 merged, Plane8 guide, Plane16 dst, const uint8_t* weight_table,
                        const TarselMergeList& list, int margin, int32_t threshold, float scale) {
  RefineBlocks(merged, guide, dst, weight_table, list, margin, threshold, scale, true);
}

}  // namespace dl::tarsel
