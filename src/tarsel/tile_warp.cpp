// Tile extraction: the reference by a whole-cell shift, the other frames by a block warp that
// evaluates the transform once per 8 x 8 cells and copies whole cells, so that every pixel
// keeps its Bayer phase.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarsel/image.h"
#include "tarsel/tile_ops.h"

namespace dl::tarsel {
namespace {

// Cells of one warp block each way.
constexpr int kWarpBlock = 8;

// Fills the pixels of a block outside its valid part [vx0, vx1) x [vy0, vy1) (cells) with the
// nearest valid pixel pair of its row, then the nearest valid row pair.
void RepeatEdges(Plane16 block, int cw, int ch, int vx0, int vx1, int vy0, int vy1) {
  for (int y = 2 * vy0; y < 2 * vy1; ++y) {
    uint16_t* row = block.Row(y);
    for (int x = 0; x < 2 * vx0; ++x) row[x] = row[2 * vx0 + (x & 1)];
    for (int x = 2 * vx1; x < 2 * cw; ++x) row[x] = row[2 * vx1 - 2 + (x & 1)];
  }
  for (int y = 0; y < 2 * vy0; ++y)
    std::memcpy(block.Row(y), block.Row(2 * vy0 + (y & 1)), 4 * static_cast<size_t>(cw));
  for (int y = 2 * vy1; y < 2 * ch; ++y)
    std::memcpy(block.Row(y), block.Row(2 * vy1 - 2 + (y & 1)), 4 * static_cast<size_t>(cw));
}

// One block of cw x ch cells whose top-left cell maps to the source cell (u, v), clipped to the
// source; a block wholly outside keeps one column or row of source cells and repeats it.
void tarsel_block_warp_edge(const PixdOffscreen& frame, Plane16 block, int cw, int ch, int u,
                            int v) {
  const int W2 = frame.i32Width >> 1, H2 = frame.i32Height >> 1;
  u = std::clamp(u, 1 - cw, W2 - 1);
  v = std::clamp(v, 1 - ch, H2 - 1);
  const int vx0 = std::max(-u, 0), vx1 = std::min(cw, W2 - u);
  const int vy0 = std::max(-v, 0), vy1 = std::min(ch, H2 - v);
  for (int y = 2 * vy0; y < 2 * vy1; ++y)
    std::memcpy(block.Row(y) + 2 * vx0, PlaneRow<const uint16_t>(frame, 2 * v + y) + 2 * (u + vx0),
                4 * static_cast<size_t>(vx1 - vx0));
  RepeatEdges(block, cw, ch, vx0, vx1, vy0, vy1);
}

}  // namespace

int RoundAway(float v) { return static_cast<int>(v + (v < 0 ? -0.5f : 0.5f)); }

void tarsel_shift_tile(const PixdOffscreen& frame, Plane16 tile, int dx, int dy, int margin) {
  const int W2 = frame.i32Width >> 1, H2 = frame.i32Height >> 1;
  const int cw = tile.width / 2, ch = tile.height / 2;
  if (dx >= 0 && dy >= 0 && tile.width + 2 * dx <= frame.i32Width &&
      tile.height + 2 * dy <= frame.i32Height) {
    for (int y = 0; y < tile.height; ++y)
      std::memcpy(tile.Row(y), PlaneRow<const uint16_t>(frame, 2 * dy + y) + 2 * dx,
                  2 * static_cast<size_t>(tile.width));
    return;
  }
  // The tile reaches past the frame by at most the margin on each side: those margins repeat.
  const int x0 = dx < 0 ? margin : 0, x1 = cw + dx > W2 ? cw - margin : cw;
  const int y0 = dy < 0 ? margin : 0, y1 = ch + dy > H2 ? ch - margin : ch;
  for (int y = 2 * y0; y < 2 * y1; ++y)
    std::memcpy(tile.Row(y) + 2 * x0, PlaneRow<const uint16_t>(frame, 2 * dy + y) + 2 * (x0 + dx),
                4 * static_cast<size_t>(x1 - x0));
  RepeatEdges(tile, cw, ch, x0, x1, y0, y1);
}

void tarsel_block_warp(const PixdOffscreen& frame, Plane16 tile, const float h[9]) {
  const int W2 = frame.i32Width >> 1, H2 = frame.i32Height >> 1;
  const int cw = tile.width / 2, ch = tile.height / 2;
  // Columns past the last multiple of 8 form a narrower last block with a corner of its own,
  // rows likewise; a tile under 8 cells is one block of its own size.
  for (int y = 0; y < ch; y += kWarpBlock) {
    const int bh = std::min(kWarpBlock, ch - y);
    for (int x = 0; x < cw; x += kWarpBlock) {
      const int bw = std::min(kWarpBlock, cw - x);
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float w = 1.0f / (h[6] * fx + h[7] * fy + h[8]);
      const float u = w * (h[0] * fx + h[1] * fy + h[2]);
      const float v = w * (h[3] * fx + h[4] * fy + h[5]);
      Plane16 block{tile.Row(2 * y) + 2 * x, 2 * bw, 2 * bh, tile.pitch};
      if (bw == kWarpBlock && bh == kWarpBlock && u > 0 && v > 0 &&
          u + (kWarpBlock - 1) < static_cast<float>(W2 - 1) &&
          v + (kWarpBlock - 1) < static_cast<float>(H2 - 1)) {
        const int sx = static_cast<int>(u + 0.5f), sy = static_cast<int>(v + 0.5f);
        for (int r = 0; r < 2 * kWarpBlock; ++r)
          std::memcpy(block.Row(r), PlaneRow<const uint16_t>(frame, 2 * sy + r) + 2 * sx,
                      4 * kWarpBlock);
      } else {
        const double du = u, dv = v;
        tarsel_block_warp_edge(frame, block, bw, bh, static_cast<int>(du + (du < 0 ? -0.5 : 0.5)),
                               static_cast<int>(dv + (dv < 0 ? -0.5 : 0.5)));
      }
    }
  }
}

namespace {

void WarpFrame(const PixdOffscreen* frames, const Plane16* tiles, const TarselTransform* h, int ref,
               int margin, int f) {
  if (f == ref)
    tarsel_shift_tile(frames[f], tiles[f], RoundAway(h[f].m[2]), RoundAway(h[f].m[5]), margin);
  else
    tarsel_block_warp(frames[f], tiles[f], h[f].m);
}

}  // namespace

void tarsel_warp_tiles(const PixdOffscreen* frames, const Plane16* tiles,
                       const TarselTransform* transforms, int ref, int n, int margin) {
  for (int f = 0; f < n; ++f) WarpFrame(frames, tiles, transforms, ref, margin, f);
}

void tarsel_warp_tile_frame(const PixdOffscreen* frames, const Plane16* tiles,
                            const TarselTransform* transforms, int ref, int margin, int f) {
  WarpFrame(frames, tiles, transforms, ref, margin, ref);
  if (f != ref) WarpFrame(frames, tiles, transforms, ref, margin, f);
}

}  // namespace dl::tarsel
