/*
 * Runs the multi-frame passes on one and on eight threads and expects equal results. Each case is
 * a function without captures that builds its own inputs, runs one pass or a chain of them and
 * returns a single image for the comparison. Passes that work in place are chained on one frame,
 * so a difference in an early step carries into the later ones.
 */
#include <gtest/gtest.h>

#include "../thread_count.h"
#include "OrvOpencv/mf/bit_depth.h"
#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/mf/colour_downsample.h"
#include "OrvOpencv/mf/finishing.h"
#include "OrvOpencv/mf/lens_shading.h"
#include "OrvOpencv/mf/purple_fringe.h"
#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/mf/wavelet_denoise.h"

namespace dl {
namespace {

// 528 x 792 is 4 x 6 blocks of 132, and both sides divide by 8, as the reduced masks and
// thumbnails below need.
constexpr int kRows = 528, kCols = 792;  // whole wavelet blocks, several stripes everywhere
const float kGains[3] = {1.9f, 1.0f, 1.6f};

// Must give the same samples on each call: a case is run more than once, and its passes overwrite
// the frame.
cv::Mat Frame() { return testing::NoiseFrame(kRows, kCols, 0, 16383); }

// The lens-shading passes (a stripe per 262144 pixels, the half-size map's per 65536) and the
// wavelet denoise (a stripe per 16 blocks of 132 x 132) split only on larger frames: here into
// 6 stripes each.
constexpr int kLargeRows = 2 * kRows, kLargeCols = 2 * kCols;
// 1056 x 1584 samples over 262144 give 6 whole stripes, and 8 x 12 wavelet blocks over 16 give 6
// as well.
cv::Mat LargeFrame() { return testing::NoiseFrame(kLargeRows, kLargeCols, 0, 16383); }

// Fixes the gains, lux and black level that the passes read from a record, for a 14-bit frame of
// pattern 2. Passes write through the record into the frame, which must therefore outlive it.
ODL_RAWImage RecordOf(cv::Mat& frame) {
  ODL_RAWImage r = testing::RecordOf(frame, 14, 2);
  r.ispGain = 1.3f;
  r.totalGain = 300;
  r.lLuxIndex = 500;
  for (int& b : r.lBlackLevel) b = 64;
  for (int i = 0; i < 3; ++i) r.fWbGains[i] = kGains[i];
  return r;
}

LscTable Table() {
  LscTable t{};
  t.enable_lsc = 1;
  t.lsc_w = 17;
  t.lsc_h = 13;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 17 * 13; ++i)
      t.flscTable[p][i] = 1.0f + 0.001f * static_cast<float>(i * (p + 1));
  return t;
}

TEST(MfThreads, ResultsDoNotDependOnTheThreadCount) {
  const testing::ThreadCase cases[] = {
      {"lens shading",
       [] {
         cv::Mat frame = LargeFrame(), map(kLargeRows, kLargeCols, CV_16UC1);
         lsc_resize(Table(), map, 2, kGains);
         ODL_RAWImage record = RecordOf(frame);
         lens_shading_correct(record, map);
         return frame;
       }},
      {"luminance shading",
       [] {
         LscTable t = Table();
         cv::Mat small, full(kRows, kCols, CV_16SC1);
         // The split has to run first, as it creates the small map that is then enlarged.
         split_color_lum_shading(t, small, kGains, 1.0f);
         lumshading_resize(small, full);
         return full;
       }},
      {"cell gains",
       [] {
         cv::Mat frame = Frame(),
                 reference = testing::NoiseFrame(kRows, kCols, 0, 16383, CV_16UC1, 3);
         apply_inverse_wb_gain(frame, kGains, 2, 0, 0, 12, 0.25f);
         // Both records refer to local frames, and target shares the samples that the previous
         // step has just changed.
         ODL_RAWImage ref = RecordOf(reference), target = RecordOf(frame);
         blend_denoise_intensity(ref, target, 40);
         cv::Mat map = testing::NoiseFrame(kRows / 2, kCols / 2, 512, 2048);
         apply_gain_map_down2(frame, map, 14);
         return frame;
       }},
      {"thumbnails",
       [] {
         cv::Mat a(kRows / 4, kCols / 4, CV_8UC3), b(kRows / 4, kCols / 4, CV_8UC3);
         spit_raw_bgr_down4(Frame(), a, b, kGains, 2, 64, 14, 0, nullptr, 2.0f);
         cv::Mat both;
         // A case returns one image, so the two thumbnails, equal in height and type, are joined
         // side by side.
         cv::hconcat(a, b, both);
         return both;
       }},
      {"fusion images",
       [] {
         cv::Mat raw32, rgb, half;
         // Scaling by 16 takes 14-bit samples to 18 bits: 16383 x 16 = 262128, just below 262144.
         // This agrees with the 18 passed further down.
         Frame().convertTo(raw32, CV_32SC1, 16.0);
         raw32_to_rgb_down2(raw32, rgb, 2);
         rgb32_down2(rgb, half);
         std::vector<cv::Mat> images;
         cv::Mat luma, weight(rgb.size(), CV_16SC1, cv::Scalar(900));
         hdr_frames_downsample(rgb, images, {1024, 2048, 512}, luma, weight, tone_lut_10to14.data(),
                               18);
         // Stacking needs one width and one type, which the luma shares with the downsampled
         // images.
         images.push_back(luma);
         cv::Mat all;
         cv::vconcat(images, all);
         return all;
       }},
      {"bit depth",
       [] {
         cv::Mat frame = Frame(), scaled(kRows, kCols, CV_16UC3);
         // Source and destination are the same buffer, so the reduction from 14 to 12 bits happens
         // in place.
         CovertRawToCertainBit(frame.ptr<uint16_t>(), frame.ptr<uint16_t>(), kCols, kRows,
                               static_cast<int>(frame.step), 14, 12);
         cv::Mat wide;
         cv::Mat three[3] = {frame, frame, frame};
         cv::merge(three, 3, wide);
         // 12-bit samples times 64 reach 4095 x 64 = 262080, which still fits the 18 bits named in
         // the next call.
         wide.convertTo(wide, CV_32SC3, 64.0);
         apply_scale_map(wide, scaled, testing::NoiseFrame(kRows, kCols, 0, 4096), 6, 18, 14);
         return scaled;
       }},
      {"wavelet denoise",
       [] {
         cv::Mat frame = LargeFrame(),
                 mask(kLargeRows / 4, kLargeCols / 4, CV_8UC1, cv::Scalar(100));
         wavelet_denoise(frame, mask, 14, 0, 1.5f);
         return frame;
       }},
      {"unsharp mask and face colour",
       [] {
         cv::Mat image = testing::NoiseFrame(kRows, kCols, 0, 1023, CV_16SC1);
         unsharp_mask(image, 12, 10, 1, 0.8f, 0.01f, 0.7f);
         cv::Mat frame = Frame(), mask = testing::NoiseFrame(kRows, kCols, 0, 255, CV_8UC1);
         const float m[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.1f, -0.3f, 1.2f};
         reduce_face_color(frame, mask, m, 2, 60.0f);
         cv::Mat u;
         // The sharpened image is signed, and vconcat takes only inputs of one type, so it is
         // converted to match the frame.
         image.convertTo(u, CV_16UC1);
         cv::vconcat(u, frame, u);
         return u;
       }},
      {"purple fringes",
       [] {
         cv::Mat frame = Frame();
         ODL_RAWImage record = RecordOf(frame);
         reduce_purple_params(record, 1865);
         // Mask values from 0 to 40 fall on both sides of the marking limit, so stripes hold
         // touched and untouched cells.
         reduce_purple_mask(frame, testing::NoiseFrame(kRows / 8, kCols / 8, 0, 40, CV_8UC1), 0, 2,
                            9);
         return frame;
       }},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one differed.
  for (const testing::ThreadCase& step : cases)
    EXPECT_TRUE(testing::SameOnOneAndEightThreads(step)) << step.name;
}

}  // namespace
}  // namespace dl
