// The samples of one tile on their way into the network and back: the forward tables turn the
// aligned frame's quads into a tile, and the network's output is turned back through the inverse
// tables and blended into the result frame across the bands that neighbouring tiles share.
#pragma once

#include <cstdint>

#include "quenlo/quenlo_handle.h"
#include "quenlo/tone_tables.h"

namespace dl::quenlo {

// One tile's place in the frame, in quads, and the bands it shares with its neighbours.
struct TileRect {
  int32_t y0, x0, th, tw;
  int32_t top, bottom, left, right;
};

// The handle's buffers and layout that the tile steps read and write.
struct TileFrame {
  const uint16_t* packed;  // the aligned frame, `width` samples a row
  uint16_t* result;        // the blended result frame, the same size
  const float* noise;      // one value per quad of a tile, rows of tile_w
  const float* ramp_y;     // falling across the vertical and horizontal overlaps
  const float* ramp_x;
  int32_t width;
  int32_t tile_h, tile_w;  // tile_w at most kHtpTile

  static TileFrame Of(const QuenloHandle& h);
};

// The tile's quads through the 16-bit forward tables into `in`, tile_h x tile_w quads of four
// channel-interleaved values. Quads outside a clipped tile are 0.
void PackTile(const TileFrame& f, const ToneTables& tables, const TileRect& r, uint16_t* in);
// The same through the f32 forward tables into four planes of tile_h x tile_w values.
void PackPlanes(const TileFrame& f, const ToneTables& tables, const TileRect& r, float* planes);

// Blends the network's output for the tile into the result frame: the tile's own interior is
// written, its bands add their ramp-weighted share (AddBandContribution). The output is either
// a 16-bit tile laid out as PackTile's (values /65535) or four f32 planes as PackPlanes'.
void BlendTile(const TileFrame& f, const ToneTables& tables, const TileRect& r,
               const uint16_t* out);
void BlendPlanes(const TileFrame& f, const ToneTables& tables, const TileRect& r,
                 const float* planes);

// Adds a tile's weighted contribution (0 to 65535) to a sample of a band that it shares with
// neighbouring tiles, which other workers may be adding to at the same time. The contribution is
// truncated on its own and added as an integer, saturating at 65535, so that a band sample is
// the sum of its truncated contributions whichever worker comes first; a running sum rounded to
// f32 before each truncation would let the order of the workers change the result.
void AddBandContribution(uint16_t* sample, float weighted);

}  // namespace dl::quenlo
