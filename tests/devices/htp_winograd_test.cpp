// The tensor processor's Winograd convolution against a plain double-precision convolution,
// within a closed bound of the rounding of every step, and the same on any lane count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices/htp_lanes.h"
#include "engine_net.h"
#include "orvnn/core/net.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace dl::devices {
namespace {

struct Layer {
  int cin, cout, h, w;
  bool leaky;
  int stride = 1;
  int OutH() const { return (h - 1) / stride + 1; }
  int OutW() const { return (w - 1) / stride + 1; }
};

constexpr float kSlope = 0.1f;

// One 3x3 convolution padded by one on every side, with bias, its weights [cout][cin][3][3]
// then the biases.
std::string GraphOf(const Layer& l) {
  const int count = l.cout * l.cin * 9 + l.cout;
  return "input input - " + std::to_string(l.cin) + " - - none - -\n" + "conv c input " +
         std::to_string(l.cout) + " 3 " + std::to_string(l.stride) + " " +
         (l.leaky ? "leaky_relu:0.1" : "none") + " 0 " + std::to_string(count) +
         "\noutput result c " + std::to_string(l.cout) + " - - none - -\n";
}

// The absolute values of the transforms of 4 x 4 output tiles: B^T, G, A^T, for windows of
// `n` and kernels of `r` taps a side, on each of stride x stride phases of the input.
struct Form {
  int n, r;
  std::vector<std::vector<double>> bt, g, at;
};

const Form kStride1{
    6,
    3,
    {{4, 0, 5, 0, 1, 0},
     {0, 4, 4, 1, 1, 0},
     {0, 4, 4, 1, 1, 0},
     {0, 2, 1, 2, 1, 0},
     {0, 2, 1, 2, 1, 0},
     {0, 4, 0, 5, 0, 1}},
    {{1.0 / 4, 0, 0},
     {1.0 / 6, 1.0 / 6, 1.0 / 6},
     {1.0 / 6, 1.0 / 6, 1.0 / 6},
     {1.0 / 24, 1.0 / 12, 1.0 / 6},
     {1.0 / 24, 1.0 / 12, 1.0 / 6},
     {0, 0, 1}},
    {{1, 1, 1, 1, 1, 0}, {0, 1, 1, 2, 2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, 1, 8, 8, 1}}};
// Each phase a 2x2 kernel: F(4x4, 2x2) at the points 0, 1, -1, 2 and infinity.
const Form kStride2{
    5,
    2,
    {{2, 1, 2, 1, 0}, {0, 2, 1, 1, 0}, {0, 2, 3, 1, 0}, {0, 1, 0, 1, 0}, {0, 2, 1, 2, 1}},
    {{1.0 / 2, 0}, {1.0 / 2, 1.0 / 2}, {1.0 / 6, 1.0 / 6}, {1.0 / 6, 1.0 / 3}, {0, 1}},
    {{1, 1, 1, 1, 0}, {0, 1, 1, 2, 0}, {0, 1, 1, 4, 0}, {0, 1, 1, 8, 1}}};

// Per output: the exact sum, and the sum that the same steps would give on absolute values,
// which bounds the rounding error of every step (at most cin x stride^2 + 27 roundings a term).
struct Expected {
  std::vector<double> sum, magnitude;
};

Expected Reference(const Layer& l, const std::vector<float>& weights,
                   const std::vector<float>& in) {
  const Form& f = l.stride == 1 ? kStride1 : kStride2;
  const int s = l.stride, phases = s * s, sums = l.cin * phases, positions = f.n * f.n;
  const auto x = [&](int c, int y, int xx) -> double {
    if (y < 0 || y >= l.h || xx < 0 || xx >= l.w) return 0.0;
    return in[(size_t(c) * l.h + y) * l.w + xx];
  };
  // Weight of tap (a, b) of summed channel `k` (input channel k / phases, phase k % phases).
  const auto tap = [&](int oc, int k, int a, int b) -> double {
    const int ky = s * a + (k % phases) / s, kx = s * b + k % s;
    if (ky > 2 || kx > 2) return 0.0;
    return weights[((size_t(oc) * l.cin + k / phases) * 3 + ky) * 3 + kx];
  };
  const int oh = l.OutH(), ow = l.OutW();
  const int tiles_y = (oh + 3) / 4, tiles_x = (ow + 3) / 4;
  // |G||g||G^T| of each output and summed channel, |B^T||d||B| of each tile and summed channel.
  std::vector<double> u(size_t(l.cout) * sums * positions, 0.0),
      v(size_t(tiles_y) * tiles_x * sums * positions, 0.0);
  for (int oc = 0; oc < l.cout; ++oc)
    for (int k = 0; k < sums; ++k)
      for (int p = 0; p < positions; ++p)
        for (int a = 0; a < f.r; ++a)
          for (int b = 0; b < f.r; ++b)
            u[(size_t(oc) * sums + k) * positions + p] +=
                f.g[p / f.n][a] * std::abs(tap(oc, k, a, b)) * f.g[p % f.n][b];
  for (int ty = 0; ty < tiles_y; ++ty)
    for (int tx = 0; tx < tiles_x; ++tx)
      for (int k = 0; k < sums; ++k)
        for (int p = 0; p < positions; ++p)
          for (int a = 0; a < f.n; ++a)
            for (int b = 0; b < f.n; ++b) {
              const int py = s * (4 * ty + a) + (k % phases) / s, px = s * (4 * tx + b) + k % s;
              v[((size_t(ty) * tiles_x + tx) * sums + k) * positions + p] +=
                  f.bt[p / f.n][a] * std::abs(x(k / phases, py - 1, px - 1)) * f.bt[p % f.n][b];
            }
  const size_t n = size_t(l.cout) * oh * ow;
  Expected e{std::vector<double>(n), std::vector<double>(n)};
  for (int oc = 0; oc < l.cout; ++oc) {
    const double bias = weights[size_t(l.cout) * l.cin * 9 + oc];
    for (int y = 0; y < oh; ++y)
      for (int xx = 0; xx < ow; ++xx) {
        const int r = y % 4, c = xx % 4;
        double sum = bias, magnitude = std::abs(bias);
        for (int ci = 0; ci < l.cin; ++ci) {
          const float* g = &weights[(size_t(oc) * l.cin + ci) * 9];
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
              sum += double(g[3 * a + b]) * x(ci, s * y + a - 1, s * xx + b - 1);
        }
        for (int k = 0; k < sums; ++k) {
          const double* uk = &u[(size_t(oc) * sums + k) * positions];
          const double* vk = &v[((size_t(y / 4) * tiles_x + xx / 4) * sums + k) * positions];
          for (int p = 0; p < positions; ++p)
            magnitude += f.at[r][p / f.n] * f.at[c][p % f.n] * uk[p] * vk[p];
        }
        e.sum[(size_t(oc) * oh + y) * ow + xx] = sum;
        e.magnitude[(size_t(oc) * oh + y) * ow + xx] = magnitude;
      }
  }
  return e;
}

// The layer's output on `lanes` lanes through the Winograd path; 0 lanes: the engine's own
// forward, with the direct kernel.
std::vector<float> RunOnLanes(const Layer& l, orvnn::writer::ModelBlobs& blobs,
                              std::vector<float>& in, uint32_t lanes) {
  return FloatForward(blobs, in, l.cin, l.h, l.w, size_t(l.cout) * l.OutH() * l.OutW(),
                      [lanes](orvnn::OrvNN_Handle net) {
                        if (lanes == 0) return orvnn::OrvNN_Forward(net, nullptr);
                        LanePool pool(lanes);
                        WinogradLayers winograd;
                        return ForwardOnLanes(net, pool, &winograd);
                      });
}

// The network's first and last kinds of layer (four channels on one side), channel counts with
// a short last group (19 outputs: a group of three) and odd input counts;
// planes of fewer rows than a slice, of rows and columns no multiple of a tile (odd sides at
// stride 2), and wider than one block of tiles; a leaky rectifier and none; the network's three
// stride-2 layers at reduced sides. Inputs of both signs, with a far-off plane.
TEST(HtpWinograd, WithinTheRoundingBoundOfAPlainSumOnAnyLaneCount) {
  orvnn::CpuBackendInstall();
  int unlike_direct = 0;  // layers whose rounding shows that they took the other path
  const Layer layers[] = {
      {4, 16, 5, 7, true},        {16, 4, 13, 17, false},    {17, 19, 21, 70, true},
      {32, 24, 64, 64, false},    {24, 32, 37, 66, true},    {96, 16, 9, 130, true},
      {16, 32, 64, 150, true, 2}, {32, 64, 33, 47, true, 2}, {64, 96, 21, 18, true, 2},
      {4, 19, 11, 9, false, 2},   {17, 4, 2, 3, true, 2},    {5, 8, 40, 270, false, 2}};
  for (const Layer& l : layers) {
    const std::string where = std::to_string(l.cin) + " -> " + std::to_string(l.cout) + ", " +
                              std::to_string(l.h) + " x " + std::to_string(l.w) + ", stride " +
                              std::to_string(l.stride);
    LayerFixture f = MakeLayerFixture(GraphOf(l), size_t(l.cout) * l.cin * 9 + l.cout, l.cin, l.h,
                                      l.w, l.cin * 131 + l.w, 0.3f);
    const Expected e = Reference(l, f.weights, f.in);
    const std::vector<float> one = RunOnLanes(l, f.blobs, f.in, 1);
    EXPECT_EQ(OutsideTheRoundingBound(one, e.sum, e.magnitude, l.cin * l.stride * l.stride + 27,
                                      l.leaky, kSlope),
              0)
        << where;
    for (uint32_t lanes : {2u, 3u, 5u}) {
      const std::vector<float> many = RunOnLanes(l, f.blobs, f.in, lanes);
      EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
          << where << ", " << lanes << " lanes";
    }
    const std::vector<float> direct = RunOnLanes(l, f.blobs, f.in, 0);
    unlike_direct += std::memcmp(one.data(), direct.data(), one.size() * sizeof(float)) != 0;
  }
  EXPECT_GT(unlike_direct, 1);
}

}  // namespace
}  // namespace dl::devices
