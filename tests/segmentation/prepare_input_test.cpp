/*
 * Checks the step that makes network input from a camera image: crop, resample, convert to BGR and
 * turn. In the image comparisons the sources are chosen so that the resample is a plain copy; the
 * expected image then comes from OpenCV's rotation, a channel swap or a sub-rectangle and must
 * match exactly. Refused arguments are checked by their status.
 */
#include "segmentation/prepare_input.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <vector>

#include "segmentation/image_turns.h"

namespace {

MurvelNet NetOfSize(int width, int height) {
  MurvelNet net;
  net.u32InWidth = width;
  net.u32InHeight = height;
  return net;
}

cv::Mat Random(int rows, int cols, int type, int seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

PixdOffscreen Packed(const cv::Mat& m, uint32_t format) {
  return {format, m.cols, m.rows, {m.data}, {static_cast<int32_t>(m.step)}};
}

int OpenCvTurn(int angle) {
  return angle == 90    ? cv::ROTATE_90_CLOCKWISE
         : angle == 180 ? cv::ROTATE_180
                        : cv::ROTATE_90_COUNTERCLOCKWISE;
}

cv::Mat Turned(const cv::Mat& m, int angle) {
  if (angle == 0 || angle == 360) return m.clone();
  cv::Mat out;
  cv::rotate(m, out, OpenCvTurn(angle));
  return out;
}

TEST(PrepareInput, SourceOfTheTurnedSizeIsCopiedThenTurned) {
  // The net input is 6 x 10; a 10 x 6 source under 90 or 270 and a 6 x 10 one otherwise
  // already have the working size, so the result is the source turned.
  for (int angle : {0, 90, 180, 270, 360})
    for (uint32_t format : {kMurvelFormatBgr, kMurvelFormatRgb}) {
      const bool sideways = angle == 90 || angle == 270;
      // Three spare columns leave a gap after each row of the cut-out: a 6-pixel row takes 18
      // bytes but the pitch is 27. Taking the width for the pitch would give wrong pixels.
      const cv::Mat padded = Random(sideways ? 6 : 10, (sideways ? 10 : 6) + 3, CV_8UC3, angle);
      const cv::Mat source = padded(cv::Rect(0, 0, sideways ? 10 : 6, sideways ? 6 : 10));
      const MurvelNet net = NetOfSize(6, 10);
      cv::Mat out(10, 6, CV_8UC3, cv::Scalar::all(0));
      const PixdOffscreen src = Packed(source, format);
      ASSERT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, angle, out.data, 0), 0);
      EXPECT_EQ(src.u32PixelArrayFormat, format);
      cv::Mat expected = Turned(source, angle);
      // The output is BGR for either format, so an RGB source swaps channels 0 and 2. The clone
      // gives mixChannels an input it does not overwrite while reading.
      if (format == kMurvelFormatRgb)
        cv::mixChannels(expected.clone(), expected, {0, 2, 1, 1, 2, 0});
      EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0) << angle << " " << format;
    }
}

TEST(PrepareInput, TwoPlaneSourcesInAllFourOrientations) {
  // At the network's size the bilinear resample copies, so the result is the converted image
  // turned: both planes turn as 2 x 2 blocks.
  const int w = 32, h = 16;
  for (uint32_t format : {kMurvelFormatNv12, kMurvelFormatNv21})
    for (int angle : {0, 90, 180, 270}) {
      const bool sideways = angle == 90 || angle == 270;
      const int sw = sideways ? h : w, sh = sideways ? w : h;
      const cv::Mat luma = Random(sh, sw + 4, CV_8UC1, angle);
      const cv::Mat chroma = Random(sh / 2, sw + 20, CV_8UC1, angle + 1);  // its own pitch
      const PixdOffscreen src{format,
                              sw,
                              sh,
                              {luma.data, chroma.data},
                              {static_cast<int32_t>(luma.step), static_cast<int32_t>(chroma.step)}};
      cv::Mat upright(sh, sw, CV_8UC3);
      // The reference comes from the library's own upright conversion, so this test pins the
      // turning and the separate pitches, not the colour formula.
      PixdOffscreen direct = Packed(upright, kMurvelFormatBgr);
      ASSERT_EQ(format == kMurvelFormatNv12 ? MurvelImg_Nv12ToBgr(&src, &direct)
                                            : MurvelImg_Nv21ToBgr(&src, &direct),
                0);
      const MurvelNet net = NetOfSize(w, h);
      for (uint8_t mode : {kMurvelPrepareBilinear, kMurvelPrepareArea}) {
        cv::Mat out(h, w, CV_8UC3, cv::Scalar::all(0));
        ASSERT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, angle, out.data, mode), 0);
        EXPECT_EQ(cv::norm(out, Turned(upright, angle), cv::NORM_INF), 0)
            << format << " " << angle << " mode " << int{mode};
      }
      // Upright, a source of the network's size keeps the box mode, which must shrink strictly;
      // sideways it is narrower than the input and falls back to the bilinear mode.
      cv::Mat out(h, w, CV_8UC3);
      EXPECT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, angle, out.data, kMurvelPrepareBox),
                sideways ? 0 : -2);
    }
}

TEST(PrepareInput, CropsAreNormalisedToEvenSpansInsideTheImage) {
  const cv::Mat source = Random(5, 5, CV_8UC3, 1);  // odd on both sides
  const MurvelNet net = NetOfSize(2, 2);
  struct Case {
    OrvRect crop;
    int x, y;  // expected origin of the 2 x 2 crop
  };
  // Rectangles are left, top, right, bottom with inclusive ends. In a 5 x 5 image the last even
  // pair is 2 to 3, so {4, 4, 4, 4} steps back to origin 2, 2, and rows 9 to 20 also end up at 2.
  // Each crop has the network's size and is copied unscaled.
  for (const Case& k :
       {Case{{0, 0, 0, 0}, 0, 0}, Case{{1, 1, 0, 0}, 0, 0}, Case{{4, 4, 4, 4}, 2, 2},
        Case{{-7, 9, -1, 20}, 0, 2}, Case{{2, 0, 3, 1}, 2, 0}}) {
    cv::Mat out(2, 2, CV_8UC3, cv::Scalar::all(0));
    const PixdOffscreen src = Packed(source, kMurvelFormatBgr);
    ASSERT_EQ(MurvelNet_PrepareInput(&net, &src, &k.crop, 0, out.data, 0), 0);
    EXPECT_EQ(cv::norm(out, source(cv::Rect(k.x, k.y, 2, 2)), cv::NORM_INF), 0)
        << k.crop.left << "," << k.crop.top << "," << k.crop.right << "," << k.crop.bottom;
  }
}

TEST(PrepareInput, Refusals) {
  const cv::Mat source = Random(4, 4, CV_8UC3, 2);
  const MurvelNet net = NetOfSize(4, 4);
  cv::Mat out(4, 4, CV_8UC3, cv::Scalar::all(0));
  PixdOffscreen src = Packed(source, kMurvelFormatBgr);
  // The angle is judged after the resample: status 2 comes back with the unturned image already
  // written, so a filled output is no sign of success.
  EXPECT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, 45, out.data, 0), 2);
  EXPECT_EQ(cv::norm(out, source, cv::NORM_INF), 0);  // left unturned
  EXPECT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, 0, nullptr, 0), 2);
  src.u32PixelArrayFormat = 0x999;
  EXPECT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, 0, out.data, 0), 2);
  // One row cannot give the two-row span a crop needs, so this is refused although the 4 columns
  // are enough.
  const cv::Mat thin = Random(1, 4, CV_8UC3, 3);
  const PixdOffscreen one_row = Packed(thin, kMurvelFormatBgr);
  const OrvRect crop{0, 0, 3, 0};
  EXPECT_EQ(MurvelNet_PrepareInput(&net, &one_row, &crop, 0, out.data, 0), 2);
}

// The source is 4 wide and 8 high, so the quarter turn yields the 8 x 4 input without scaling, one
// byte per pixel.
TEST(PrepareInput, GrayTurnsAsAPlane) {
  const cv::Mat source = Random(8, 4, CV_8UC1, 4);
  const MurvelNet net = NetOfSize(8, 4);
  cv::Mat out(4, 8, CV_8UC1, cv::Scalar(0));
  const PixdOffscreen src = Packed(source, kMurvelFormatGray);
  ASSERT_EQ(MurvelNet_PrepareInput(&net, &src, nullptr, 90, out.data, 1), 0);
  EXPECT_EQ(cv::norm(out, Turned(source, 90), cv::NORM_INF), 0);
}

}  // namespace
