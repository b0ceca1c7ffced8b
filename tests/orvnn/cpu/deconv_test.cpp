// The deconvolution operator through the engine against a plain scatter loop: float within
// the rounding bound of double precision, 8-bit equal to a 64-bit integer loop that subtracts
// both zero points. Output adjustments lengthen the cropped window; past the full result the
// output is the bias alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

struct DeconvCase {
  int cin, cout, h, w, kernel, stride, dilation, groups;
  int pad_top, pad_left, pad_bottom, pad_right;
  int adjust_bottom, adjust_right;
  bool u8;
  int act;
};

int FullSize(const DeconvCase& c, int n) {
  return (n - 1) * c.stride + (c.kernel - 1) * c.dilation + 1;
}

struct Plain {
  std::vector<double> value, bound;
  int oh, ow;
};

// The scatter in double precision over the full result widened to the output window, then the
// window from (pad top, pad left).
Plain PlainDeconv(const DeconvCase& c, const std::vector<double>& in, const std::vector<double>& w,
                  const std::vector<double>& bias) {
  Plain r;
  r.oh = FullSize(c, c.h) - c.pad_top - c.pad_bottom + c.adjust_bottom;
  r.ow = FullSize(c, c.w) - c.pad_left - c.pad_right + c.adjust_right;
  const int rows = std::max(FullSize(c, c.h), c.pad_top + r.oh);
  const int cols = std::max(FullSize(c, c.w), c.pad_left + r.ow);
  const int in_cg = c.cin / c.groups, out_cg = c.cout / c.groups, k = c.kernel;
  std::vector<double> full(size_t(c.cout) * rows * cols), mag(full.size());
  for (int o = 0; o < c.cout; ++o) {
    const int g = o / out_cg;
    for (size_t i = 0; i < size_t(rows) * cols; ++i) {
      full[o * size_t(rows) * cols + i] = bias[o];
      mag[o * size_t(rows) * cols + i] = std::fabs(bias[o]);
    }
    for (int i = 0; i < in_cg; ++i)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) {
              const double p = in[(size_t(g * in_cg + i) * c.h + y) * c.w + x] *
                               w[((size_t(o) * in_cg + i) * k + a) * k + b];
              const size_t at = (size_t(o) * rows + y * c.stride + a * c.dilation) * cols +
                                x * c.stride + b * c.dilation;
              full[at] += p;
              mag[at] += std::fabs(p);
            }
  }
  const double steps = in_cg * k * k + 2.0, u = std::ldexp(1.0, -24);
  for (int o = 0; o < c.cout; ++o)
    for (int y = 0; y < r.oh; ++y)
      for (int x = 0; x < r.ow; ++x) {
        const size_t at = (size_t(o) * rows + c.pad_top + y) * cols + c.pad_left + x;
        r.value.push_back(full[at]);
        r.bound.push_back(steps * u * mag[at] * 1.01 + 1e-30);
      }
  return r;
}

class DeconvCaseTest : public ::testing::TestWithParam<DeconvCase> {};

TEST_P(DeconvCaseTest, EngineAgreesWithPlainScatter) {
  const DeconvCase c = GetParam();
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  const int zi = 120, zw = 130, zo = 90, shift = 20, mul = 1 << 11;
  const size_t n_in = size_t(c.cin) * c.h * c.w;
  const size_t n_w = size_t(c.cout) * (c.cin / c.groups) * c.kernel * c.kernel;
  std::vector<uint8_t> in8(n_in), w8(n_w);
  std::vector<float> inf(n_in), wf(n_w), biasf(c.cout);
  std::vector<int32_t> bias8(c.cout);
  for (size_t i = 0; i < n_in; ++i) in8[i] = uint8_t(byte(rng)), inf[i] = in8[i] / 128.0f - 1;
  for (size_t i = 0; i < n_w; ++i) w8[i] = uint8_t(byte(rng)), wf[i] = w8[i] / 128.0f - 1;
  for (int o = 0; o < c.cout; ++o) bias8[o] = byte(rng) * 40 - 5000, biasf[o] = bias8[o] / 5000.0f;

  writer::Graph g;
  const uint32_t type = c.u8 ? dtype::kUint8 : dtype::kFloat32;
  const auto x = g.AddInput({.c = uint32_t(c.cin), .h = uint32_t(c.h), .w = uint32_t(c.w)}, type);
  if (c.u8) g.SetTensorType(x, type, 0.02f, zi);
  const uint32_t layer = g.AddLayer(layer_id::kDeConv, {x});
  auto& p = g.Params<LayerDeConv>(layer);
  p.group = c.groups;
  p.num_output = c.cout;
  p.kernel_h = p.kernel_w = c.kernel;
  p.stride_h = p.stride_w = c.stride;
  p.dilation_h = p.dilation_w = c.dilation;
  p.pad = {uint32_t(c.pad_top), uint32_t(c.pad_left), uint32_t(c.pad_bottom),
           uint32_t(c.pad_right)};
  p.bias_term = 1;
  p.act_type = c.act;
  p.quant_mul = mul;
  p.quant_shift = shift;
  p.extra_rows_2 = uint8_t(c.adjust_bottom);
  p.extra_cols_2 = uint8_t(c.adjust_right);
  const writer::Shape ws = {.b = uint32_t(c.cout),
                            .c = uint32_t(c.cin / c.groups),
                            .h = uint32_t(c.kernel),
                            .w = uint32_t(c.kernel)};
  if (c.u8) {
    std::vector<uint8_t> raw(4 * c.cout);
    std::memcpy(raw.data(), bias8.data(), raw.size());
    g.Own(layer, {.shape = ws, .data_type = dtype::kUint8, .raw = w8, .zero_point = zw});
    g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .data_type = dtype::kInt32, .raw = raw});
    g.SetTensorType(g.Output(layer), type, 0.1f, zo);
  } else {
    g.Own(layer, {.shape = ws, .values = wf});
    g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .values = biasf});
  }
  g.MarkOutput(g.Output(layer));
  testing::CpuNet n(g);
  ASSERT_NE(n.net(), nullptr);

  std::vector<double> in_d(n_in), w_d(n_w), bias_d(c.cout);
  for (size_t i = 0; i < n_in; ++i) in_d[i] = c.u8 ? in8[i] - zi : double(inf[i]);
  for (size_t i = 0; i < n_w; ++i) w_d[i] = c.u8 ? w8[i] - zw : double(wf[i]);
  for (int o = 0; o < c.cout; ++o) bias_d[o] = c.u8 ? bias8[o] : double(biasf[o]);
  const Plain ref = PlainDeconv(c, in_d, w_d, bias_d);
  const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  for (uint8_t fill : {0x00, 0xFF}) {
    std::fill(n.work().begin(), n.work().end(), fill);
    std::vector<uint8_t> out8(ref.value.size());
    std::vector<float> outf(ref.value.size());
    if (c.u8) {
      n.SetInput(type, layout::kNchw, dims, in8.data());
      n.SetOutput(type, layout::kNchw, out8.data());
    } else {
      n.SetInput(type, layout::kNchw, dims, inf.data());
      n.SetOutput(type, layout::kNchw, outf.data());
    }
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (size_t i = 0; i < ref.value.size(); ++i) {
      if (c.u8) {
        const int64_t acc = int64_t(std::llround(ref.value[i]));
        const int64_t t = ((acc * mul + (int64_t{1} << (shift - 1))) >> shift) + zo;
        ASSERT_EQ(out8[i], std::clamp<int64_t>(t, 0, 255)) << i;
      } else {
        const double v = c.act == 1 ? std::max(ref.value[i], 0.0) : ref.value[i];
        ASSERT_NEAR(outf[i], v, ref.bound[i]) << i;
      }
    }
  }
}

const DeconvCase kDeconvCases[] = {
    // cin cout h  w  k  s  d  g  pads t l b r  adjust b r  u8     act
    {3, 4, 5, 7, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, false, 0},
    {2, 5, 4, 6, 4, 2, 1, 1, 1, 1, 1, 1, 0, 0, false, 1},
    {4, 6, 3, 5, 3, 1, 2, 2, 0, 0, 0, 0, 2, 1, false, 0},
    {3, 3, 6, 4, 2, 2, 1, 3, 0, 1, 0, 0, 0, 0, false, 0},
    {5, 7, 3, 13, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, false, 1},  // upsampling without pads
    {3, 4, 5, 7, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, true, 0},
    {4, 2, 4, 5, 4, 2, 1, 2, 1, 0, 2, 1, 0, 2, true, 0},
    {2, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Layers, DeconvCaseTest, ::testing::ValuesIn(kDeconvCases));

}  // namespace
}  // namespace orvnn
