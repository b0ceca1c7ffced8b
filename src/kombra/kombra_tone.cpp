// Tone stage: brightens the merged mosaic by a smooth per-pixel gain. A normal and a brightened
// gamma-encoded exposure of the half-size luminance are blended in a Laplacian pyramid, the
// blend is stretched between brightness percentiles with a mild S-curve, and the ratio of the
// curve's linear value to the luminance, bounded, becomes the gain. Gains are Q12 (4096 = 1).
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/qj_runtime.h"
#include "kombra/kombra_loop.h"
#include "kombra/kombra_stages.h"

namespace kombra {
namespace {

constexpr int kOne = 4096;  // Q12
constexpr int kTableSize = 65536;
constexpr int kMid = 32768;  // index of sample 0 in a table over signed samples
constexpr int kToneMax = 4095;
constexpr int kMinSide = 321;
// Autogain: mean brightness is brought towards this, with a gain between the limits.
constexpr double kTargetMean = 0.18946457081379978;
constexpr double kMinGain = 2.0, kMaxGain = 7.5;
// Weight of the normal exposure: all of it where the brightened one nears white, none where
// the normal one is dark.
constexpr double kBrightLimit = 0.9, kDarkLimit = 0.1, kWeightSlope = 0.12;
constexpr int kContrast = 40;  // S-curve strength in units of 0.005
constexpr int kPixelClaim = 100, kLargeClaim = 40960;

// Rows of the table block.
enum TableRow { kValueScale = 0, kCurve = 1, kRec709 = 3, kRec709Inverse = 4, kTableRows = 10 };

struct kombra_tone_level {
  int rows = 0, cols = 0;
  cv::Mat buffer;
  cv::Mat e0, e0det, e1, e1det, w, f;
};

struct kombra_tone_state {
  int verbose = 0;
  int rows16 = 0, cols16 = 0;
  cv::Mat image;
  cv::Mat lum, gainfull;
  uint8_t* scratch = nullptr;
  cv::Mat tables;
  int dgain = kOne;
  int levels = 0;
  int stageno = 0;
  int64_t tickstart = 0, tickacc = 0;
  std::vector<kombra_tone_level> level;
  int contrast = kContrast;

  int16_t* row(int r) { return tables.ptr<int16_t>(r); }
};

void end_step(kombra_tone_state& t, const char* label) {
  t.tickacc += cv::getTickCount() - t.tickstart;
  if (t.verbose & 2)
    qj::printf(qj::kInfo, "│ ├─%d %9.3f %s\n", t.stageno,
               static_cast<double>(t.tickacc) * 1000 / cv::getTickFrequency(), label);
  t.tickstart = cv::getTickCount();
  ++t.stageno;
}

double rec709(double x) {
  return x < 0.018 ? 4.513774668618915 * x : 1.099 * std::pow(x, 0.45) - 0.099;
}

double rec709_inverse(double x) {
  return x < 0.08124794403514046 ? 0.22154406753006375 * x
                                 : std::pow((x + 0.099) * 0.9099181073703367, 2.2222222222222223);
}

void fill_curve(int16_t* row, double (*fn)(double)) {
  for (int i = 0; i <= kToneMax; ++i)
    row[i] = static_cast<int16_t>(
        static_cast<int>(kToneMax * fn(static_cast<double>(i) / kToneMax) + 0.5));
  std::fill(row + kToneMax + 1, row + kTableSize, row[kToneMax]);
}

void kombra_tone_setup(kombra_tone_state& t) {
  t.stageno = 0;
  t.tickstart = cv::getTickCount();
  t.tickacc = 0;
  t.rows16 = t.image.rows & ~15;
  t.cols16 = t.image.cols & ~15;
  t.levels = static_cast<int>(std::floor(std::log2(std::min(t.rows16, t.cols16) / 32))) + 1;
  t.level.resize(t.levels);
  t.tables.create(kTableRows, kTableSize, CV_16S);
  t.tables.setTo(0);
  int16_t* v = t.row(kValueScale) + kMid;
  for (int s = 1; s < kMid; ++s)
    v[s] = static_cast<int16_t>(std::min(static_cast<int>(s * 0.24995422083867425), kToneMax));
  fill_curve(t.row(kRec709), rec709);
  fill_curve(t.row(kRec709Inverse), rec709_inverse);
}

cv::Mat slot(cv::Mat& buffer, int k, int rows, int cols) {
  return cv::Mat(rows, cols, CV_16S, buffer.ptr<int16_t>(k));
}

void make_levels(kombra_tone_state& t) {
  int rows = t.rows16 / 2, cols = t.cols16 / 2;
  for (int k = 0; k < t.levels; ++k) {
    kombra_tone_level& l = t.level[k];
    l.rows = rows;
    l.cols = cols;
    const int nslots = k == 0 ? 4 : 5;
    if (k == 0 && t.scratch != nullptr) {
      l.buffer = cv::Mat(nslots, rows * cols, CV_16S, t.scratch);
    } else {
      l.buffer.create(nslots, rows * cols, CV_16S);
      if (k > 0) l.buffer.setTo(0);
    }
    l.e0 = slot(l.buffer, 0, rows, cols);
    l.e0det = slot(l.buffer, 1, rows, cols);
    l.e1 = slot(l.buffer, 2, rows, cols);
    l.e1det = slot(l.buffer, 3, rows, cols);
    if (k == 0) {
      l.w.create(rows, cols, CV_16S);
    } else {
      l.w = slot(l.buffer, 4, rows, cols);
    }
    l.f.create(rows, cols, CV_16S);
    rows = (rows + 1) / 2;
    cols = (cols + 1) / 2;
  }
}

// kombra_autogain: the half-size luminance and the digital gain of its mean.
void autogain(kombra_tone_state& t) {
  make_levels(t);
  const int hr = t.rows16 / 2, hc = t.cols16 / 2;
  t.lum.create(hr, hc, CV_16S);
  const int16_t* v = t.row(kValueScale) + kMid;
  std::vector<int64_t> row_sums(hr);
  parallel_loop(0, hr, -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int y) {
      const int16_t* a = t.image.ptr<int16_t>(2 * y);
      const int16_t* b = t.image.ptr<int16_t>(2 * y + 1);
      int16_t* out = t.lum.ptr<int16_t>(y);
      int32_t sum = 0;
      for (int x = 0; x < hc; ++x) {
        out[x] = v[(a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2];
        sum += out[x];
      }
      row_sums[y] = sum;
      return true;
    });
  });
  double total = 1;
  for (const int64_t s : row_sums) total += static_cast<double>(s);
  const double mean = total / (static_cast<double>(hr) * hc) / kToneMax;
  const double g = std::clamp(kTargetMean / mean, kMinGain, kMaxGain);
  t.dgain = static_cast<int>(kOne * g);
  if (t.verbose & 1) qj::printf(qj::kInfo, "%-40sdgain = %f\n", "│ │", g);
}

// Element-wise over every pixel of equally shaped continuous 16-bit Mats, in chunks.
template <class Fn>
void for_pixels(int n, int min_claim, Fn&& fn) {
  parallel_loop(0, n, -1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, min_claim, [&](int a, int b) {
      for (int i = a; i < b; ++i) fn(i);
    });
  });
}

void pyramid_of(kombra_tone_state& t, cv::Mat kombra_tone_level::*member) {
  for (int k = 0; k + 1 < t.levels; ++k) {
    kombra_tone_level& next = t.level[k + 1];
    cv::pyrDown(t.level[k].*member, next.*member, cv::Size(next.cols, next.rows),
                cv::BORDER_REFLECT_101);
  }
}

// Detail level k - 1 of one exposure: the Gaussian level less the enlarged next level, in
// 16-bit wrap-around arithmetic.
void detail_of(kombra_tone_state& t, int k, bool bright) {
  kombra_tone_level& fine = t.level[k - 1];
  const cv::Mat& coarse = bright ? t.level[k].e1 : t.level[k].e0;
  const cv::Mat& gauss = bright ? fine.e1 : fine.e0;
  cv::Mat& det = bright ? fine.e1det : fine.e0det;
  cv::pyrUp(coarse, det, cv::Size(fine.cols, fine.rows), cv::BORDER_REFLECT_101);
  for (int y = 0; y < fine.rows; ++y) {
    const int16_t* g = gauss.ptr<int16_t>(y);
    int16_t* d = det.ptr<int16_t>(y);
    for (int x = 0; x < fine.cols; ++x) d[x] = static_cast<int16_t>(g[x] - d[x]);
  }
}

// kombra_exposure: the two exposures, their weight, and their pyramids.
void exposure(kombra_tone_state& t) {
  kombra_tone_level& l0 = t.level[0];
  const int16_t* r = t.row(kRec709);
  const int16_t* lum = t.lum.ptr<int16_t>();
  int16_t* e0 = l0.e0.ptr<int16_t>();
  int16_t* e1 = l0.e1.ptr<int16_t>();
  int16_t* w = l0.w.ptr<int16_t>();
  const int dgain = t.dgain;
  for_pixels(l0.rows * l0.cols, kPixelClaim, [&](int i) {
    const int l = lum[i];
    e0[i] = r[l];
    e1[i] = r[(dgain * l) >> 12];
    double wt;
    if (e1[i] / double(kToneMax) > kBrightLimit)
      wt = 1;
    else if (e0[i] / double(kToneMax) < kDarkLimit)
      wt = 0;
    else
      wt = (e0[i] / double(kToneMax) - kDarkLimit) * kWeightSlope;
    w[i] = static_cast<int16_t>(std::lrint(kOne * wt));
  });
  cv::Mat kombra_tone_level::*const pyramids[] = {&kombra_tone_level::e0, &kombra_tone_level::e1,
                                                  &kombra_tone_level::w};
  parallel_loop(0, 3, -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int p) {
      pyramid_of(t, pyramids[p]);
      return true;
    });
  });
  parallel_loop(0, 2 * (t.levels - 1), -1, [&](std::atomic<int>& counter, int end) {
    claim_each(counter, end, [&](int e) {
      detail_of(t, e / 2 + 1, e % 2 == 1);
      return true;
    });
  });
}

void blend_pixels(kombra_tone_level& l, int a, int b) {
  const int16_t* d0 = l.e0det.ptr<int16_t>();
  const int16_t* d1 = l.e1det.ptr<int16_t>();
  const int16_t* w = l.w.ptr<int16_t>();
  int16_t* f = l.f.ptr<int16_t>();
  for (int i = a; i < b; ++i) {
    const int32_t s = d0[i] * w[i] + (kOne - w[i]) * d1[i];
    f[i] = static_cast<int16_t>(f[i] + (s >> 12));
  }
}

// kombra_tone_fusion: the Laplacian blend, from the top level down.
void tone_fusion(kombra_tone_state& t) {
  kombra_tone_level& top = t.level[t.levels - 1];
  std::swap(top.e0, top.e0det);
  std::swap(top.e1, top.e1det);
  top.f = top.e0;  // the former detail slot, all zeros
  for (int k = t.levels - 1; k >= 1; --k) {
    kombra_tone_level& l = t.level[k];
    blend_pixels(l, 0, l.rows * l.cols);
    kombra_tone_level& fine = t.level[k - 1];
    cv::pyrUp(l.f, fine.f, cv::Size(fine.cols, fine.rows), cv::BORDER_REFLECT_101);
  }
  kombra_tone_level& l0 = t.level[0];
  parallel_loop(0, l0.rows * l0.cols, -1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, kLargeClaim, [&](int a, int b) { blend_pixels(l0, a, b); });
  });
}

// The smallest value whose cumulative count exceeds `count`.
int percentile(const std::vector<int64_t>& cum, int lo, int64_t count) {
  const auto it = std::upper_bound(cum.begin(), cum.end(), count);
  return lo + static_cast<int>(it - cum.begin());
}

// kombra_compress: the blend stretched between its percentiles by an S-curve, into level 0's W.
void compress(kombra_tone_state& t) {
  kombra_tone_level& l0 = t.level[0];
  const int n = l0.rows * l0.cols;
  const int16_t* f = l0.f.ptr<int16_t>();
  // Counts reach the pixel count, so they need more than 16 bits.
  std::vector<int64_t> hist(kTableSize, 0);
  int lo = 0, hi = 0;
  for (int i = 0; i < n; ++i) {
    ++hist[f[i] + kMid];
    lo = std::min<int>(lo, f[i]);
    hi = std::max<int>(hi, f[i]);
  }
  int16_t* o = l0.w.ptr<int16_t>();
  if (hi == lo) {
    l0.w.setTo(0);
    return;
  }
  std::vector<int64_t> cum(hist.begin() + lo + kMid, hist.begin() + hi + kMid + 1);
  for (size_t i = 1; i < cum.size(); ++i) cum[i] += cum[i - 1];
  const int p2 = percentile(cum, lo, n / 50);
  const int p5 = percentile(cum, lo, n / 20);
  const int p999 = percentile(cum, lo, n - n / 1000);
  const int black = std::min(std::max(p5 - 16, p2), 64);
  const int white = std::max(p999, 4031);
  const float u = 1.0f / static_cast<float>(white - black + 1);
  const float k = static_cast<float>(t.contrast) * 0.005f;
  int16_t* curve = t.row(kCurve) + kMid;
  for (int v = lo; v <= hi; ++v) {
    const float x = u * static_cast<float>(v) - u * static_cast<float>(black);
    float y =
        x < 0.5f ? x - k * (0.25f - std::fabs(x - 0.25f)) : x + k * (0.25f - std::fabs(x - 0.75f));
    y = std::clamp(y, 0.0f, 1.0f);
    curve[v] = static_cast<int16_t>(static_cast<int>(kToneMax * y));
  }
  for (int v = hi + 1; v < kMid; ++v) curve[v] = kOne;
  for (int i = 0; i < n; ++i) o[i] = curve[f[i]];
}

// kombra_scale: per pixel the gain that brings the luminance to the curve's linear value,
// bounded below by about one half and above by the digital gain; then onto every sample.
void scale(kombra_tone_state& t) {
  kombra_tone_level& l0 = t.level[0];
  const int16_t* ri = t.row(kRec709Inverse);
  const int16_t* o = l0.w.ptr<int16_t>();
  int16_t* lum = t.lum.ptr<int16_t>();
  const int dgain = t.dgain;
  for_pixels(l0.rows * l0.cols, kLargeClaim, [&](int i) {
    const int d = lum[i] > 1 ? lum[i] : 1;
    const int floor = std::min(d + 2047, kOne);
    const int r = (ri[static_cast<uint16_t>(o[i])] * kOne) / d;
    lum[i] = static_cast<int16_t>(r < floor ? floor : std::min(r, dgain));
  });
  // Level 0's buffer has exactly the samples of the full-size gain map.
  t.gainfull = cv::Mat(t.rows16, t.cols16, CV_16S, l0.buffer.ptr());
  cv::pyrUp(t.lum, t.gainfull, cv::Size(t.cols16, t.rows16), cv::BORDER_REFLECT_101);
  parallel_loop(0, t.rows16, -1, [&](std::atomic<int>& counter, int end) {
    claim_chunks(counter, end, kLargeClaim, [&](int a, int b) {
      for (int y = a; y < b; ++y) {
        const int16_t* g = t.gainfull.ptr<int16_t>(y);
        int16_t* s = t.image.ptr<int16_t>(y);
        for (int x = 0; x < t.cols16; ++x) s[x] = cv::saturate_cast<int16_t>((g[x] * s[x]) >> 12);
      }
    });
  });
}

}  // namespace

void kombra_tone(cv::Mat& image, int verbose, uint8_t* scratch) {
  QJ_Assert(image.type() == CV_16SC1);
  if (image.rows < kMinSide || image.cols < kMinSide) return;
  kombra_tone_state t;
  t.verbose = verbose;
  t.image = image;
  t.scratch = scratch;
  kombra_tone_setup(t);
  autogain(t);
  end_step(t, "autogain");
  exposure(t);
  end_step(t, "exposure");
  tone_fusion(t);
  end_step(t, "fusion");
  compress(t);
  end_step(t, "compress");
  scale(t);
  end_step(t, "scale");
  t.level.clear();
}

}  // namespace kombra
