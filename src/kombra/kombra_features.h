// The homography stage's record, and the features it tracks: corners of the reference feature
// image spread over a grid and refined to sub-pixel positions, and 256-bit descriptors of the
// smoothed neighbourhood of points, which tell whether a tracked point still looks like its
// corner.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace kombra {

struct kombra_context;

// At most this many corners are taken from the reference.
inline constexpr int kMaxCorners = 97;
inline constexpr int kDescriptorBytes = 32;

// Descriptors of a list of points on one image. Reusable for further images of the same size.
struct kombra_descriptor_set {
  int rows = 0, cols = 0;
  cv::Mat smoothed;     // the interior of `framed`: the image under a 7 x 7 mean
  cv::Mat framed;       // (rows + 28) x (cols + 28), zero outside the interior
  cv::Mat descriptors;  // at least one row of 32 bytes per point
  int offsets[512] = {};
};

// The homography stage of one merge. The corner detector reads `refimage` and `winSize` and
// writes `valid`, `ncorners` and `corners`.
struct kombra_homography {
  kombra_context* ctx = nullptr;
  int valid = 1;
  int count = 0;
  int rows = 0, cols = 0;  // feature image size: a quarter of the frame's in each direction
  int level = 0;           // top level of the reference pyramid
  cv::Mat refimage;        // shares gray8[0]
  int ncorners = 0;
  cv::Size winSize{21, 21};
  cv::Mat refdesc;  // ncorners x 32 bytes
  std::vector<cv::Point2f> corners;
  std::vector<cv::Mat> refpyrd;  // image of level L at 2L, its derivatives at 2L + 1
  const uint8_t* tone = nullptr;
};

// Every pixel of `src` replaced by the minimum (dl::kMinMaxMin) or the maximum
// (dl::kMinMaxMax) of the (2 radii.width + 1) x (2 radii.height + 1) rectangle around it: the
// pipeline's own separable filter.
void fastMinMaxFilter(const cv::Mat& src, cv::Mat& dst, cv::Size radii, int op);

// Harris corners of the reference, at least a sixteenth of the longer side apart, refined.
// Fewer than four local maxima of the response leave no corners and `valid` 0.
void kombra_detect_corners(kombra_homography& stage);

// Moves each corner (pixels of the 8-bit `image`) to where the image's gradients around it are
// orthogonal to the offsets from it; a corner near the edges, or one that would move more than
// 2 pixels, stays where it was.
void kombra_refine_corners(const cv::Mat& image, std::vector<cv::Point2f>& corners);

// Describes the points (1 x N CV_32FC2, pixels of `image`) on the 8-bit `image`. A point
// outside the image gets an all-zero descriptor.
void kombra_describe_points(kombra_descriptor_set& set, const cv::Mat& image,
                            const cv::Mat& points);

}  // namespace kombra
