#include "support/burst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/imgproc.hpp>

#include "support/noise.h"
#include "support/png.h"
#include "support/quality.h"
#include "support/scene.h"

namespace dl::test {
namespace {

BurstSettings SmallSettings() {
  BurstSettings settings;
  settings.width = 640;
  settings.height = 480;
  settings.evs = {0};
  settings.threads = 3;
  return settings;
}

TEST(Burst, NoiseVarianceFollowsTheGain) {
  struct Case {
    int depth;
    double gain;
  };
  for (const Case c : {Case{10, 16}, Case{12, 4}, Case{14, 64}, Case{16, 1}}) {
    BurstSettings settings = SmallSettings();
    settings.depth = c.depth;
    settings.gain = c.gain;
    settings.black_level = 64 << (c.depth - 10);
    settings.evs = {0, 0};
    const Burst burst = MakeBurst(settings);
    const double sigma0 = std::sqrt(NoiseVariance(0, c.gain, c.depth));
    // Per octave of signal: sums of the squared and plain error, the predicted variance, count.
    struct Bin {
      double squared = 0, error = 0, predicted = 0, count = 0;
    };
    std::map<int, Bin> bins;
    for (const Frame& frame : burst.frames)
      for (size_t i = 0; i < frame.raw.pixels.size(); ++i) {
        const double signal = frame.clean.pixels[i] - settings.black_level;
        const double error = static_cast<double>(frame.raw.pixels[i]) - frame.clean.pixels[i];
        const double sigma = std::sqrt(NoiseVariance(signal, c.gain, c.depth));
        if (frame.clean.pixels[i] + 6 * sigma > burst.WhiteLevel()) continue;
        Bin& bin = bins[static_cast<int>(std::log2(signal / sigma0 + 1))];
        bin.squared += error * error;
        bin.error += error;
        bin.predicted += NoiseVariance(signal, c.gain, c.depth);
        ++bin.count;
      }
    int checked = 0;
    for (const auto& [octave, bin] : bins) {
      if (bin.count < 20000) continue;
      ++checked;
      const double mean = bin.error / bin.count;
      const double measured = bin.squared / bin.count - mean * mean;
      const double predicted = bin.predicted / bin.count;
      // The clean frame's rounding biases a flat square by up to half a code, and the reading's
      // own rounding adds a twelfth of a squared code.
      EXPECT_NEAR(measured, predicted + 1.0 / 12, 0.03 * predicted + 1.0 / 12)
          << "depth " << c.depth << " octave " << octave;
      EXPECT_LT(std::abs(mean), 0.5 + 4 * std::sqrt(predicted / bin.count)) << "depth " << c.depth;
    }
    EXPECT_GE(checked, 3) << "depth " << c.depth;
  }
}

// Where red and blue lie in the 2 x 2 cell, per pattern; the greens take the other two sites.
struct Sites {
  BayerPattern pattern;
  int red_x, red_y, blue_x, blue_y;
};
constexpr Sites kSites[] = {
    {BayerPattern::kRggb, 0, 0, 1, 1},
    {BayerPattern::kGrbg, 1, 0, 0, 1},
    {BayerPattern::kGbrg, 0, 1, 1, 0},
    {BayerPattern::kBggr, 1, 1, 0, 0},
};

TEST(Burst, PatternsPutEachColourOnItsSites) {
  for (const Sites& sites : kSites) {
    BurstSettings settings = SmallSettings();
    settings.pattern = sites.pattern;
    settings.noise = false;
    const Burst burst = MakeBurst(settings);
    const RawPlane& plane = burst.frames[0].clean;
    const std::vector<uint8_t> preview =
        PreviewRgb(plane, settings.pattern, settings.black_level, burst.WhiteLevel());
    const double range = burst.WhiteLevel() - settings.black_level;
    for (const ChartSquare& square : ChartSquares()) {
      // The inner half of the square, starting on a whole cell.
      const int size = static_cast<int>(square.size * settings.height);
      const int x0 = static_cast<int>(square.left * settings.width + 0.25f * size) & ~1;
      const int y0 = static_cast<int>(square.top * settings.height + 0.25f * size) & ~1;
      double sum[3] = {}, preview_sum[3] = {};
      int n = 0;
      for (int y = y0; y < y0 + size / 2; y += 2)
        for (int x = x0; x < x0 + size / 2; x += 2, ++n) {
          sum[0] += plane.At(x + sites.red_x, y + sites.red_y);
          sum[1] += plane.At(x + 1 - sites.red_x, y + sites.red_y);
          sum[2] += plane.At(x + sites.blue_x, y + sites.blue_y);
          for (int c = 0; c < 3; ++c)
            preview_sum[c] += preview[(static_cast<size_t>(y) * settings.width + x) * 3 + c];
        }
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR((sum[c] / n - settings.black_level) / range, square.radiance[c], 1.0 / range)
            << "pattern " << static_cast<int>(sites.pattern) << " channel " << c;
      // The preview shows the same order of channels.
      for (int c = 0; c < 3; ++c)
        for (int d = 0; d < 3; ++d)
          if (square.radiance[c] > 2 * square.radiance[d]) {
            EXPECT_GT(preview_sum[c], preview_sum[d])
                << "pattern " << static_cast<int>(sites.pattern) << " channels " << c << d;
          }
    }
  }
}

// The red plane of a clean frame, blurred so that interpolating it is accurate.
cv::Mat SmoothRedPlane(const RawPlane& plane) {
  cv::Mat red(plane.height / 2, plane.width / 2, CV_32F);
  for (int y = 0; y < red.rows; ++y)
    for (int x = 0; x < red.cols; ++x) red.at<float>(y, x) = plane.At(2 * x, 2 * y);
  cv::GaussianBlur(red, red, cv::Size(), 2.5);
  return red;
}

// Mean squared difference between a frame's red plane and the reference's, moved by `shake`.
double ShakeResidual(const Burst& burst, const cv::Mat& reference, const cv::Mat& frame,
                     const Shake& shake) {
  // In red-plane pixels the shake turns about the centre halved and moves half as far.
  const double mx = 0.5 * (0.5 * (burst.settings.width - 1)),
               my = 0.5 * (0.5 * (burst.settings.height - 1));
  const double c = std::cos(shake.angle), s = std::sin(shake.angle);
  const cv::Matx23d to_reference(c, -s, mx - c * mx + s * my + 0.5 * shake.dx,  //
                                 s, c, my - s * mx - c * my + 0.5 * shake.dy);
  cv::Mat predicted;
  cv::warpAffine(reference, predicted, to_reference, reference.size(),
                 cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
  const cv::Rect inner(16, 16, frame.cols - 32, frame.rows - 32);
  cv::Mat diff = predicted(inner) - frame(inner);
  return cv::mean(diff.mul(diff))[0];
}

TEST(Burst, ShakeIsWhatWasDeclared) {
  struct Case {
    double max_shake, max_rotation;
  };
  for (const Case c : {Case{4, 0}, Case{2.5, 0.004}}) {
    BurstSettings settings = SmallSettings();
    settings.evs = {0, 0, 0, 0};
    settings.max_shake = c.max_shake;
    settings.max_rotation = c.max_rotation;
    settings.noise = false;
    const Burst burst = MakeBurst(settings);
    const cv::Mat reference = SmoothRedPlane(burst.frames[burst.reference].clean);
    for (int i = 0; i < static_cast<int>(burst.frames.size()); ++i) {
      const Shake& shake = burst.frames[i].shake;
      EXPECT_LE(std::abs(shake.dx), c.max_shake);
      EXPECT_LE(std::abs(shake.dy), c.max_shake);
      EXPECT_LE(std::abs(shake.angle), c.max_rotation);
      if (i == burst.reference) {
        EXPECT_EQ(shake.dx, 0);
        EXPECT_EQ(shake.dy, 0);
        continue;
      }
      EXPECT_GT(std::hypot(shake.dx, shake.dy), 0.1);
      const cv::Mat frame = SmoothRedPlane(burst.frames[i].clean);
      const double declared = ShakeResidual(burst, reference, frame, shake);
      // Half a pixel off either way, or the turn left out, must fit clearly worse.
      for (const Shake off : {Shake{shake.dx + 0.5, shake.dy, shake.angle},
                              Shake{shake.dx, shake.dy - 0.5, shake.angle},
                              Shake{shake.dx, shake.dy, c.max_rotation > 0 ? 0 : 0.004}})
        EXPECT_LT(declared, 0.35 * ShakeResidual(burst, reference, frame, off)) << "frame " << i;
    }
  }
}

TEST(Burst, LightFollowsExposureAndVignetting) {
  BurstSettings settings = SmallSettings();
  settings.evs = {0, -2, -4};
  settings.max_shake = 0;
  settings.noise = false;
  const Burst flat = MakeBurst(settings);
  settings.vignetting = 0.4;
  const Burst vignetted = MakeBurst(settings);
  const int black = settings.black_level, white = flat.WhiteLevel();
  int clipped_at_reference = 0, held_at_minus4 = 0;
  for (int y = 0; y < settings.height; ++y)
    for (int x = 0; x < settings.width; ++x) {
      const double s0 = flat.frames[0].clean.At(x, y) - black;
      for (int f : {1, 2})
        if (s0 + black < white) {
          ASSERT_NEAR(flat.frames[f].clean.At(x, y) - black, s0 * std::exp2(flat.frames[f].ev),
                      1.0);
        }
      clipped_at_reference += s0 + black == white;
      held_at_minus4 += s0 + black == white && flat.frames[2].clean.At(x, y) < white;
    }
  // Lamps too bright for the reference exposure, most of which -4 EV holds.
  EXPECT_GT(clipped_at_reference, 100);
  EXPECT_GT(held_at_minus4, clipped_at_reference / 2);

  const auto light_at = [&](int x, int y) {
    return (vignetted.frames[0].clean.At(x, y) - black) /
           (flat.frames[0].clean.At(x, y) - black + 1e-9);
  };
  EXPECT_NEAR(light_at(settings.width / 2, settings.height / 2), 1.0, 0.01);
  EXPECT_NEAR(light_at(0, 0), 0.6, 0.05);
}

TEST(Burst, SameSeedSameBurstOnAnyNumberOfThreads) {
  BurstSettings settings = SmallSettings();
  settings.evs = {0, -2};
  settings.moving_object = true;
  settings.threads = 1;
  const Burst one = MakeBurst(settings);
  settings.threads = 5;
  const Burst five = MakeBurst(settings);
  settings.seed = 2;
  const Burst other = MakeBurst(settings);
  for (size_t f = 0; f < one.frames.size(); ++f) {
    EXPECT_EQ(one.frames[f].raw.pixels, five.frames[f].raw.pixels);
    EXPECT_NE(one.frames[f].raw.pixels, other.frames[f].raw.pixels);
  }
}

TEST(Burst, ShootsAPhotographInLinearLightMirroredAcrossTheFrame) {
#if !DL_TEST_READS_PHOTOGRAPHS
  GTEST_SKIP() << "this build reads no photographs";
#endif
  // A 4 x 3 picture: gray levels 0, 20, 40, ... in rows of 4.
  constexpr int kColumns = 4, kRows = 3;
  std::vector<uint8_t> rgb(kColumns * kRows * 3);
  for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<uint8_t>(20 * (k / 3));
  const std::string path = testing::TempDir() + "/photo_scene.png";
  ASSERT_TRUE(WritePng(path, rgb.data(), kColumns, kRows));
  BurstSettings settings = SmallSettings();
  settings.width = 20;
  settings.height = 16;
  settings.noise = false;
  settings.max_shake = 0;
  settings.photo = path;
  settings.photo_brightness = 0.5;
  const Burst burst = MakeBurst(settings);
  ASSERT_EQ(burst.frames.size(), 1u);
  const auto srgb_to_linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const auto mirror = [](int v, int n) { return (v / n) % 2 == 0 ? v % n : n - 1 - v % n; };
  const double scale = burst.WhiteLevel() - settings.black_level;
  // Each texel lands whole on the even sites, two frame pixels apart.
  for (int y = 0; y < settings.height; y += 2)
    for (int x = 0; x < settings.width; x += 2) {
      const int texel = mirror(y / 2, kRows) * kColumns + mirror(x / 2, kColumns);
      const double expected =
          settings.black_level + 0.5 * srgb_to_linear(20.0 * texel / 255.0) * scale;
      EXPECT_NEAR(burst.frames[0].clean.At(x, y), expected, 0.5) << x << ", " << y;
    }
  // Halfway between two texels, their mean.
  const double between = 0.5 * (burst.frames[0].clean.At(0, 0) + burst.frames[0].clean.At(2, 0));
  EXPECT_NEAR(burst.frames[0].clean.At(1, 0), between, 0.51);
  std::remove(path.c_str());
  settings.photo = path + ".missing";
  EXPECT_TRUE(MakeBurst(settings).frames.empty());
}

TEST(Quality, GainIsTheRatioOfErrorsInDecibels) {
  const std::vector<uint16_t> truth = {100, 200, 300, 400};
  const std::vector<uint16_t> reference = {102, 198, 302, 398};  // error 4
  const std::vector<uint16_t> result = {101, 199, 301, 399};     // error 1
  EXPECT_NEAR(GainDb(reference, result, truth), 10 * std::log10(4.0), 1e-12);
}

// Gaussian noise of `width` x `height` samples around 400, held to 10-bit codes (a draw beyond
// four deviations would not fit the type).
std::vector<uint16_t> Texture(int width, int height, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint16_t> t(static_cast<size_t>(width) * height);
  for (uint16_t& v : t)
    v = static_cast<uint16_t>(std::clamp(400 + 100 * rng.Normal(), 0.0, 1023.0));
  return t;
}

TEST(Quality, DetailKeptIsTheSlopeOfTheHighPass) {
  constexpr int kSize = 64;
  const std::vector<uint16_t> truth = Texture(kSize, kSize, 3);
  const std::vector<uint16_t> noise = Texture(kSize, kSize, 4);
  struct Case {
    const char* what;
    double (*f)(double truth, double noise);
    double kept;
  };
  const Case cases[] = {
      {"same", [](double t, double) { return t; }, 1.0},
      {"offset", [](double t, double) { return t + 50; }, 1.0},
      {"half contrast", [](double t, double) { return 200 + 0.5 * t; }, 0.5},
      // Noise that does not follow the truth moves the slope only by chance.
      {"plus noise", [](double t, double n) { return 300 + t + 0.5 * (n - 400); }, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> result(truth.size());
    for (size_t k = 0; k < truth.size(); ++k)
      result[k] = static_cast<uint16_t>(std::lround(c.f(truth[k], noise[k])));
    EXPECT_NEAR(DetailKept({result, kSize, kSize}, {truth, kSize, kSize}, {0, 0, kSize, kSize}),
                c.kept, 0.03)
        << c.what;
  }
  // Blurring each colour's samples with their neighbours loses detail.
  cv::Mat t(kSize, kSize, CV_16U, const_cast<uint16_t*>(truth.data())), blurred;
  cv::filter2D(t, blurred, -1, cv::Mat(cv::Matx33f(1, 0, 1, 0, 4, 0, 1, 0, 1) * (1.0f / 8)));
  EXPECT_LT(DetailKept({{blurred.ptr<uint16_t>(), truth.size()}, kSize, kSize},
                       {truth, kSize, kSize}, {0, 0, kSize, kSize}),
            0.75);
}

TEST(Quality, HaloRingSeesALocalDarkRingThroughAGlobalCurve) {
  // A bright square on a flat, slightly noisy background, 512 x 512 half-size pixels.
  constexpr int kSize = 1024;
  const Box square{448, 448, 576, 576};
  std::vector<uint16_t> truth = Texture(kSize, kSize, 5);
  for (uint16_t& v : truth) v = static_cast<uint16_t>(v / 10 + 60);
  for (int y = square.top; y < square.bottom; ++y)
    for (int x = square.left; x < square.right; ++x)
      truth[static_cast<size_t>(y) * kSize + x] = 1000;
  const HalfSize half_truth = HalfSizeOf({truth, kSize, kSize}, 0);
  // Distance of a half-size cell from the square, in half-size pixels.
  const auto distance = [&](int x, int y) {
    const double dx = std::max({square.left / 2.0 - x, 0.0, x - square.right / 2.0});
    const double dy = std::max({square.top / 2.0 - y, 0.0, y - square.bottom / 2.0});
    return std::hypot(dx, dy);
  };
  struct Case {
    const char* what;
    bool curve;      // the result is the square root of the truth, scaled
    double darkest;  // factor on the ring 4 to 24 out
  };
  for (const Case c : {Case{"identity", false, 1.0}, Case{"curve", true, 1.0},
                       Case{"dark ring", false, 0.9}, Case{"curve, dark ring", true, 0.9}}) {
    HalfSize result = half_truth;
    for (int y = 0; y < result.height; ++y)
      for (int x = 0; x < result.width; ++x) {
        double& v = result.cells[static_cast<size_t>(y) * result.width + x];
        if (c.curve) v = 30 * std::sqrt(v);
        const double d = distance(x, y);
        if (d >= 4 && d < 24) v *= c.darkest;
      }
    EXPECT_NEAR(HaloRing(result, half_truth, square), c.darkest - 1, 0.005) << c.what;
  }
}

TEST(Quality, HaloRingAroundADiscOrItsPathMeasuresFromTheRim) {
  // A bright disc of radius 100 at (500, 400) on a flat background, 512 x 512 half-size cells,
  // that swept 160 pixels right through a burst.
  constexpr int kSize = 1024;
  const Disc disc{500, 400, 100}, path{500, 400, 100, 160};
  std::vector<uint16_t> truth(kSize * kSize, 80);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      if (std::hypot(x - disc.x, y - disc.y) < disc.radius)
        truth[static_cast<size_t>(y) * kSize + x] = 1000;
  const HalfSize half_truth = HalfSizeOf({truth, kSize, kSize}, 0);
  EXPECT_NEAR(HaloRing(half_truth, half_truth, disc), 0.0, 1e-12);
  // Darkened by 20% from 4 to 24 half-size cells beyond the path's rim, a ring that a box would
  // only partly see, with a bright ghost where the disc stood last.
  HalfSize result = half_truth;
  for (int y = 0; y < result.height; ++y)
    for (int x = 0; x < result.width; ++x) {
      double& v = result.cells[static_cast<size_t>(y) * result.width + x];
      const double along = std::clamp(2.0 * x, path.x, path.x + path.sweep);
      const double d = std::hypot(x - along / 2, y - path.y / 2) - path.radius / 2;
      if (d >= 4 && d < 24) v *= 0.8;
      if (std::hypot(2 * x - 660.0, 2 * y - 400.0) < 60) v = 1000;
    }
  EXPECT_NEAR(HaloRing(result, half_truth, path), -0.2, 0.005);
  // Around the still disc the ghost lies in the ring.
  EXPECT_GT(HaloRing(result, half_truth, disc), 0.0);
}

TEST(Quality, ShadingSpreadIsTheRangeOfBlockLevels) {
  constexpr int kSize = 64;  // half-size pixels: blocks of 16 x 16
  const HalfSize truth{kSize, kSize, std::vector<double>(kSize * kSize, 100.0)};
  HalfSize result = truth;
  EXPECT_NEAR(ShadingSpread(result, truth, {0, 0, 2 * kSize, 2 * kSize}), 0.0, 1e-12);
  // The right half 10% brighter: a range of 10 over a mean of 105.
  for (size_t k = 0; k < result.cells.size(); ++k)
    if (k % kSize >= kSize / 2) result.cells[k] = 110;
  EXPECT_NEAR(ShadingSpread(result, truth, {0, 0, 2 * kSize, 2 * kSize}), 10.0 / 105, 1e-12);
  // The truth's own spread is taken away.
  EXPECT_NEAR(ShadingSpread(result, result, {0, 0, 2 * kSize, 2 * kSize}), 0.0, 1e-12);
}

}  // namespace
}  // namespace dl::test
