// Projective model of the motion between two images, fitted to matched point pairs by a RANSAC
// search over 5-point samples and a least-squares refit on the inliers.
//
// The model (A, t, p) maps a reference point (x, y) to
//   ((a00 x + a01 y + t0) / w, (a10 x + a11 y + t1) / w),  w = 1 - p0 x - p1 y.
#pragma once

#include <cstdint>

namespace dl::flow {

struct PerspectiveModel {
  double A[4] = {1, 0, 0, 1};  // row-major
  double t[2] = {0, 0};
  double p[2] = {0, 0};
};

inline constexpr int kRansacFound = 0;
inline constexpr int kRansacNoModel = -1;
inline constexpr int kRansacTooFewPairs = -2;
inline constexpr int kRansacDegenerate = -3;

// Bytes of work area for n pairs: the index permutation and four coordinate arrays.
constexpr int64_t RansacWorkBytes(int n) { return 20 * int64_t{n}; }

// True when, on a W x H image, every edge keeps its length within 5 % and turns by at most
// about 4 degrees, and the corners stay in front of the camera.
bool ModelPlausible(const PerspectiveModel& m, double W, double H);

}  // namespace dl::flow

// Least squares over m pairs (x, y) -> (u, v) of the model multiplied out by w. Returns 0,
// kRansacTooFewPairs for m < 4 (model untouched) or kRansacDegenerate for points on one line.
int calcPerspectiveMatrix(const float* x, const float* y, const float* u, const float* v, int m,
                          double A[4], double t[2], double p[2]);

// Returns kRansacFound when a model was found and refined; the outputs always hold a model,
// which callers use only on kRansacFound. `work` holds RansacWorkBytes(n) bytes.
int estimateHomographyRansac(void* work, int W, int H, const float* ref_x, const float* ref_y,
                             const float* frame_x, const float* frame_y, int n, double A[4],
                             double t[2], double p[2]);
