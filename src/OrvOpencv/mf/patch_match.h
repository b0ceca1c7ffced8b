// The tile fusion's motion field and match weights.
//
// PatchMatchBody finds, per frame and per 16 x 16 patch of an 8-quad grid, the offset of the
// best matching patch of that frame (the shared coarse-to-fine tile matcher, with absolute
// differences for 64-quad tiles and each coarse level's own neighbours). MatchWeightBody turns
// the offsets into absolute positions and a Wiener-like weight per patch, and in dark patches
// tries the position that the frame's homography predicts.
#pragma once

#include <opencv2/core.hpp>

#include "OrvOpencv/OpticalFlow/tile_match.h"

namespace dl {

class MF_Impl;

class PatchMatchBody : public cv::ParallelLoopBody {
 public:
  // Lays out the owner's motion fields; frame 0's grid receives the patch origins.
  explicit PatchMatchBody(MF_Impl& owner);
  void operator()(const cv::Range& frames) const override;

 private:
  MF_Impl& owner_;
  flow::TileMatcher matcher_;
};

class MatchWeightBody : public cv::ParallelLoopBody {
 public:
  explicit MatchWeightBody(MF_Impl& owner);
  void operator()(const cv::Range& cells) const override;

 private:
  MF_Impl& owner_;
  int fnum_, rows_, cols_;
  float cy_, cx_, inv_r2_;
  float a_, b_;
  double dark_limit_, accept_base_, accept_slope_;
};

}  // namespace dl
