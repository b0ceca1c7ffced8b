// Bayer geometry: patterns, RAW format codes and the colour at each site.
//
// Patterns are numbered 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR everywhere in this library. Third-party
// code that numbers them differently (OpenCV's Bayer conversion codes) is converted at its
// door through the tables here, never inline.
#pragma once

#include <cstdint>
#include <optional>

#include "dusklite_types.h"

namespace dl {

enum class BayerPattern : int32_t {
  kRggb = OBP_RGGB,
  kGrbg = OBP_GRBG,
  kGbrg = OBP_GBRG,
  kBggr = OBP_BGGR
};

enum class BayerColour : int32_t { kRed = 0, kGreenRed = 1, kGreenBlue = 2, kBlue = 3 };

// Colour of the 2 x 2 cell in raster order (top-left, top-right, bottom-left, bottom-right).
// Greens are told apart by the row they share: kGreenRed sits on a red row.
inline constexpr BayerColour kCellColours[4][4] = {
    {BayerColour::kRed, BayerColour::kGreenRed, BayerColour::kGreenBlue, BayerColour::kBlue},
    {BayerColour::kGreenRed, BayerColour::kRed, BayerColour::kBlue, BayerColour::kGreenBlue},
    {BayerColour::kGreenBlue, BayerColour::kBlue, BayerColour::kRed, BayerColour::kGreenRed},
    {BayerColour::kBlue, BayerColour::kGreenBlue, BayerColour::kGreenRed, BayerColour::kRed},
};

constexpr BayerColour ColourAt(BayerPattern pattern, int x, int y) {
  return kCellColours[static_cast<int>(pattern)][((y & 1) << 1) | (x & 1)];
}

// Index of a colour into (red, green, blue); both greens are green.
constexpr int RgbIndex(BayerColour colour) {
  return colour == BayerColour::kRed ? 0 : colour == BayerColour::kBlue ? 2 : 1;
}

// Position in the 2 x 2 cell (0..3, raster order) of each colour, per pattern.
constexpr int CellIndexOf(BayerPattern pattern, BayerColour colour) {
  for (int i = 0; i < 4; ++i)
    if (kCellColours[static_cast<int>(pattern)][i] == colour) return i;
  return -1;
}

// Raster positions (0..3) in the 2 x 2 cell of each colour of a pattern.
struct CellSites {
  int red, green_red, green_blue, blue;
};

constexpr CellSites SitesOf(BayerPattern pattern) {
  return {CellIndexOf(pattern, BayerColour::kRed), CellIndexOf(pattern, BayerColour::kGreenRed),
          CellIndexOf(pattern, BayerColour::kGreenBlue), CellIndexOf(pattern, BayerColour::kBlue)};
}

// Offset in samples of raster position q of a cell, for rows `row_samples` apart.
constexpr int CellOffset(int q, int row_samples) { return (q >> 1) * row_samples + (q & 1); }

struct RawFormat {
  int32_t depth;  // significant bits: 10, 12, 14 or 16
  BayerPattern pattern;
};

struct RawFormatGroup {
  uint32_t base;  // code of the RGGB member; base + pattern is the code
  int32_t depth;
};

inline constexpr RawFormatGroup kRawFormatGroups[] = {
    {PIXD_PAF_RAW10_RGGB, 10},
    {PIXD_PAF_RAW12_RGGB, 12},
    {PIXD_PAF_RAW16_RGGB, 16},
    {PIXD_PAF_RAW14_RGGB, 14},
};

constexpr std::optional<RawFormat> DecodeRawFormat(uint32_t code) {
  for (const RawFormatGroup& g : kRawFormatGroups)
    if (code >= g.base && code < g.base + 4)
      return RawFormat{g.depth, static_cast<BayerPattern>(code - g.base)};
  return std::nullopt;
}

constexpr std::optional<uint32_t> EncodeRawFormat(int32_t depth, BayerPattern pattern) {
  for (const RawFormatGroup& g : kRawFormatGroups)
    if (g.depth == depth) return g.base + static_cast<uint32_t>(pattern);
  return std::nullopt;
}

static_assert(DecodeRawFormat(3394)->depth == 14 &&
              DecodeRawFormat(3394)->pattern == BayerPattern::kGrbg);
static_assert(!DecodeRawFormat(3341).has_value());
static_assert(ColourAt(BayerPattern::kGbrg, 0, 1) == BayerColour::kRed);
static_assert(SitesOf(BayerPattern::kGrbg).red == 1 &&
              SitesOf(BayerPattern::kGrbg).green_blue == 3);

}  // namespace dl
