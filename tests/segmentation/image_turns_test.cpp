/*
 * Checks the image turns, the red-blue swap and the conversions from NV12 and NV21 to BGR. Turns
 * are compared with cv::rotate on seeded random images, and conversions with an integer formula
 * computed pixel by pixel. Rows with spare bytes and buffers filled beforehand with a known value
 * show wrong pitches and writes outside the image. The remaining cases fix the return codes and
 * what happens to the output when nothing is to be done.
 */
#include "segmentation/image_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

namespace {

cv::Mat RandomImage(int rows, int cols, int type, unsigned seed) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Angles count clockwise, so 270 becomes a quarter turn counterclockwise. Any angle other than 90
// and 180 ends there too, so callers pass only the three turns.
int OpenCvCode(int angle) {
  return angle == 90    ? cv::ROTATE_90_CLOCKWISE
         : angle == 180 ? cv::ROTATE_180
                        : cv::ROTATE_90_COUNTERCLOCKWISE;
}

TEST(ImageTurns, PackedTurnsEqualOpenCv) {
  for (int angle : {90, 180, 270})
    for (int channels : {1, 3, 4})
      for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {7, 5}, {33, 17}}) {
        const cv::Mat src = RandomImage(h, w, CV_8UC(channels), angle + w);
        cv::Mat expected;
        cv::rotate(src, expected, OpenCvCode(angle));
        // The output takes the turned size: a 3 x 2 source gives 2 x 3 at 90 and 270. Packed rows
        // have no pitch argument, which suits these freshly allocated, continuous matrices.
        cv::Mat out(expected.size(), expected.type(), cv::Scalar::all(0));
        ASSERT_EQ(MurvelImg_RotatePacked(angle, src.data, out.data, channels, w, h), 0);
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0) << angle << " " << w << "x" << h;
      }
}

// Angles are not reduced modulo 360: 450 is refused with 2 rather than turned by 90, and a refusal
// leaves the output as it was.
TEST(ImageTurns, PackedCopiesAtFullTurnAndRefusesOtherAngles) {
  const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> out(6, 9);
  EXPECT_EQ(MurvelImg_RotatePacked(360, src.data(), out.data(), 1, 3, 2), 0);
  EXPECT_EQ(out, src);
  for (int angle : {-90, 45, 450}) {
    std::vector<uint8_t> untouched(6, 9);
    EXPECT_EQ(MurvelImg_RotatePacked(angle, src.data(), untouched.data(), 1, 3, 2), 2);
    EXPECT_EQ(untouched, std::vector<uint8_t>(6, 9));
  }
}

TEST(ImageTurns, PlaneTurnsHonourPitchesAndEqualOpenCv) {
  for (int angle : {90, 180, 270}) {
    const int w = 9, h = 5;
    const cv::Mat big = RandomImage(h, w + 3, CV_8UC1, angle);
    // A view of 9 columns in rows of 12 bytes, so code that took the width for the pitch would
    // read slanted rows.
    const cv::Mat src = big(cv::Rect(0, 0, w, h));
    cv::Mat expected;
    cv::rotate(src, expected, OpenCvCode(angle));
    cv::Mat dst_big(expected.rows, expected.cols + 5, CV_8UC1, cv::Scalar(7));
    MurvelImg_RotatePlaneU8(angle, src.data, static_cast<int>(src.step), w, h, dst_big.data,
                            static_cast<int>(dst_big.step), expected.cols, expected.rows);
    EXPECT_EQ(
        cv::norm(dst_big(cv::Rect(0, 0, expected.cols, expected.rows)), expected, cv::NORM_INF), 0);
    // The margin past the destination width stays as it was.
    EXPECT_EQ(cv::countNonZero(dst_big(cv::Rect(expected.cols, 0, 5, expected.rows)) != 7), 0);

    // Pairs turn as units and keep their byte order.
    const cv::Mat pairs = RandomImage(h, w, CV_8UC2, angle + 1);
    cv::Mat expected_pairs;
    cv::rotate(pairs, expected_pairs, OpenCvCode(angle));
    cv::Mat out(expected_pairs.size(), CV_8UC2, cv::Scalar::all(0));
    // Widths are in bytes, not pairs: 9 pairs are passed as 18, while heights stay in rows.
    MurvelImg_RotatePlaneU8Pairs(angle, pairs.data, static_cast<int>(pairs.step), 2 * w, h,
                                 out.data, static_cast<int>(out.step), 2 * out.cols, out.rows);
    EXPECT_EQ(cv::norm(out, expected_pairs, cv::NORM_INF), 0);
  }
  // Angle 0 leaves the destination untouched here, whereas the packed turn copies at 360.
  std::vector<uint8_t> src(6, 1), dst(6, 0);
  MurvelImg_RotatePlaneU8(0, src.data(), 3, 3, 2, dst.data(), 3, 3, 2);
  EXPECT_EQ(dst, std::vector<uint8_t>(6, 0));
}

TEST(ImageTurns, SwapRedBlue) {
  const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> out(6);
  EXPECT_EQ(MurvelImg_SwapRedBlue(src.data(), out.data(), 2, 1), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  // An empty size and a null pointer have codes of their own, -2 and -1.
  EXPECT_EQ(MurvelImg_SwapRedBlue(src.data(), out.data(), 0, 1), -2);
  EXPECT_EQ(MurvelImg_SwapRedBlue(nullptr, out.data(), 2, 1), -1);
}

// Full-range conversion with coefficients in 1/32, luma without offset.
std::array<uint8_t, 3> PlainBgr(int y, int u, int v) {
  // Clamp before narrowing: 354 would otherwise wrap to 98.
  auto sat = [](int x) { return static_cast<uint8_t>(std::clamp(x, 0, 255)); };
  // The 16 is half of 32, so the shift by 5 rounds to nearest. With U and V at 128 the colour
  // terms vanish and each channel equals Y.
  const int c = 32 * y + 16, d = u - 128, e = v - 128;
  return {sat((c + 57 * d) >> 5), sat((c - 11 * d - 23 * e) >> 5), sat((c + 45 * e) >> 5)};
}

TEST(ImageTurns, YuvConversionEqualsPlainFormula) {
  for (bool nv21 : {false, true})
    for (auto [w, h] : {std::pair{2, 2}, {5, 5}, {16, 6}, {33, 9}}) {
      const int luma_pitch = w + 3, chroma_pitch = w + 11;  // distinct on purpose
      std::mt19937 rng(w * 10 + h);
      // Chroma rows round up, so a height of 5 has 3 rows, although the odd last luma row is not
      // converted.
      std::vector<uint8_t> luma(luma_pitch * h), chroma(chroma_pitch * ((h + 1) / 2));
      for (auto& v : luma) v = static_cast<uint8_t>(rng());
      for (auto& v : chroma) v = static_cast<uint8_t>(rng());
      const int dst_pitch = 3 * w + 2;
      std::vector<uint8_t> out(dst_pitch * h, 77);
      PixdOffscreen src{nv21 ? kMurvelFormatNv21 : kMurvelFormatNv12,
                        w,
                        h,
                        {luma.data(), chroma.data()},
                        {luma_pitch, chroma_pitch}};
      PixdOffscreen dst{kMurvelFormatBgr, w, h, {out.data()}, {dst_pitch}};
      ASSERT_EQ(nv21 ? MurvelImg_Nv21ToBgr(&src, &dst) : MurvelImg_Nv12ToBgr(&src, &dst), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* px = &out[y * dst_pitch + 3 * x];
          if (x >= (w & ~1) || y >= (h & ~1)) {  // an odd last row or column stays unwritten
            EXPECT_EQ(px[0], 77);
            continue;
          }
          // Each 2 x 2 block shares a pair: x = 3, y = 2 reads bytes 2 and 3 of chroma row 1.
          const uint8_t* pair = &chroma[(y / 2) * chroma_pitch + (x & ~1)];
          // NV21 stores V before U, so the bytes swap to keep PlainBgr's order of Y, U, V.
          const auto expected = nv21 ? PlainBgr(luma[y * luma_pitch + x], pair[1], pair[0])
                                     : PlainBgr(luma[y * luma_pitch + x], pair[0], pair[1]);
          ASSERT_EQ(std::vector<uint8_t>(px, px + 3),
                    std::vector<uint8_t>(expected.begin(), expected.end()))
              << x << "," << y;
        }
    }
}

TEST(ImageTurns, YuvConversionChecksItsRecords) {
  uint8_t plane[64] = {};
  PixdOffscreen nv12{kMurvelFormatNv12, 4, 4, {plane, plane}, {4, 4}};
  PixdOffscreen bgr{kMurvelFormatBgr, 4, 4, {plane}, {12}};
  EXPECT_EQ(MurvelImg_Nv12ToBgr(nullptr, &bgr), -1);
  // The record's format must match the function called, even though both layouts have the same
  // sizes.
  EXPECT_EQ(MurvelImg_Nv21ToBgr(&nv12, &bgr), -2);
  PixdOffscreen tiny = bgr;
  // One destination row cannot hold the four source rows.
  tiny.i32Height = 1;
  EXPECT_EQ(MurvelImg_Nv12ToBgr(&nv12, &tiny), -2);
  // Worked by hand: Y 128, U 255, V 128 gives blue 354 clamped, green 84, red 128.
  uint8_t luma[4] = {128, 128, 128, 128}, chroma[2] = {255, 128}, out[12] = {};
  PixdOffscreen src{kMurvelFormatNv12, 2, 2, {luma, chroma}, {2, 2}};
  PixdOffscreen dst{kMurvelFormatBgr, 2, 2, {out}, {6}};
  ASSERT_EQ(MurvelImg_Nv12ToBgr(&src, &dst), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{255, 84, 128}));
}

}  // namespace
