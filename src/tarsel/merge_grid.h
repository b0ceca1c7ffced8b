// The fixed 14 x 14 grid of blocks the merge cuts a frame into, in cells (2 x 2 quads).
#pragma once

#include <algorithm>

namespace dl::tarsel {

inline constexpr int kGridSide = 14;
// Cells of margin around a block in its tile.
inline constexpr int kTileMargin = 8;

constexpr int Align4(int v) { return (v + 3) & ~3; }

struct GridAxis {
  int cells = 0;  // frame width (or height) in cells
  int step = 0;   // block side; the last block takes the rest
  int tile = 0;   // largest tile side, cells

  // Block side (cells / 14 + 2) rounded down to a multiple of 4, made smaller while the last
  // block would be empty; false when no such side exists.
  static bool Make(int cells, GridAxis& a) {
    a.cells = cells;
    a.step = (cells / kGridSide + 2) & ~3;
    while (a.step > 0 && (kGridSide - 1) * a.step >= cells) a.step -= 4;
    if (a.step <= 0) return false;
    a.tile = Align4(std::max(cells - (kGridSide - 1) * a.step, a.step) + 2 * kTileMargin);
    return true;
  }
  int Start(int i) const { return i * step; }
  int Size(int i) const { return i == kGridSide - 1 ? cells - (kGridSide - 1) * step : step; }
  // Cells of margin before block i: the tile is rounded up to a multiple of 4 on this side.
  int Lead(int i) const {
    const int t = Size(i) + 2 * kTileMargin;
    return kTileMargin + (Align4(t) - t);
  }
  int TileSize(int i) const { return Align4(Size(i) + 2 * kTileMargin); }
};

}  // namespace dl::tarsel
