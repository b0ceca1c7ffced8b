// The night pipeline's fixed tone tables, each known by its anchors.
//
// tone_lut_10to14 takes 10-bit linear luminance to 14-bit tone-mapped luminance: it brightens
// the shadows steeply (60 codes a step at first) and compresses the highlights towards 16336
// at index 1020, bending slightly down over the last three entries. linear_lut_10to12 is its
// inverse: a tone-mapped luminance in 10 bits (the first table's value >> 4) back to 12-bit
// linear luminance. retinex_lin_lut and retinex_code_lut are the local tone operator's own
// pair between 10-bit tone codes and 12-bit linear levels. Between anchors every table is a
// monotone (shape-preserving) cubic, so it rises wherever its anchors rise and never overshoots
// them. Built at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dl {
namespace tone_detail {

struct Anchor {
  int x;
  int y;
};

inline constexpr Anchor kToneAnchors[] = {
    {0, 0},        {1, 60},       {2, 120},      {3, 180},      {4, 240},      {5, 300},
    {6, 360},      {7, 420},      {8, 480},      {9, 540},      {10, 600},     {11, 660},
    {12, 720},     {13, 781},     {14, 841},     {15, 901},     {16, 960},     {32, 1824},
    {64, 3232},    {128, 5520},   {192, 7248},   {256, 8704},   {320, 9888},   {384, 10912},
    {448, 11792},  {512, 12528},  {576, 13120},  {640, 13648},  {704, 14128},  {768, 14592},
    {832, 15040},  {896, 15488},  {960, 15936},  {1000, 16208}, {1019, 16335}, {1020, 16336},
    {1021, 16335}, {1022, 16331}, {1023, 16324},
};

// Identity up to 26, then about four times the index at which the tone table's top ten bits
// reach the argument. The anchor at 25 makes both tangents of the first span 1, so that the
// cubic is the straight line there and does not sag below it.
inline constexpr Anchor kLinearAnchors[] = {
    {0, 0},     {25, 25},   {26, 26},    {27, 28},    {64, 68},    {128, 147},   {256, 343},
    {384, 600}, {512, 927}, {640, 1364}, {768, 1960}, {896, 2931}, {1000, 3881}, {1023, 4095},
};

// The retinex tone operator's pair: a 10-bit tone code to a 12-bit linear level, and back.
inline constexpr Anchor kRetinexLinAnchors[] = {
    {0, 0},      {1, 2},      {2, 4},      {4, 9},       {8, 18},      {16, 34},
    {32, 64},    {64, 109},   {128, 179},  {256, 327},   {384, 542},   {512, 826},
    {640, 1248}, {768, 1943}, {896, 2887}, {1000, 3840}, {1023, 4095},
};
inline constexpr Anchor kRetinexCodeAnchors[] = {
    {0, 0},     {4, 1},     {8, 3},      {16, 6},     {32, 13},    {64, 32},     {128, 80},
    {256, 200}, {512, 368}, {1024, 580}, {2048, 784}, {3072, 916}, {4000, 1015}, {4095, 1023},
};

// Tangent at interior anchor k: the weighted harmonic mean of the two secants when they have
// the same sign, else flat (so the curve never overshoots its anchors).
template <size_t M>
constexpr double Tangent(const Anchor (&a)[M], size_t k) {
  const double h0 = a[k].x - a[k - 1].x;
  const double h1 = a[k + 1].x - a[k].x;
  const double d0 = (a[k].y - a[k - 1].y) / h0;
  const double d1 = (a[k + 1].y - a[k].y) / h1;
  if (d0 * d1 <= 0) return 0.0;
  const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
  return (w0 + w1) / (w0 / d0 + w1 / d1);
}

template <size_t M>
constexpr double EndTangent(const Anchor (&a)[M], size_t k) {
  const size_t i = k == 0 ? 0 : k - 1;
  return static_cast<double>(a[i + 1].y - a[i].y) / (a[i + 1].x - a[i].x);
}

// A table of N entries through anchors that start at 0 and end at N - 1, rounded to nearest.
template <size_t N, size_t M>
constexpr std::array<uint16_t, N> MonotoneTable(const Anchor (&a)[M]) {
  std::array<uint16_t, N> lut{};
  double m[M] = {};
  for (size_t k = 0; k < M; ++k) m[k] = (k == 0 || k + 1 == M) ? EndTangent(a, k) : Tangent(a, k);
  for (size_t k = 0; k + 1 < M; ++k) {
    const double h = a[k + 1].x - a[k].x;
    for (int i = a[k].x; i < a[k + 1].x; ++i) {
      const double s = (i - a[k].x) / h, u = 1 - s;
      const double v = a[k].y * (3 * u * u - 2 * u * u * u) +
                       a[k + 1].y * (3 * s * s - 2 * s * s * s) + m[k] * h * u * u * s -
                       m[k + 1] * h * s * s * u;
      lut[i] = static_cast<uint16_t>(v + 0.5);
    }
  }
  lut[N - 1] = static_cast<uint16_t>(a[M - 1].y);
  return lut;
}

}  // namespace tone_detail

inline constexpr std::array<uint16_t, 1024> tone_lut_10to14 =
    tone_detail::MonotoneTable<1024>(tone_detail::kToneAnchors);
inline constexpr std::array<uint16_t, 1024> linear_lut_10to12 =
    tone_detail::MonotoneTable<1024>(tone_detail::kLinearAnchors);

inline constexpr std::array<uint16_t, 1024> retinex_lin_lut =
    tone_detail::MonotoneTable<1024>(tone_detail::kRetinexLinAnchors);
inline constexpr std::array<uint16_t, 4096> retinex_code_lut =
    tone_detail::MonotoneTable<4096>(tone_detail::kRetinexCodeAnchors);

static_assert(tone_lut_10to14[13] == 781 && tone_lut_10to14[32] == 1824 &&
              tone_lut_10to14[1020] == 16336 && tone_lut_10to14[1023] == 16324);
constexpr bool IdentityUpTo(const std::array<uint16_t, 1024>& lut, int last) {
  for (int i = 0; i <= last; ++i)
    if (lut[i] != i) return false;
  return true;
}
static_assert(IdentityUpTo(linear_lut_10to12, 26) && linear_lut_10to12[27] == 28 &&
              linear_lut_10to12[64] == 68 && linear_lut_10to12[1023] == 4095);

}  // namespace dl
