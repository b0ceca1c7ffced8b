// The scene library's steps without its network: the frame checks, shrinking and conversion,
// the turns, the brightening, the label decision and the clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/corvex_mem.h"
#include "segmentation/holvane.h"
#include "segmentation/scene_net.h"
#include "support/png.h"

namespace {

struct Image {
  Image(uint32_t format, int32_t w, int32_t h, int32_t bytes) : data(size_t(w) * h * bytes) {
    rec.u32PixelArrayFormat = format;
    rec.i32Width = w;
    rec.i32Height = h;
    rec.ppu8Plane[0] = data.data();
    rec.pi32Pitch[0] = w * bytes;
  }
  std::vector<uint8_t> data;
  PixdOffscreen rec{};
};

// A handle with its work images but no network: every run fails, so its status is -1.
struct NetlessHandle {
  NetlessHandle()
      : small(0x204, 384, 384, 3),
        upright(0x204, 384, 384, 3),
        labels(0x701, 384, 384, 1),
        frame(0x701, 384, 384, 1) {
    h.pImgSmall = &small.rec;
    h.pImgUpright = &upright.rec;
    h.pMaskNet = &labels.rec;
    h.pMaskFrame = &frame.rec;
  }
  Image small, upright, labels, frame;
  HolvaneHandle h{};
};

TEST(Holvane, ChecksTheFrameBeforeTouchingAnything) {
  NetlessHandle n;
  std::fill(n.upright.data.begin(), n.upright.data.end(), uint8_t{33});
  std::vector<uint8_t> out(4000 * 4, 0xEE);
  PixdOffscreen dst{};
  dst.ppu8Plane[0] = out.data();
  const uint16_t upright = 0, odd = 45;
  struct Case {
    int32_t w, h;
    uint32_t format;
    uint16_t angle;
    int32_t want;
  };
  for (const Case& c :
       {Case{383, 1000, 0x201, 0, 2}, Case{400, 1700, 0x201, 0, 2}, Case{400, 400, 0x701, 0, 3},
        Case{400, 400, 0x503, 0, 3}, Case{400, 400, 0x201, odd, 2}}) {
    Image f(c.format, c.w, c.h, 3);
    EXPECT_EQ(HOLVANE_Process(&n.h, &f.rec, &c.angle, &dst), c.want) << c.w << " x " << c.h;
  }
  EXPECT_EQ(HOLVANE_Process(nullptr, &dst, &upright, &dst), 1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; }));
  EXPECT_TRUE(
      std::all_of(n.upright.data.begin(), n.upright.data.end(), [](uint8_t v) { return v == 33; }));
  // 400 x 1600 passes the checks; without a network the run fails and the mask is still made.
  Image tall(0x201, 400, 1600, 3);
  std::vector<uint8_t> mask(400 * 1600, 0xEE);
  dst.ppu8Plane[0] = mask.data();
  EXPECT_EQ(HOLVANE_Process(&n.h, &tall.rec, &upright, &dst), -1);
  EXPECT_EQ(dst.i32Width, 400);
  EXPECT_EQ(dst.pi32Pitch[0], 400);
  EXPECT_EQ(HOLVANE_Uninit(nullptr), 0);
  EXPECT_STREQ(HOLVANE_GetVersion()->szVersion, "Orvanta_Holvane_1.0.125235105.35");
  EXPECT_STREQ(HOLVANE_GetVersion()->szBuildDate, "09/23/2020");
}

// On the test network (sky where blue exceeds red): a frame whose top is blue gets sky above,
// in every orientation, scaled to the frame with padded rows; a manager too small for the
// library hands out no handle and keeps nothing.
TEST(Holvane, LabelsAFrameEndToEndAndFailsCleanlyWithoutMemory) {
  std::vector<uint8_t> block(4 << 20);
  CorvexMemMgr small = MMemMgrCreate(block.data(), static_cast<int64_t>(block.size()));
  HolvaneHandle* h = reinterpret_cast<HolvaneHandle*>(&block);
  EXPECT_EQ(HOLVANE_Init(small, &h), 4);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(MMemMgrDestroy(small), 0);

  std::vector<uint8_t> ten(10 << 20);
  CorvexMemMgr manager = MMemMgrCreate(ten.data(), static_cast<int64_t>(ten.size()));
  ASSERT_EQ(HOLVANE_Init(manager, &h), 0);
  const int w = 601, h_px = 450, pitch = 604;
  Image frame(0x201, w, h_px, 3);
  for (int y = 0; y < h_px; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = frame.data.data() + (size_t(y) * w + x) * 3;
      const bool top = y < h_px / 2;
      p[0] = top ? 200 : 30, p[1] = 90, p[2] = top ? 40 : 170;  // blue, green, red
    }
  std::vector<uint8_t> mask(size_t(pitch) * h_px, 0xEE);
  for (const uint16_t angle : {0, 90, 180, 270}) {
    PixdOffscreen dst{};
    dst.ppu8Plane[0] = mask.data();
    ASSERT_EQ(HOLVANE_Process(h, &frame.rec, &angle, &dst), 0) << angle;
    EXPECT_EQ(dst.pi32Pitch[0], pitch);
    EXPECT_EQ(mask[size_t(20) * pitch + 300], kSkyLabel) << angle;
    EXPECT_EQ(mask[size_t(430) * pitch + 300], kHolvaneLabelOther) << angle;
    EXPECT_EQ(mask[size_t(20) * pitch + 601], 0) << angle;  // padding
  }
  EXPECT_GE(h->i64EndUs, h->i64StartUs);
  EXPECT_EQ(HOLVANE_Uninit(h), 0);
  EXPECT_EQ(MMemMgrDestroy(manager), 0);
}

TEST(Holvane, ShrinksEveryFormatToRedGreenBlue) {
  Image small(0x204, 384, 384, 3);
  // 1536 x 1536: steps of 4, half steps of 2; pixel (0, 0) averages (0,0), (2,0), (0,2), (2,2).
  Image bgr(0x201, 1536, 1536, 3);
  for (int y = 0; y < 3; y += 2)
    for (int x = 0; x < 3; x += 2) {
      uint8_t* p = bgr.data.data() + (size_t(y) * 1536 + x) * 3;
      p[0] = 10, p[1] = 20, p[2] = static_cast<uint8_t>(4 + 40 * y + 80 * x);
    }
  ASSERT_EQ(Holvane_Shrink(&bgr.rec, &small.rec), 0);
  EXPECT_EQ(small.data[0], (4 + 84 + 164 + 244) / 4);  // red from the third byte
  EXPECT_EQ(small.data[1], 20);
  EXPECT_EQ(small.data[2], 10);

  // Two-plane YUV whose chroma rows have their own pitch: Y 128 and a chroma pair per block.
  const int w = 768, h = 400, chroma_pitch = 800;
  std::vector<uint8_t> luma(size_t(w) * h, 128), chroma(size_t(chroma_pitch) * h / 2, 0);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w; c += 2) {
      chroma[size_t(r) * chroma_pitch + c] = 128;      // U
      chroma[size_t(r) * chroma_pitch + c + 1] = 200;  // V
    }
  for (const uint32_t format : {0x801u, 0x802u}) {
    PixdOffscreen yuv{};
    yuv.u32PixelArrayFormat = format;
    yuv.i32Width = w;
    yuv.i32Height = h;
    yuv.ppu8Plane[0] = luma.data();
    yuv.ppu8Plane[1] = chroma.data();
    yuv.pi32Pitch[0] = w;
    yuv.pi32Pitch[1] = chroma_pitch;
    ASSERT_EQ(Holvane_Shrink(&yuv, &small.rec), 0);
    const int u = format == 0x801 ? 0 : 72, v = format == 0x801 ? 72 : 0;
    auto clamp = [](int64_t x) { return static_cast<int>(std::clamp<int64_t>(x, 0, 255)); };
    const int64_t Y = 16384 * 128;
    for (const size_t at : {size_t{0}, size_t(383 * 384 + 383)}) {
      EXPECT_EQ(small.data[3 * at], clamp((Y + 22987 * v + 8192) >> 14)) << format;
      EXPECT_EQ(small.data[3 * at + 1], clamp((Y - 5636 * u - 11698 * v + 8192) >> 14));
      EXPECT_EQ(small.data[3 * at + 2], clamp((Y + 29049 * u + 8192) >> 14));
    }
  }
}

TEST(Holvane, TurnsAndTurnsBack) {
  Image a(0x204, 384, 384, 3), b(0x204, 384, 384, 3), c(0x204, 384, 384, 3);
  for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<uint8_t>(i * 7 / 3);
  // A quarter turn clockwise sends the top-left pixel to the top-right corner.
  ASSERT_EQ(HolvaneRotate(&a.rec, 90, &b.rec), 0);
  EXPECT_TRUE(std::equal(a.data.begin(), a.data.begin() + 3, b.data.begin() + 383 * 3));
  ASSERT_EQ(HolvaneRotate(&a.rec, 1, &c.rec), 0);
  EXPECT_EQ(b.data, c.data);
  // Turning a plane with the colour turn's pixel map and back gives it again.
  Image m(0x701, 384, 384, 1), turned(0x701, 384, 384, 1), back(0x701, 384, 384, 1);
  for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<uint8_t>(i % 253);
  for (const uint16_t angle : {0, 90, 180, 270, 1, 2, 3}) {
    Image colour(0x204, 384, 384, 3), colour_turned(0x204, 384, 384, 3);
    for (size_t p = 0; p < m.data.size(); ++p) colour.data[3 * p] = m.data[p];
    ASSERT_EQ(HolvaneRotate(&colour.rec, angle, &colour_turned.rec), 0);
    for (size_t p = 0; p < m.data.size(); ++p) turned.data[p] = colour_turned.data[3 * p];
    ASSERT_EQ(HolvaneRotateBack(&turned.rec, angle, &back.rec), 0);
    EXPECT_EQ(back.data, m.data) << angle;
    EXPECT_EQ(back.rec.pi32Pitch[0], 384);
  }
}

TEST(Holvane, BrightensByDehazingTheInverse) {
  // Pure white: A is 0 and the image stays.
  std::vector<uint8_t> white(384 * 384 * 3, 255);
  ASSERT_EQ(DehazeInverse(white.data(), 384, 384), 0);
  EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](uint8_t v) { return v == 255; }));
  // A dark frame, half of it a little brighter: the atmospheric light is the inverse of the
  // darker half (235), which stays; the brighter half comes up by J = A + (I - A) / t.
  std::vector<uint8_t> night(384 * 384 * 3, 20);
  for (size_t p = 0; p < night.size() / 3; ++p)
    if (p % 384 >= 192) night[3 * p] = night[3 * p + 1] = night[3 * p + 2] = 60;
  ASSERT_EQ(DehazeInverse(night.data(), 384, 384), 0);
  const float a = 235.0f, t = 195.0f * -0.8f / a + 1.0f;
  const int want = 255 - static_cast<int>(a + (195.0f - a) / std::max(t, 0.1f));
  EXPECT_EQ(night[0], 20);
  EXPECT_EQ(night[3 * (200 * 384 + 300)], want);
  EXPECT_GT(want, 120);
}

TEST(Holvane, DecidesAndCleansLabels) {
  EXPECT_EQ(Holvane_Label(0.2f, 0.2f, 0.1f), kHolvaneLabelSky);  // a tie goes to class 1
  EXPECT_EQ(Holvane_Label(-2, -3, -0.5f), kHolvaneLabelThird);
  EXPECT_EQ(Holvane_Label(-2, -3, -1.5f), kHolvaneLabelNone);
  EXPECT_EQ(Holvane_Label(-2, -3, -4), kHolvaneLabelNone);
  EXPECT_EQ(Holvane_Label(0.5f, 0.1f, 0.1f), kHolvaneLabelOther);

  std::vector<uint8_t> m(kHolvanePlane, 0);
  auto at = [&](int y, int x) -> uint8_t& { return m[size_t(y) * 384 + x]; };
  at(50, 50) = 11;  // isolated: goes
  for (int y = 50; y < 60; ++y)
    for (int x = 200; x < 210; ++x) at(y, x) = 11;  // a block: stays
  for (int y = 0; y < 384; ++y) at(y, 380) = static_cast<uint8_t>(y % 2 ? 11 : 15);
  Holvane_CleanLabels(m.data());
  EXPECT_EQ(at(50, 50), 0);
  EXPECT_EQ(at(55, 205), 11);
  EXPECT_EQ(at(50, 200), 11);
  for (int y = 0; y < 384; ++y)
    for (int x = 381; x < 384; ++x) ASSERT_EQ(at(y, x), at(y, 380)) << y << ", " << x;
  for (int y = 381; y < 384; ++y)
    for (int x = 0; x < 381; ++x) ASSERT_EQ(at(y, x), at(380, x)) << y << ", " << x;
}

}  // namespace

namespace {

// The shrink and the brightening as the training framework computed them for the fixture frame.
TEST(Holvane, BrightensTheFixtureFrameAsTheTrainingFrameworkDid) {
  std::vector<uint8_t> rgb, want;
  int w = 0, h = 0, ww = 0, wh = 0;
  const std::string dir = DUSKLITE_FIXTURES_DIR;
  ASSERT_TRUE(dl::test::ReadPng(dir + "/scene_frame.png", 3, &rgb, &w, &h));
  ASSERT_TRUE(dl::test::ReadPng(dir + "/scene_input_0.png", 3, &want, &ww, &wh));
  ASSERT_EQ(ww * wh, 384 * 384);
  for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  Image frame(0x201, w, h, 3), small(0x204, 384, 384, 3), upright(0x204, 384, 384, 3);
  frame.data = rgb;
  frame.rec.ppu8Plane[0] = frame.data.data();
  ASSERT_EQ(Holvane_Shrink(&frame.rec, &small.rec), 0);
  ASSERT_EQ(HolvaneRotate(&small.rec, 0, &upright.rec), 0);
  ASSERT_EQ(DehazeInverse(upright.data.data(), 384, 384), 0);
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::abs(upright.data[i] - want[i]));
  EXPECT_LE(worst, 1);
}

}  // namespace
