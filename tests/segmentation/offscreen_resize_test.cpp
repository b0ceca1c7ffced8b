/*
 * Checks the bilinear and box image resizers against arithmetic written out in the test. Bilinear
 * results are compared byte for byte with a slow per-pixel formula, PlainBilinear, which takes its
 * sample positions from PlainGrid; box results are compared with hand-worked means or single
 * source pixels. Seeded random bytes, ramps and constants make the inputs reproducible. Several
 * tests end with calls that must be refused with a negative status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "segmentation/image_turns.h"
#include "segmentation/offscreen_bilinear.h"
#include "segmentation/offscreen_box.h"

namespace {

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// The centre-aligned grid, written out per sample.
struct PlainTap {
  int t0, t1, w;
};
// Maps the centre of destination sample i back to a source axis of s samples; w is the share of t1
// in 256ths. For 4 to 8 and i = 2: scale 0.5, m = 1.25, f = 0.75, so t0 = 0, t1 = trunc(1.75) = 1
// and w = 192.
PlainTap PlainGrid(int s, int d, int i) {
  const float scale = static_cast<float>(s) / static_cast<float>(d);
  const float m = scale * (static_cast<float>(i) + 0.5f);
  const float f = m - 0.5f;
  const int t0 = static_cast<int>(std::max(f, 0.0f));
  // m + 0.5 is f + 1, so t1 is the next index, held to s - 1 at the far end. Where f is negative,
  // as -0.25 at i = 0 of 4 to 8, both taps are 0 and the weight of 64 changes nothing.
  return {t0, static_cast<int>(std::min(m + 0.5f, static_cast<float>(s - 1))),
          static_cast<int>(std::fabs(f - static_cast<float>(t0)) * 256.0f)};
}

// Column weights are applied first, then row weights. Each pair adds up to 256, so the sum carries
// a factor of 65536, which the shift by 16 removes, truncating rather than rounding.
uint8_t PlainBilinear(const uint8_t* src, int pitch, int sw, int sh, int dw, int dh, int i, int j) {
  const PlainTap x = PlainGrid(sw, dw, i), y = PlainGrid(sh, dh, j);
  auto p = [&](int r, int c) { return int64_t{src[r * pitch + c]}; };
  const int64_t top = (256 - x.w) * p(y.t0, x.t0) + x.w * p(y.t0, x.t1);
  const int64_t bottom = (256 - x.w) * p(y.t1, x.t0) + x.w * p(y.t1, x.t1);
  return static_cast<uint8_t>(((256 - y.w) * top + y.w * bottom) >> 16);
}

TEST(OffscreenResize, GrayBilinearEqualsPlainFormula) {
  struct Case {
    int sw, sh, dw, dh;
  };
  for (const Case& k : {Case{7, 5, 7, 5}, Case{8, 8, 4, 4}, Case{4, 4, 8, 8}, Case{1920, 9, 512, 3},
                        Case{33, 17, 65, 41}, Case{1, 1, 3, 2}}) {
    const int spitch = k.sw + 5, dpitch = k.dw + 3;
    const std::vector<uint8_t> src = Random(spitch * k.sh, k.sw + k.dw);
    std::vector<uint8_t> work(kMurvelGrayWorkPerColumn * k.dw), dst(dpitch * k.dh);
    ASSERT_EQ(MurvelImg_ResizeGrayBilinear(work.data(), static_cast<int>(work.size()), src.data(),
                                           k.sw, k.sh, spitch, dst.data(), k.dw, k.dh, dpitch),
              0);
    for (int j = 0; j < k.dh; ++j)
      for (int i = 0; i < k.dw; ++i)
        ASSERT_EQ(dst[j * dpitch + i],
                  PlainBilinear(src.data(), spitch, k.sw, k.sh, k.dw, k.dh, i, j))
            << k.sw << "->" << k.dw << " at " << i << "," << j;
    if (k.sw == k.dw && k.sh == k.dh) {  // an equal size copies
      for (int j = 0; j < k.dh; ++j) {
        EXPECT_TRUE(std::equal(src.begin() + j * spitch, src.begin() + j * spitch + k.sw,
                               dst.begin() + j * dpitch));
      }
    }
  }
  // Worked by hand: 4 columns to 8.
  const std::vector<PlainTap> expected = {{0, 0, 64},  {0, 1, 64}, {0, 1, 192}, {1, 2, 64},
                                          {1, 2, 192}, {2, 3, 64}, {2, 3, 192}, {3, 3, 64}};
  // With one source row the vertical weights add up to 256, hence the factor 256 in the expected
  // value. Output 2 is (64 x 0 + 192 x 100) x 256 >> 16 = 75, output 6 is (64 x 200 + 192 x 40) x
  // 256 >> 16 = 80.
  const std::vector<uint8_t> row = {0, 100, 200, 40};
  std::vector<uint8_t> work(80), out(8);
  ASSERT_EQ(MurvelImg_ResizeGrayBilinear(work.data(), 80, row.data(), 4, 1, 4, out.data(), 8, 1, 8),
            0);
  for (int i = 0; i < 8; ++i) {
    const PlainTap& t = expected[i];
    EXPECT_EQ(out[i], ((256 - t.w) * row[t.t0] + t.w * row[t.t1]) * 256 >> 16) << i;
  }
  EXPECT_EQ(MurvelImg_ResizeGrayBilinear(work.data(), 79, row.data(), 4, 1, 4, out.data(), 8, 1, 8),
            -2);
}

TEST(OffscreenResize, TwoPlaneBilinearUsesEachPlanesPitch) {
  for (auto [sw, sh, dw, dh] : {std::tuple{64, 32, 32, 16}, {40, 30, 16, 8}, {2000, 8, 48, 4}}) {
    const int luma_pitch = sw + 4, chroma_pitch = sw + 36;
    std::vector<uint8_t> luma = Random(luma_pitch * sh, sw),
                         chroma = Random(chroma_pitch * sh / 2, sh);
    const int dluma = dw + 2, dchroma = dw + 10;
    std::vector<uint8_t> out_luma(dluma * dh), out_chroma(dchroma * dh / 2);
    PixdOffscreen src{
        kMurvelFormatNv21, sw, sh, {luma.data(), chroma.data()}, {luma_pitch, chroma_pitch}};
    PixdOffscreen dst{
        kMurvelFormatNv21, dw, dh, {out_luma.data(), out_chroma.data()}, {dluma, dchroma}};
    std::vector<uint8_t> work(kMurvelTwoPlaneWorkPerColumn * dw);
    ASSERT_EQ(
        MurvelImg_ResizeTwoPlaneBilinear(work.data(), static_cast<int>(work.size()), &src, &dst),
        0);
    for (int j = 0; j < dh; ++j)
      for (int i = 0; i < dw; ++i)
        ASSERT_EQ(out_luma[j * dluma + i],
                  PlainBilinear(luma.data(), luma_pitch, sw, sh, dw, dh, i, j));
    // Chroma is not blended: each destination pair copies the source pair that holds the upper
    // left tap of luma pixel (2k, 2r).
    for (int r = 0; r < dh / 2; ++r)
      for (int k = 0; k < dw / 2; ++k) {
        const int source_row = PlainGrid(sh, dh, 2 * r).t0 >> 1;
        // Clearing the low bit lands on the first byte of a pair, so the two chroma bytes keep
        // their order. For 40 to 16 and k = 1, m = 6.25 and t0 = 5, which gives q = 4.
        const int q = PlainGrid(sw, dw, 2 * k).t0 & ~1;
        ASSERT_EQ(out_chroma[r * dchroma + 2 * k], chroma[source_row * chroma_pitch + q]);
        ASSERT_EQ(out_chroma[r * dchroma + 2 * k + 1], chroma[source_row * chroma_pitch + q + 1]);
      }
  }
  uint8_t plane[64] = {};
  std::vector<uint8_t> work(18 * 16);
  PixdOffscreen src{kMurvelFormatNv12, 32, 4, {plane, plane}, {0, 0}};
  PixdOffscreen narrow{kMurvelFormatNv12, 15, 4, {plane, plane}, {0, 0}};
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBilinear(work.data(), 18 * 16, &src, &narrow), -2);
  PixdOffscreen flat{kMurvelFormatNv12, 16, 0, {plane, plane}, {0, 0}};
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBilinear(work.data(), 18 * 16, &src, &flat), 0);
  PixdOffscreen fine{kMurvelFormatNv12, 16, 2, {plane, plane}, {16, 16}};
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBilinear(work.data(), 18 * 16 - 1, &src, &fine), -2);
  // The full work size is passed again below, so the null chroma plane is what earns the separate
  // status -1.
  fine.ppu8Plane[1] = nullptr;
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBilinear(work.data(), 18 * 16, &src, &fine), -1);
}

TEST(OffscreenResize, TwoPlaneBoxWorkedByHand) {
  // 8 x 8 to 4 x 4: cells start at 1, 3, 5, 7 and end at 8.
  std::vector<uint8_t> luma(64), chroma(8 * 4 + 8 * 4);
  // Each luma byte holds its own index, row x 8 + column, so cell 0 over rows and columns 1 and 2
  // averages 9, 10, 17 and 18 to 13. The last cell is the single pixel 63.
  for (int i = 0; i < 64; ++i) luma[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; ++i) chroma[i] = static_cast<uint8_t>(3 * i);
  std::vector<uint8_t> out_luma(16), out_chroma(4 * 2 + 4 * 2, 0);
  PixdOffscreen src{kMurvelFormatNv21, 8, 8, {luma.data(), chroma.data()}, {8, 16}};
  PixdOffscreen dst{kMurvelFormatNv21, 4, 4, {out_luma.data(), out_chroma.data()}, {4, 4}};
  ASSERT_EQ(MurvelImg_ResizeTwoPlaneBox(&src, &dst), 0);
  EXPECT_EQ(out_luma[0], (9 + 10 + 17 + 18) / 4);
  EXPECT_EQ(out_luma[15], 63);
  // Pair 0 of chroma row 0: source pairs 0 and 1 of row 0 (chroma pitch 16).
  EXPECT_EQ(out_chroma[0], (0 + 6) / 2);
  EXPECT_EQ(out_chroma[1], (3 + 9) / 2);
  // Chroma row 1 from source chroma row 2 (luma cell rows 5 and 6).
  EXPECT_EQ(out_chroma[4], (3 * 32 + 3 * 34) / 2);

  PixdOffscreen nv12 = src;
  nv12.u32PixelArrayFormat = kMurvelFormatNv12;
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBox(&nv12, &dst), -2);
  PixdOffscreen wide = dst;
  wide.i32Width = 8;
  EXPECT_EQ(MurvelImg_ResizeTwoPlaneBox(&src, &wide), -2);
}

TEST(OffscreenResize, TwoPlaneBoxReciprocalRuleOnLargeCells) {
  // Cells of 10 x 11 = 110 ones: the single-precision reciprocal gives 0; the smaller cells of
  // the last column and row (99, 100, 90 pixels) give 1.
  const int sw = 400, sh = 440, dw = 40, dh = 40;
  // With planes of ones the exact mean is 1, so a product just short of 1 shows up as a truncated
  // 0. The last column starts at 39 x 10 + 1 = 391 and keeps 9 columns; the last row starts at 430
  // and keeps 10 rows.
  std::vector<uint8_t> luma(sw * sh, 1), chroma(sw * sh / 2, 1);
  std::vector<uint8_t> out_luma(dw * dh), out_chroma(dw * dh / 2);
  PixdOffscreen src{kMurvelFormatNv21, sw, sh, {luma.data(), chroma.data()}, {sw, sw}};
  PixdOffscreen dst{kMurvelFormatNv21, dw, dh, {out_luma.data(), out_chroma.data()}, {dw, dw}};
  ASSERT_EQ(MurvelImg_ResizeTwoPlaneBox(&src, &dst), 0);
  for (int j = 0; j < dh; ++j)
    for (int i = 0; i < dw; ++i)
      ASSERT_EQ(out_luma[j * dw + i], (i == dw - 1 || j == dh - 1) ? 1 : 0) << i << "," << j;
}

TEST(OffscreenResize, BgrBoxLeavesNoEmptyCellBlack) {
  // Equal width and a taller destination: the offset start leaves cells without source
  // pixels, which take the nearest pixel instead of 0.
  const int sw = 6, sh = 4, dw = 6, dh = 7;
  const std::vector<uint8_t> src_bytes = Random(3 * sw * sh, 3);
  std::vector<uint8_t> out(3 * dw * dh, 0);
  PixdOffscreen src{kMurvelFormatBgr, sw, sh, {const_cast<uint8_t*>(src_bytes.data())}, {3 * sw}};
  PixdOffscreen dst{kMurvelFormatBgr, dw, dh, {out.data()}, {3 * dw}};
  ASSERT_EQ(MurvelImg_ResizeBgrBox(&src, &dst), 0);
  // The source rows expected for j = 0 to 6 are 1, 1, 2, 2, 3, 3, 3. Cell 0 runs from edge 1 to
  // edge 1 and is empty, as is cell 6 from 4 to 4; both still take a pixel.
  for (int j = 0; j < dh; ++j) {
    // Row cells: edges trunc(j x 4 / 7) + 1, the last limited to 4.
    const int r = std::min(static_cast<int>(j * (4.0 / 7)) + 1, sh - 1);
    for (int i = 0; i < dw; ++i) {
      const int c = std::min(i + 1, sw - 1);
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_EQ(out[3 * (j * dw + i) + ch], src_bytes[3 * (r * sw + c) + ch]) << i << "," << j;
    }
  }
  // Equal width was accepted above, a wider destination is not. The buffer still has rows of 6
  // pixels, so the refusal has to come before any write.
  PixdOffscreen wider = dst;
  wider.i32Width = 7;
  EXPECT_EQ(MurvelImg_ResizeBgrBox(&src, &wider), -2);
}

TEST(OffscreenResize, BgrBoxMeansEveryColumnOfWideCells) {
  const int sw = 200, sh = 40, dw = 10, dh = 2;
  const std::vector<uint8_t> src_bytes = Random(3 * sw * sh, 9);
  std::vector<uint8_t> out(3 * dw * dh);
  PixdOffscreen src{kMurvelFormatBgr, sw, sh, {const_cast<uint8_t*>(src_bytes.data())}, {3 * sw}};
  PixdOffscreen dst{kMurvelFormatBgr, dw, dh, {out.data()}, {3 * dw}};
  ASSERT_EQ(MurvelImg_ResizeBgrBox(&src, &dst), 0);
  for (int j = 0; j < dh; ++j)
    for (int i = 0; i < dw; ++i)
      for (int ch = 0; ch < 3; ++ch) {
        // Cells start one past a multiple of 20, so source row 0 and column 0 belong to none, and
        // the last cell is cut to 19: column cell 9 covers 181 to 199.
        const int c0 = i * 20 + 1, c1 = std::min(i * 20 + 21, sw);
        const int r0 = j * 20 + 1, r1 = std::min(j * 20 + 21, sh);
        double sum = 0;
        for (int r = r0; r < r1; ++r)
          for (int c = c0; c < c1; ++c) sum += src_bytes[3 * (r * sw + c) + ch];
        ASSERT_EQ(out[3 * (j * dw + i) + ch],
                  static_cast<int>(std::floor(sum / ((r1 - r0) * (c1 - c0)))));
      }
}

}  // namespace
