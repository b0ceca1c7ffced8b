/*
 * Runs the ISP steps through the shared check that compares the result of one thread with that of
 * eight. Each step is a function without arguments that starts from the same picture and returns
 * the image to compare, so no run sees what an earlier one wrote.
 */
#include <gtest/gtest.h>

#include "../test_pictures.h"
#include "../thread_count.h"
#include "OrvOpencv/isp/defect_pixels.h"
#include "OrvOpencv/isp/demosaic.h"
#include "OrvOpencv/isp/raw_engine.h"

namespace dl {
namespace {

// Large enough that every pass runs in several stripes.
cv::Mat Frame() {
  // Built once but handed out as a clone, because the defect and green steps write into their
  // frame; a shared one would reach the second run already corrected.
  static const cv::Mat frame = testing::Mosaic(testing::EdgePicture(480, 720), 1);
  return frame.clone();
}

cv::Mat Demosaiced(int method) {
  cv::Mat rgb(480, 720, CV_16SC3);
  demosaic_raw(Frame(), rgb, 1, method);
  return rgb;
}

// The tile demosaics run a stripe per 8 tiles of about 250 x 250: this frame gives the
// homogeneity method 24 tiles (3 stripes) and the ratio-corrected one 35 (4 stripes).
cv::Mat TiledDemosaic(int method) {
  static const cv::Mat frame = testing::Mosaic(testing::EdgePicture(1000, 1500), 1);
  cv::Mat rgb(1000, 1500, CV_16SC3);
  demosaic_raw(frame, rgb, 1, method);
  return rgb;
}

TEST(IspThreads, ResultsDoNotDependOnTheThreadCount) {
  const testing::ThreadCase cases[] = {
      {"homogeneity demosaic", [] { return TiledDemosaic(kDemosaicHomogeneity); }},
      {"bilinear demosaic", [] { return Demosaiced(kDemosaicBilinear); }},
      {"pattern-gradient demosaic", [] { return Demosaiced(kDemosaicPatternGradient); }},
      {"ratio-corrected demosaic", [] { return TiledDemosaic(kDemosaicRatioCorrected); }},
      {"defect pixels",
       [] {
         // Detection has to fill the mask before interpolation reads it. Only the repaired frame
         // is compared, so a difference in the mask shows through the pixels it changes.
         cv::Mat frame = Frame(), mask;
         detect_defect_pixels(frame, mask, 1, 1, 20.0f);
         interpolate_defect_pixels(mask, frame, 1);
         return frame;
       }},
      {"green equilibration",
       [] {
         cv::Mat frame = Frame();
         green_equilibrate(frame, 1, 0.2f);
         return frame;
       }},
      {"colour matrix",
       [] {
         // The input is demosaiced within the step, so a thread-dependent bilinear pass would fail
         // this case too.
         cv::Mat rgb = Demosaiced(kDemosaicBilinear);
         const float m[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.1f, -0.3f, 1.2f};
         apply_color_matrix(rgb, m, 14);
         return rgb;
       }},
  };
  for (const testing::ThreadCase& step : cases)
    EXPECT_TRUE(testing::SameOnOneAndEightThreads(step)) << step.name;
}

}  // namespace
}  // namespace dl
