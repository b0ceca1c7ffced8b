/*
 * Checks how a frame's metadata becomes the parameter block for the OpenCL kernels: noise model,
 * pyramid depth, patch presets, Bayer word and lens-shading order. Most tests build a plain record
 * with Meta, change the fields under test and compare MakeOclPara's result with figures worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include "QJ_Zettar/import/mf_params.h"

namespace zettar {
namespace {

// A 10-bit frame of pattern 0 with unit white-balance gains, so a test sets just what it examines.
MetaPara Meta(int width, int height) {
  MetaPara m;
  m.width = width, m.height = height, m.depth = 10, m.patt = 0;
  m.awb_gain = {1, 1, 1, 1};
  return m;
}

TEST(ZettarParams, TheNoiseModelAtIso100) {
  // A record's sensor gain of 0.2 is 1.0 after the process call's factor of 5.
  MetaPara m = Meta(4000, 3000);
  m.sensorGain = 1.0f, m.ispGain = 1.0f;
  const ocl_para p = MakeOclPara(m);
  EXPECT_EQ(p.iso, 100.0f);
  EXPECT_NEAR(p.rawA, (0.05 + 0.0050057) * 4.003911, 1e-5);
  EXPECT_NEAR(p.rawB, (0.0394 + 0.00706 + 0.225) * 4.003911, 1e-5);
  // The products above come to 0.0550057 * 4.003911 = 0.22024 and 0.27146 * 4.003911 = 1.08690;
  // these lines pin the plain results.
  EXPECT_NEAR(p.rawA, 0.2202, 1e-4);
  EXPECT_NEAR(p.rawB, 1.0869, 1e-4);
  // The largest 10-bit sample, 2^10 - 1.
  EXPECT_EQ(p.rawsat, 1023);
}

TEST(ZettarParams, LevelCountsFollowTheSmallerOfTwoLimits) {
  struct Case {
    int width, height, levels;
  };
  // 4000 x 3000: log2(2000 / 128) + 0.5 gives 4, log2(1500 / 32) 5. 1280 x 720: 2 and 3.
  for (const Case c : {Case{4000, 3000, 4},
                       {1280, 720, 2},
                       {2048, 1536, 3},
                       {512, 384, 1},
                       {364, 128, 1},
                       {362, 128, 0}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(PyramidLevels(c.width, c.height), c.levels);
    EXPECT_EQ(MakeOclPara(Meta(c.width, c.height)).levels, c.levels);
  }
}

TEST(ZettarParams, PatchPresetsPerLevel) {
  const ocl_para p = MakeOclPara(Meta(4000, 3000));
  EXPECT_EQ(p.finest_level, 1);
  EXPECT_EQ(p.search_iter, 30);
  struct Row {
    int level, size, stride, border, half, mode;
  };
  // Strides are three quarters of the patch size, so neighbouring patches overlap by 2 or 8
  // pixels. Presets are filled in beyond the 4 levels this size uses, as levels 10 and 19 show.
  for (const Row r : {Row{0, 0, 0, 0, 0, 1},
                      {1, 8, 6, 8, 4, 1},
                      {2, 32, 24, 32, 16, 0},
                      {10, 32, 24, 32, 16, 0}}) {
    SCOPED_TRACE(testing::Message() << "level " << r.level);
    EXPECT_EQ(p.patch_size[r.level], r.size);
    EXPECT_EQ(p.patch_stride[r.level], r.stride);
    EXPECT_EQ(p.border_size[r.level], r.border);
    EXPECT_EQ(p.patch_size_half[r.level], r.half);
    EXPECT_EQ(p.search_mode[r.level], r.mode);
  }
  EXPECT_EQ(p.patch_size[19], 32);
  EXPECT_EQ(p.patch_stride[19], 24);
}

TEST(ZettarParams, BayerWordsGiveEachPatternsColours) {
  // Colours of the top-left 2 x 2 block, row by row: 0 blue, 1 green, 2 red.
  struct Case {
    int patt;
    int colours[4];
  };
  for (const Case c :
       {Case{0, {2, 1, 1, 0}}, {1, {0, 1, 1, 2}}, {2, {1, 2, 0, 1}}, {3, {1, 0, 2, 1}}}) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.patt);
    const uint32_t pat = BayerWord(c.patt);
    // Eight rows are read to show that the word repeats its two-row cell downwards.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(SiteColour(pat, x, y), c.colours[(y & 1) * 2 + x]);
  }
  // A pattern number past the last one gives an empty word.
  EXPECT_EQ(BayerWord(4), 0u);
}

TEST(ZettarParams, LensShadingPlanesFollowThePattern) {
  // The caller's planes: red, green of red rows, green of blue rows, blue.
  static const float planes[4][1] = {{0}, {1}, {2}, {3}};
  // Entry i names the plane for site i of the cell, row by row. Pattern 1 starts with blue, so its
  // sites take blue, green of blue rows, green of red rows, red: 3, 2, 1, 0.
  const int order[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
  for (int patt = 0; patt < 4; ++patt) {
    MetaPara m = Meta(512, 384);
    m.patt = patt;
    for (int i = 0; i < 4; ++i) m.lsc_table[i] = planes[i];
    const ocl_para p = MakeOclPara(m);
    // Addresses are compared, so the tables must be passed on by pointer and not copied.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.lsc_table[i], planes[order[patt][i]]) << patt << i;
  }
}

}  // namespace
}  // namespace zettar
