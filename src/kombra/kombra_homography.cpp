// Homography stage: corners of the reference's quarter-size feature image are tracked into
// every other frame by pyramidal Lucas-Kanade, checked with binary descriptors, and fitted by
// RANSAC. The result maps reference luminance positions onto each frame's luminance plane;
// dark blocks of the weight stage may take its prediction in place of their block match.
#include <opencv2/video/tracking.hpp>

#include <algorithm>

#include "OrvOpencv/OpticalFlow/descriptor.h"
#include "common/qj_runtime.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_features.h"
#include "kombra/kombra_loop.h"
#include "kombra/kombra_ransac.h"

namespace kombra {
namespace {

constexpr int kPyramidLevels = 2;  // the top level index asked for
constexpr int kTrackIterations = 20;
constexpr double kTrackEpsilon = 0.01;
constexpr double kMinEigen = 1e-5;
// A tracked point is kept when its descriptor differs from its corner's in fewer bits.
constexpr int kMaxDistance = 85;
// A fit needs more pairs than this.
constexpr int kMinPairs = 8;
constexpr kombra_ransac_param kRansac{30, 2.5f, 0.995f};

// Feature image i: the tone-mapped mean of each 2 x 2 group of luminance samples.
void fill_gray8(const cv::Mat& luma, cv::Mat& gray, const uint8_t* tone) {
  for (int r = 0; r < gray.rows; ++r) {
    const int16_t* a = luma.ptr<int16_t>(2 * r);
    const int16_t* b = luma.ptr<int16_t>(2 * r + 1);
    uint8_t* out = gray.ptr<uint8_t>(r);
    for (int c = 0; c < gray.cols; ++c)
      out[c] = tone[(a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + 2) >> 2];
  }
}

int build_pyramid(const cv::Mat& img, std::vector<cv::Mat>& pyr, cv::Size win, bool derivatives) {
  return cv::buildOpticalFlowPyramid(img, pyr, win, kPyramidLevels, derivatives,
                                     cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, false);
}

void construct(kombra_homography& s, kombra_context* ctx) {
  s.ctx = ctx;
  s.valid = 1;
  s.count = ctx->count;
  s.rows = ctx->brows / 4;
  s.cols = ctx->bcols / 4;
  s.tone = ctx->gamma8.ptr<uint8_t>();
  ctx->gray8.resize(s.count);
  for (cv::Mat& g : ctx->gray8) g.create(s.rows, s.cols, CV_8UC1);
  ctx->homographies.resize(s.count);
  for (auto& h : ctx->homographies) h[8] = kNoHomography;
  fill_gray8(ctx->luma[0], ctx->gray8[0], s.tone);
  s.refimage = ctx->gray8[0];
}

// kombra_homography_reference: corners, their descriptors and the reference pyramid.
void reference(kombra_homography& s) {
  kombra_detect_corners(s);
  kombra_descriptor_set set;
  const cv::Mat pts(1, s.ncorners, CV_32FC2, s.corners.data());
  kombra_describe_points(set, s.refimage, pts);
  s.refdesc = set.descriptors;
  s.level = build_pyramid(s.refimage, s.refpyrd, s.winSize, true);
  if (s.level >= 1) {
    cv::Size full;
    cv::Point ofs;
    const cv::Mat& l1 = s.refpyrd[2];
    l1.locateROI(full, ofs);
    const cv::Size winSize = s.winSize;
    const cv::Size fullSize = full;
    const std::vector<cv::Mat>& refpyrd = s.refpyrd;
    QJ_Assert(ofs.x >= winSize.width && ofs.y >= winSize.height &&
              ofs.x + refpyrd[2].cols + winSize.width <= fullSize.width &&
              ofs.y + refpyrd[2].rows + winSize.height <= fullSize.height);
  }
}

// Per-thread data of the per-frame work, reused for every frame a thread claims.
struct FrameWork {
  cv::Mat points;  // 2 x ncorners CV_32FC2: row 0 reference, row 1 tracked
  std::vector<uint8_t> status;
  cv::Mat h, mask;
  std::vector<cv::Mat> pyramid;
  kombra_descriptor_set desc;
};

// Keeps the pairs that were tracked and still look alike, in their order; returns their count.
int keep_similar_pairs(const kombra_homography& s, FrameWork& w) {
  cv::Point2f* ref = w.points.ptr<cv::Point2f>(0);
  cv::Point2f* cur = w.points.ptr<cv::Point2f>(1);
  int kept = 0;
  for (int i = 0; i < s.ncorners; ++i) {
    if (!w.status[i]) continue;
    const int d = dl::flow::HammingDistance(s.refdesc.ptr<uint8_t>(i), w.desc.descriptors.ptr(i));
    if (d >= kMaxDistance) continue;
    ref[kept] = ref[i];
    cur[kept] = cur[i];
    ++kept;
  }
  return kept;
}

void process_frame(const kombra_homography& s, FrameWork& w, int f) {
  kombra_context* ctx = s.ctx;
  fill_gray8(ctx->luma[f], ctx->gray8[f], s.tone);
  const int lv = build_pyramid(ctx->gray8[f], w.pyramid, s.winSize, false);
  QJ_Assert(lv == s.level);
  const int n = s.ncorners;
  std::fill(w.status.begin(), w.status.end(), 1);
  std::copy_n(s.corners.data(), n, w.points.ptr<cv::Point2f>(0));
  cv::Mat ref = w.points.row(0), cur = w.points.row(1);
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kTrackIterations,
                              kTrackEpsilon);
  cv::calcOpticalFlowPyrLK(s.refpyrd, w.pyramid, ref, cur, w.status, cv::noArray(), s.winSize,
                           s.level, crit, 0, kMinEigen);
  kombra_describe_points(w.desc, ctx->gray8[f], cur);
  const int kept = keep_similar_pairs(s, w);
  const bool found =
      n > 0 && kept > kMinPairs &&
      kombra_ransac_homography(kRansac, ref.colRange(0, kept), cur.colRange(0, kept), w.h, w.mask);
  double* h = w.h.ptr<double>();
  if (!found) h[8] = kNoHomography;
  // From feature-image pixels to luminance-plane pixels, twice as fine.
  h[2] *= 2;
  h[5] *= 2;
  h[6] *= 0.5;
  h[7] *= 0.5;
  std::copy_n(h, 9, ctx->homographies[f].data());
}

void track_frames(const kombra_homography& s) {
  parallel_loop(1, s.count, -1, [&](std::atomic<int>& counter, int end) {
    if (!s.valid) return;
    FrameWork w;
    w.points.create(2, std::max(s.ncorners, 1), CV_32FC2);
    w.status.assign(s.ncorners, 1);
    w.h.create(3, 3, CV_64F);
    claim_each(counter, end, [&](int f) {
      process_frame(s, w, f);
      return true;
    });
  });
}

}  // namespace

void kombra_homography_stage(kombra_context* ctx) {
  kombra_homography s;
  construct(s, ctx);
  reference(s);
  track_frames(s);
}

}  // namespace kombra
