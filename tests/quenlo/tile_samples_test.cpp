// The tile steps against plain per-sample loops, on tiles of a small frame that show every part
// of a row: a tile with bands on all four sides, clipped tiles at the frame's edges, and widths
// that leave a vector's tail. Outputs near 0 and 1 meet the noise, so that both clamps act.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quenlo/htp_path.h"
#include "quenlo/tile_samples.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

constexpr int32_t kW = 2 * 70, kH = 2 * 56;  // samples
constexpr int32_t kTileH = 24, kTileW = 21;  // quads
constexpr int32_t kOverlapY = 6, kOverlapX = 5;

struct Fixture {
  std::vector<uint16_t> packed, result;
  std::vector<float> noise, ramp_y, ramp_x;
  ToneTables tables;
  TileFrame frame{};

  Fixture() : packed(size_t(kW) * kH), result(packed.size()) {
    std::mt19937 rng(7);
    // Some samples above the 14-bit range: read as the largest.
    for (auto& v : packed) v = static_cast<uint16_t>(rng() % 17000);
    for (auto& v : result) v = static_cast<uint16_t>(rng() % 30000);
    noise.resize(size_t(kTileH) * kTileW);
    FillNoise(noise.data(), static_cast<int32_t>(noise.size()));
    ramp_y.resize(kOverlapY);
    ramp_x.resize(kOverlapX);
    FillRamp(ramp_y.data(), kOverlapY);
    FillRamp(ramp_x.data(), kOverlapX);
    // A gain per position, so that a position read through another's table shows.
    const float gains[4] = {1.6f, 1.0f, 1.2f, 0.7f};
    EXPECT_TRUE(SizeToneTables(14, 14, gains, true, &tables));
    FillToneTables(&tables, 0, 1);
    frame = {packed.data(), result.data(), noise.data(), ramp_y.data(), ramp_x.data(), kW,
             kTileH,        kTileW};
  }
};

// {y0, x0, th, tw, top, bottom, left, right}, in quads of the 56 x 70 quad frame.
constexpr TileRect kRects[] = {
    {0, 0, kTileH, kTileW, 0, kOverlapY, 0, kOverlapX},                    // first tile
    {18, 16, kTileH, kTileW, kOverlapY, kOverlapY, kOverlapX, kOverlapX},  // bands all round
    {36, 48, 20, 22 - 5, kOverlapY, 0, kOverlapX, 0},                      // clipped corner
    {36, 0, 20, kTileW, kOverlapY, 0, 0, kOverlapX},                       // clipped bottom
    {18, 64, kTileH, 6, kOverlapY, kOverlapY, kOverlapX, 0},               // a sliver of a tile
    {50, 64, 3, 6, kOverlapY, 0, kOverlapX, kOverlapX},  // bands wider than the tile
};

int64_t SampleAt(const TileRect& r, int32_t i, int32_t j, int k) {
  return int64_t{2} * (r.y0 + i) * kW + 2 * (r.x0 + j) + (k & 1) + (k >> 1) * kW;
}

// Band weight in one direction, as the blending rule states it.
float Weight(const std::vector<float>& ramp, int32_t at, int32_t before, int32_t after,
             int32_t extent) {
  float w = 1.0f;
  if (at < before) w = 1.0f - ramp[at];
  if (at >= extent - after) w = ramp[at - (extent - after)];
  return w;
}

// The blend of one sample whose network value is `value`, into `result`.
void PlainBlend(const Fixture& f, const TileRect& r, int32_t i, int32_t j, int k, float value,
                std::vector<uint16_t>& result) {
  float v = f.noise[size_t(i) * kTileW + j] + value;
  if (std::isnan(v)) v = 0.0f;
  v = std::clamp(v, 0.0f, 1.0f);
  const uint16_t o = f.tables.pu16InvLut[k][static_cast<uint32_t>(v * 65535.0f)];
  uint16_t& sample = result[SampleAt(r, i, j, k)];
  const bool interior = i >= r.top && i < r.th - r.bottom && j >= r.left && j < r.tw - r.right;
  if (interior) {
    sample = o;
    return;
  }
  const float wy = Weight(f.ramp_y, i, r.top, r.bottom, r.th);
  const float wx = Weight(f.ramp_x, j, r.left, r.right, r.tw);
  const uint32_t add = static_cast<uint32_t>(wy * wx * static_cast<float>(o));
  sample = static_cast<uint16_t>(std::min<uint32_t>(sample + add, 65535));
}

std::vector<uint16_t> NetworkTile(std::mt19937& rng) {
  std::vector<uint16_t> out(size_t(kTileH) * kTileW * 4);
  for (auto& v : out) {
    const uint32_t pick = rng() % 3;
    v = static_cast<uint16_t>(pick == 0 ? rng() % 160 : pick == 1 ? 65535 - rng() % 160 : rng());
  }
  return out;
}

TEST(QuenloTileSamples, PackTileMatchesAPlainLoop) {
  Fixture f;
  for (const TileRect& r : kRects) {
    std::vector<uint16_t> in(size_t(kTileH) * kTileW * 4, 0xAAAA);
    PackTile(f.frame, f.tables, r, in.data());
    for (int32_t i = 0; i < kTileH; ++i)
      for (int32_t j = 0; j < kTileW; ++j)
        for (int k = 0; k < 4; ++k) {
          const bool inside = i < r.th && j < r.tw;
          const uint16_t expected =
              inside ? f.tables.Forward(k, f.packed[SampleAt(r, i, j, k)]) : uint16_t{0};
          ASSERT_EQ(in[(size_t(i) * kTileW + j) * 4 + k], expected)
              << "tile at " << r.y0 << "," << r.x0 << " quad " << i << "," << j << " k " << k;
        }
  }
}

TEST(QuenloTileSamples, PackPlanesMatchesAPlainLoop) {
  Fixture f;
  const size_t plane = size_t(kTileH) * kTileW;
  for (const TileRect& r : kRects) {
    std::vector<float> planes(plane * 4, -1.0f);
    PackPlanes(f.frame, f.tables, r, planes.data());
    for (int k = 0; k < 4; ++k)
      for (int32_t i = 0; i < kTileH; ++i)
        for (int32_t j = 0; j < kTileW; ++j) {
          const bool inside = i < r.th && j < r.tw;
          const float expected =
              inside
                  ? f.tables.pfFwdLut[k][std::min<uint16_t>(f.packed[SampleAt(r, i, j, k)], 16383)]
                  : 0.0f;
          ASSERT_EQ(planes[k * plane + size_t(i) * kTileW + j], expected)
              << "tile at " << r.y0 << "," << r.x0 << " quad " << i << "," << j << " k " << k;
        }
  }
}

// Each tile blended into a result frame that already holds values, so that the interior's
// overwrite and the bands' additions both show; the rest of the frame is untouched.
TEST(QuenloTileSamples, BlendsMatchAPlainLoop) {
  std::mt19937 rng(11);
  for (const bool planar : {false, true}) {
    for (const TileRect& r : kRects) {
      Fixture f;
      std::vector<uint16_t> expected = f.result;
      const std::vector<uint16_t> out = NetworkTile(rng);
      const size_t plane = size_t(kTileH) * kTileW;
      std::vector<float> planes(plane * 4);
      for (int k = 0; k < 4; ++k)
        for (size_t q = 0; q < plane; ++q) planes[k * plane + q] = out[q * 4 + k] / 65535.0f;
      // Values past both ends and a NaN, as an engine may give.
      planes[3] = -0.5f;
      planes[plane + 1] = 1.5f;
      planes[2 * plane + 2] = std::numeric_limits<float>::quiet_NaN();
      for (int32_t i = 0; i < r.th; ++i)
        for (int32_t j = 0; j < r.tw; ++j)
          for (int k = 0; k < 4; ++k) {
            const size_t q = size_t(i) * kTileW + j;
            const float value = planar ? planes[k * plane + q] : out[q * 4 + k] / 65535.0f;
            PlainBlend(f, r, i, j, k, value, expected);
          }
      if (planar) {
        BlendPlanes(f.frame, f.tables, r, planes.data());
      } else {
        BlendTile(f.frame, f.tables, r, out.data());
      }
      for (size_t s = 0; s < expected.size(); ++s) {
        ASSERT_EQ(f.result[s], expected[s])
            << (planar ? "planes" : "tile") << " at " << r.y0 << "," << r.x0 << ": sample row "
            << s / kW << " column " << s % kW;
      }
    }
  }
}

}  // namespace
}  // namespace dl::quenlo
