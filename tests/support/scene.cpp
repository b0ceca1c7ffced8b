/*
 * Computes the linear radiance of a scene at fractional pixel positions. Scene::At asks the
 * virtual Background for the still picture, then lays the moving disc over it. The night scene
 * works its picture out on demand: noise texture, chart squares that replace it, then lamp light
 * added on top. A photograph is decoded once, in the constructor, into linear texels that
 * Background blends four at a time, so it must have loaded before it is sampled. Sampling changes
 * no state, so positions may be asked for in any order.
 */
#include "support/scene.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#if DL_TEST_READS_PHOTOGRAPHS
#include <opencv2/imgcodecs.hpp>
#endif

#include "support/burst.h"

namespace dl::test {
namespace {

// Positions step by 0.1 of the width but sizes are 0.1 of the height, so neighbours in a row stay
// apart only in frames wider than high: at 800 x 600, 60 pixel squares start 80 pixels apart.
constexpr ChartSquare kChart[] = {
    {0.20f, 0.45f, 0.1f, {0.01f, 0.01f, 0.01f}}, {0.30f, 0.45f, 0.1f, {0.02f, 0.02f, 0.02f}},
    {0.40f, 0.45f, 0.1f, {0.04f, 0.04f, 0.04f}}, {0.50f, 0.45f, 0.1f, {0.08f, 0.08f, 0.08f}},
    {0.60f, 0.45f, 0.1f, {0.16f, 0.16f, 0.16f}}, {0.70f, 0.45f, 0.1f, {0.32f, 0.32f, 0.32f}},
    {0.20f, 0.60f, 0.1f, {0.30f, 0.02f, 0.02f}}, {0.30f, 0.60f, 0.1f, {0.02f, 0.30f, 0.02f}},
    {0.40f, 0.60f, 0.1f, {0.02f, 0.02f, 0.30f}}, {0.50f, 0.60f, 0.1f, {0.02f, 0.25f, 0.25f}},
    {0.60f, 0.60f, 0.1f, {0.25f, 0.02f, 0.25f}}, {0.70f, 0.60f, 0.1f, {0.25f, 0.25f, 0.02f}},
};

// Peaks from 4 to 14 times white: clipped at 0 EV, most of them held at -4 EV.
constexpr Lamp kLamps[] = {
    {0.10f, 0.15f, 0.012f, 4.0f}, {0.30f, 0.20f, 0.008f, 8.0f},  {0.55f, 0.12f, 0.015f, 12.0f},
    {0.75f, 0.22f, 0.010f, 6.0f}, {0.90f, 0.10f, 0.006f, 14.0f},
};
constexpr ChartSquare kBrightSquare = {0.85f, 0.55f, 0.06f, {4.0f, 4.0f, 4.0f}};
constexpr Rgb kLampTint = {1.0f, 0.85f, 0.6f};
// A lamp's light ends this many core radii from its centre.
constexpr double kLampReach = 12.0;

constexpr Rgb kBackgroundTint = {1.1f, 1.0f, 0.8f};
constexpr Rgb kMovingDisc = {0.25f, 0.12f, 0.03f};

// Casting to unsigned first makes products of negative coordinates wrap modulo 2^32 instead of
// overflowing a signed type.
uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
               seed * 0xcb1ab31fu;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

// Weight of the next lattice point at a share t of the way to it, smooth at both ends.
double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Smoothly interpolated lattice noise in [0, 1] with features about `period` pixels wide.
float ValueNoise(double x, double y, double period, uint32_t seed) {
  const double u = x / period, v = y / period;
  // floor, unlike a cast, keeps the lattice regular below zero: x = -12 with period 48 lies in
  // cell -1 at share 0.75, not in cell 0.
  const double fu = std::floor(u), fv = std::floor(v);
  const auto iu = static_cast<int32_t>(fu), iv = static_cast<int32_t>(fv);
  const double su = Smooth(u - fu), sv = Smooth(v - fv);
  constexpr double kUnit = 1.0 / 4294967296.0;
  const double a = Hash(iu, iv, seed) * kUnit, b = Hash(iu + 1, iv, seed) * kUnit;
  const double c = Hash(iu, iv + 1, seed) * kUnit, d = Hash(iu + 1, iv + 1, seed) * kUnit;
  const double top = a + (b - a) * su, bottom = c + (d - c) * su;
  return static_cast<float>(top + (bottom - top) * sv);
}

// Share of the pixel at (x, y) inside [lo, hi): edges are one pixel wide ramps.
double Cover(double x, double lo, double hi) {
  // With lo = 10, x = 9.5 gives 0, x = 10 gives 0.5 and x = 10.5 gives 1. A span narrower than one
  // pixel never reaches 1.
  return std::clamp(std::min(x - lo, hi - x) + 0.5, 0.0, 1.0);
}

Rgb Mix(Rgb under, Rgb over, double share) {
  const auto s = static_cast<float>(share);
  return {under[0] + (over[0] - under[0]) * s, under[1] + (over[1] - under[1]) * s,
          under[2] + (over[2] - under[2]) * s};
}

// Bright core with a faint glow, falling to exactly zero at the lamp's reach.
double LampLight(double r2, double core2, double peak) {
  // q is the squared distance in core radii, which spares a square root. Subtracting the edge
  // value brings the light to zero at the reach, and the division restores `peak` at the centre;
  // one core radius out, about 0.51 of the peak is left.
  const auto profile = [](double q) { return 1.0 / (1.0 + q * q) + 0.02 / (1.0 + q / 16.0); };
  constexpr double kEdge = kLampReach * kLampReach;
  return peak * std::max(0.0, profile(r2 / core2) - profile(kEdge)) / (profile(0) - profile(kEdge));
}

}  // namespace

std::span<const ChartSquare> ChartSquares() { return kChart; }
std::span<const Lamp> Lamps() { return kLamps; }
const ChartSquare& BrightSquare() { return kBrightSquare; }

// Both halves of the seed count: 2^32 folds to 1, the same texture as seed 1.
NightScene::NightScene(int width, int height, uint64_t seed, bool bright_square)
    : Scene(width, height),
      seed_(static_cast<uint32_t>(seed ^ (seed >> 32))),
      bright_square_(bright_square) {}

float NightScene::Texture(double x, double y) const {
  // The weights add up to 1, so t stays in [0, 1] and the result between 0.005 and 0.065. Each
  // layer has its own seed, so their lattices differ.
  const float t = 0.5f * ValueNoise(x, y, 48.0, seed_) + 0.3f * ValueNoise(x, y, 12.0, seed_ + 1) +
                  0.2f * ValueNoise(x, y, 3.0, seed_ + 2);
  return 0.005f + 0.06f * t * t;
}

Rgb NightScene::Chart(double x, double y, Rgb background) const {
  const auto over = [&](const ChartSquare& s, Rgb* rgb) {
    const double left = s.left * width_, top = s.top * height_, size = s.size * height_;
    // Cover is already zero half a pixel outside the square, so this early exit saves work without
    // cutting into the ramps.
    if (x < left - 1 || x > left + size + 1 || y < top - 1 || y > top + size + 1) return false;
    *rgb = Mix(background, s.radiance, Cover(x, left, left + size) * Cover(y, top, top + size));
    return true;
  };
  Rgb rgb = background;
  for (const ChartSquare& s : kChart)
    if (over(s, &rgb)) return rgb;
  // Reached only where no chart square matched. The result can be dropped because a miss leaves
  // rgb at the background.
  if (bright_square_) over(kBrightSquare, &rgb);
  return rgb;
}

double Scene::MovingX(int moving_step) const { return (0.15 + 0.03 * moving_step) * width_; }
double Scene::MovingY() const { return 0.35 * height_; }
double Scene::MovingRadius() const { return 0.05 * height_; }

Rgb Scene::At(double x, double y, int moving_step) const {
  Rgb rgb = Background(x, y);
  if (moving_step >= 0) {
    const double r = std::hypot(x - MovingX(moving_step), y - MovingY());
    // The disc replaces what lies under it, lamp light included, and is at half share where r
    // equals its radius.
    rgb = Mix(rgb, bright_moving_ ? kBrightSquare.radiance : kMovingDisc,
              std::clamp(MovingRadius() - r + 0.5, 0.0, 1.0));
  }
  return rgb;
}

Rgb NightScene::Background(double x, double y) const {
  const float t = Texture(x, y);
  Rgb rgb = Chart(x, y, {t * kBackgroundTint[0], t * kBackgroundTint[1], t * kBackgroundTint[2]});
  for (const Lamp& lamp : kLamps) {
    const double dx = x - lamp.x * width_, dy = y - lamp.y * height_;
    const double core = lamp.radius * height_, r2 = dx * dx + dy * dy;
    // LampLight is zero from this distance on, so skipping leaves no visible step. At height 600 a
    // lamp of radius 0.012 has a core of 7.2 pixels and reaches 86.4.
    if (r2 >= kLampReach * kLampReach * core * core) continue;
    const auto light = static_cast<float>(LampLight(r2, core * core, lamp.peak));
    for (int c = 0; c < 3; ++c) rgb[c] += light * kLampTint[c];
  }
  return rgb;
}

PhotoScene::PhotoScene(int width, int height, const std::string& path, double brightness)
    : Scene(width, height) {
#if DL_TEST_READS_PHOTOGRAPHS
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
#else
  (void)path;
  const cv::Mat bgr;
#endif
  // Leaving here keeps columns_ at 0, which Loaded() reports as failure. Texel must not be called
  // then: its modulo would divide by zero.
  if (bgr.empty() || bgr.depth() != CV_8U) return;
  // One entry per 8-bit level, brightness included, so pow runs 256 times and not for each sample.
  // Levels 0 to 10 take the linear branch, and 255 maps to `brightness`.
  float to_linear[256];
  for (int v = 0; v < 256; ++v) {
    const double c = v / 255.0;
    to_linear[v] = static_cast<float>(
        brightness * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4)));
  }
  columns_ = bgr.cols;
  rows_ = bgr.rows;
  linear_.resize(static_cast<size_t>(columns_) * rows_);
  for (int y = 0; y < rows_; ++y)
    for (int x = 0; x < columns_; ++x) {
      // OpenCV stores blue first, so the indices are reversed to fill Rgb.
      const cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
      linear_[static_cast<size_t>(y) * columns_ + x] = {to_linear[p[2]], to_linear[p[1]],
                                                        to_linear[p[0]]};
    }
}

// Mirrored at every edge, so that the tiling has no seams.
Rgb PhotoScene::Texel(int x, int y) const {
  // The edge pixel appears twice in a row: with n = 4, v = 4 gives 3, v = 5 gives 2 and v = -1
  // gives 0.
  const auto mirror = [](int v, int n) {
    const int period = 2 * n;
    v %= period;
    if (v < 0) v += period;
    return v < n ? v : period - 1 - v;
  };
  return linear_[static_cast<size_t>(mirror(y, rows_)) * columns_ + mirror(x, columns_)];
}

Rgb PhotoScene::Background(double x, double y) const {
  // Texel i sits at frame position 2i, so x = 5 lies halfway between texels 2 and 3.
  const double u = x / kScale, v = y / kScale;
  const double fx = std::floor(u), fy = std::floor(v);
  const auto ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double sx = Smooth(u - fx), sy = Smooth(v - fy);
  const Rgb top = Mix(Texel(ix, iy), Texel(ix + 1, iy), sx);
  const Rgb bottom = Mix(Texel(ix, iy + 1), Texel(ix + 1, iy + 1), sx);
  return Mix(top, bottom, sy);
}

std::unique_ptr<Scene> MakeScene(const BurstSettings& s) {
  std::unique_ptr<Scene> scene;
  if (s.photo.empty())
    scene = std::make_unique<NightScene>(s.width, s.height, s.seed, s.bright_square);
  else
    scene = std::make_unique<PhotoScene>(s.width, s.height, s.photo, s.photo_brightness);
  if (s.bright_moving) scene->MakeMovingDiscBright();
  return scene;
}

}  // namespace dl::test
