// The door of the library: what a caller gets back for good and bad records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "kombra/kombra.h"

namespace {

// Indexed by (y & 1) * 2 + (x & 1), so each string gives the colours of a 2 x 2 cell in raster
// order. The order of the strings matters too: the same index is added to a layout's base to get
// the format, so 3337 + 1 is GRBG at 10 bits.
constexpr const char* kOrder[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};

// Owns the samples that the records point to, so it has to outlive kombra_process, which writes
// its result into these planes.
struct Frames {
  int width, height;
  std::vector<std::vector<uint16_t>> planes;
};

// Draws one plane and copies it, so the frames differ in nothing. Values run from 0 to white
// inclusive, which puts some samples below black.
Frames TexturedCopies(int width, int height, int count, int white, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(0, white);
  std::vector<uint16_t> plane(static_cast<size_t>(width) * height);
  for (uint16_t& v : plane) v = static_cast<uint16_t>(value(rng));
  return {width, height, std::vector<std::vector<uint16_t>>(count, plane)};
}

// Stores raw pointers into f, whose planes must not be resized afterwards. The pitch is in bytes:
// a width of 262 gives 524.
void Describe(kombra_param& md, Frames& f, uint32_t format) {
  md.count = static_cast<int>(f.planes.size());
  for (int i = 0; i < md.count; ++i) {
    md.input[i] = {};
    md.input[i].u32PixelArrayFormat = format;
    md.input[i].i32Width = f.width;
    md.input[i].i32Height = f.height;
    md.input[i].ppu8Plane[0] = reinterpret_cast<uint8_t*>(f.planes[i].data());
    md.input[i].pi32Pitch[0] = 2 * f.width;
  }
}

struct Layout {
  uint32_t base;
  int depth;
};

// Identical frames merge to themselves, scaled by the ISP gain about black; white balance
// cancels except where a site clips in the working scale, which depends on its colour.
TEST(KombraInterface, IdenticalFramesReturnTheScaledFrame) {
  const float wb[3] = {2.0f, 1.0f, 1.5f};  // blue, green, red
  for (const Layout layout : {Layout{3337, 10}, Layout{3345, 12}, Layout{3393, 14}})
    for (int code = 0; code < 4; ++code)
      for (int stepmask : {0, kKombraStepMerge}) {
        SCOPED_TRACE(testing::Message()
                     << layout.depth << " bits, " << kOrder[code] << ", stepmask " << stepmask);
        // Black keeps its share of the range at each depth: 64 of 1023, 256 of 4095, 1024 of
        // 16383.
        const int white = (1 << layout.depth) - 1, black = 64 << (layout.depth - 10);
        // Sides of 2 modulo 4 give the crop odd margins.
        Frames f = TexturedCopies(262, 202, 3, white, 7 + code);
        // Taken before the call, because the result overwrites plane 0.
        const std::vector<uint16_t> original = f.planes[0];
        kombra_param md;
        kombra_init(&md);
        md.tilesize = 16;
        md.stepmask = stepmask;
        md.idxref = 0;
        md.ispgain = 1.25f;
        std::copy_n(wb, 3, md.wbbgr);
        md.blacklevel[0] = black;
        Describe(md, f, layout.base + code);
        ASSERT_EQ(kombra_process(&md), 0);
        const int span = white - black;
        int worst = 0;
        for (int y = md.croprect[1]; y < md.croprect[3]; ++y)
          for (int x = md.croprect[0]; x < md.croprect[2]; ++x) {
            const char colour = kOrder[code][(y & 1) * 2 + (x & 1)];
            const double g = colour == 'B' ? wb[0] : colour == 'G' ? wb[1] : wb[2];
            const size_t i = static_cast<size_t>(y) * f.width + x;
            // At 10 bits the span is 959, so a blue sample of 500 lifts to 436 * 1.25 = 545 but
            // clips at 959 / 2 = 479.5, giving 543.5; a green one reaches 609. A sample of 0 lands
            // at 64 - 80 = -16 and is clamped to 0.
            const double lifted = std::min((original[i] - black) * 1.25, span / g);
            const double want = std::clamp(black + lifted, 0.0, static_cast<double>(white));
            // Rounding up keeps the limit strict: an error of 0.5 counts as 1 and passes, one of
            // 1.2 counts as 2 and fails.
            worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(f.planes[0][i] - want))));
          }
        EXPECT_LE(worst, 1);
        kombra_release(&md);
      }
}

// Format 3340 is BGGR, three after 3337: its rectangle starts two samples further left and higher,
// while the right and bottom edges stay. The content plays no part, so a flat frame will do.
TEST(KombraInterface, CropRectangleOfTheStandardFrame) {
  struct Case {
    uint32_t format;
    int rect[4];
  };
  for (const Case& c : {Case{3337, {12, 8, 3990, 2994}}, Case{3340, {10, 6, 3990, 2994}}}) {
    Frames f{4000, 3000, {std::vector<uint16_t>(4000 * 3000, 100)}};
    kombra_param md;
    kombra_init(&md);
    md.stepmask = 0;
    Describe(md, f, c.format);
    ASSERT_EQ(kombra_process(&md), 0);
    // Copied into vectors because comparing the arrays themselves would compare addresses.
    EXPECT_EQ(std::vector<int>(md.croprect, md.croprect + 4), std::vector<int>(c.rect, c.rect + 4));
    kombra_release(&md);
  }
}

// Every bad record is refused with 2 and EINVAL, and no frame is written.
TEST(KombraInterface, BadRecordsAreRefusedUntouched) {
  using Spoil = std::function<void(kombra_param&)>;
  struct Case {
    const char* name;
    Spoil spoil;
  };
  // Each entry spoils one field of a record that is otherwise accepted. Several touch input[1], so
  // checking the first frame alone would not pass. "Other format" turns 3337 into 3338, valid by
  // itself but unlike its neighbours, and "small frame" relies on 262 x 202 being too small for
  // tiles of 64.
  const Case cases[] = {
      {"count 0", [](kombra_param& m) { m.count = 0; }},
      {"count 17", [](kombra_param& m) { m.count = 17; }},
      {"count unset", [](kombra_param& m) { m.count = -4; }},
      {"unknown format", [](kombra_param& m) { m.input[0].u32PixelArrayFormat = 3361; }},
      {"tile size 48", [](kombra_param& m) { m.tilesize = 48; }},
      {"tile size 0", [](kombra_param& m) { m.tilesize = 0; }},
      {"black above white", [](kombra_param& m) { m.blacklevel[2] = 2000; }},
      {"negative black", [](kombra_param& m) { m.blacklevel[0] = -1; }},
      {"white above 16 bits", [](kombra_param& m) { m.whitelevel[1] = 40000; }},
      {"null plane", [](kombra_param& m) { m.input[1].ppu8Plane[0] = nullptr; }},
      {"odd pitch", [](kombra_param& m) { m.input[1].pi32Pitch[0] += 1; }},
      {"other size", [](kombra_param& m) { m.input[1].i32Width -= 16; }},
      {"other format", [](kombra_param& m) { m.input[1].u32PixelArrayFormat += 1; }},
      {"small frame", [](kombra_param& m) { m.tilesize = 64; }},
      {"zero ISP gain", [](kombra_param& m) { m.ispgain = 0; }},
      {"zero sensor gain", [](kombra_param& m) { m.sensorgain = 0; }},
      {"zero white balance", [](kombra_param& m) { m.wbbgr[2] = 0; }},
      {"no noise", [](kombra_param& m) { m.csvar = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f = TexturedCopies(262, 202, 3, 1023, 3);
    const auto before = f.planes;
    kombra_param md;
    kombra_init(&md);
    md.tilesize = 16;
    Describe(md, f, 3337);
    // Has to follow Describe, which would overwrite a spoiled count or input.
    c.spoil(md);
    // Cleared so that an EINVAL left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(kombra_process(&md), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(f.planes, before);
    kombra_release(&md);
  }
}

// No white level is set here; the call derives (1 << 10) - 1 = 1023 from the format and writes it
// back into the record.
TEST(KombraInterface, WhiteLevelDefaultsToTheDepth) {
  Frames f = TexturedCopies(262, 202, 1, 1023, 5);
  kombra_param md;
  kombra_init(&md);
  md.stepmask = 0;
  md.tilesize = 16;
  md.blacklevel[3] = 64;
  Describe(md, f, 3337);
  ASSERT_EQ(kombra_process(&md), 0);
  EXPECT_EQ(md.whitelevel[3], 1023);
  EXPECT_EQ(md.idxref, 0);
  kombra_release(&md);
}

// Both gains are read back from the record after the call. Mode 4100 gives 1 at 480 and 2 at 500,
// so the change lies between them; mode 4224 at 150 lowers the sensor gain to 0.01 instead and
// leaves the ISP gain at 1.
TEST(KombraInterface, BrightnessRaisesTheIspGain) {
  struct Case {
    int mode;
    float lux, gain, sensor;
  };
  for (const Case& c :
       {Case{0, 99.9f, 1, 1}, Case{4100, 480, 1, 1}, Case{4100, 500, 2, 1},
        Case{1164, 450, 1.5f, 1}, Case{4224, 50, 1, 1}, Case{4224, 150, 1, 0.01f}}) {
    SCOPED_TRACE(testing::Message() << c.mode << " at " << c.lux);
    Frames f = TexturedCopies(262, 202, 1, 1023, 5);
    kombra_param md;
    kombra_init(&md);
    md.stepmask = 0;
    md.tilesize = 16;
    md.sensorgain = 1;
    md.cameramode = c.mode;
    md.luxindex = c.lux;
    Describe(md, f, 3337);
    ASSERT_EQ(kombra_process(&md), 0);
    EXPECT_FLOAT_EQ(md.ispgain, c.gain);
    EXPECT_FLOAT_EQ(md.sensorgain, c.sensor);
    kombra_release(&md);
  }
}

}  // namespace
