// The guided tone mapping and its building blocks against plain double-precision loops and the
// closed forms of their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "platform/corvex_mem.h"
#include "support/png.h"
#include "tarsel/resample.h"
#include "tarsel/run_burst.h"
#include "tarsel/tone_ops.h"
#include "tarsel/tone_path.h"

namespace dl::tarsel {
namespace {

// The record only points at p's samples, so p must outlive it and must not be resized while it is
// in use. Rows are packed, with a pitch of w bytes.
PixdOffscreen Gray(std::vector<uint8_t>& p, int w, int h) {
  PixdOffscreen r{};
  r.u32PixelArrayFormat = 0x701;
  r.i32Width = w;
  r.i32Height = h;
  r.ppu8Plane[0] = p.data();
  r.pi32Pitch[0] = w;
  return r;
}

// A smooth picture with an edge, so that the guide has structure at every scale.
uint8_t Scene(int x, int y, int c) {
  // The step between columns 40 and 41 is 100 levels, from -50 to +50. The argument c shifts only
  // the sine's phase, so planes with different c share the edge but differ in their waves, which
  // keeps a three-plane guide from being three copies of one picture.
  const double v =
      120 + 60 * std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y) + (x > 40 ? 50 : -50);
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// The guided filter in double precision, windows clamped to the picture: q = mean(a) I + mean(b)
// with a = (cov(I) + eps)^-1 cov(I, p) per window.
std::vector<double> PlainGuided(const std::vector<std::vector<double>>& I,
                                const std::vector<double>& p, int w, int h, int r, double eps) {
  // The number of guide planes selects the solver below: one plane takes the scalar division, and
  // anything else is treated as exactly three. Each plane must hold w * h values, as p does.
  const int k = static_cast<int>(I.size());
  auto at = [&](const std::vector<double>& v, int x, int y) {
    return v[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)];
  };
  // Planes 0 to k-1 hold the slope for each guide plane and plane k holds the offset. They are
  // filled for every pixel before the second pass starts, because that pass averages the
  // coefficients of neighbouring windows.
  std::vector<std::vector<double>> A(k + 1, std::vector<double>(p.size()));
  // The divisor is the full window even at the border, since at() repeats edge samples instead of
  // dropping them. With r = 3 each window sums 49 values, also in a corner.
  const double N = (2.0 * r + 1) * (2.0 * r + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::vector<double> mI(k, 0), cIp(k, 0), C(k * k, 0);
      double mp = 0;
      for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i) {
          const double pv = at(p, x + i, y + j);
          mp += pv;
          for (int a = 0; a < k; ++a) {
            const double ia = at(I[a], x + i, y + j);
            mI[a] += ia;
            cIp[a] += ia * pv;
            for (int b = 0; b < k; ++b) C[a * k + b] += ia * at(I[b], x + i, y + j);
          }
        }
      // The order matters: the covariances are formed as mean(xy) - mean(x) mean(y), so mp and the
      // whole of mI have to be means before the loop that uses them. C needs mI[b] for b beyond a,
      // hence the separate loop for mI.
      mp /= N;
      for (int a = 0; a < k; ++a) mI[a] /= N;
      for (int a = 0; a < k; ++a) {
        cIp[a] = cIp[a] / N - mI[a] * mp;
        for (int b = 0; b < k; ++b)
          C[a * k + b] = C[a * k + b] / N - mI[a] * mI[b] + (a == b ? eps : 0);
      }
      std::vector<double> sol(k, 0);
      // The mean of 8-bit input is exactly 0 or 255 only when every sample in the window is. Such
      // a window keeps slope 0 and the offset mp, so it contributes a constant whatever the guide
      // does.
      if (mp > 0 && mp < 255) {
        if (k == 1) {
          // With a tiny eps a weak guide can ask for a steep slope. If one of 25 guide samples is
          // a level higher and p is 40 higher at the same place, the variance is 24/625 and the
          // covariance 40 times that, giving slope 40, which is cut to 32.
          sol[0] = std::clamp(cIp[0] / C[0], -32.0, 32.0);
        } else {  // Cramer's rule on the 3 x 3 system
          auto det3 = [](const std::vector<double>& m) {
            return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                   m[2] * (m[3] * m[7] - m[4] * m[6]);
          };
          // The positive eps on the diagonal keeps the determinant above zero even where the guide
          // is flat and all its covariances vanish.
          const double d = det3(C);
          for (int c = 0; c < 3; ++c) {
            std::vector<double> m = C;
            for (int row = 0; row < 3; ++row) m[row * 3 + c] = cIp[row];
            sol[c] = det3(m) / d;
          }
        }
      }
      // The offset makes the window's line pass through its means. It has to follow the solver,
      // because it uses the slopes after any limit on them.
      double b = mp;
      for (int a = 0; a < k; ++a) b -= sol[a] * mI[a];
      for (int a = 0; a < k; ++a) A[a][y * w + x] = sol[a];
      A[k][y * w + x] = b;
    }
  std::vector<double> q(p.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 0;
      // The last pass of this loop, a == k, averages the offset plane and multiplies it by 1. The
      // other passes multiply a mean slope by the guide's value at the centre pixel.
      for (int a = 0; a <= k; ++a) {
        double s = 0;
        for (int j = -r; j <= r; ++j)
          for (int i = -r; i <= r; ++i) s += at(A[a], x + i, y + j);
        v += s / N * (a < k ? at(I[a], x, y) : 1.0);
      }
      q[y * w + x] = v;
    }
  return q;
}

TEST(TarselGuidedFilter, ColourFilterIsWithinTwoLevelsOfDoublePrecision) {
  const int w = 64, h = 48;
  std::vector<uint8_t> planes(3 * w * h), mask(w * h);
  std::vector<std::vector<double>> I(3, std::vector<double>(w * h));
  std::vector<double> p(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The bytes given to the filter and the doubles given to the reference come from one
      // assignment, so both start from identical whole numbers. The three planes lie one after
      // another in a single buffer.
      for (int c = 0; c < 3; ++c) I[c][y * w + x] = planes[c * w * h + y * w + x] = Scene(x, y, c);
      p[y * w + x] = mask[y * w + x] = (x > 20 && x < 44 && y > 10 && y < 36) ? 255 : 0;
    }
  PixdOffscreen guide{};
  guide.u32PixelArrayFormat = 0x604;
  guide.i32Width = w;
  guide.i32Height = h;
  for (int c = 0; c < 3; ++c) {
    guide.ppu8Plane[c] = planes.data() + c * w * h;
    guide.pi32Pitch[c] = w;
  }
  for (int r : {0, 3, 7}) {
    // The same record is input and output below, so the filter overwrites its mask. Each radius
    // therefore starts from a fresh copy. At radius 0 each window is a single sample of 0 or 255,
    // and the reference returns the mask itself.
    std::vector<uint8_t> out = mask;
    const PixdOffscreen m = Gray(out, w, h);
    ASSERT_EQ(tarsel_guided_filter(nullptr, guide, m, r, nullptr, m, 16.0), 0);
    const std::vector<double> ref = PlainGuided(I, p, w, h, r, 16.0);
    // The reference is limited to 0..255 because its fitted line can overshoot near the mask's
    // edge, while the output is stored in bytes.
    for (int i = 0; i < w * h; ++i)
      ASSERT_NEAR(out[i], std::clamp(ref[i], 0.0, 255.0), 2.0) << "r " << r << " at " << i;
  }
}

TEST(TarselGuidedFilter, GrayFilterIsWithinTwoLevelsAndWideWindowsDoNotWrap) {
  // Radius 95: window sums of squares pass 2^31.
  for (auto [w, h, r] : {std::tuple{200, 40, 2}, std::tuple{200, 40, 8}, std::tuple{48, 24, 95}}) {
    // At radius 95 the window is 191 samples wide, so at every position it covers the whole 48 x
    // 24 picture and most of its samples are repeated edges.
    std::vector<uint8_t> g(w * h), in(w * h), out(w * h);
    std::vector<std::vector<double>> I(1, std::vector<double>(w * h));
    std::vector<double> p(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        I[0][y * w + x] = g[y * w + x] = Scene(x, y, 0);
        // Dividing by 3 keeps the input at 85 or less, inside the positive half of a signed byte,
        // which is how the output is read below.
        p[y * w + x] = in[y * w + x] = static_cast<uint8_t>(Scene(x, y, 1) / 3);
      }
    PixdOffscreen G = Gray(g, w, h), P = Gray(in, w, h), O = Gray(out, w, h);
    ASSERT_EQ(tarsel_gray_guided_filter(nullptr, G, P, r, nullptr, O, 1e-6), 0);
    const std::vector<double> ref = PlainGuided(I, p, w, h, r, 1e-6);
    // This filter's output bytes are signed, unlike the colour filter's, so the reference is
    // limited to -128..127 and the byte is cast before comparing.
    for (int i = 0; i < w * h; ++i)
      ASSERT_NEAR(static_cast<int8_t>(out[i]), std::clamp(ref[i], -128.0, 127.0), 2.0)
          << "r " << r << " at " << i;
  }
  const int w = 64, h = 32;
  std::vector<uint8_t> g(w * h);
  for (int i = 0; i < w * h; ++i) g[i] = Scene(i % w, i / w, 0);
  // Saturated and empty windows.
  for (auto [v, expected] : {std::pair{0, 0}, std::pair{255, 127}, std::pair{100, 100}}) {
    std::vector<uint8_t> flat(w * h, static_cast<uint8_t>(v)), out(w * h);
    PixdOffscreen G = Gray(g, w, h), P = Gray(flat, w, h), O = Gray(out, w, h);
    ASSERT_EQ(tarsel_gray_guided_filter(nullptr, G, P, 4, nullptr, O, 1e-6), 0);
    // A flat input has no covariance with the guide, so the guide's edge leaves no trace and the
    // input value comes back, limited to the signed range: 100 stays 100 and 255 becomes 127.
    EXPECT_EQ(static_cast<int8_t>(out[w * 20 + 50]), expected) << v;
  }
}

TEST(TarselTonePyramid, HalvingDoublingAndBoxMean) {
  // 3 x 3 to 2 x 2: two-tap sets at both ends of an odd side.
  const uint16_t s[9] = {8, 16, 24, 40, 48, 56, 72, 80, 88};
  uint16_t d[4];
  // The middle row and column feed both halves of the output, so the centre 48 counts in every
  // result. For d[0] the sum is 112, and with 2 added for rounding the quotient is 28. The source
  // comes first in this call, whereas tarsel_pyr_up takes the destination first.
  tarsel_pyr_down(s, 3, 3, 3, d, 2);
  EXPECT_EQ(d[0], (8 + 16 + 40 + 48 + 2) / 4);
  EXPECT_EQ(d[1], (16 + 24 + 48 + 56 + 2) / 4);
  EXPECT_EQ(d[3], (48 + 56 + 80 + 88 + 2) / 4);
  // Doubling to an even width repeats the last column, to an odd one it ends on a copy.
  const uint16_t q[4] = {10, 20, 30, 40};
  uint16_t up4[16], up3[9];
  tarsel_pyr_up(up4, 4, 4, 4, q, 2);
  EXPECT_EQ(up4[0], 10);
  EXPECT_EQ(up4[1], 15);
  EXPECT_EQ(up4[2], 20);
  EXPECT_EQ(up4[3], 20);
  EXPECT_EQ(up4[4 + 1], 25);   // mean of four
  EXPECT_EQ(up4[12], up4[8]);  // even height: the last row pair repeats
  tarsel_pyr_up(up3, 3, 3, 3, q, 2);
  EXPECT_EQ(up3[2], 20);
  EXPECT_EQ(up3[8], 40);
  // Blends below 0 stay signed: between -5 and 10 lies 3, not half of 65541.
  const uint16_t neg[4] = {static_cast<uint16_t>(-5), 10, static_cast<uint16_t>(-5), 10};
  tarsel_pyr_up(up3, 3, 3, 3, neg, 2);
  EXPECT_EQ(static_cast<int16_t>(up3[1]), 3);
  // Box mean: a constant stays, radius 0 changes nothing, and the mean equals a plain loop.
  std::mt19937 rng(5);
  // The random plane p stays unchanged as the source for the plain loop, since the box mean works
  // in place on copies.
  std::vector<uint8_t> p(30 * 20), c(30 * 20, 200);
  for (uint8_t& v : p) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> same = p;
  ASSERT_EQ(tarsel_box_mean_u8(nullptr, same.data(), 30, 20, 30, 0), 0);
  EXPECT_EQ(same, p);
  ASSERT_EQ(tarsel_box_mean_u8(nullptr, c.data(), 30, 20, 30, 5), 0);
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](uint8_t v) { return v == 200; }));
  std::vector<uint8_t> m = p;
  ASSERT_EQ(tarsel_box_mean_u8(nullptr, m.data(), 30, 20, 30, 4), 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      uint32_t sum = 0;
      for (int j = -4; j <= 4; ++j)
        for (int i = -4; i <= 4; ++i)
          sum += p[std::clamp(y + j, 0, 19) * 30 + std::clamp(x + i, 0, 29)];
      // The window has 81 samples and 65536 / 81 is about 809, so the scale is a 16-bit fraction
      // and 32768 rounds to nearest. A sum of 16200, all samples 200, gives 200.48 and so 200.
      ASSERT_EQ(m[y * 30 + x], (sum * 809 + 32768) >> 16);
    }
}

TEST(TarselToneCurve, TablesAndNormalisation) {
  // Values x with x * 1023 / 4095 = a; the extremes 0 and 4095 fix black and white.
  auto input = [](int a) { return static_cast<int16_t>((a * 4095 + 1022) / 1023); };
  // The gamma rows agree with a square root over 0..1023: for 64, sqrt(64 * 1023) is about 255.9,
  // which rounds to 256 and becomes 257 with the table's +1. For 256 the root rounds to 512, past
  // the range of the +1, and stays there.
  struct Case {
    ToneParams p;
    int a, expected;
  };
  // S curve of strength 20 (after the power table's +1 below 511), then gamma 100.
  for (const Case& c : {Case{{0, 0, 0, 0, 20}, 127, 116}, Case{{0, 0, 0, 0, 20}, 255, 231},
                        Case{{0, 0, 0, 0, 20}, 383, 372}, Case{{0, 0, 0, 0, 20}, 510, 511},
                        Case{{0, 0, 0, 0, 20}, 640, 652}, Case{{0, 0, 0, 0, 20}, 768, 793},
                        Case{{0, 0, 0, 0, 20}, 896, 908}, Case{{0, 0, 0, 0, 20}, 1023, 1023},
                        Case{{0, 0, 100, 0, 0}, 16, 129}, Case{{0, 0, 100, 0, 0}, 64, 257},
                        Case{{0, 0, 100, 0, 0}, 256, 512}}) {
    // Only the third sample is under test. The first two must stay in the array, because the
    // normalisation takes its range from the input's extremes.
    const int16_t in[3] = {0, 4095, input(c.a)};
    uint16_t out[3];
    tarsel_global_tone_curve(out, in, 3, 1, &c.p);
    EXPECT_EQ(out[2], c.expected) << c.a << " gamma " << c.p.gamma;
  }
  // A black point pushed past white does not divide by zero: everything maps to black.
  const ToneParams past{0, 2000, 0, 0, 0};
  const int16_t in[3] = {0, 4095, 3000};
  uint16_t out[3];
  tarsel_global_tone_curve(out, in, 3, 1, &past);
  EXPECT_EQ(out[2], 1);  // TB's +1 at 0
}

TEST(TarselTonePath, PaddingAndEnlargementOfTheGainMap) {
  const uint16_t m[4] = {1, 2, 3, 4};
  uint16_t p[36];
  // Going from 2 x 2 to 6 x 6 adds one copy on the left and top and three on the right and bottom,
  // so source entry (0, 0) lands at (1, 1).
  tarsel_pad_plane(m, 2, 2, p, 6, 6);
  const uint16_t r1[6] = {1, 1, 2, 2, 2, 2}, r2[6] = {3, 3, 4, 4, 4, 4};
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(p[x], r1[x]);
    EXPECT_EQ(p[6 + x], r1[x]);
    EXPECT_EQ(p[12 + x], r2[x]);
    EXPECT_EQ(p[30 + x], r2[x]);
  }
  // Odd samples take a map value, even ones the rounded mean of their neighbours.
  uint16_t full[8 * 8];
  const uint16_t map[6 * 6] = {64, 64, 64,  64,  64,  64,  64, 64, 128, 128, 128, 128,
                               64, 64, 128, 128, 128, 128, 64, 64, 128, 128, 128, 128,
                               64, 64, 128, 128, 128, 128, 64, 64, 128, 128, 128, 128};
  // The array already includes one padding entry on the left and top, so map (0, 0) in the notes
  // below is array entry (1, 1). Output sample 3 reads array entry 2 in each direction: index 2 *
  // 6 + 2 holds 128.
  tarsel_upscale_plane(full, 8, 8, 8, map, 6, 6, 6, nullptr, 1);
  EXPECT_EQ(full[8 * 1 + 1], 64);   // map (0, 0)
  EXPECT_EQ(full[8 * 3 + 3], 128);  // map (1, 1)
  EXPECT_EQ(full[8 * 2 + 2], 96);   // mean of 64, 128, 64, 128
}

TEST(TarselTonePath, ExhaustedMemoryLeavesTheGainMapAndPlaneUntouched) {
  std::vector<uint8_t> arena(4096);
  CorvexMemMgr mem = MMemMgrCreate(arena.data(), static_cast<int64_t>(arena.size()));
  ASSERT_NE(mem, nullptr);
  const int W = 128, H = 96;
  // The fill value 7 lies outside the valid gains of 32..512. It reveals any write by the failing
  // call, and later any entry that the successful call leaves out.
  std::vector<uint16_t> frame(W * H, 500), gains(W * H / 4, 7);
  PixdOffscreen rec{};
  rec.u32PixelArrayFormat = PIXD_PAF_RAW10_RGGB;
  rec.i32Width = W;
  rec.i32Height = H;
  rec.ppu8Plane[0] = reinterpret_cast<uint8_t*>(frame.data());
  rec.pi32Pitch[0] = 2 * W;
  const uint32_t black[4] = {256, 256, 256, 256};
  TarselProcessOptions options{};
  EXPECT_EQ(GuidedToneGains(mem, rec, gains.data(), W / 2, H / 2, black,
                            tarsel_tone_curve_for_mode(0), options, 1.0f),
            kTarselNoMemory);
  EXPECT_TRUE(std::all_of(gains.begin(), gains.end(), [](uint16_t v) { return v == 7; }));
  std::vector<uint8_t> plane(64 * 64, 9);
  // One differing sample is needed here: a constant plane would survive a box mean unchanged, and
  // the comparison could not tell a refused call from a completed one.
  plane[100] = 200;
  const std::vector<uint8_t> before = plane;
  EXPECT_EQ(tarsel_box_mean_u8(mem, plane.data(), 64, 64, 64, 5), kTarselNoMemory);
  EXPECT_EQ(plane, before);
  // With memory the gains are in 32..512; a frame too small for the grid is refused.
  ASSERT_EQ(GuidedToneGains(nullptr, rec, gains.data(), W / 2, H / 2, black,
                            tarsel_tone_curve_for_mode(0), options, 1.0f),
            0);
  EXPECT_TRUE(
      std::all_of(gains.begin(), gains.end(), [](uint16_t v) { return v >= 32 && v <= 512; }));
  // The options started at zero, so a tone contrast of 20 shows that the function writes the
  // setting it used back into the caller's struct.
  EXPECT_EQ(options.i32ToneContrast, 20);
  rec.i32Width = 30;
  EXPECT_EQ(GuidedToneGains(nullptr, rec, gains.data(), 15, H / 2, black,
                            tarsel_tone_curve_for_mode(0), options, 1.0f),
            kTarselBadArgument);
  EXPECT_EQ(MMemMgrDestroy(mem), 0);
}

TEST(TarselTonePath, GuidedToneMappingBrightensADarkScene) {
  test::BurstSettings s;
  s.width = 800;
  s.height = 600;
  s.evs = {-2, -2, -2};  // a dark scene
  s.gain = 4;
  s.max_shake = 1;
  test::Burst b = test::MakeBurst(s);
  const test::TarselRun plain = test::RunTarsel(b, {0, 1, 2});
  test::TarselSettings toned_settings;
  toned_settings.tone = true;
  const test::TarselRun toned = test::RunTarsel(b, {0, 1, 2}, toned_settings);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(toned.status, 0);
  auto mean = [&](const test::RawPlane& r) {
    // Subtracting the black level of 64 compares light alone. Means of 84 and 94 are 20 and 30
    // above black, a ratio of 1.5, though the raw codes differ by only 12 percent.
    return std::accumulate(r.pixels.begin(), r.pixels.end(), 0.0) / r.pixels.size() - 64;
  };
  EXPECT_GT(mean(toned.result), 1.5 * mean(plain.result));
  EXPECT_LE(*std::max_element(toned.result.pixels.begin(), toned.result.pixels.end()), 1023);
  // Thumbnail slot 0: the reference's after the plain merge, the merged frame's reduction (at
  // the frames' 10 bits, before toning) after the tone path.
  ASSERT_EQ(toned.state.i32ThumbWidth, 800 / 4);
  ASSERT_EQ(toned.state.i32ThumbHeight, 600 / 4);
  std::vector<uint8_t> expect(toned.thumb.size());
  // Each call overwrites the shared buffer and returns a copy of it. The reduction takes its
  // settings from the toned run's state for both comparisons, so the plain run's thumbnail matches
  // only if it was made with the same ones.
  auto thumb_of = [&](test::RawPlane& frame) {
    PixdOffscreen dst{};
    dst.u32PixelArrayFormat = 0x604;
    dst.i32Width = 200;
    dst.i32Height = 150;
    for (int k = 0; k < 3; ++k) {
      dst.ppu8Plane[k] = expect.data() + k * 200 * 150;
      dst.pi32Pitch[k] = 200;
    }
    const tarsel::TarselHandle& h = toned.state;
    EXPECT_EQ(
        tarsel::tarsel_resample(test::OffscreenOf(b, frame), dst, nullptr, nullptr, h.i32AlignScale,
                                h.stResample, h.u32Mode, h.stResample.u32BlackLevel[0]),
        0);
    return expect;
  };
  // The helper needs a mutable plane and plain is const, hence the copy. The plain run's result
  // stands for the merged frame before toning.
  test::RawPlane merged = plain.result;
  EXPECT_TRUE(thumb_of(merged) == toned.thumb);
  EXPECT_TRUE(thumb_of(b.frames[0].raw) == plain.thumb);
  EXPECT_FALSE(plain.thumb == toned.thumb);
  // A face keeps its region towards the bright picture: brighter than without it.
  const OrvRect face{320, 240, 480, 400};
  // The settings hold a pointer to faces, which points to face, so both must live until the run
  // returns. The pointer is cleared afterwards because the same settings serve the black-frame
  // run.
  const TarselFaceInfo faces{1, &face};
  toned_settings.faces = &faces;
  const test::TarselRun with_face = test::RunTarsel(b, {0, 1, 2}, toned_settings);
  ASSERT_EQ(with_face.status, 0);
  // The averaged 40 x 40 block lies inside the face rectangle, and the margin of 2 codes below
  // keeps a mere rounding difference from passing.
  auto region = [&](const test::RawPlane& r) {
    double sum = 0;
    for (int y = 300; y < 340; ++y)
      for (int x = 380; x < 420; ++x) sum += r.pixels[y * 800 + x];
    return sum / 1600;
  };
  EXPECT_GT(region(with_face.result), region(toned.result) + 2);
  toned_settings.faces = nullptr;
  // A flat black frame stays at black.
  for (test::Frame& f : b.frames) std::fill(f.raw.pixels.begin(), f.raw.pixels.end(), uint16_t{64});
  // The burst's pixels have just been overwritten with black, so this run must come after every
  // check that still reads the original frames.
  const test::TarselRun black = test::RunTarsel(b, {0, 1, 2}, toned_settings);
  ASSERT_EQ(black.status, 0);
  EXPECT_TRUE(std::all_of(black.result.pixels.begin(), black.result.pixels.end(),
                          [](uint16_t v) { return v == 64; }));
  test::WritePreviewPng("tarsel_toned.png", toned.result, s.pattern, 64, 1023, 1.0);
}

}  // namespace
}  // namespace dl::tarsel
