// The RAW tone path: flat input stays flat, texture gains contrast, bad layouts are refused.
#include <gtest/gtest.h>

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

int32_t Tone(Plane& src, Plane& dst, int strength, const uint32_t* white = kWhite) {
  PixdOffscreen s = src.Record(), d = dst.Record();
  return tarsel_raw_tone(nullptr, &s, &d, strength, strength, 92, kGains, kBlack, white, 92, 64,
                         128, 0, 1, 1.0f);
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
  EXPECT_EQ(Tone(ok, other, 40), kTarselBadArgument);
  EXPECT_EQ(Tone(deep, deep, 40), kTarselBadFormat);
  EXPECT_EQ(Tone(huge, huge, 40), kTarselBadArgument);
  EXPECT_EQ(Tone(ok, dst, 40, too_white), kTarselBadArgument);
  EXPECT_EQ(Tone(ok, dst, 40), 0);
}

}  // namespace
}  // namespace dl::tarsel
