#include "segmentation/mask_smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct SmoothNet {
  MurvelNet net;
  std::vector<uint8_t> previous;
  SmoothNet(int w, int h, uint8_t prev) : previous(w * h, prev) {
    net.u32OutWidth = w;
    net.u32OutHeight = h;
    net.bSmooth = 1;
    net.bFirstMask = 0;
    net.pu8PrevMask = previous.data();
  }
};

TEST(MaskSmoothing, BlendRulesWorkedByHand) {
  // A flat 8 x 8 frame leaves median and binomial without effect, so the blend shows, cut to 0
  // below 64.
  struct Case {
    uint8_t now, before, expected;
  };
  for (const Case& k :
       {Case{200, 100, 100}, Case{250, 160, 205}, Case{30, 20, 0}, Case{250, 40, 250},
        Case{105, 100, 105}, Case{60, 0, 0}, Case{140, 0, 140}}) {
    SmoothNet s(8, 8, k.before);
    std::vector<uint8_t> mask(64, k.now);
    ASSERT_EQ(MurvelNet_SmoothMask(&s.net, mask.data()), 0);
    EXPECT_EQ(mask, std::vector<uint8_t>(64, k.expected)) << int{k.now} << "/" << int{k.before};
    EXPECT_EQ(s.previous, mask);  // the result becomes the previous mask
  }
}

TEST(MaskSmoothing, FirstCallStoresAndOddOrOffLeavesAll) {
  SmoothNet s(8, 8, 0);
  s.net.bFirstMask = 1;
  std::vector<uint8_t> mask(64, 77);
  EXPECT_EQ(MurvelNet_SmoothMask(&s.net, mask.data()), 0);
  EXPECT_EQ(s.net.bFirstMask, 0u);
  EXPECT_EQ(s.previous, mask);
  EXPECT_EQ(mask, std::vector<uint8_t>(64, 77));

  SmoothNet odd(9, 8, 3);
  std::vector<uint8_t> odd_mask(72, 200);
  EXPECT_EQ(MurvelNet_SmoothMask(&odd.net, odd_mask.data()), 3);
  EXPECT_EQ(odd_mask, std::vector<uint8_t>(72, 200));

  odd.net.bSmooth = 0;
  EXPECT_EQ(MurvelNet_SmoothMask(&odd.net, odd_mask.data()), 5);
}

TEST(MaskSmoothing, MedianRemovesSpeckAndKeepsBorders) {
  std::vector<uint8_t> src(25, 10), dst(25, 0);
  src[12] = 250;  // centre speck
  src[0] = 99;    // corner stays
  ASSERT_EQ(MurvelImg_Median3x3(src.data(), dst.data(), 5, 5), 0);
  EXPECT_EQ(dst[12], 10);
  EXPECT_EQ(dst[0], 99);
  EXPECT_EQ(MurvelImg_Median3x3(src.data(), dst.data(), 1, 5), -2);
  EXPECT_EQ(MurvelImg_Median3x3(nullptr, dst.data(), 5, 5), -1);
}

TEST(MaskSmoothing, BinomialWorkedByHand) {
  // A single 160 at the centre of 5 x 5, where only row 2 and column 2 are filtered.
  std::vector<uint8_t> src(25, 0), dst(25, 0), work(25, 0);
  src[12] = 160;
  ASSERT_EQ(MurvelImg_Binomial5x5(src.data(), dst.data(), work.data(), 5, 5), 0);
  // Vertical: 160 x 6 >> 4 = 60; horizontal: 60 x 6 >> 4 = 22. Everything else is copied,
  // and is 0 after the vertical pass.
  std::vector<uint8_t> expected(25, 0);
  expected[12] = 22;
  EXPECT_EQ(dst, expected);
}

}  // namespace
