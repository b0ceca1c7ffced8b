/*
 * Measures how much the purple-fringe reduction takes off flat frames of value 1000.
 * reduce_purple_params chooses the offsets from the record's gain and lux and the camera mode,
 * while reduce_purple and reduce_purple_mask are given theirs directly. Offsets grow from the
 * centre to the corners through a Q10 profile, so the centre cell shows them almost unscaled.
 */
#include "OrvOpencv/mf/purple_fringe.h"

#include <gtest/gtest.h>

#include "../raw_fixtures.h"

namespace dl {
namespace {

ODL_RAWImage RecordOf(cv::Mat& frame, float total_gain, int lux, int pattern) {
  ODL_RAWImage r = testing::RecordOf(frame, 14, pattern);
  r.totalGain = total_gain;
  r.lLuxIndex = lux;
  return r;
}

// Loss of each colour at the frame's centre cell, where the profile is close to 1087 / 1024.
cv::Vec3i CentreLoss(float total_gain, int lux, int mode, int pattern = 0) {
  // 26 x 34 samples make 13 x 17 cells, so there is a true centre cell, at rows 12 and 13 and
  // columns 16 and 17.
  cv::Mat frame(26, 34, CV_16UC1, cv::Scalar(1000));
  ODL_RAWImage record = RecordOf(frame, total_gain, lux, pattern);
  // ASSERT_EQ needs a function returning void, so this helper can only use the EXPECT form.
  EXPECT_EQ(reduce_purple_params(record, mode), 0);
  cv::Vec3i loss;
  for (int r = 12; r < 14; ++r)
    for (int c = 16; c < 18; ++c)
      loss[testing::RgbAt(pattern, r, c)] = 1000 - frame.at<uint16_t>(r, c);
  return loss;
}

// Offsets (red, green, blue) seen as losses of about offset x 1.06.
cv::Vec3i Loss(int r, int g, int b) {
  // Rounds the Q10 product to nearest: 22 gives 24426 >> 10 = 23, while 7 stays 7.
  auto at = [](int ob) { return (512 + ob * 1087) >> 10; };
  return {at(r), at(g), at(b)};
}

TEST(PurpleFringe, OffsetsFollowGainLuxAndCameraMode) {
  struct Case {
    float gain;
    int lux, mode;
    cv::Vec3i loss;
  };
  // Rows one and two differ only in gain, and rows two and four only in mode, so each input is
  // seen to switch the offsets on or off.
  const Case cases[] = {
      {127, 480, 1829, Loss(0, 0, 0)},    {200, 480, 1829, Loss(7, 6, 6)},
      {50, 490, 1175, Loss(7, 6, 6)},     {200, 480, 1839, Loss(0, 0, 0)},
      {100, 470, 2306, Loss(22, 15, 15)}, {100, 480, 1563, Loss(16, 11, 11)},
      {200, 520, 1825, Loss(19, 15, 15)}, {60, 480, 1864, Loss(16, 11, 16)},
      {100, 480, 1851, Loss(0, 0, 0)},
  };
  for (const Case& k : cases)
    EXPECT_EQ(CentreLoss(k.gain, k.lux, k.mode), k.loss)
        << "gain " << k.gain << " lux " << k.lux << " mode " << k.mode;
}

TEST(PurpleFringe, CornersLoseMoreThanTheCentreForEveryPattern) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    cv::Mat frame(26, 34, CV_16UC1, cv::Scalar(1000));
    ASSERT_EQ(reduce_purple(frame, 0, pattern, 0, 20, 10), 0);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        const int colour = testing::RgbAt(pattern, r, c);
        // Offsets of 20 for red and 10 for blue grow about 2.4 times in the corner, against 1.06
        // times at the centre.
        const int expected_corner = colour == 0 ? 47 : colour == 2 ? 24 : 0;
        EXPECT_EQ(1000 - frame.at<uint16_t>(r, c), expected_corner) << pattern;
      }
    // At 5 the red and blue losses exceed the sample, which must stop at 0 and not wrap; green
    // loses nothing and stays 5.
    cv::Mat dark(26, 34, CV_16UC1, cv::Scalar(5));
    reduce_purple(dark, 0, pattern, 0, 20, 10);
    EXPECT_EQ(cv::countNonZero(dark(cv::Rect(0, 0, 2, 2)) == 0), 2);  // red and blue floor at 0
  }
}

TEST(PurpleFringe, FramesWithoutAWholeCellAreLeftAlone) {
  for (const cv::Size size : {cv::Size(1, 26), cv::Size(34, 1)}) {
    cv::Mat frame(size, CV_16UC1, cv::Scalar(1000));
    // Everything is marked, so only the frame's size can be what prevents a change.
    const cv::Mat mask(13, 17, CV_8UC1, cv::Scalar(255));
    EXPECT_EQ(reduce_purple(frame, 0, 0, 0, 20, 10), 0);
    EXPECT_EQ(reduce_purple_mask(frame, mask, 0, 0, 10), 0);
    EXPECT_EQ(cv::countNonZero(frame != 1000), 0);
  }
}

TEST(PurpleFringe, MaskedFormTouchesOnlyMarkedCells) {
  cv::Mat frame(26, 34, CV_16UC1, cv::Scalar(1000));
  const cv::Mat before = frame.clone();
  // 16 is the highest value that leaves a cell unmarked and 17 the lowest that marks it. The first
  // two calls must change nothing, because the last one measures its loss from 1000.
  cv::Mat mask(13, 17, CV_8UC1, cv::Scalar(16));
  reduce_purple_mask(frame, mask, 0, 0, 10);
  EXPECT_TRUE(testing::Identical(frame, before));
  mask.setTo(17);
  reduce_purple_mask(frame, mask, 0, 0, 0);
  EXPECT_TRUE(testing::Identical(frame, before));
  reduce_purple_mask(frame, mask, 0, 0, 10);
  // Red loses twice the given offset of 10: 22252 >> 10 = 21, against 11 for green.
  EXPECT_EQ(1000 - frame.at<uint16_t>(12, 16), (512 + 20 * 1087) >> 10);  // red at the centre
  EXPECT_EQ(1000 - frame.at<uint16_t>(12, 17), (512 + 10 * 1087) >> 10);  // green
}

}  // namespace
}  // namespace dl
