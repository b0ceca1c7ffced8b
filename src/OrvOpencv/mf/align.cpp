/*
 * Packs a projective model into a nine-double record, finds the valid rectangle of a warp from
 * such a record, and matches one gray plane's histogram to another's through a 256-entry table.
 * CopyHomoMatrix stores p negated and get_warp_croprect negates it back, so the two must change
 * together.
 */
#include "OrvOpencv/mf/align.h"

#include <array>

#include "OrvOpencv/OpticalFlow/valid_rect.h"
#include "common/engine_log.h"

namespace dl {
namespace {

using Histogram = std::array<int64_t, 256>;

Histogram getHist(const cv::Mat& src) {
  // One 8-bit channel is required because each sample directly indexes the 256 counters.
  DL_ASSERT(src.depth() == 0 && src.channels() == 1);
  Histogram h{};
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* row = src.ptr<uint8_t>(y);
    for (int x = 0; x < src.cols; ++x) ++h[row[x]];
  }
  return h;
}

Histogram Cumulative(const Histogram& h) {
  Histogram c{};
  int64_t sum = 0;
  for (int k = 0; k < 256; ++k) c[k] = sum += h[k];
  return c;
}

}  // namespace

void InitHomoMatrix(std::vector<double>& pHomoMatrix) {
  DL_ASSERT(pHomoMatrix.size() >= 9);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(identity, identity + 9, pHomoMatrix.begin());
}

void CopyHomoMatrix(std::vector<double>& pHomoMatrix, const double A[4], const double t[2],
                    const double p[2]) {
  DL_ASSERT(pHomoMatrix.size() >= 9);
  const double m[9] = {A[0], A[1], t[0], A[2], A[3], t[1], -p[0], -p[1], 1};
  std::copy(m, m + 9, pHomoMatrix.begin());
}

int get_warp_croprect(const cv::Mat& src, cv::Mat& dst, const std::vector<double>& homo_matrix,
                      OrvRect* rect) {
  dst.create(src.size(), src.type());
  DL_ASSERT(homo_matrix.size() >= 9);
  // CV_8UC1, spelled as the image library's macros expand.
  DL_ASSERT(src.type() == ((0) | ((1 - 1) << 3)));
  DL_ASSERT(dst.type() == ((0) | ((1 - 1) << 3)));
  flow::PerspectiveModel m;
  m.A[0] = homo_matrix[0];
  m.A[1] = homo_matrix[1];
  m.A[2] = homo_matrix[3];
  m.A[3] = homo_matrix[4];
  m.t[0] = homo_matrix[2];
  m.t[1] = homo_matrix[5];
  m.p[0] = -homo_matrix[6];
  m.p[1] = -homo_matrix[7];
  const OrvRect r = flow::WarpValidRect(m, src.cols, src.rows, dst.cols, dst.rows);
  if (rect != nullptr) *rect = r;
  return 1;
}

void hist_match(cv::Mat& src, const cv::Mat& ref) {
  const Histogram hs = getHist(src), hr = getHist(ref);
  const Histogram cs = Cumulative(hs), cr = Cumulative(hr);
  uint8_t lut[256];
  int j = 0;
  // The reference position j only moves forward and each search starts from it, so the table never
  // decreases and the order of gray levels is kept. Pixel counts are compared, not fractions of
  // the image.
  for (int k = 0; k < 256; ++k) {
    const int start = j;
    int m = start;
    while (m < 256 && cr[m] < cs[k]) ++m;
    // The reference holds fewer pixels than this level has accumulated; the level takes the last
    // position reached, and j stays.
    if (m == 256) {
      lut[k] = static_cast<uint8_t>(start);
      continue;
    }
    j = m;
    if (m == start) {
      lut[k] = static_cast<uint8_t>(start);
      continue;
    }
    // The first level whose share reaches half of this level's pixels.
    const int64_t below = k == 0 ? 0 : cs[k - 1];
    // If 100 source pixels sit at level 10 with none below, and cr is 0 up to level 19, then 30,
    // 60 and 100 at levels 20 to 22, m is 22 and q stops at 21, where 60 reaches 50.
    int q = start;
    while (q < m && cr[q] - below < hs[k] / 2) ++q;
    lut[k] = static_cast<uint8_t>(q);
  }
  const cv::Mat table(1, 256, CV_8U, lut);
  cv::LUT(src, table, src);
}

}  // namespace dl
