// Last-frame fusion on 8-bit YUV, its ghost mask, labelling and histogram matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "tarsel/ghost_mask.h"
#include "tarsel/image.h"

namespace dl::tarsel {
namespace {

struct Pic {
  int w, h;
  std::vector<uint8_t> px;
  Pic(int w_, int h_, uint8_t y, uint8_t u, uint8_t v) : w(w_), h(h_), px(3 * w_ * h_) {
    std::fill(px.begin(), px.begin() + w * h, y);
    std::fill(px.begin() + w * h, px.begin() + 2 * w * h, u);
    std::fill(px.begin() + 2 * w * h, px.end(), v);
  }
  uint8_t& At(int k, int x, int y) { return px[k * w * h + y * w + x]; }
  Picture3 View() {
    Picture3 p;
    for (int k = 0; k < 3; ++k) p.p[k] = {px.data() + k * w * h, w, h, w};
    return p;
  }
};

struct Yuv {
  std::vector<uint8_t> y, c;
  PixdOffscreen rec{};
  Yuv(int w, int h, uint8_t luma, uint8_t u, uint8_t v) : y(w * h, luma), c(w * h / 2) {
    for (size_t i = 0; i < c.size(); i += 2) c[i] = v, c[i + 1] = u;  // V first
    rec.u32PixelArrayFormat = 0x802;
    rec.i32Width = w;
    rec.i32Height = h;
    rec.ppu8Plane[0] = y.data();
    rec.ppu8Plane[1] = c.data();
    rec.pi32Pitch[0] = rec.pi32Pitch[1] = w;
  }
};

TEST(TarselLastFrame, HistogramMatchingAtDeciles) {
  uint32_t a[256] = {}, one[256] = {};
  for (int i = 0; i < 256; ++i) a[i] = 1 + (i % 7);
  const int32_t n = std::accumulate(a, a + 256, 0);
  uint8_t t[256];
  tarsel_histogram_match(t, a, a, n);
  int p10 = 255;
  while (p10 > 0 && t[p10 - 1] == t[p10]) --p10;
  for (int i = 0; i < p10; ++i) EXPECT_EQ(t[i], i);
  for (int i = p10; i < 256; ++i) EXPECT_EQ(t[i], p10);
  // One level v: the breakpoints step by one from v on, mapped onto the target's.
  one[100] = 1000;
  tarsel_histogram_match(t, one, one, 1000);
  for (int k = 1; k < 10; ++k) EXPECT_EQ(t[100 + k - 1], 100 + k - 1);
}

TEST(TarselLastFrame, MaskMorphologyAndLabellingPastTwoHundredFiftyFiveBlobs) {
  const int w = 100, h = 60;
  std::vector<uint8_t> m(w * h, 0);
  Plane8 mask{m.data(), w, h, w};
  m[30 * w + 30] = 255;
  for (int y = 10; y < 13; ++y)
    for (int x = 50; x < 53; ++x) m[y * w + x] = 255;
  EXPECT_EQ(tarsel_mask_erode(mask, 1), 9);
  EXPECT_EQ(std::count(m.begin(), m.end(), 255), 1);
  EXPECT_EQ(m[11 * w + 51], 255);  // the 3 x 3 blob's centre
  EXPECT_EQ(tarsel_mask_dilate(mask, 1), 4);
  // 600 separate pixels: one component each, whatever the count.
  std::fill(m.begin(), m.end(), 0);
  for (int y = 0; y < 60; y += 2)
    for (int x = 0; x < 40; x += 2) m[y * w + x] = 255;
  TarselLabeling l;
  ASSERT_TRUE(tarsel_label_create(l, w, h));
  EXPECT_EQ(tarsel_label_run(l, mask, 255), 600);
  // A U shape joins into one component.
  std::fill(m.begin(), m.end(), 0);
  for (int y = 0; y < 10; ++y) m[y * w + 5] = m[y * w + 15] = 255;
  for (int x = 5; x <= 15; ++x) m[9 * w + x] = 255;
  ASSERT_EQ(tarsel_label_run(l, mask, 255), 1);
  EXPECT_EQ(l.components[0].area, 10 + 10 + 9);
  EXPECT_EQ(l.components[0].right, 15);
  EXPECT_EQ(l.components[0].bottom, 9);
  // The filter drops a blob of 9 pixels and one two columns wide; compacting renumbers the
  // 3 x 4 blob that stays and clears the others' pixels, which the paint then leaves out.
  std::fill(m.begin(), m.end(), 0);
  auto blob = [&](int x0, int y0, int bw, int bh) {
    for (int y = y0; y < y0 + bh; ++y)
      for (int x = x0; x < x0 + bw; ++x) m[y * w + x] = 255;
  };
  blob(2, 2, 3, 3), blob(10, 2, 2, 8), blob(20, 2, 3, 4);
  ASSERT_EQ(tarsel_label_run(l, mask, 255), 3);
  EXPECT_EQ(tarsel_label_filter(l, w * h, 10, 2, w, true), 1);
  EXPECT_EQ(l.components[0].left, 20);
  EXPECT_EQ(l.components[0].label, 0);
  EXPECT_EQ(l.labels[3 * w + 21], 1);
  EXPECT_EQ(l.labels[3 * w + 3], 0);
  ASSERT_TRUE(tarsel_label_paint(l, mask));
  EXPECT_EQ(std::count(m.begin(), m.end(), 255), 12);
  tarsel_label_free(l);
  EXPECT_TRUE(l.labels.empty());
}

TEST(TarselLastFrame, GhostMaskMarksWhatMovedAndDropsSpecks) {
  Pic P(64, 48, 100, 128, 128), A = P;
  std::vector<uint8_t> g(64 * 48);
  Plane8 mask{g.data(), 64, 48, 64};
  ASSERT_TRUE(tarsel_ghost_mask(nullptr, P.View(), A.View(), mask));
  EXPECT_EQ(std::count(g.begin(), g.end(), 255), 0);
  for (int y = 10; y < 22; ++y)
    for (int x = 20; x < 34; ++x) A.At(0, x, y) = 180;  // a moved object
  A.At(0, 50, 40) = 180;                                // a speck
  ASSERT_TRUE(tarsel_ghost_mask(nullptr, P.View(), A.View(), mask));
  EXPECT_EQ(g[16 * 64 + 27], 255);
  EXPECT_EQ(g[40 * 64 + 50], 0);
}

// A handle as the fusion finds it after a merge of three frames: the merged thumbnail in slot
// 0, the last frame's in slot 2.
struct FusionHandle {
  TarselHandle h{};
  FusionHandle(Pic& merged, Pic& last) {
    h.i32FrameCount = 3;
    for (auto [slot, pic] : {std::pair{0, &merged}, std::pair{2, &last}}) {
      EXPECT_EQ(tarsel_image_create(&h.pThumb[slot], pic->w, pic->h, 0x604, nullptr), 0);
      const Picture3 from = pic->View();
      for (int k = 0; k < 3; ++k)
        for (int y = 0; y < pic->h; ++y)
          std::copy_n(from.p[k].Row(y), pic->w,
                      h.pThumb[slot]->ppu8Plane[k] + y * h.pThumb[slot]->pi32Pitch[k]);
    }
  }
  ~FusionHandle() {
    for (PixdOffscreen** image :
         {&h.pThumb[0], &h.pThumb[2], &h.pLastCompare, &h.pLastCorrection, &h.pLastGhostMask})
      tarsel_image_free(image, nullptr);
  }
  FusionHandle(const FusionHandle&) = delete;
  FusionHandle& operator=(const FusionHandle&) = delete;
  int32_t Fuse(const PixdOffscreen& frame, PixdOffscreen& out) {
    const int32_t made = tarsel_last_frame_inputs(nullptr, h);
    if (made != 0) return made;
    const PixdOffscreen frames[3] = {frame, frame, frame};
    return tarsel_last_frame_fuse(nullptr, h, frames, frames[2], out, 0, nullptr);
  }
};

TEST(TarselLastFrame, FusionAddsSignedCorrectionsToFrameZero) {
  const int tw = 32, th = 24, W = 8 * tw, H = 8 * th;
  Pic M(tw, th, 80, 128, 128), L = M;
  Yuv frame(W, H, 80, 128, 128), out(W, H, 0, 0, 0);
  {
    // The same last frame leaves frame 0 as it is.
    FusionHandle same(M, L);
    ASSERT_EQ(same.Fuse(frame.rec, out.rec), 0);
    EXPECT_EQ(out.y, frame.y);
    EXPECT_EQ(out.c, frame.c);
    // RAW frames are refused.
    PixdOffscreen raw = frame.rec;
    raw.u32PixelArrayFormat = PIXD_PAF_RAW10_RGGB;
    EXPECT_EQ(same.Fuse(raw, out.rec), 2);
  }
  {
    // A brighter, less blue last frame on the right half: brighter luma, lower U there. Its
    // comparison picture is the last thumbnail brought to the merged one's levels.
    for (int y = 0; y < th; ++y)
      for (int x = tw / 2; x < tw; ++x) L.At(0, x, y) = 110, L.At(1, x, y) = 118;
    FusionHandle brighter(M, L);
    ASSERT_EQ(brighter.Fuse(frame.rec, out.rec), 0);
    EXPECT_GT(out.y[(H / 2) * W + W - 20], 95);
    EXPECT_LE(out.y[(H / 2) * W + 20], 82);
    EXPECT_LT(out.c[(H / 4) * W + W - 20 + 1], 124);  // U is the second byte of 0x802
    const PixdOffscreen& A = *brighter.h.pLastCompare;
    EXPECT_EQ(A.ppu8Plane[1][0], 128);
    EXPECT_EQ(A.ppu8Plane[1][tw - 1], 118);
    // 110 is brought within the ghost test's luma tolerance of the merged 80.
    EXPECT_NEAR(A.ppu8Plane[0][tw - 1], 80, 9);
  }
  // Thumbnails of another scale, and a last thumbnail of another size, are refused.
  Pic small(16, 12, 80, 128, 128), other(16, 16, 80, 128, 128);
  EXPECT_EQ(FusionHandle(small, small).Fuse(frame.rec, out.rec), 2);
  EXPECT_EQ(FusionHandle(small, other).Fuse(frame.rec, out.rec), 2);
}

}  // namespace
}  // namespace dl::tarsel
