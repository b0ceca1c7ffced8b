// The demosaic methods of demosaic_raw other than the bilinear one.
#pragma once

#include "OrvOpencv/isp/demosaic.h"

namespace dl {

// Adaptive homogeneity-directed: horizontal and vertical candidates, the one more homogeneous in
// CIELab wins per pixel. Tiles of 256 pixels.
class AHD_Demosaic : public Base_Demosaic {
 public:
  using Base_Demosaic::Base_Demosaic;
  void process() override;
};

// Patterned pixel grouping: green along the smaller directional gradient, then red and blue from
// colour differences. Works on signed values, so signed outputs keep negative results.
class PPG_Demosaic : public Base_Demosaic {
 public:
  using Base_Demosaic::Base_Demosaic;
  void process() override;
  void process_masked(const cv::Mat& mask) override;

 private:
  // The three passes, each limited to the sites whose 8 x 8 block is set in `blocks` (one
  // byte per block) when it is given.
  void green_pass(const cv::Mat* blocks);
  void green_site_pass(const cv::Mat* blocks);
  void diagonal_pass(const cv::Mat* blocks);
};

// Ratio-corrected: direction discrimination from high-pass statistics, green from ratio
// estimates against a low-pass image, red and blue from colour differences. Float tiles of 256.
class RCD_Demosaic : public Base_Demosaic {
 public:
  using Base_Demosaic::Base_Demosaic;
  void process() override;

 private:
  void process_tile(int tx, int ty, float* work);
  // Fills the pixels within `border` of the edge from the raw samples of their 3 x 3.
  void fill_border_from_raw(int border);
};

}  // namespace dl
