// Reduction by pixel format: sizes, the RAW kernels' closed forms, and the YUV taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tarsel/handle.h"
#include "tarsel/resample.h"
#include "tarsel/tone_ops.h"

namespace dl::tarsel {
namespace {

// A constant-valued 16-bit frame with its record. rec points into px, so a copied Raw would still
// describe the original's samples; the pitch counts bytes, two per sample.
struct Raw {
  std::vector<uint16_t> px;
  PixdOffscreen rec{};
  Raw(int w, int h, uint32_t format, uint16_t v) : px(static_cast<size_t>(w) * h, v) {
    rec.u32PixelArrayFormat = format;
    rec.i32Width = w;
    rec.i32Height = h;
    rec.ppu8Plane[0] = reinterpret_cast<uint8_t*>(px.data());
    rec.pi32Pitch[0] = 2 * w;
  }
};

// A three-plane 8-bit destination, its planes packed one after another, so sample i of plane k is
// px[k * w * h + i]. The fill of 77 marks bytes that no call has written.
struct Small {
  std::vector<uint8_t> px;
  PixdOffscreen rec{};
  Small(int w, int h) : px(3 * static_cast<size_t>(w) * h, 77) {
    rec.u32PixelArrayFormat = 0x604;
    rec.i32Width = w;
    rec.i32Height = h;
    for (int k = 0; k < 3; ++k) {
      rec.ppu8Plane[k] = px.data() + k * static_cast<size_t>(w) * h;
      rec.pi32Pitch[k] = w;
    }
  }
  // w and h must be the constructor's, since they locate the plane inside px.
  int Count(int plane, uint8_t v, int w, int h) const {
    return static_cast<int>(
        std::count(px.begin() + plane * w * h, px.begin() + (plane + 1) * w * h, v));
  }
};

TarselResampleParam Params(uint32_t black, float digital = 1.0f) {
  return {{black, black, black, black}, {1024, 1024, 1024, 1024}, digital};
}

TEST(TarselResample, SizesAndRefusals) {
  // 41 x 33 at factor 4 is cut to 40 x 32: 10 x 8 outputs, the rest of the destination untouched.
  Raw src(41, 33, PIXD_PAF_RAW10_RGGB, 64);
  Small dst(12, 10);
  ASSERT_EQ(tarsel_resample(src.rec, dst.rec, nullptr, nullptr, 4, Params(64), 0, 64), 0);
  EXPECT_EQ(dst.Count(0, 0, 12, 10), 80);  // black in, black out
  EXPECT_EQ(dst.Count(0, 77, 12, 10), 120 - 80);
  // One destination serves all three calls below, so the single count at the end shows that none
  // of them wrote plane 0. Factor 0 reports 2, while factor 9 and the unhandled source format
  // return 0 and still write nothing.
  Small untouched(12, 10);
  EXPECT_EQ(tarsel_resample(src.rec, untouched.rec, nullptr, nullptr, 0, Params(64), 0, 64), 2);
  EXPECT_EQ(tarsel_resample(src.rec, untouched.rec, nullptr, nullptr, 9, Params(64), 0, 64), 0);
  PixdOffscreen gray = untouched.rec;
  gray.u32PixelArrayFormat = 0x701;
  EXPECT_EQ(tarsel_resample(gray, untouched.rec, nullptr, nullptr, 2, Params(64), 0, 64), 0);
  EXPECT_EQ(untouched.Count(0, 77, 12, 10), 120);
}

TEST(TarselResample, RawKernels) {
  const uint16_t* curve = tarsel_tone_curve_for_mode(0);
  // Factor 2, greens at 1023 over black 64: v = (2046 - 128 + 1) >> 1 = 959.
  Raw bright(8, 8, PIXD_PAF_RAW10_RGGB, 1023);
  Small d2(4, 4);
  ASSERT_EQ(tarsel_resample(bright.rec, d2.rec, nullptr, nullptr, 2, Params(64), 0, 64), 0);
  EXPECT_EQ(d2.px[5], curve[959] >> 6);
  // A gray patch at factor 4 (every depth scaled alike): red and blue at 10 bits, green at the
  // 12-bit scale of its sum.
  for (auto [format, shift] :
       {std::pair{PIXD_PAF_RAW10_RGGB, 0}, std::pair{PIXD_PAF_RAW12_GBRG, 2}}) {
    // Code and black level are shifted together: 264 over 64 at 10 bits, 1056 over 256 at 12, so
    // both depths must give the same output.
    Raw gray(16, 16, format, static_cast<uint16_t>((64 + 200) << shift));
    Small d4(4, 4);
    ASSERT_EQ(tarsel_resample(gray.rec, d4.rec, nullptr, nullptr, 4,
                              Params(static_cast<uint32_t>(64 << shift)), 0, 0),
              0);
    // Green is split over two planes: plane 1 holds its upper bits, plane 2 its low six bits times
    // 4. Here 800 is stored as 12 and 128, and 64 * 12 + 128 / 4 = 800.
    const int G = 64 * d4.px[16] + d4.px[32] / 4;
    EXPECT_EQ(G, std::min(4 * 200, 1023)) << format;
    // The weights add up to about 2^15, so the shift by 21 removes that scale and six more bits,
    // like the >> 6 at factor 2; 1 << 20 rounds to nearest. 64-bit products keep the sum of 16-bit
    // curve values from overflowing.
    const int luma = static_cast<int>(
        (9798LL * curve[200] + 19235LL * curve[800] + 3736LL * curve[200] + (1 << 20)) >> 21);
    EXPECT_EQ(d4.px[0], luma) << format;
  }
  // Digital gain 1.4 acts as 1, 1.5 as 2; factor 8 sums the colours into planes 1 and 2.
  Raw gray(16, 16, PIXD_PAF_RAW10_BGGR, 64 + 100);
  for (auto [gain, factor] : {std::pair{1.4f, 1}, std::pair{1.5f, 2}}) {
    Small d8(2, 2);
    ASSERT_EQ(tarsel_resample(gray.rec, d8.rec, nullptr, nullptr, 8, Params(64, gain), 0, 64), 0);
    // Plane 1 is the high byte and plane 2 the low byte. Gain 1.4 gives 200 + 2 * 400 = 1000,
    // stored as 3 and 232; gain 1.5 gives 400 + 2 * 800 = 2000. Neither reaches a limit.
    EXPECT_EQ(256 * d8.px[4] + d8.px[8],
              std::min(2 * 100 * factor + 2 * std::min(4 * 100 * factor, 1023), 4092))
        << gain;
  }
}

TEST(TarselResample, YuvTaps) {
  const int w = 16, h = 8;
  std::vector<uint8_t> y(w * h), c(w * h / 2);
  for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < c.size(); i += 2) c[i] = 10, c[i + 1] = 200;  // U then V (0x801)
  PixdOffscreen src{};
  src.u32PixelArrayFormat = 0x801;
  src.i32Width = w;
  src.i32Height = h;
  src.ppu8Plane[0] = y.data();
  src.ppu8Plane[1] = c.data();
  src.pi32Pitch[0] = src.pi32Pitch[1] = w;
  Small d(8, 4);
  ASSERT_EQ(tarsel_resample(src, d.rec, nullptr, nullptr, 2, Params(0), 0, 0), 0);
  // (2 + 3 + 18 + 19) >> 2 = 10: the mean of a 2 x 2 block is cut, not rounded to 11.
  EXPECT_EQ(d.px[1], (y[2] + y[3] + y[18] + y[19]) >> 2);
  EXPECT_EQ(d.px[32 + 1], 10);
  EXPECT_EQ(d.px[64 + 1], 200);
  Small one(16, 8);
  ASSERT_EQ(tarsel_resample(src, one.rec, nullptr, nullptr, 1, Params(0), 0, 0), 0);
  EXPECT_EQ(one.px[5], y[5]);
  // At factor 1 the half-size chroma still has to fill a full-size plane, which starts after 128
  // luma bytes.
  EXPECT_EQ(one.px[128 + 5], 10);
}

}  // namespace
}  // namespace dl::tarsel
