/*
 * Tone maps an image of 10-bit codes in place, by how each pixel's log level sits against its
 * surroundings. calc_local_tone builds a log plane relative to a key, its local mean and deviation
 * from pyramids, and from these a signed log correction per pixel. build_tone_tables prepares the
 * gain for each possible correction and a contrast curve. apply runs both before its own loop,
 * which reads their results and overwrites the source codes.
 */
#include "OrvOpencv/odl/fusion/retinex.h"

#include "OrvOpencv/mf/tone_tables.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace dl {
namespace {

// 1024 x ln 491: the log code of the linear level 461, the target the key leans towards.
constexpr double kTargetLogCode = 6345.158786861589;
// A variance floor of 64 keeps the local deviation at 256 or more.
constexpr int kVarianceFloor = 64;
// Beyond this the contrast triangles leave the 4096-entry code table.
constexpr int kMaxToneContrast = 200;
// Codes from here on get unit gain; below kFadeStart the full gain.
constexpr int kUnitGainFrom = 769, kFadeStart = 385;
constexpr int kRowsPerStripe = 256;

template <typename Row>
void ForRowStripes(int rows, int64_t stripes, const Row& row) {
  ParallelTasks(rows, stripes, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) row(y);
  });
}

int64_t PixelStripes(const cv::Mat& m) {
  return static_cast<int64_t>(m.total()) / kPixelsPerStripe;
}

}  // namespace

// Averages the truncated row means, so the result can miss the true mean: rows (1, 2) and (2, 3)
// give (1 + 2) / 2 = 1, not 2. An empty image gives 0.
int32_t calc_avgLum(const cv::Mat& image) {
  DL_CHECK(image.type() == CV_16SC1 || image.type() == CV_16UC1);
  if (image.rows == 0 || image.cols == 0) return 0;
  const bool is_signed = image.type() == CV_16SC1;
  int64_t sum_of_means = 0;
  for (int y = 0; y < image.rows; ++y) {
    int64_t row = 0;
    for (int x = 0; x < image.cols; ++x)
      row += is_signed ? image.at<int16_t>(y, x) : image.at<uint16_t>(y, x);
    sum_of_means += row / image.cols;
  }
  return static_cast<int32_t>(sum_of_means / image.rows);
}

// Estimates the surroundings by blending each pyramid level into the next finer one. Levels are
// counted until the shorter side reaches 1: a side of 8 gives 8, 4, 2, 1 and n = 4. S and D must
// not share pixels, since D serves as work space while S is still read.
void calc_local_lum(const cv::Mat& S, cv::Mat& D) {
  int m = std::min(S.rows, S.cols), n = 1;
  while (m >= 2) {
    ++n;
    if (m <= 2) break;
    m = (m + 1) / 2;
  }
  D.create(S.size(), S.type());
  if (n == 1) {
    S.copyTo(D);
    return;
  }
  std::vector<cv::Mat> P;
  cv::buildPyramid(S, P, n - 1, cv::BORDER_REFLECT_101);
  for (int i = 0; i <= n - 2; ++i) {
    const int l = n - 2 - i;
    // The finer level's share falls with each step, 0.9 then 0.585, which makes b 921 and then 599
    // of 1024.
    const double w = static_cast<double>(std::pow(0.65f, static_cast<float>(i))) * 0.9;
    const int a = static_cast<int>((1 - w) * 1024), b = static_cast<int>(w * 1024);
    cv::Mat U(P[l].size(), S.type(), D.data);  // D's buffer holds the upsampled level
    cv::pyrUp(P[l + 1], U, P[l].size(), cv::BORDER_REFLECT_101);
    // P[0] refers to S itself, so the finest result goes to D. Coarser results go back into the
    // pyramid, where the next step upsamples them.
    cv::Mat& out = l > 0 ? P[l] : D;
    ForRowStripes(U.rows, PixelStripes(U), [&](int y) {
      const int16_t* u = U.ptr<int16_t>(y);
      const int16_t* p = P[l].ptr<int16_t>(y);
      int16_t* o = out.ptr<int16_t>(y);
      for (int x = 0; x < U.cols; ++x) o[x] = static_cast<int16_t>((a * u[x] + b * p[x]) >> 10);
    });
  }
}

RetinexImpl::RetinexImpl(cv::Mat& src, int tone_length, int tone_contrast, int bits)
    : src_(src),
      bits_(bits),
      tone_length_(tone_length),
      tone_contrast_(std::min(tone_contrast, kMaxToneContrast)) {
  // CV_16SC1 or CV_16UC1, spelled as the image library's macros expand.
  DL_CHECK(src.type() == ((3) | ((1 - 1) << 3)) || src.type() == ((2) | ((1 - 1) << 3)));
  for (cv::Mat* m : {&log_lum_, &local_sd, &local_mean, &tone_val}) m->create(src.size(), CV_16SC1);
}

void RetinexImpl::calc_local_tone() {
  std::vector<int16_t> log_table(1024);
  for (int v = 0; v < 1024; ++v)
    log_table[v] = static_cast<int16_t>(
        std::clamp(std::nearbyint(std::log(retinex_lin_lut[v] + 30.0) * 1024), 0.0, 32767.0));
  const cv::Mat codes = src_;
  const int64_t row_stripes = src_.rows / kRowsPerStripe;
  ForRowStripes(src_.rows, row_stripes, [&](int y) {
    const uint16_t* s = codes.ptr<uint16_t>(y);
    int16_t* X = log_lum_.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x) X[x] = log_table[std::min<int>(s[x], 1023)];
  });
  const int avg = calc_avgLum(log_lum_);
  // The key lies halfway between mean and target plus 512, half a unit of the natural log: a mean
  // of 5345 gives 5345 + 1012 = 6357.
  const int key = avg + static_cast<int>((kTargetLogCode - avg) * 0.5 + 512.0);
  ForRowStripes(src_.rows, row_stripes, [&](int y) {
    int16_t* X = log_lum_.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x) X[x] = cv::saturate_cast<int16_t>(X[x] - key);
  });
  calc_local_lum(log_lum_, local_mean);
  ForRowStripes(src_.rows, PixelStripes(src_), [&](int y) {
    const int16_t* X = log_lum_.ptr<int16_t>(y);
    const int16_t* L1 = local_mean.ptr<int16_t>(y);
    int16_t* Y = tone_val.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x) {
      const int64_t d = X[x] - L1[x];
      // tone_val holds the squared deviation only until the last loop overwrites it: d = 512 gives
      // 262144 >> 10 = 256.
      Y[x] = static_cast<int16_t>(std::min<int64_t>((d * d) >> 10, 32767));
    }
  });
  calc_local_lum(tone_val, local_sd);
  std::vector<uint16_t> sqrt_table(65536);
  // Takes the variance back to log units: 256 gives sqrt(262144) = 512.
  for (int i = 0; i < 65536; ++i)
    sqrt_table[i] = static_cast<uint16_t>(std::sqrt(i * 1024.0) + 0.5);
  ForRowStripes(src_.rows, row_stripes, [&](int y) {
    int16_t* sd = local_sd.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x)
      sd[x] = static_cast<int16_t>(sqrt_table[std::max<int>(sd[x], kVarianceFloor)]);
  });
  const int m_sd = calc_avgLum(local_sd);
  const int64_t k = static_cast<int64_t>(std::sqrt(m_sd / 1024.0) * 1024);
  std::vector<int32_t> reciprocal(65536);
  for (int i = 1; i < 65536; ++i) reciprocal[i] = 524288 / i;
  ForRowStripes(src_.rows, PixelStripes(src_), [&](int y) {
    const int16_t* X = log_lum_.ptr<int16_t>(y);
    const int16_t* L1 = local_mean.ptr<int16_t>(y);
    const int16_t* sd = local_sd.ptr<int16_t>(y);
    int16_t* Y = tone_val.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x) {
      // The shifts cancel the reciprocal's factor of 2^19, leaving deviation * k / sd: with all
      // three at 512 this is 16384 * 1024 >> 15 = 512.
      const int64_t normalised =
          ((((X[x] - L1[x]) * k) >> 4) * reciprocal[static_cast<uint16_t>(sd[x])]) >> 15;
      // Stores the new log level minus the old one, so positive values brighten.
      Y[x] = cv::saturate_cast<int16_t>(normalised - X[x]);
    }
  });
}

void RetinexImpl::build_tone_tables() {
  // Entries are Q10 gains indexed by the correction cast to 16 bits, so -1 is found at 65535. With
  // tone_length_ below 1 the whole table stays at unit gain.
  gain_.assign(65536, 1024);
  if (tone_length_ >= 1) {
    const double x = tone_length_ * 1.33 * 0.02;
    const int64_t E = std::min<int64_t>(static_cast<int64_t>(std::exp(x) * 1024), 65535);
    const double h = 1.0 / (std::pow(x + 0.0625, 0.25) * 1024);
    uint16_t up = 1024, down = 1024;
    bool settled = false;
    for (int j = 1; j <= 32768; ++j) {
      if (!settled) {
        // The log gain follows a tanh and levels off: tone_length_ 50 gives x = 1.33 and a ceiling
        // E of 3871, about 3.8 times. Negative corrections get the reciprocal.
        const double e = std::exp(x * std::tanh(h * j));
        up = static_cast<uint16_t>(std::min<int64_t>(static_cast<int64_t>(e * 1024 + 0.5), 65535));
        down = static_cast<uint16_t>(1024 / e + 0.5);
        settled = up >= E;
      }
      if (j <= 32767) gain_[j] = up;
      gain_[65536 - j] = down;
    }
  }
  contrast_.resize(4096);
  const float f = (static_cast<float>(tone_contrast_) * 0.005f + 1.0f) - 1.0f;
  for (int i = 0; i < 4096; ++i) {
    // Two triangles lower the levels up to 736 and raise those above, leaving 0, 736, 737 and 4095
    // in place. With contrast 100, f is 0.5: 368 becomes 184 and 2416 becomes 3255.
    const int q = i <= 736 ? i - static_cast<int>(f * (368 - std::abs(i - 368)))
                           : i + static_cast<int>(f * (1679 - std::abs(i - 2416)));
    contrast_[i] = retinex_code_lut[std::clamp(q, 0, 4095)];
  }
}

void RetinexImpl::apply() {
  engine_log(2, "RetinexImpl:tone_length=%d,tone_contrast=%d", tone_length_, tone_contrast_);
  calc_local_tone();
  build_tone_tables();
  ForRowStripes(src_.rows, src_.rows / kRowsPerStripe, [&](int y) {
    uint16_t* s = src_.ptr<uint16_t>(y);
    const int16_t* Y = tone_val.ptr<int16_t>(y);
    for (int x = 0; x < src_.cols; ++x) {
      const int code = std::min<int>(s[x], 1023);
      const int lin = retinex_lin_lut[code];
      const int G = gain_[static_cast<uint16_t>(Y[x])];
      // The gain fades out towards bright codes: code 576 with G = 2048 gets 1024 + 192 * 1024 /
      // 384 = 1536.
      const int g = code >= kUnitGainFrom ? 1024
                    : code >= kFadeStart  ? 1024 + ((768 - code) * (G - 1024)) / 384
                                          : G;
      // The gain is applied to the linear level; contrast_ then turns the product back into a
      // code.
      s[x] = contrast_[std::clamp((g * lin) >> 10, 0, 4095)];
    }
  });
}

void retinex_apply(cv::Mat& src, int tone_length, int tone_contrast, int bits) {
  RetinexImpl impl(src, tone_length, tone_contrast, bits);
  impl.apply();
}

}  // namespace dl
