// The RAW tone path: flat input stays flat, texture gains contrast, bad layouts are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/bayer.h"
#include "tarsel/raw_tone.h"
#include "tarsel/tarsel.h"

namespace dl::tarsel {
namespace {

struct Plane {
  int w, h;
  uint32_t code;
  std::vector<uint16_t> px;
  PixdOffscreen Record() { return {code, w, h, {reinterpret_cast<uint8_t*>(px.data())}, {2 * w}}; }
};

constexpr float kGains[4] = {1, 1, 1, 1};
constexpr int32_t kBlack[4] = {0, 0, 0, 0};
constexpr uint32_t kWhite[4] = {4095, 4095, 4095, 4095};

int32_t Tone(Plane& src, Plane& dst, int strength, const uint32_t* white = kWhite,
             const int32_t* black = kBlack, int32_t region = 1) {
  PixdOffscreen s = src.Record(), d = dst.Record();
  return tarsel_raw_tone(nullptr, &s, &d, strength, strength, 92, kGains, black, white, 92, 64, 128,
                         0, region, 1.0f);
}

TEST(TarselRawTone, FlatInputStaysFlat) {
  struct Case {
    int depth, w, h, value, expected;
  };
  // The 12-bit working depth rounds 10-bit codes up by one and sets the two low 14-bit bits to 2.
  for (const Case& c : {Case{10, 128, 128, 300, 301}, Case{10, 300, 200, 1023, 1023},
                        Case{12, 1004, 756, 2000, 2000}, Case{14, 260, 390, 8000, 8002}}) {
    for (BayerPattern p : {BayerPattern::kRggb, BayerPattern::kGbrg}) {
      Plane src{c.w, c.h, *EncodeRawFormat(c.depth, p),
                std::vector<uint16_t>(size_t(c.w) * c.h, uint16_t(c.value))};
      Plane dst{c.w, c.h, src.code, std::vector<uint16_t>(src.px.size(), 0)};
      ASSERT_EQ(Tone(src, dst, 40), 0);
      for (size_t i = 0; i < dst.px.size(); ++i)
        ASSERT_EQ(dst.px[i], c.expected)
            << c.depth << "-bit " << c.w << " x " << c.h << " at " << i;
    }
  }
}

TEST(TarselRawTone, TextureGainsContrastWithinItsLimit) {
  const int w = 384, h = 256;
  Plane src{w, h, *EncodeRawFormat(12, BayerPattern::kRggb), std::vector<uint16_t>(size_t(w) * h)};
  // Dark checks of 8 x 8 pixels around level 400.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src.px[size_t(y) * w + x] = ((x / 8 + y / 8) & 1) ? 440 : 360;
  Plane dst{w, h, src.code, std::vector<uint16_t>(src.px.size(), 0)};
  for (int strength : {40, 120}) {  // 120 would wrap the 8-bit strengths if not held
    ASSERT_EQ(Tone(src, dst, strength), 0);
    double before = 0, after = 0;
    for (size_t i = 0; i < src.px.size(); ++i) {
      before += std::abs(src.px[i] - 400);
      after += std::abs(dst.px[i] - 400);
      ASSERT_LE(std::abs(dst.px[i] - src.px[i]), 150) << i;  // the detail limit at gain 1
    }
    EXPECT_GT(after, 1.1 * before) << strength;
  }
}

// Turned by 180 degrees an RGGB frame is a BGGR one, its positions' levels swapped: red with
// blue, one green with the other. Without regions the pass has the same symmetry, so the levels
// must be taken at the green whatever the pattern.
TEST(TarselRawTone, BggrTakesItsLevelsAtTheGreen) {
  const int w = 256, h = 256;
  Plane rggb{w, h, *EncodeRawFormat(12, BayerPattern::kRggb), std::vector<uint16_t>(size_t(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rggb.px[size_t(y) * w + x] = static_cast<uint16_t>(200 + 150 * ((x / 6 + y / 10) % 3) + x);
  Plane bggr{w, h, *EncodeRawFormat(12, BayerPattern::kBggr),
             std::vector<uint16_t>(rggb.px.rbegin(), rggb.px.rend())};
  const int32_t black_rggb[4] = {60, 160, 160, 20}, black_bggr[4] = {20, 160, 160, 60};
  const uint32_t white_rggb[4] = {4000, 3900, 3900, 4095}, white_bggr[4] = {4095, 3900, 3900, 4000};
  Plane out_rggb{w, h, rggb.code, std::vector<uint16_t>(rggb.px.size())};
  Plane out_bggr{w, h, bggr.code, std::vector<uint16_t>(rggb.px.size())};
  ASSERT_EQ(Tone(rggb, out_rggb, 60, white_rggb, black_rggb, 0), 0);
  ASSERT_EQ(Tone(bggr, out_bggr, 60, white_bggr, black_bggr, 0), 0);
  EXPECT_TRUE(std::equal(out_rggb.px.begin(), out_rggb.px.end(), out_bggr.px.rbegin()));
  EXPECT_FALSE(out_rggb.px == rggb.px);
}

// A frame 1016 wide has its central rectangle's left side at L = 127: in the first tile (origin
// x = -4) the left band runs from 67 to 131 samples, quads 33 to 65, past the tile's 128 samples.
// Its strengths ramp from the border table to the centre table across exactly those quads.
// Texture: every quad with even coordinates has its first green 138 above and its second green
// 138 below its level, so its luma is unchanged, and that green departs from its same-colour
// neighbourhood by exactly 128: the detail step adds the quad's strength S itself to it.
TEST(TarselRawTone, LeftBandRampsUpToTheCentralRectangle) {
  const int w = 1016, h = 768, qy = 96;  // qy: a quad row of a left-edge tile, not a corner one
  Plane src{w, h, *EncodeRawFormat(12, BayerPattern::kRggb),
            std::vector<uint16_t>(size_t(w) * h, 300)};
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      for (int k = 0; k < 4; ++k) src.px[size_t(y + (k >> 1)) * w + x + (k & 1)] = 306;
      src.px[size_t(y) * w + x + 1] += 138;
      src.px[size_t(y + 1) * w + x] -= 138;
    }
  Plane dst{w, h, src.code, std::vector<uint16_t>(src.px.size())};
  ASSERT_EQ(Tone(src, dst, 100), 0);
  // S of the image quad (qx, qy), read at its first green.
  auto strength = [&](int qx) {
    const size_t at = size_t(2 * qy) * w + 2 * qx + 1;
    return int(dst.px[at]) - int(src.px[at]);
  };
  const int border = strength(30), centre = strength(64);  // tile quads 32 and 66
  ASSERT_GT(border, 0);
  ASSERT_GT(centre - border, 64);  // enough for every step of the ramp to show
  for (int qx = 30; qx <= 64; qx += 2) {
    const float t = std::clamp(float(qx + 2 - 33) / 32.0f, 0.0f, 1.0f), share = 1 - t;
    EXPECT_EQ(strength(qx), int((1 - share) * float(centre) + share * float(border))) << qx;
  }
}

TEST(TarselRawTone, RefusesBadLayouts) {
  Plane ok{256, 256, *EncodeRawFormat(10, BayerPattern::kRggb),
           std::vector<uint16_t>(256 * 256, 100)};
  Plane narrow{127, 256, ok.code, std::vector<uint16_t>(127 * 256)};
  Plane other{256, 256, *EncodeRawFormat(12, BayerPattern::kRggb), ok.px};
  Plane deep{256, 256, *EncodeRawFormat(16, BayerPattern::kRggb), ok.px};
  Plane huge{128 * 101, 128 * 50, ok.code, {}};
  huge.px.resize(size_t(huge.w) * huge.h);
  Plane dst = ok;
  const uint32_t too_white[4] = {4095, 4096, 4095, 4095};
  EXPECT_EQ(Tone(narrow, narrow, 40), kTarselBadArgument);
  // Odd sizes would shift the Bayer phase of the last tiles, which end at the frame's edge.
  for (auto [w, h] : {std::pair{257, 256}, std::pair{256, 255}}) {
    Plane odd{w, h, ok.code, std::vector<uint16_t>(size_t(w) * h, 100)};
    EXPECT_EQ(Tone(odd, odd, 40), kTarselBadArgument) << w << " x " << h;
  }
  EXPECT_EQ(Tone(ok, other, 40), kTarselBadArgument);
  EXPECT_EQ(Tone(deep, deep, 40), kTarselBadFormat);
  EXPECT_EQ(Tone(huge, huge, 40), kTarselBadArgument);
  EXPECT_EQ(Tone(ok, dst, 40, too_white), kTarselBadArgument);
  EXPECT_EQ(Tone(ok, dst, 40), 0);
}

}  // namespace
}  // namespace dl::tarsel
