// A homography fitted to point pairs of which some are wrong: RANSAC over samples of four
// pairs with a normalised direct linear transform, refitted on all inliers of the best model.
// Deterministic: the generator is reseeded at every call.
#pragma once

#include <opencv2/core.hpp>

namespace kombra {

struct kombra_ransac_param {
  int maxiters;      // iteration limit
  float reprojthr;   // inlier distance, pixels
  float confidence;  // wanted probability of one all-inlier sample
};

// `src`, `dst`: 1 x N CV_32FC2. `model`: 3 x 3 CV_64F with h22 = 1; `mask`: 1 x N CV_8U, 1 for
// the inliers. False when no model was found.
bool kombra_ransac_homography(const kombra_ransac_param& param, const cv::Mat& src,
                              const cv::Mat& dst, cv::Mat& model, cv::Mat& mask);

// Fits n pairs into out[9] (h22 = 1) and returns 1; 0 when the points have no spread.
int kombra_homography_kernel(const cv::Point2f* src, const cv::Point2f* dst, int n, double* out);

// False when the sample is degenerate: collinear or coincident points, or (for four pairs)
// an orientation that the map would partly reverse.
bool kombra_homography_check_subset(const cv::Point2f* src, const cv::Point2f* dst, int n);

}  // namespace kombra
