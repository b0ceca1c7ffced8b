// Exposure weights and their weighted sums.
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/orvcv/imgproc/morphology.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <algorithm>
#include <array>
#include <limits>

namespace dl {
namespace {

constexpr int kExposures = 5;
// Below this sum of curve values a pixel is badly exposed everywhere; exposure 3 takes it.
constexpr float kMinWeightSum = 0.0001f;
constexpr int kFallbackExposure = 3;

// Mode codes of gauss_weight_lut.
constexpr int kRise = 0, kBump = 1, kFall = 2;

using Curve = std::array<float, 256>;

std::array<Curve, kExposures> WeightCurves() {
  std::array<Curve, kExposures> c;
  gauss_weight_lut(c[0].data(), 140, kRise, 32.0f);
  gauss_weight_lut(c[1].data(), 145, kBump, 32.0f);
  gauss_weight_lut(c[2].data(), 168, kBump, 32.0f);
  // Wider below the centre than above it.
  Curve narrow;
  gauss_weight_lut(c[3].data(), 128, kBump, 80.0f);
  gauss_weight_lut(narrow.data(), 128, kBump, 24.0f);
  // Entries 128 to 255 come from the narrow curve. Both curves have their centre at 128, so the
  // splice falls where they meet.
  std::copy(narrow.begin() + 128, narrow.end(), c[3].begin() + 128);
  gauss_weight_lut(c[4].data(), 108, kFall, 32.0f);
  return c;
}

template <typename T>
void WeightedSum(const std::vector<cv::Mat>& image, const std::vector<cv::Mat>& weightmask,
                 cv::Mat& dst, int weight_bit) {
  DL_ASSERT(image.size() == weightmask.size());
  DL_ASSERT(image.size() >= 2);
  const std::vector<cv::Mat>& images = image;
  const std::vector<cv::Mat>& masks = weightmask;
  const cv::Mat first = images[0];
  // A dst that already has this size and type keeps its buffer; otherwise it is reallocated.
  dst.create(first.size(), first.type());
  const size_t n = images.size();
  ParallelRows(first.rows, first.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    std::vector<const T*> im(n);
    std::vector<const int16_t*> mk(n);
    for (int y = range.start; y < range.end; ++y) {
      for (size_t k = 0; k < n; ++k) {
        im[k] = images[k].ptr<T>(y);
        mk[k] = masks[k].ptr<int16_t>(y);
      }
      T* out = dst.ptr<T>(y);
      for (int x = 0; x < first.cols; ++x) {
        int64_t acc = 0;
        // Masks are read as signed 16-bit, so weights must stay at or below 32767, which
        // calc_weight_mask keeps for bits up to 15. The 64-bit sum leaves room for products such
        // as 65535 * 32767 added over several images.
        for (size_t k = 0; k < n; ++k) acc += int64_t{im[k][x]} * mk[k][x];
        // A lone full weight is one short of the power of two: with 14 bits, 1000 * 16383 >> 14
        // gives 999. The clamp keeps a larger sum from wrapping in T.
        out[x] = static_cast<T>(std::clamp<int64_t>(
            acc >> weight_bit, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      }
    }
  });
}

}  // namespace

// The caller must allocate the five masks beforehand, since this writes through their row pointers
// and creates nothing.
void calc_weight_mask(const std::vector<cv::Mat>& images, std::vector<cv::Mat>& masks, int bits) {
  engine_log(2, "start calc_weight_mask");
  DL_ASSERT(images.size() == kExposures && masks.size() == kExposures);
  const std::array<Curve, kExposures> curves = WeightCurves();
  cv::Mat dilated;
  // Exposure 0 is judged by the brightest pixel of a 2 x 2 neighbourhood, so its weight also rises
  // beside a bright pixel.
  minmaxFilter(images[0], dilated, cv::Size(2, 2), kMinMaxMax);
  const int shift = bits - 8;
  const float full = static_cast<float>((1 << bits) - 1);
  const int64_t count = static_cast<int64_t>(images[0].total());
  // One flat index runs over whole images below, which works only without gaps between rows and
  // with equal pixel counts.
  for (int k = 0; k < kExposures; ++k)
    DL_ASSERT(images[k].isContinuous() && masks[k].isContinuous() &&
              static_cast<int64_t>(masks[k].total()) == count);
  std::array<const uint16_t*, kExposures> in{};
  std::array<uint16_t*, kExposures> out{};
  in[0] = dilated.ptr<uint16_t>();
  for (int k = 0; k < kExposures; ++k) {
    if (k > 0) in[k] = images[k].ptr<uint16_t>();
    out[k] = masks[k].ptr<uint16_t>();
  }
  const int64_t stripes = count / kPixelsPerStripe;
  const int chunks = static_cast<int>(std::max<int64_t>(1, stripes));
  ParallelTasks(chunks, stripes, [&](const cv::Range& range) {
    // Neighbouring chunks share a bound, so no pixel is skipped or done twice: 10 pixels in 3
    // chunks split at 0, 3, 6 and 10.
    const int64_t begin = count * range.start / chunks, end = count * range.end / chunks;
    for (int64_t i = begin; i < end; ++i) {
      std::array<int, kExposures> code;
      for (int k = 0; k < kExposures; ++k) code[k] = in[k][i] >> shift;
      if (code[0] >= 256)
        for (int k = 0; k < kExposures; ++k) engine_log(2, "data%d=%d", k, code[k]);
      std::array<float, kExposures> w;
      float sum = 0;
      for (int k = 0; k < kExposures; ++k) {
        w[k] = curves[k][std::min(code[k], 255)];
        sum += w[k];
      }
      for (int k = 0; k < kExposures; ++k) {
        // Testing the sum before dividing also avoids 0 / 0 where the curves all give zero.
        const float share = sum > kMinWeightSum ? w[k] / sum : k == kFallbackExposure ? 1.0f : 0.0f;
        // Truncation can leave the weights of a pixel slightly under full: at 14 bits two shares
        // of 0.5 become 8191 each, 16382 together.
        out[k][i] = static_cast<uint16_t>(share * full);
      }
    }
  });
  engine_log(2, "end calc_weight_mask");
}

void calc_mul_image16s(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& masks,
                       cv::Mat& dst, int weight_bit) {
  WeightedSum<int16_t>(images, masks, dst, weight_bit);
}

void calc_mul_image16u(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& masks,
                       cv::Mat& dst, int weight_bit) {
  WeightedSum<uint16_t>(images, masks, dst, weight_bit);
}

}  // namespace dl
