// The library with its built-in models on a synthetic night scene: the denoised frame is
// nearer the ground truth than the noisy one by a clear margin, and keeps its mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "quenlo/quenlo.h"
#include "quenlo/quenlo_status.h"
#include "support/burst.h"

namespace dl::quenlo {
namespace {

constexpr int kBits = 14;

// Black removed and scaled to the library's 14 bits.
std::vector<uint16_t> To14Bits(const test::RawPlane& plane, const test::BurstSettings& s) {
  const int scale = 1 << (kBits - s.depth);
  std::vector<uint16_t> out(plane.pixels.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int v = (plane.pixels[i] - s.black_level) * scale;
    out[i] = static_cast<uint16_t>(std::clamp(v, 0, (1 << kBits) - 1));
  }
  return out;
}

double MeanSquaredError(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum / a.size();
}

double Mean(const std::vector<uint16_t>& a) {
  double sum = 0;
  for (uint16_t v : a) sum += v;
  return sum / a.size();
}

TEST(QuenloTrainedDenoise, HoldsTheGainOnASyntheticScene) {
  test::BurstSettings s;
  s.width = 1000;
  s.height = 1000;  // one tile
  s.gain = 16;
  s.evs = {0};
  s.max_shake = 0;
  const test::Burst burst = test::MakeBurst(s);
  const test::Frame& f = burst.frames[burst.reference];
  const auto noisy = To14Bits(f.raw, s), clean = To14Bits(f.clean, s);
  for (int32_t model : {11, 12, 40}) {
    QuenloParam p;
    Quenlo_DefaultParam(&p);
    p.iModelindex = model;
    p.iUse_hta = 2;
    p.iHeight = s.height;
    p.iWidth = s.width;
    p.iPatternCode = 1;  // the pipeline's code for RGGB
    QuenloHandle* h = nullptr;
    ASSERT_EQ(Quenlo_Init(&h, &p), kOk) << model;
    ASSERT_EQ(Quenlo_Prepare(nullptr, h, &p), kOk);
    auto frame = noisy;
    ASSERT_EQ(Quenlo_Process(h, &p, frame.data(), nullptr, nullptr), kOk);
    EXPECT_EQ(Quenlo_End(nullptr, h, &p), kOk);
    EXPECT_EQ(Quenlo_UnInit(h, &p), kOk);
    const double gain_db =
        10 * std::log10(MeanSquaredError(noisy, clean) / MeanSquaredError(frame, clean));
    std::printf("model %d: %.2f dB\n", model, gain_db);
    EXPECT_GT(gain_db, 4.0) << model;
    EXPECT_NEAR(Mean(frame) / Mean(clean), 1.0, 0.01) << model;
  }
}

}  // namespace
}  // namespace dl::quenlo
