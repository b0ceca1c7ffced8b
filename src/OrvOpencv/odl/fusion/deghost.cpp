/*
 * Turns the differences between a reference thumbnail and the exposures before it into masks of
 * moving areas and of lasting highlights. calc_ghost_area drives the rest: it reduces the
 * differences to one small map, cuts that at three thresholds, and lets FilterBlobs merge the
 * three masks into the final one. The blob table filled there goes on to HighlightBlobs, which
 * reads its labels, so the mask must not change between the two calls. The low-exposure mask and
 * the highlight map are made beside this against the same small reference, and results are
 * enlarged to thumbnail size once their cleaning is done.
 */
#include "OrvOpencv/odl/fusion/deghost.h"

#include "OrvOpencv/odl/fusion/mask_blobs.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>

namespace dl {
namespace {

// Exposures below this see only the centre of the frame for the low-exposure mask.
constexpr double kLowExposureEv = -3.6;
constexpr int kLabelCapacity = 256;
constexpr int kFirstMinArea = 16, kSecondMinArea = 64;
// A highlight blob needs this many pixels above the highlight threshold.
constexpr int kMinHighlightPixels = 13;
constexpr int kDarkLevel = 64;

void Cleared(cv::Mat& dst, const cv::Mat& like) {
  dst.create(like.size(), CV_8UC1);
  dst.setTo(0);
}

// |ref - frame| (shifted) over rows [y0, y1) and columns [x0, x1); 0 where the frame is 0.
void DiffRows(const cv::Mat& frame, const cv::Mat& ref, cv::Mat& dst, int y0, int y1, int x0,
              int x1, int shift) {
  // The map is cleared before the bounds are tested, so an empty rectangle yields zeros and not
  // old content. For the same reason dst must not share its buffer with either input.
  Cleared(dst, frame);
  y0 = std::max(y0, 0);
  x0 = std::max(x0, 0);
  y1 = std::min(y1, frame.rows);
  x1 = std::min(x1, frame.cols);
  if (y1 <= y0 || x1 <= x0) return;
  ForEachRow(frame.size(), [&](int y) {
    if (y < y0 || y >= y1) return;
    const uint8_t* f = frame.ptr<uint8_t>(y);
    const uint8_t* r = ref.ptr<uint8_t>(y);
    uint8_t* d = dst.ptr<uint8_t>(y);
    for (int x = x0; x < x1; ++x) d[x] = f[x] == 0 ? 0 : std::abs(r[x] - f[x]) >> shift;
  });
}

// Area averaging dilutes isolated differences: at scale 4 a single pixel of 160 in an empty 4 x 4
// block becomes 10.
cv::Mat Down(const cv::Mat& m, cv::Size small) {
  cv::Mat out;
  cv::resize(m, out, small, 0, 0, cv::INTER_AREA);
  return out;
}

void Up(const cv::Mat& m, cv::Mat& out, cv::Size size) {
  cv::resize(m, out, size, 0, 0, cv::INTER_LINEAR);
}

// A blob table over a whole small plane, freed with it.
struct Blobs {
  BlobTable t;
  explicit Blobs(cv::Size s) {
    DL_CHECK(BlobTable_Alloc(nullptr, &t, 0, 0, s.width, s.height, s.width, kLabelCapacity) == 0);
  }
  ~Blobs() { BlobTable_Free(nullptr, &t); }
  // No pitch is passed for the mask, so its rows must be continuous and as wide as the table.
  void Label(const cv::Mat& mask) { label_blobs(nullptr, &t, mask.data, kConnect8, kMaskSet, 1); }
};

// Shrinking first erases specks, and what survives is grown again. A grow larger than the shrink,
// as in 1 and 3, leaves the survivors wider than they were.
void Open(cv::Mat& m, int shrink, int grow) {
  mask_shrink(m.data, m.cols, m.cols, m.rows, shrink);
  mask_grow(m.data, m.cols, m.cols, m.rows, grow);
}
void Close(cv::Mat& m, int grow, int shrink) {
  mask_grow(m.data, m.cols, m.cols, m.rows, grow);
  mask_shrink(m.data, m.cols, m.cols, m.rows, shrink);
}

// Strict mask M1 grown by the weaker M3 and M2 where they touch it, then cleaned.
void FilterBlobs(cv::Mat& M1, cv::Mat& M2, cv::Mat& M3, Blobs& C) {
  const cv::Size size = M1.size();
  cv::Mat scratch(size, CV_8UC1);
  C.Label(M1);
  remove_small_blobs(&C.t, M1.data, M1.cols, M1.cols, kFirstMinArea);
  {
    Blobs A1(size), B1(size);
    A1.Label(M1);
    B1.Label(M3);
    grow_blobs(&A1.t, M1.data, M1.cols, M1.rows, &B1.t, scratch.data, 1);
    B1.Label(M2);
    grow_blobs(&A1.t, M1.data, M1.cols, M1.rows, &B1.t, scratch.data, 0);
  }
  Open(M1, 1, 3);
  C.Label(M1);
  remove_small_blobs(&C.t, M1.data, M1.cols, M1.cols, kSecondMinArea);
  C.Label(M1);
  fill_small_holes(nullptr, &C.t, M1.data, (M1.rows * M1.cols) / 8);
  // The last labelling is for HighlightBlobs, whose labels must describe the mask after its holes
  // were filled.
  C.Label(M1);
}

// Blobs that are mostly highlights of the reference and not dark before it.
cv::Mat HighlightBlobs(const cv::Mat& M1, const Blobs& C, const cv::Mat& R, const cv::Mat& P, int t,
                       const GhostTuning& tuning) {
  cv::Mat H = cv::Mat::zeros(M1.size(), CV_8UC1);
  for (int i = 0; i < C.t.count; ++i) {
    const BlobRecord& b = C.t.blobs[i];
    if (b.x1 < b.x0 || b.y1 < b.y0) continue;
    // This is the area of the bounding box, not of the blob, so a thin slanted blob gets low
    // ratios. In a 10 x 10 box, 40 highlight pixels give 40 / 101, about 0.40.
    const int n_all = (b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
    int n_hl = 0, n_dark = 0;
    for (int y = b.y0; y <= b.y1; ++y)
      for (int x = b.x0; x <= b.x1; ++x)
        if (C.t.labels[y * C.t.width + x] == i + 1) {
          n_hl += R.at<uint8_t>(y, x) > t;
          n_dark += P.at<uint8_t>(y, x) < kDarkLevel;
        }
    if (n_hl >= kMinHighlightPixels &&
        static_cast<float>(n_dark) / (n_all + 1) < tuning.dark_blob_ratio &&
        static_cast<float>(n_hl) / (n_all + 1) > tuning.hl_blob_ratio)
      for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x)
          if (C.t.labels[y * C.t.width + x] == i + 1) H.at<uint8_t>(y, x) = kMaskSet;
  }
  return H;
}

}  // namespace

void calc_diff_map(const cv::Mat& frame, const cv::Mat& ref, cv::Mat& dst, const GhostRect& r) {
  DiffRows(frame, ref, dst, r.top + 1, r.bottom - 1, r.left + 1, r.right - 1, 0);
}

void calc_center_diff_map(const cv::Mat& frame, const cv::Mat& ref, cv::Mat& dst,
                          const GhostRect& r) {
  // Keeps the part of the valid rectangle inside the middle half each way, rows 75 .. 225 of 300,
  // and halves the differences.
  const int rows = frame.rows, cols = frame.cols;
  DiffRows(frame, ref, dst, std::max(r.top + 1, rows / 4), std::min(rows * 3 / 4, r.bottom - 1),
           std::max(r.left + 1, cols / 4), std::min(cols * 3 / 4, r.right - 1), 1);
}

void threshold_diff_map(const cv::Mat& diff, cv::Mat& dst, const cv::Mat& ref, int offset) {
  dst.create(diff.size(), CV_8UC1);
  ForEachRow(diff.size(), [&](int y) {
    const uint8_t* d = diff.ptr<uint8_t>(y);
    const uint8_t* r = ref.ptr<uint8_t>(y);
    uint8_t* o = dst.ptr<uint8_t>(y);
    for (int x = 0; x < diff.cols; ++x) {
      // The limit follows the reference's brightness without a jump: 8 up to level 143, 15 at
      // level 240, plus the offset. Each pixel is read before it is written, so dst may be diff
      // itself, as the low-exposure step uses it.
      const int t = (r[x] >= 128 ? r[x] >> 4 : 8) + offset;
      o[x] = d[x] > t ? kMaskSet : 0;
    }
  });
}

void calc_hl_static_map(const cv::Mat& R, const cv::Mat& P, const cv::Mat& Q, int t, cv::Mat& dst) {
  Cleared(dst, R);
  ForEachRow(R.size(), [&](int y) {
    if (y < 1 || y >= R.rows - 1) return;
    for (int x = 1; x + 1 < R.cols; ++x)
      if (R.at<uint8_t>(y, x) > t && P.at<uint8_t>(y, x) > t &&
          (Q.empty() || Q.at<uint8_t>(y, x) > t))
        dst.at<uint8_t>(y, x) = kMaskSet;
  });
}

void calc_ghost_area(const std::vector<cv::Mat>& gray_thumbs, const std::vector<float>& evs,
                     const std::vector<GhostRect>& valid_rects, cv::Mat& base_ghost,
                     cv::Mat& hl_ghost, cv::Mat& low_mask, cv::Mat& hl_static_mask, int ref_id,
                     const GhostTuning& tuning, float ref_gain) {
  DL_ASSERT(ref_id >= 0);
  const int down_scale = tuning.down_scale;
  DL_ASSERT(down_scale == 2 || down_scale == 4);
  DL_ASSERT(ref_id >= 1 && gray_thumbs.size() > static_cast<size_t>(ref_id));
  const cv::Size size = gray_thumbs[0].size();
  const cv::Size small(size.width / down_scale, size.height / down_scale);
  const cv::Mat& ref = gray_thumbs[ref_id];

  // 1. The largest difference of any earlier exposure from the reference.
  low_mask.release();
  cv::Mat A = cv::Mat::zeros(small, CV_8UC1), D;
  for (int i = ref_id - 1; i >= 0; --i) {
    // A very dark exposure is left out altogether when its switch is off. When it is on, the
    // exposure fills the central map and still counts in the common difference below.
    if (static_cast<double>(evs[i]) < kLowExposureEv) {
      if (tuning.low_ghost_enable == 0) continue;
      calc_center_diff_map(gray_thumbs[i], ref, low_mask, valid_rects[i]);
    }
    calc_diff_map(gray_thumbs[i], ref, D, valid_rects[i]);
    A = cv::max(A, Down(D, small));
  }
  // 2. References at the small size.
  const cv::Mat R = Down(ref, small), P = Down(gray_thumbs[ref_id - 1], small);
  // The highlight level rises with the gain: 242 at gain 100, and from gain 500 on it stays at
  // 250.
  const int t = std::min(static_cast<int>(ref_gain / 50 + 240), 250);
  // 3. Hysteresis masks.
  const int th = tuning.ghost_thresh;
  cv::Mat M1, M2, M3;
  // With th = 6 the offsets are 6, 3 and 0, so before the morphology each mask lies inside the
  // next weaker one.
  threshold_diff_map(A, M1, R, th);
  threshold_diff_map(A, M2, R, th - 3);
  threshold_diff_map(A, M3, R, th - 6);
  for (cv::Mat* m : {&M1, &M2, &M3}) Open(*m, 1, 1);
  Close(M3, 3, 2);
  Close(M1, 1, 1);
  Close(M2, 1, 1);
  // 4. Blob filtering.
  Blobs C(small);
  FilterBlobs(M1, M2, M3, C);
  // 5. Low-exposure ghosts.
  if (!low_mask.empty()) {
    cv::Mat L = Down(low_mask, small);
    // These differences were halved, so the limit counts double: with th = 6 and a dark reference
    // it is 8, which an even area passes from a difference of 18 on.
    threshold_diff_map(L, L, R, th - 6);
    Open(L, 1, 3);
    Blobs low(small);
    low.Label(L);
    remove_small_blobs(&low.t, L.data, L.cols, L.cols, kSecondMinArea);
    Up(L, low_mask, size);
  }
  // 6, 7. Highlight ghosts among the final blobs; both masks at thumbnail size.
  const cv::Mat H = HighlightBlobs(M1, C, R, P, t, tuning);
  Up(M1, base_ghost, size);
  Up(H, hl_ghost, size);
  // 8. Highlights that stay in the reference and the one or two exposures before it.
  const cv::Mat Q = ref_id >= 2 ? Down(gray_thumbs[ref_id - 2], small) : cv::Mat();
  cv::Mat X;
  calc_hl_static_map(R, P, Q, t, X);
  Open(X, 3, 3);
  Up(X, hl_static_mask, size);
}

}  // namespace dl
