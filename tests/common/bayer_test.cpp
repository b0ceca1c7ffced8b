/*
 * Checks the Bayer tables and RAW format codes for all four patterns: the colours of a cell,
 * encoding and decoding as inverses, and colour lookup by position.
 */
#include "common/bayer.h"

#include <gtest/gtest.h>

namespace dl {
namespace {

TEST(Bayer, EveryCellHoldsOneOfEachColour) {
  for (int p = 0; p < 4; ++p) {
    // Counts by colour value; four different values in a cell mean that its two greens are told
    // apart.
    int seen[4] = {};
    for (int i = 0; i < 4; ++i) ++seen[static_cast<int>(kCellColours[p][i])];
    for (int c = 0; c < 4; ++c) EXPECT_EQ(seen[c], 1) << "pattern " << p;
  }
}

TEST(Bayer, FormatCodesRoundTrip) {
  for (int depth : {10, 12, 14, 16})
    for (int p = 0; p < 4; ++p) {
      const auto code = EncodeRawFormat(depth, static_cast<BayerPattern>(p));
      ASSERT_TRUE(code.has_value());
      const auto format = DecodeRawFormat(*code);
      ASSERT_TRUE(format.has_value());
      EXPECT_EQ(format->depth, depth);
      EXPECT_EQ(static_cast<int>(format->pattern), p);
    }
  // Codes that belong to no RAW format must give an empty result, not a nearby one.
  for (uint32_t code : {0u, 3336u, 3341u, 3360u, 3397u, 0x201u})
    EXPECT_FALSE(DecodeRawFormat(code));
}

TEST(Bayer, RedSitesFollowThePattern) {
  // Where the red sample of the cell lies: RGGB top-left, GRBG top-right, GBRG bottom-left,
  // BGGR bottom-right.
  const int red_x[4] = {0, 1, 0, 1};
  const int red_y[4] = {0, 0, 1, 1};
  for (int p = 0; p < 4; ++p)
    EXPECT_EQ(ColourAt(static_cast<BayerPattern>(p), red_x[p] + 2, red_y[p] + 4),
              BayerColour::kRed);
}

}  // namespace
}  // namespace dl
