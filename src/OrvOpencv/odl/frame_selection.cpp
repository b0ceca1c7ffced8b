// Sharpness is a gradient statistic of the half-size image: the sum of the gradients over the
// central window plus the sum of its largest 5 %, found through a histogram.
#include "OrvOpencv/odl/frame_selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "OrvOpencv/odl/exposure_align.h"
#include "common/engine_log.h"

namespace {

// A gradient adds two absolute differences of bytes, so it lies in 0 .. 510 and can index the
// histogram without a range check.
constexpr int kGradientBins = 512;
constexpr double kTopShare = 0.05;
constexpr float kMinSharpnessRatio = 1.001f;
constexpr float kMaxSharpnessRatio = 1.5f;
constexpr int kMinFaceWindow = 90;
// A face-brightness change of this much moves the reference to the median frame.
constexpr int kFaceBrightnessJump = 11;
constexpr int kBrightnessTolerance = 8;
constexpr int kStrictSelectMode = 9;
constexpr int kFirstFrameSelectMode = 7;
constexpr int kStrictCameraMode = 1892;
constexpr int kBrightLux = 420;

struct Window {
  int y0, y1, x0, x1;  // end exclusive
};

// The default window is the middle 60 % each way, rows 200 .. 800 of 1000. It ends at h - 1 and w
// - 1 at the latest, because the score also reads the row below and the column to the right of a
// pixel.
Window ScoreWindow(const cv::Mat& gray, const ODL_FACEINFO& faces) {
  const int h = gray.rows, w = gray.cols;
  Window win{std::max(static_cast<int>(0.2 * h), 1), std::min(static_cast<int>(0.8 * h), h - 1),
             std::max(static_cast<int>(0.2 * w), 1), std::min(static_cast<int>(0.8 * w), w - 1)};
  // Face rectangles count full-size pixels and are halved to match the image. The first face
  // replaces the central window if it spans more than 90 half-size pixels both ways.
  if (faces.lFaceNum > 0 && faces.pFaceRects != nullptr) {
    const OrvRect& f = faces.pFaceRects[0];
    const int l = f.left / 2, t = f.top / 2, r = f.right / 2 - 1, b = f.bottom / 2 - 1;
    if (b - (t + 1) > kMinFaceWindow && r - (l + 1) > kMinFaceWindow) win = {t + 1, b, l + 1, r};
  }
  return win;
}

uint32_t SharpnessScore(const cv::Mat& gray, const Window& win) {
  std::array<uint32_t, kGradientBins> hist{};
  uint32_t sum = 0, counted = 0;
  for (int y = win.y0; y < win.y1; ++y) {
    const uint8_t* row = gray.ptr<uint8_t>(y);
    const uint8_t* below = gray.ptr<uint8_t>(y + 1);
    for (int x = win.x0; x < win.x1; ++x) {
      const int g = std::abs(below[x] - row[x]) + std::abs(row[x + 1] - row[x]);
      ++hist[g];
      sum += g;
      ++counted;
    }
  }
  // The share is cut to a whole number, so a window of fewer than 20 pixels gains nothing here.
  // With 1000 pixels the 50 largest gradients are counted a second time, and the last bin reached
  // may be used in part.
  uint32_t remaining = static_cast<uint32_t>(kTopShare * counted);
  for (int bin = 510; bin >= 0 && remaining > 0; --bin) {
    const uint32_t take = std::min(hist[bin], remaining);
    sum += take * static_cast<uint32_t>(bin);
    remaining -= take;
  }
  return sum;
}

int FaceBrightness(const cv::Mat& gray, const OrvRect& f) {
  const int y0 = std::max(f.top / 2, 0), y1 = std::min(f.bottom / 2, gray.rows);
  const int x0 = std::max(f.left / 2, 0), x1 = std::min(f.right / 2, gray.cols);
  if (y1 <= y0 || x1 <= x0) return 0;
  return static_cast<int>(cv::mean(gray(cv::Range(y0, y1), cv::Range(x0, x1)))[0]);
}

void LogKeys(const char* title, const std::vector<ODL_RAWImage>& frames, int n, uint32_t best) {
  dl::engine_log(2, "%s", title);
  for (int i = 0; i < n; ++i)
    dl::engine_log(2, "id=%d,sharpness=%f", i,
                   static_cast<double>(frames[i].engineFields[0]) / best);
}

// One row of 2 x 2 cell sums, less black, times the gain, shifted to 8 bits. The parameters
// are its own: a byte store may alias whatever the caller's lambda reaches by reference, which
// would reload each of them at every sample and keep the loop off the vector unit.
void GrayRow(const uint16_t* top, const uint16_t* bottom, int cols, int black4, int gain, int shift,
             uint8_t* out) {
  for (int c = 0; c < cols; ++c) {
    const int s = top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1];
    // Samples below black are held at 0 before the gain. At depth 14 the shift is 7: a cell sum of
    // 4352 with black4 = 256 and gain 2 gives 4096 * 2 >> 7 = 64.
    const int v = std::max(s - black4, 0) * gain >> shift;
    out[c] = static_cast<uint8_t>(std::min(v, 255));
  }
}

}  // namespace

void RAWImage_G_downsample(const ODL_RAWImage& frame, cv::Mat& gray, int down_ratio) {
  DL_CHECK(down_ratio == 2 || down_ratio == 4);
  // A cell sum has two bits more than a sample, so depth - 6 would just fill 8 bits. One bit less
  // doubles the brightness: at gain 1 the image saturates from about half of the sample range.
  const int shift = frame.depth - 7;
  DL_CHECK(shift >= 0);
  gray.create(frame.i32Height / 2, frame.i32Width / 2, CV_8UC1);
  DL_CHECK(gray.depth() == 0);
  const int gain = static_cast<int>(std::lround(frame.ispGain));
  const int black4 = 4 * frame.lBlackLevel[0];
  const auto* base = reinterpret_cast<const uint8_t*>(frame.data);
  const int stripes = std::max(1, frame.i32Width * frame.i32Height / 65536);
  cv::parallel_for_(
      cv::Range(0, gray.rows),
      [&](const cv::Range& rows) {
        for (int r = rows.start; r < rows.end; ++r) {
          const auto* top = reinterpret_cast<const uint16_t*>(base + (2 * r) * frame.step);
          const auto* bottom = reinterpret_cast<const uint16_t*>(base + (2 * r + 1) * frame.step);
          GrayRow(top, bottom, gray.cols, black4, gain, shift, gray.ptr<uint8_t>(r));
        }
      },
      stripes);
}

// Picks the reference, moves it to the front, then trims the run from its end, first by sharpness
// and then by brightness. ref_candidates must not exceed *count, which sizes the scores and
// thumbnails.
void select_frames(std::vector<ODL_RAWImage>& frames, int* count, int ref_candidates, int keep_min,
                   int* reference, const ODL_FACEINFO& faces, int select_mode, int camera_mode,
                   float sharpness_ratio) {
  const int n = *count;
  std::vector<cv::Mat> grays(n);
  for (int i = 0; i < n; ++i) RAWImage_G_downsample(frames[i], grays[i], 2);
  std::vector<uint32_t> scores(n);
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i)
      scores[i] = SharpnessScore(grays[i], ScoreWindow(grays[i], faces));
  });

  // The first frame is favoured a little, so that a sharper frame has to be clearly sharper.
  const float ratio = std::clamp(sharpness_ratio, kMinSharpnessRatio, kMaxSharpnessRatio);
  // The raised score stays in use afterwards. At ratio 1.25 a first score of 1000 becomes 1250,
  // which a rival has to exceed, and if it wins it is also the measure for the sharpness drops
  // below.
  scores[0] = static_cast<uint32_t>(ratio * static_cast<float>(scores[0]));
  int ref = 0;
  for (int i = 1; i < ref_candidates; ++i)
    if (scores[i] > scores[ref]) ref = i;
  uint32_t best = scores[ref];
  if (best < 1) {
    dl::error_line(__func__, __FILE__, __LINE__, "input array may be empty!");
    ref = 0;
    best = 1;
  }

  if (faces.lFaceNum > 0 && faces.pFaceRects != nullptr) {
    std::vector<int> bright(ref_candidates);
    for (int i = 0; i < ref_candidates; ++i)
      bright[i] = FaceBrightness(grays[i], faces.pFaceRects[0]);
    std::vector<int> sorted = bright;
    std::sort(sorted.begin(), sorted.end());
    // This is the lower median: four candidates give index 1, the second darkest, and five give
    // index 2. It is a value from the list, so the search that follows finds its frame.
    const int median_value = sorted[std::max((ref_candidates + 1) / 2 - 1, 0)];
    const int median =
        static_cast<int>(std::find(bright.begin(), bright.end(), median_value) - bright.begin());
    if (std::abs(bright[ref] - bright[median]) >= kFaceBrightnessJump) ref = median;
  }

  if (select_mode == kFirstFrameSelectMode) ref = 0;
  if (ref != 0) {
    std::swap(frames[0], frames[ref]);
    std::swap(scores[0], scores[ref]);
    std::swap(grays[0], grays[ref]);
  }
  *reference = ref;

  int kept = n;
  if (n > keep_min) {
    for (int i = 0; i < n; ++i) frames[i].engineFields[0] = scores[i];
    LogKeys("sharpness before sort", frames, n, best);
    std::vector<int> order(n - 1);
    for (int i = 1; i < n; ++i) order[i - 1] = i;
    // Frame 0 is not in the order list, so the reference keeps its place whatever its score. Equal
    // scores keep their order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return frames[a].engineFields[0] > frames[b].engineFields[0];
    });
    std::vector<ODL_RAWImage> sorted_frames{frames[0]};
    std::vector<cv::Mat> sorted_grays{grays[0]};
    for (int i : order) {
      sorted_frames.push_back(frames[i]);
      sorted_grays.push_back(grays[i]);
    }
    std::copy(sorted_frames.begin(), sorted_frames.end(), frames.begin());
    grays = std::move(sorted_grays);
    LogKeys("sharpness after sort", frames, n, best);
    const double strict = camera_mode == kStrictCameraMode    ? 0.965
                          : frames[0].lLuxIndex >= kBrightLux ? 0.95
                                                              : 0.92;
    // Scores fall along the run, so the frames that fail form its tail and lowering the count
    // drops them. With keep_min 3, best 1000 and strict 0.95, scores 930, 925, 900 at positions 3
    // to 5 lose the last two, while 930 passes 0.92.
    for (int i = n - 1, visited = 0; i >= keep_min; --i, ++visited) {
      const double t = visited < 2 ? strict : 0.92;
      if (frames[i].engineFields[0] < t * best) --kept;
    }
  }

  const int tolerance = select_mode == kStrictSelectMode ? 0 : kBrightnessTolerance;
  if (kept >= 2) {
    std::vector<int> means(kept);
    for (int i = 0; i < kept; ++i) means[i] = dl::calcImg_Lum(grays[i]);
    // A rejected frame trades places with the last kept one, and the index stays put so that the
    // newcomer is tested too. Means 100, 112, 104 with tolerance 8 keep the first and third
    // frames. keep_min does not protect a frame here.
    for (int i = 1; i < kept;) {
      if (std::abs(means[i] - means[0]) > tolerance) {
        std::swap(frames[i], frames[kept - 1]);
        std::swap(means[i], means[kept - 1]);
        --kept;
      } else {
        ++i;
      }
    }
  }
  *count = std::max(kept, 1);
}
