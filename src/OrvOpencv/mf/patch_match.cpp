/*
 * Finds where the patches of the reference frame reappear in the other frames, and how far to
 * trust each match. PatchMatchBody must run first: its constructor lays out the shared motion
 * fields and its loop, split by frame, fills them with offsets. MatchWeightBody, split by grid
 * cell, then replaces those offsets in place by absolute positions and writes the weights, so it
 * may visit a cell only once per search.
 */
#include "OrvOpencv/mf/patch_match.h"

#include <cmath>

#include "OrvOpencv/mf/mf_fusion.h"

namespace dl {
namespace {

constexpr double kPatchSamples = flow::kGridPatch * flow::kGridPatch;

flow::TileMatchOptions MatchOptions(int tilesize) {
  return {tilesize, flow::WideTileCost::kAbsolute, flow::CoarseNeighbours::kLevelColumns};
}

}  // namespace

PatchMatchBody::PatchMatchBody(MF_Impl& owner)
    : owner_(owner), matcher_(owner.match_images[0], MatchOptions(owner.tilesize)) {
  const int gr = matcher_.grid_rows(), gc = matcher_.grid_cols();
  std::vector<cv::Mat>& fields = owner.motion_fields;
  cv::Mat all = fields.empty() ? cv::Mat() : fields[0];
  // All frames' grids in one image; each frame's grid is a band of its rows.
  if (all.rows != owner.fnum * gr || all.cols != gc || all.type() != CV_32SC2 ||
      !all.isContinuous())
    all.create(owner.fnum * gr, gc, CV_32SC2);
  fields.resize(owner.fnum);
  // The bands are headers on one shared buffer: with 10 grid rows, frame 2 owns rows 20 to 29.
  for (int f = owner.fnum - 1; f >= 0; --f) fields[f] = all.rowRange(f * gr, (f + 1) * gr);
  for (int i = 0; i < gr; ++i)
    for (int j = 0; j < gc; ++j)
      fields[0].at<cv::Vec2i>(i, j) = {flow::kGridStep * j, flow::kGridStep * i};
}

void PatchMatchBody::operator()(const cv::Range& frames) const {
  // The scratch is local to the call, so concurrent ranges don't share it, while the frames of one
  // range reuse it.
  flow::TileMatchScratch scratch;
  for (int f = std::max(frames.start, 1); f < frames.end; ++f)
    matcher_.MatchFrame(owner_.match_images[f], owner_.motion_fields[f], matcher_.FirstSign(),
                        scratch);
}

MatchWeightBody::MatchWeightBody(MF_Impl& owner)
    : owner_(owner),
      fnum_(owner.fnum),
      rows_(owner.motion_fields[0].rows),
      cols_(owner.motion_fields[0].cols) {
  const int hm = owner.match_images[0].rows, wm = owner.match_images[0].cols;
  cy_ = (hm - 1) * 0.5f;
  cx_ = (wm - 1) * 0.5f;
  // Scales the squared distance from the centre so that it is 0 there and 1 at pixel (0, 0).
  inv_r2_ = 1.0f / (cx_ * cx_ + cy_ * cy_);
  a_ = owner.noise_a * owner.noise_scale;
  b_ = owner.noise_b * owner.noise_scale;
  dark_limit_ = owner.dark_thresh * 1023.0f;
  // The cost factor the homography's position is allowed falls slowly with brightness: for a
  // dark_thresh of 0.1 it is 1.4 at mean 0 and 1.39 at the dark limit of 102.3.
  accept_base_ = owner.dark_thresh + 1.3;
  accept_slope_ = owner.dark_thresh / 1023.0f;
  owner.match_weights.resize(fnum_);
  for (cv::Mat& w : owner.match_weights)
    if (w.rows != rows_ || w.cols != cols_ || w.elemSize() != 4) w.create(rows_, cols_, CV_32FC1);
  // The gray planes are spent: their first bytes flag the patches that took the homography.
  for (cv::Mat& g : owner.grays) g.setTo(0);
}

void MatchWeightBody::operator()(const cv::Range& cells) const {
  const cv::Mat& ref = owner_.match_images[0];
  const int hm = ref.rows, wm = ref.cols;
  for (int n = cells.start; n < cells.end; ++n) {
    const int i = n / cols_, j = n % cols_;
    const cv::Vec2i origin = owner_.motion_fields[0].at<cv::Vec2i>(i, j);
    const int px = origin[0], py = origin[1];
    const float dn = ((px - cx_) * (px - cx_) + (py - cy_) * (py - cy_)) * inv_r2_;
    double sum = 0;
    for (int y = 0; y < flow::kGridPatch; ++y) {
      const uint16_t* row = ref.ptr<uint16_t>(py + y) + px;
      for (int x = 0; x < flow::kGridPatch; ++x) sum += row[x];
    }
    const double mean = sum / kPatchSamples;
    const double var = std::max(mean, 1.0) * a_ + b_;
    for (int f = 1; f < fnum_; ++f) {
      const cv::Mat& frame = owner_.match_images[f];
      cv::Vec2i& entry = owner_.motion_fields[f].at<cv::Vec2i>(i, j);
      int x = px + entry[0], y = py + entry[1];
      double cost = flow::PatchCost16(ref, px, py, frame, x, y);
      const std::vector<double>& h = owner_.homo_matrix[f];
      if (mean <= dark_limit_ && h[8] > 0.5) {
        // The patch centre is projected, not its corner, and its rounded displacement moves the
        // whole patch: a pure shift of 3.4 gives 3.
        const double X = px + 8, Y = py + 8;
        const double w = 1 / (h[8] + (h[6] * X + h[7] * Y));
        const int hx = px + static_cast<int>(std::rint(w * (h[2] + (h[0] * X + h[1] * Y)) - X));
        const int hy = py + static_cast<int>(std::rint(w * (h[5] + (h[3] * X + h[4] * Y)) - Y));
        // The cost reads a whole patch, so it must lie inside the frame before it is measured.
        if (hx >= 0 && hx <= wm - flow::kGridPatch && hy >= 0 && hy <= hm - flow::kGridPatch) {
          const double cost_h = flow::PatchCost16(ref, px, py, frame, hx, hy);
          if ((accept_base_ - mean * accept_slope_) * cost > cost_h) {
            cost = cost_h;
            x = hx;
            y = hy;
            owner_.grays[f].data[n] = 255;
          }
        }
      }
      // A perfect match weighs dn + 1; a mean cost equal to the noise variance halves that.
      owner_.match_weights[f].at<float>(i, j) =
          static_cast<float>(var * (dn + 1) / (var + cost / kPatchSamples));
      entry = {x, y};
    }
  }
}

}  // namespace dl
