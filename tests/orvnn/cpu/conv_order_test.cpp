// The float direct kernels add every output in their stated order: bit for bit a float loop
// that starts at the bias and takes one fused multiply-add per input channel and tap, row-major,
// except the last two pixels of every 22-pixel run of the stride-1 kernel's single channels in
// the rows below the last whole band of four, which add each kernel row's right tap before its
// centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/kernel_bank_fl.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

struct OrderCase {
  int kernel, stride, cin, cout, oh, ow;
  void (*run)(ConvCacheArgs_FL*);
};

bool RightBeforeCentre(const OrderCase& c, int oc, int y, int x) {
  const bool single = oc >= c.cout / 4 * 4 && c.cout % 4 != 3;
  return c.kernel == 3 && c.stride == 1 && single && y >= c.oh / 4 * 4 && x < c.ow / 22 * 22 &&
         x % 22 >= 20;
}

TEST(ConvOrderTest, DirectKernelsFollowTheirSumOrder) {
  const OrderCase cases[] = {
      {3, 1, 3, 5, 6, 47, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 2, 6, 9, 23, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 2, 3, 7, 4, 29, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // Several groups of four, whole register tiles and every kind of row tail.
      {3, 1, 5, 8, 3, 61, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 2, 4, 12, 3, 37, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 11, 2, 20, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {1, 1, 5, 6, 1, 36, &mf_OrvN_ConvCache_1x1_Neon_FL},
      // Pixel blocks of 48 (two 24-pixel tiles) and a last one of 4; a panel of 24-, 8- and
      // 4-pixel tiles over an odd channel count; quads and channels alone.
      {1, 1, 130, 6, 1, 100, &mf_OrvN_ConvCache_1x1_Neon_FL},
      {1, 1, 65, 9, 1, 92, &mf_OrvN_ConvCache_1x1_Neon_FL},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const OrderCase& c : cases) {
    const int k = c.kernel, taps = k * k;
    const int ih = (c.oh - 1) * c.stride + k, iw = (c.ow - 1) * c.stride + k;
    const int in_plane = (ih * iw + 3) / 4 * 4, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.cin) * in_plane), w(size_t(c.cout) * c.cin * taps), bias(c.cout);
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = u(rng);
    const GroupedWeights layout =
        k == 1 ? PointwiseWeights(c.cin, c.cout) : Direct3x3Weights(c.cin, c.cout);
    std::vector<float> packed(size_t(layout.Elements(c.cin)), 0.0f);
    for (int o = 0; o < c.cout; ++o)
      for (int i = 0; i < c.cin; ++i)
        for (int t = 0; t < taps; ++t)
          packed[GroupedIndex(layout, c.cin, o, i, t)] = w[(size_t(o) * c.cin + i) * taps + t];
    std::vector<float> out(size_t(c.cout) * out_plane, 0.0f);
    std::vector<uint8_t> cache(513 << 10);
    ConvCacheArgs_FL a{};
    a.pfIn = in.data();
    a.i32InC = c.cin;
    a.i32InH = ih;
    a.i32InW = iw;
    a.i32InPlane = in_plane;
    a.pfOut = out.data();
    a.i32OutC = c.cout;
    a.i32OutH = c.oh;
    a.i32OutW = c.ow;
    a.i32OutPlane = out_plane;
    a.pfWeight = packed.data();
    a.pfBias = bias.data();
    a.i32BiasTerm = 1;
    a.pCache = cache.data();
    c.run(&a);
    for (int o = 0; o < c.cout; ++o)
      for (int y = 0; y < c.oh; ++y)
        for (int x = 0; x < c.ow; ++x) {
          const int order[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8},
                    swapped[9] = {0, 2, 1, 3, 5, 4, 6, 8, 7};
          const int* tap_order = RightBeforeCentre(c, o, y, x) ? swapped : order;
          float acc = bias[o];
          for (int i = 0; i < c.cin; ++i)
            for (int n = 0; n < taps; ++n) {
              const int t = tap_order[n];
              acc = std::fma(
                  w[(size_t(o) * c.cin + i) * taps + t],
                  in[size_t(i) * in_plane + (y * c.stride + t / k) * iw + x * c.stride + t % k],
                  acc);
            }
          // The odd channel count of a 1x1 layer meets a zero channel, which the sum adds too.
          if (k == 1 && c.cin % 2 == 1 && o < c.cout / 4 * 4) acc = std::fma(0.0f, 0.0f, acc);
          const float got = out[size_t(o) * out_plane + y * c.ow + x];
          ASSERT_EQ(std::memcmp(&got, &acc, sizeof(float)), 0)
              << "kernel " << k << " stride " << c.stride << " channel " << o << " at " << y << ","
              << x << ": " << got << " vs " << acc;
        }
  }
}

// The depthwise 3x3 kernels add the columns their vectors cover (the first 4 floor(width / 4))
// in one form and the last columns in another. Stride 1: the bias, then the nine taps fused,
// row-major; the last columns a plain product and two fused taps per kernel column, then (p0 +
// p1) + (p2 + bias). Stride 2: the bias and the left column's taps fused beside the other two
// columns' (the first plain), summed at the end; the last columns per kernel column
// (top + middle) + bottom, all plain, then bias + ((p0 + p1) + p2). Rows in groups of four and
// alone, pads of 0 to 3, widths of whole vectors, half vectors and last columns.
TEST(ConvOrderTest, DepthwiseKernelsFollowTheirColumnForms) {
  struct DepthwiseCase {
    int stride, c, ih, iw, top, left, bottom, right, act;
  };
  const DepthwiseCase cases[] = {
      {1, 3, 9, 32, 1, 1, 1, 1, 3},  {1, 2, 6, 19, 1, 1, 1, 1, 3}, {1, 2, 3, 20, 0, 1, 2, 1, 2},
      {1, 2, 1, 3, 0, 0, 2, 1, 3},   {1, 2, 5, 22, 2, 2, 2, 2, 1}, {1, 2, 7, 13, 3, 0, 3, 3, 3},
      {1, 1, 12, 30, 1, 0, 1, 0, 0}, {2, 2, 9, 65, 1, 1, 1, 1, 3}, {2, 2, 6, 41, 1, 1, 0, 0, 2},
      {2, 3, 5, 22, 0, 0, 0, 1, 3},  {2, 1, 3, 7, 3, 3, 3, 3, 1},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const DepthwiseCase& c : cases) {
    const int ph = c.ih + c.top + c.bottom, pw = c.iw + c.left + c.right;
    const int oh = (ph - 3) / c.stride + 1, ow = (pw - 3) / c.stride + 1;
    const int out_plane = (oh * ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.c) * c.ih * c.iw), padded(size_t(c.c) * ph * pw, 0.0f);
    std::vector<float> w(size_t(c.c) * 9), bias(c.c), slope(c.c);
    for (auto* v : {&in, &w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    for (int i = 0; i < c.c; ++i)
      for (int y = 0; y < c.ih; ++y)
        for (int x = 0; x < c.iw; ++x)
          padded[(size_t(i) * ph + y + c.top) * pw + x + c.left] =
              in[(size_t(i) * c.ih + y) * c.iw + x];
    std::vector<float> out(size_t(c.c) * out_plane, 0.0f), scratch(padded.size() + 64);
    std::vector<uint8_t> cache(1 << 16);
    ConvCacheArgs_FL a = {.pfIn = in.data(),
                          .i32InC = c.c,
                          .i32InH = c.ih,
                          .i32InW = c.iw,
                          .i32InPlane = c.ih * c.iw,
                          .pfOut = out.data(),
                          .i32OutC = c.c,
                          .i32OutH = oh,
                          .i32OutW = ow,
                          .i32OutPlane = out_plane,
                          .pfWeight = w.data(),
                          .pfBias = bias.data(),
                          .i32BiasTerm = 1,
                          .i32PadLeft = c.left,
                          .i32PadTop = c.top,
                          .i32PadRight = c.right,
                          .i32PadBottom = c.bottom,
                          .fPadValue = 0.0f,
                          .fClipMax = 0.5f,
                          .pfSlope = slope.data(),
                          .i32ActType = c.act,
                          .pCache = cache.data(),
                          .pScratch = scratch.data()};
    (c.stride == 1 ? mf_OrvN_ConvCache_DW3x3S1_Neon_FL : mf_OrvN_ConvCache_DW3x3S2_Neon_FL)(&a);
    for (int o = 0; o < c.c; ++o)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          const auto r = [&](int ky, int kx) {
            return padded[(size_t(o) * ph + c.stride * y + ky) * pw + c.stride * x + kx];
          };
          const float* k = w.data() + 9 * o;
          const bool vector = x < ow / 4 * 4;
          float v = bias[o], p[3];
          if (c.stride == 1 && vector) {
            for (int t = 0; t < 9; ++t) v = std::fma(r(t / 3, t % 3), k[t], v);
          } else if (c.stride == 1) {
            for (int kx = 0; kx < 3; ++kx)
              p[kx] =
                  std::fma(r(2, kx), k[6 + kx], std::fma(r(1, kx), k[3 + kx], r(0, kx) * k[kx]));
            v = (p[0] + p[1]) + (p[2] + bias[o]);
          } else if (vector) {
            float left = std::fma(r(0, 0), k[0], bias[o]);
            float rest = std::fma(r(0, 2), k[2], r(0, 1) * k[1]);
            for (int ky = 1; ky < 3; ++ky) {
              left = std::fma(r(ky, 0), k[3 * ky], left);
              rest = std::fma(r(ky, 2), k[3 * ky + 2], std::fma(r(ky, 1), k[3 * ky + 1], rest));
            }
            v = left + rest;
          } else {
            for (int kx = 0; kx < 3; ++kx)
              p[kx] = (r(0, kx) * k[kx] + r(1, kx) * k[3 + kx]) + r(2, kx) * k[6 + kx];
            v = bias[o] + ((p[0] + p[1]) + p[2]);
          }
          if (c.act == 3) v = v <= 0.0f ? v * slope[o] : v;
          if (c.act == 1 || c.act == 2) v = std::max(v, 0.0f);
          if (c.act == 2) v = std::min(v, 0.5f);
          const float got = out[size_t(o) * out_plane + y * ow + x];
          ASSERT_EQ(std::memcmp(&got, &v, sizeof(float)), 0)
              << "stride " << c.stride << " width " << ow << " channel " << o << " at " << y << ","
              << x << ": " << got << " vs " << v;
        }
  }
}

// Borders give the same bits as the same input padded by hand, whichever way the kernel lays out
// its padded copy.
TEST(ConvOrderTest, PaddedInputEqualsInputPaddedByHand) {
  struct PadCase {
    int stride, cin, cout, ih, iw;
    int top, left, bottom, right;
    void (*run)(ConvCacheArgs_FL*);
  };
  const PadCase cases[] = {
      {2, 3, 8, 7, 41, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {2, 2, 11, 6, 20, 1, 1, 0, 0, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {2, 2, 6, 5, 19, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {1, 3, 8, 5, 29, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
  };
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const PadCase& c : cases) {
    const int ph = c.ih + c.top + c.bottom, pw = c.iw + c.left + c.right;
    const int oh = (ph - 3) / c.stride + 1, ow = (pw - 3) / c.stride + 1;
    std::vector<float> in(size_t(c.cin) * c.ih * c.iw), padded(size_t(c.cin) * ph * pw, 0.0f);
    for (float& v : in) v = u(rng);
    for (int i = 0; i < c.cin; ++i)
      for (int y = 0; y < c.ih; ++y)
        for (int x = 0; x < c.iw; ++x)
          padded[(size_t(i) * ph + y + c.top) * pw + x + c.left] =
              in[(size_t(i) * c.ih + y) * c.iw + x];
    const GroupedWeights layout = Direct3x3Weights(c.cin, c.cout);
    std::vector<float> w(size_t(layout.Elements(c.cin))), bias(c.cout), slope(c.cout);
    for (auto* v : {&w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    std::vector<float> scratch(size_t(c.cin) * (ph * pw + 3) / 4 * 4 + 4);
    std::vector<uint8_t> cache(1 << 16);
    std::vector<float> out[2];
    for (int k = 0; k < 2; ++k) {
      out[k].assign(size_t(c.cout) * oh * ow, 0.0f);
      ConvCacheArgs_FL a{};
      a.pfIn = k == 0 ? in.data() : padded.data();
      a.i32InC = c.cin;
      a.i32InH = k == 0 ? c.ih : ph;
      a.i32InW = k == 0 ? c.iw : pw;
      a.i32InPlane = a.i32InH * a.i32InW;
      a.pfOut = out[k].data();
      a.i32OutC = c.cout;
      a.i32OutH = oh;
      a.i32OutW = ow;
      a.i32OutPlane = oh * ow;
      a.pfWeight = w.data();
      a.pfBias = bias.data();
      a.i32BiasTerm = 1;
      if (k == 0) {
        a.i32PadTop = c.top;
        a.i32PadLeft = c.left;
        a.i32PadBottom = c.bottom;
        a.i32PadRight = c.right;
      }
      a.pfSlope = slope.data();
      a.i32ActType = 3;
      a.pCache = cache.data();
      a.pScratch = k == 0 ? scratch.data() : nullptr;
      c.run(&a);
    }
    ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0)
        << "stride " << c.stride << ", " << c.cout << " channels";
  }
}

// The general operator's 1x1, strip, 2x2 and 3x3 kernels add every output of their vector
// columns in their stated form: passes of four (1x1) or two (2x2) input channels and the rest
// one at a time, each a fused chain onto the stored value (1x5 in tap order 0, 4, 1, 2, 3), the
// products one by one (1x1 and 2x2 at stride 2), kernel row 0 beside the stored value's row 1
// (2x2), a sum per kernel column met as (A + B) + C (dilated 3x3; fused but at dilation 16),
// and at stride 2 column 0 beside columns 1 and 2 (channel pairs) or per column (the odd
// channel). The last width mod V columns may bracket a pass freely: they agree within float
// rounding. Blocks and groups that leave remainders, rows of every kind of vector step.
TEST(ConvOrderTest, GeneralKernelsFollowTheirSumOrder) {
  struct GeneralCase {
    int kh, kw, stride, dilation, cin, cout, oh, ow;
  };
  const GeneralCase cases[] = {
      {1, 1, 1, 1, 6, 7, 3, 29},  {1, 1, 2, 1, 6, 6, 3, 37}, {1, 3, 1, 1, 3, 5, 3, 38},
      {1, 5, 1, 1, 2, 3, 3, 37},  {1, 7, 1, 1, 2, 3, 2, 43}, {2, 2, 1, 1, 5, 3, 4, 37},
      {2, 2, 2, 1, 3, 2, 4, 37},  {3, 1, 1, 1, 2, 5, 5, 39}, {3, 3, 1, 1, 2, 15, 4, 37},
      {3, 3, 1, 2, 2, 2, 3, 37},  {3, 3, 1, 4, 2, 2, 3, 38}, {3, 3, 1, 8, 2, 2, 2, 37},
      {3, 3, 1, 16, 1, 2, 2, 37}, {3, 3, 2, 1, 3, 5, 4, 37}, {3, 3, 2, 1, 2, 4, 2, 6},
  };
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const GeneralCase& c : cases) {
    const int taps = c.kh * c.kw, s = c.stride, d = c.dilation;
    const int ih = (c.oh - 1) * s + (c.kh - 1) * d + 1, iw = (c.ow - 1) * s + (c.kw - 1) * d + 1;
    const int in_plane = ih * iw + 5, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.cin) * in_plane), w(size_t(c.cout) * c.cin * taps), bias(c.cout);
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = u(rng);
    std::vector<float> out(size_t(c.cout) * out_plane, 0.0f);
    ConvKernelArgs_FL a = {in.data(), c.cin, ih,        iw,       in_plane,    out.data(), c.cout,
                           c.oh,      c.ow,  out_plane, w.data(), bias.data(), 1};
    const ConvKernel_FL kernel = FindConvKernel_FL(c.kh, c.kw, s, s, d, d);
    ASSERT_NE(kernel, nullptr);
    kernel(&a);

    const bool pointwise = c.kh == 1 && c.kw == 1 && s == 1;
    const int group = c.kh == 1 && c.kw == 1 ? 4 : c.kh == 2 && c.kw == 2 ? 2 : 1;
    const int vector = c.kw == 7 || pointwise ? 8 : 4;
    for (int o = 0; o < c.cout; ++o)
      for (int y = 0; y < c.oh; ++y)
        for (int x = 0; x < c.ow; ++x) {
          const auto p = [&](int i, int r, int q) {
            return w[(size_t(o) * c.cin + i) * taps + r * c.kw + q] *
                   in[size_t(i) * in_plane + (y * s + r * d) * iw + x * s + q * d];
          };
          const auto fma = [&](int i, int r, int q, float acc) {
            return std::fma(w[(size_t(o) * c.cin + i) * taps + r * c.kw + q],
                            in[size_t(i) * in_plane + (y * s + r * d) * iw + x * s + q * d], acc);
          };
          float acc = bias[o];
          double exact = bias[o], magnitude = std::fabs(bias[o]);
          for (int i0 = 0; i0 < c.cin;) {
            const int n = i0 + group <= c.cin ? group : 1;
            if (c.kh == 2 && c.kw == 2 && s == 1) {
              float a0 = p(i0, 0, 0), b0 = acc;
              for (int i = i0; i < i0 + n; ++i) {
                if (i > i0) a0 = fma(i, 0, 0, a0);
                a0 = fma(i, 0, 1, a0);
              }
              for (int i = i0; i < i0 + n; ++i) b0 = fma(i, 1, 1, fma(i, 1, 0, b0));
              acc = a0 + b0;
            } else if (c.kh == 3 && c.kw == 3 && (d > 1 || (s == 2 && o >= c.cout / 2 * 2))) {
              // One sum per kernel column; at stride 2 the odd channel's columns 1 and 2 start
              // at their row-0 products.
              float col[3] = {acc, 0.0f, 0.0f};
              for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q) {
                  if (s == 2 && r == 0 && q > 0)
                    col[q] = p(i0, 0, q);
                  else
                    col[q] = d == 16 ? col[q] + p(i0, r, q) : fma(i0, r, q, col[q]);
                }
              acc = (col[0] + col[1]) + col[2];
            } else if (c.kh == 3 && c.kw == 3 && s == 2) {
              float a0 = fma(i0, 2, 0, fma(i0, 1, 0, fma(i0, 0, 0, acc)));
              float b0 = p(i0, 0, 1);
              for (const int t : {2, 4, 5, 7, 8}) b0 = fma(i0, t / 3, t % 3, b0);
              acc = a0 + b0;
            } else {
              const bool separate = s == 2 && c.kh == c.kw && c.kh <= 2;
              const int outer5[5] = {0, 4, 1, 2, 3};
              for (int i = i0; i < i0 + n; ++i)
                for (int t = 0; t < taps; ++t) {
                  const int tap = c.kw == 5 ? outer5[t] : t;
                  acc = separate ? acc + p(i, tap / c.kw, tap % c.kw)
                                 : fma(i, tap / c.kw, tap % c.kw, acc);
                }
            }
            for (int i = i0; i < i0 + n; ++i)
              for (int t = 0; t < taps; ++t) {
                exact += double(p(i, t / c.kw, t % c.kw));
                magnitude += std::fabs(double(p(i, t / c.kw, t % c.kw)));
              }
            i0 += n;
          }
          const float got = out[size_t(o) * out_plane + y * c.ow + x];
          const int at = pointwise ? y * c.ow + x : x;
          const int stepped = pointwise ? c.oh * c.ow / vector * vector : c.ow / vector * vector;
          if (at < stepped) {
            ASSERT_EQ(std::memcmp(&got, &acc, sizeof(float)), 0)
                << c.kh << "x" << c.kw << " s" << s << " d" << d << " channel " << o << " at " << y
                << "," << x << ": " << got << " vs " << acc;
          } else {
            ASSERT_NEAR(got, exact, 1e-6 * magnitude * (taps * c.cin + 1))
                << c.kh << "x" << c.kw << " channel " << o << " at " << y << "," << x;
          }
        }
  }
}

}  // namespace
}  // namespace orvnn
