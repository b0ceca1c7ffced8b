// Tile layouts, ramps, tone tables, the noise pattern and the aligned copy, against the
// worked examples and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "quenlo/tiling.h"
#include "quenlo/tone_tables.h"

namespace dl::quenlo {
namespace {

TEST(QuenloLayout, TensorProcessorLayoutOfTheStandardFrame) {
  const TileLayout l = HtpLayout(3000, 4000);
  EXPECT_EQ(l.tiles_y, 3);
  EXPECT_EQ(l.tiles_x, 4);
  EXPECT_EQ(l.overlap_y, 18);
  EXPECT_EQ(l.overlap_x, 16);
  // The last tile row and column end on the frame's last quad exactly.
  EXPECT_EQ(2 * (l.tile_h - l.overlap_y) + l.tile_h, 1500);
  EXPECT_EQ(3 * (l.tile_w - l.overlap_x) + l.tile_w, 2000);
}

TEST(QuenloLayout, SmallFramesGetOneTileAndNoBand) {
  struct Case {
    int32_t h, w, tiles_y, tiles_x, overlap_y, overlap_x;
  };
  for (const Case c :
       {Case{1024, 4000, 1, 4, 0, 16}, Case{8, 6, 1, 1, 0, 0}, Case{1026, 1026, 2, 2, 18, 16}}) {
    const TileLayout l = HtpLayout(c.h, c.w);
    EXPECT_EQ(l.tiles_y, c.tiles_y) << c.h;
    EXPECT_EQ(l.tiles_x, c.tiles_x) << c.w;
    EXPECT_EQ(l.overlap_y, c.overlap_y) << c.h;
    EXPECT_EQ(l.overlap_x, c.overlap_x) << c.w;
  }
}

TEST(QuenloLayout, EngineTileSizesOfTheExamples) {
  struct Case {
    int32_t samples, standard, tile;
  };
  for (const Case c : {Case{3000, 3000, 512}, Case{4000, 3000, 704}, Case{2200, 3000, 576},
                       Case{4000, 4000, 512}, Case{3000, 4000, 544}, Case{4608, 4000, 480}}) {
    EXPECT_EQ(EngineTileSize(c.samples, c.standard), c.tile) << c.samples;
  }
  EXPECT_FALSE(EngineTileSize(1080, 3000).has_value());
}

TEST(QuenloLayout, EngineLayoutsOfTheExamples) {
  const TileLayout portrait = EngineLayout(4000, 3000);
  EXPECT_EQ(portrait.tile_h, 704);
  EXPECT_EQ(portrait.tile_w, 544);
  EXPECT_EQ(portrait.tiles_y, 3);
  EXPECT_EQ(portrait.tiles_x, 3);
  EXPECT_EQ(portrait.overlap_y, 56);
  EXPECT_EQ(portrait.overlap_x, 66);
  EXPECT_EQ(portrait.frame_h, 4000);
  const TileLayout wide = EngineLayout(3000, 4608);
  EXPECT_EQ(wide.tiles_x, 5);
  EXPECT_EQ(wide.overlap_x, 24);
  const TileLayout hd = EngineLayout(1080, 1920);
  EXPECT_EQ(hd.tiles_y, 2);
  EXPECT_EQ(hd.tiles_x, 2);
  EXPECT_EQ(hd.frame_h, 2012);
  EXPECT_EQ(hd.frame_w, 2016);
}

TEST(QuenloLayout, RampsComplementAcrossTheBand) {
  for (int32_t n : {1, 2, 16, 18}) {
    std::vector<float> ramp(n);
    FillRamp(ramp.data(), n);
    EXPECT_FLOAT_EQ(ramp[0], n == 1 ? 0.5f : 1.0f);
    EXPECT_FLOAT_EQ(ramp[n - 1], n == 1 ? 0.5f : 0.0f);
    for (int32_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(ramp[i] + ramp[n - 1 - i], 1.0f) << n;
  }
}

TEST(QuenloTables, EndsGainsAndRanges) {
  const float unit[4] = {1, 1, 1, 1};
  ToneTables t;
  ASSERT_TRUE(BuildToneTables(14, 14, unit, &t));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(t.pu16FwdLut[k][16383], 65535);
    EXPECT_EQ(t.pu16FwdLut[k][0], 0);
    EXPECT_EQ(t.pu16InvLut[k][65535], 16383);
    EXPECT_EQ(t.pu16InvLut[k][0], 0);
  }
  // Against the closed form in double precision, within one code of truncation.
  for (uint32_t e : {1u, 100u, 4000u, 12345u}) {
    EXPECT_NEAR(t.pu16FwdLut[0][e], 65535.0 * std::pow(e / 16383.0, 1 / 2.2), 1.0) << e;
  }
  EXPECT_EQ(t.Forward(0, 40000), 65535);  // above the bit depth: read as the largest sample

  const float gains[4] = {2.0f, 1.0f, 1.0f, 0.5f};
  ASSERT_TRUE(BuildToneTables(14, 14, gains, &t));
  EXPECT_EQ(t.pu16FwdLut[0][8192], 65535);
  EXPECT_LT(t.pu16FwdLut[0][8191], 65535);
  EXPECT_EQ(t.pu16InvLut[3][65535], 16383);  // a gain below 1 saturates instead of wrapping
  EXPECT_EQ(t.pu16InvLut[3][60000], 16383);
  const float zero[4] = {1, 0, 1, 1};
  EXPECT_FALSE(BuildToneTables(14, 14, zero, &t));
  EXPECT_FALSE(BuildToneTables(17, 14, unit, &t));
}

// A table's entries, for comparing tables by their contents.
std::vector<uint16_t> Entries(const uint16_t* table, size_t n) { return {table, table + n}; }

// Tables filled share by share, in any order, are the tables filled at once.
TEST(QuenloTables, SharesFilledApartEqualTheWhole) {
  const float gains[4] = {1.7f, 1.0f, 1.0f, 0.6f};
  ToneTables whole;
  ASSERT_TRUE(BuildToneTables(12, 14, gains, &whole));
  for (uint32_t parts : {2u, 3u, 7u}) {
    ToneTables t;
    ASSERT_TRUE(SizeToneTables(12, 14, gains, false, &t));
    for (uint32_t part = parts; part-- > 0;) FillToneTables(&t, part, parts);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(Entries(t.pu16FwdLut[k], 4096), Entries(whole.pu16FwdLut[k], 4096)) << parts;
      EXPECT_EQ(Entries(t.pu16InvLut[k], 65536), Entries(whole.pu16InvLut[k], 65536)) << parts;
    }
  }
  const float zero[4] = {1, 1, 0, 1};
  ToneTables t;
  EXPECT_FALSE(SizeToneTables(14, 14, zero, false, &t));
  EXPECT_FALSE(SizeToneTables(14, 0, gains, false, &t));
}

// Positions of one gain read the same entries as a set of tables made for that gain alone,
// however the gains of the other positions repeat; the f32 forward tables are the curve that
// the 16-bit ones truncate.
TEST(QuenloTables, PositionsOfOneGainShareTheirCurve) {
  const float sets[][4] = {{1, 1, 1, 1}, {1.5f, 1, 1, 1.5f}, {0.8f, 1.2f, 1.2f, 2.0f}};
  for (const auto& gains : sets) {
    ToneTables t;
    ASSERT_TRUE(SizeToneTables(14, 12, gains, true, &t));
    FillToneTables(&t, 0, 1);
    for (int k = 0; k < 4; ++k) {
      const float alone[4] = {gains[k], gains[k], gains[k], gains[k]};
      ToneTables single;
      ASSERT_TRUE(BuildToneTables(14, 12, alone, &single));
      EXPECT_EQ(Entries(t.pu16FwdLut[k], 16384), Entries(single.pu16FwdLut[0], 16384)) << k;
      EXPECT_EQ(Entries(t.pu16InvLut[k], 65536), Entries(single.pu16InvLut[0], 65536)) << k;
      for (uint32_t e = 0; e < 16384; ++e) {
        ASSERT_EQ(t.pu16FwdLut[k][e], static_cast<uint16_t>(t.pfFwdLut[k][e] * 65535.0f)) << e;
      }
    }
  }
}

TEST(QuenloNoise, FixedUniformPattern) {
  std::vector<float> a(512 * 512), b(512 * 512);
  FillNoise(a.data(), static_cast<int32_t>(a.size()));
  FillNoise(b.data(), static_cast<int32_t>(b.size()));
  EXPECT_EQ(a, b);
  const double mean = std::accumulate(a.begin(), a.end(), 0.0) / a.size();
  EXPECT_NEAR(mean, 0.0, 2e-5);
  double var = 0;
  for (float v : a) {
    ASSERT_LE(std::abs(v), kNoiseAmplitude);
    var += v * v;
  }
  // A uniform spread over +-A has variance A^2 / 3.
  EXPECT_NEAR(var / a.size(), kNoiseAmplitude * kNoiseAmplitude / 3, 1e-8);
}

TEST(QuenloPack, ShiftsAndColourPreservingMirrors) {
  constexpr int32_t w = 10, h = 8;
  std::vector<uint16_t> frame(w * h);
  std::iota(frame.begin(), frame.end(), uint16_t{0});
  struct Case {
    uint32_t code;
    int32_t xo, yo;
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 0, 0}, Case{2, 1, 0}, Case{3, 0, 1}}) {
    // A work frame padded by far more than the frame: every sample is still one of the
    // frame's, of the same colour.
    constexpr int32_t dw = 240, dh = 230;
    std::vector<uint16_t> dst(dw * dh, 0xFFFF);
    Quenlo_PackInput(frame.data(), dst.data(), c.code, w, h, w, dw, dh);
    for (int32_t r = 0; r < dh; ++r) {
      for (int32_t col = 0; col < dw; ++col) {
        const uint16_t v = dst[r * dw + col];
        ASSERT_LT(v, w * h) << r << " " << col;
        const int32_t src_r = v / w - c.yo, src_c = v % w - c.xo;
        ASSERT_EQ(src_r % 2, r % 2) << c.code;
        ASSERT_EQ(src_c % 2, col % 2) << c.code;
        if (r < h - c.yo && col < w - c.xo) {
          ASSERT_EQ(v, frame[(r + c.yo) * w + col + c.xo]);
        }
      }
    }
    // The first mirrored column and row repeat the ones two before the edge.
    const int32_t cols = w - c.xo, rows = h - c.yo;
    EXPECT_EQ(dst[cols], dst[cols - 2]);
    EXPECT_EQ(dst[rows * dw], dst[(rows - 2) * dw]);
  }
}

}  // namespace
}  // namespace dl::quenlo
