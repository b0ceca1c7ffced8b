// The deconvolution operator through the engine against a plain scatter loop: float within
// the rounding bound of double precision, 8-bit equal to a 64-bit integer loop that subtracts
// both zero points. Output adjustments lengthen the cropped window; past the full result the
// output is the bias alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_net.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/conv/deconv_bank.h"
#include "orvnn/cpu/conv/deconv_op.h"
#include "run_checks.h"

namespace orvnn {
namespace {

struct DeconvCase {
  int cin, cout, h, w, kernel, stride, dilation, groups;
  int pad_top, pad_left, pad_bottom, pad_right;
  int adjust_bottom, adjust_right;
  bool u8;
  int act;
  uint32_t format = 0;  // of the model; 0 the writer's own
  bool heap = false;    // a run of that format takes heap blocks
  int batch = 1;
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

// The layer's geometry, bias flag and activation from the case.
void SetGeometry(const DeconvCase& c, LayerDeConv* p) {
  p->group = c.groups;
  p->num_output = c.cout;
  p->kernel_h = p->kernel_w = c.kernel;
  p->stride_h = p->stride_w = c.stride;
  p->dilation_h = p->dilation_w = c.dilation;
  p->pad = {uint32_t(c.pad_top), uint32_t(c.pad_left), uint32_t(c.pad_bottom),
            uint32_t(c.pad_right)};
  p->bias_term = 1;
  p->act_type = c.act;
  p->extra_rows_2 = uint8_t(c.adjust_bottom);
  p->extra_cols_2 = uint8_t(c.adjust_right);
}

class DeconvCaseTest : public ::testing::TestWithParam<DeconvCase> {};

// Values of a case, bytes and the floats made from them, with the layer's quantisation.
struct DeconvData {
  static constexpr int zi = 120, zw = 130, zo = 90, shift = 20, mul = 1 << 11;
  std::vector<uint8_t> in8, w8;
  std::vector<float> inf, wf, biasf;
  std::vector<int32_t> bias8;
};

DeconvData MakeDeconvData(const DeconvCase& c) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  DeconvData d;
  const size_t n_in = size_t(c.batch) * c.cin * c.h * c.w;
  const size_t n_w = size_t(c.cout) * (c.cin / c.groups) * c.kernel * c.kernel;
  d.in8.resize(n_in), d.w8.resize(n_w), d.inf.resize(n_in), d.wf.resize(n_w);
  d.biasf.resize(c.cout), d.bias8.resize(c.cout);
  for (size_t i = 0; i < n_in; ++i) d.in8[i] = uint8_t(byte(rng)), d.inf[i] = d.in8[i] / 128.0f - 1;
  for (size_t i = 0; i < n_w; ++i) d.w8[i] = uint8_t(byte(rng)), d.wf[i] = d.w8[i] / 128.0f - 1;
  for (int o = 0; o < c.cout; ++o)
    d.bias8[o] = byte(rng) * 40 - 5000, d.biasf[o] = d.bias8[o] / 5000.0f;
  return d;
}

writer::Graph DeconvGraph(const DeconvCase& c, const DeconvData& d) {
  writer::Graph g;
  const uint32_t type = c.u8 ? dtype::kUint8 : dtype::kFloat32;
  const auto x = g.AddInput(
      {.b = uint32_t(c.batch), .c = uint32_t(c.cin), .h = uint32_t(c.h), .w = uint32_t(c.w)}, type);
  if (c.u8) g.SetTensorType(x, type, 0.02f, d.zi);
  const uint32_t layer = g.AddLayer(layer_id::kDeConv, {x});
  auto& p = g.Params<LayerDeConv>(layer);
  SetGeometry(c, &p);
  p.quant_mul = d.mul;
  p.quant_shift = d.shift;
  const writer::Shape ws = {.b = uint32_t(c.cout),
                            .c = uint32_t(c.cin / c.groups),
                            .h = uint32_t(c.kernel),
                            .w = uint32_t(c.kernel)};
  if (c.u8) {
    std::vector<uint8_t> raw(4 * c.cout);
    std::memcpy(raw.data(), d.bias8.data(), raw.size());
    g.Own(layer, {.shape = ws, .data_type = dtype::kUint8, .raw = d.w8, .zero_point = d.zw});
    g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .data_type = dtype::kInt32, .raw = raw});
    g.SetTensorType(g.Output(layer), type, 0.1f, d.zo);
  } else {
    g.Own(layer, {.shape = ws, .values = d.wf});
    g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .values = d.biasf});
  }
  g.MarkOutput(g.Output(layer));
  return g;
}

// The plain scatter of a case in double precision, batch item by batch item, the bias left out
// when `bias` is false.
Plain PlainOf(const DeconvCase& c, const DeconvData& d, bool bias = true) {
  const size_t n_item = d.in8.size() / c.batch, n_w = d.w8.size();
  std::vector<double> w_d(n_w), bias_d(c.cout);
  for (size_t i = 0; i < n_w; ++i) w_d[i] = c.u8 ? d.w8[i] - d.zw : double(d.wf[i]);
  for (int o = 0; o < c.cout; ++o) bias_d[o] = !bias ? 0.0 : c.u8 ? d.bias8[o] : double(d.biasf[o]);
  Plain all;
  for (int b = 0; b < c.batch; ++b) {
    std::vector<double> in_d(n_item);
    for (size_t i = 0; i < n_item; ++i) {
      const size_t at = b * n_item + i;
      in_d[i] = c.u8 ? d.in8[at] - d.zi : double(d.inf[at]);
    }
    Plain item = PlainDeconv(c, in_d, w_d, bias_d);
    all.oh = item.oh, all.ow = item.ow;
    all.value.insert(all.value.end(), item.value.begin(), item.value.end());
    all.bound.insert(all.bound.end(), item.bound.begin(), item.bound.end());
  }
  return all;
}

struct DeconvRun {
  Status status;
  std::vector<uint8_t> out8;
  std::vector<float> outf;
  int allocations;
};

// One forward pass over work memory filled with `fill`, outputs preset to a marker.
DeconvRun RunDeconv(testing::CpuNet& n, const DeconvCase& c, const DeconvData& d, size_t outputs,
                    uint8_t fill) {
  std::fill(n.work().begin(), n.work().end(), fill);
  const uint32_t dims[5] = {uint32_t(c.batch), uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  DeconvRun r{kNnOk, std::vector<uint8_t>(outputs, 0x5A), std::vector<float>(outputs, -9.0f), 0};
  std::vector<uint8_t> in8 = d.in8;
  std::vector<float> inf = d.inf;
  const uint32_t type = c.u8 ? dtype::kUint8 : dtype::kFloat32;
  n.SetInput(type, layout::kNchw, dims, c.u8 ? static_cast<void*>(in8.data()) : inf.data());
  n.SetOutput(type, layout::kNchw, c.u8 ? static_cast<void*>(r.out8.data()) : r.outf.data());
  testing::AllocationCount::Start();
  r.status = OrvNN_Forward(n.net(), nullptr);
  r.allocations = testing::AllocationCount::Stop();
  return r;
}

// The outputs equal the requantised integer loop (8-bit) or lie within the float bound.
void ExpectPlain(const DeconvCase& c, const DeconvData& d, const Plain& ref, const DeconvRun& r) {
  for (size_t i = 0; i < ref.value.size(); ++i) {
    if (c.u8) {
      const int64_t acc = int64_t(std::llround(ref.value[i]));
      const int64_t t = ((acc * d.mul + (int64_t{1} << (d.shift - 1))) >> d.shift) + d.zo;
      ASSERT_EQ(r.out8[i], std::clamp<int64_t>(t, 0, 255)) << i;
    } else {
      const double v = c.act == 1 ? std::max(ref.value[i], 0.0) : ref.value[i];
      ASSERT_NEAR(r.outf[i], v, ref.bound[i]) << i;
    }
  }
}

TEST_P(DeconvCaseTest, EngineAgreesWithPlainScatter) {
  const DeconvCase c = GetParam();
  const DeconvData d = MakeDeconvData(c);
  testing::CpuNet n(DeconvGraph(c, d), c.format != 0
                                           ? writer::WriteOptions{.format_number = c.format}
                                           : writer::WriteOptions{});
  ASSERT_NE(n.net(), nullptr);
  const Plain ref = PlainOf(c, d);
  for (uint8_t fill : {0x00, 0xFF}) {
    const DeconvRun r = RunDeconv(n, c, d, ref.value.size(), fill);
    ASSERT_EQ(r.status, kNnOk);
    if (!c.heap) {
      EXPECT_EQ(r.allocations, 0) << "a run allocates nothing";
    } else if (testing::AllocationCount::Counted()) {
      EXPECT_GT(r.allocations, 0) << "older formats take heap blocks";
    }
    ExpectPlain(c, d, ref, r);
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
    // The kernels' shapes: register tiles of four channels and the rest alone, odd input
    // channels beside pairs, vectors of two and one and columns one by one at both edges,
    // every phase of a stride, pads, adjustments with and without pads, one input pixel.
    {5, 3, 6, 13, 2, 2, 1, 1, 1, 0, 1, 1, 0, 0, false, 1},
    {3, 13, 7, 11, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, false, 0},
    {2, 3, 5, 21, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, 1},
    {2, 2, 4, 6, 3, 1, 1, 1, 0, 0, 0, 0, 2, 2, false, 0},
    {3, 5, 6, 21, 3, 2, 1, 1, 0, 1, 1, 0, 0, 1, false, 0},
    {1, 2, 3, 5, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, false, 0},
    {2, 3, 1, 1, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, false, 0},
    {3, 5, 6, 19, 4, 1, 1, 1, 1, 2, 1, 2, 0, 0, false, 0},
    {5, 3, 7, 23, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1, false, 1},
    {3, 2, 4, 13, 4, 4, 1, 1, 0, 0, 0, 0, 0, 0, false, 0},
    {3, 2, 3, 9, 8, 8, 1, 1, 2, 1, 2, 1, 0, 0, false, 0},
    {2, 2, 1, 1, 8, 8, 1, 1, 0, 0, 0, 0, 0, 0, false, 0},
    {5, 3, 6, 21, 2, 2, 1, 1, 1, 0, 1, 1, 0, 0, true, 0},
    {3, 5, 7, 22, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, 0},
    {4, 4, 5, 21, 3, 2, 1, 2, 1, 1, 1, 1, 0, 0, true, 0},
    {2, 3, 6, 19, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, true, 0},
    {3, 3, 5, 18, 4, 2, 1, 1, 1, 1, 1, 1, 2, 1, true, 0},
    {2, 2, 4, 13, 4, 4, 1, 1, 0, 0, 0, 0, 0, 0, true, 0},
    // Float kernels whose adjustments reach past the full result beside pads.
    {3, 4, 5, 9, 4, 2, 1, 1, 1, 1, 1, 1, 2, 2, false, 0},
    {2, 3, 4, 5, 2, 2, 1, 1, 0, 1, 0, 0, 1, 1, false, 1},
    {3, 2, 6, 7, 3, 1, 1, 1, 1, 0, 0, 1, 2, 2, false, 0},
    // Older formats: the plain paths take their scratch from the heap (float below 45, 8-bit
    // below 283), and so does a float kernel's full result below 45; the 8-bit kernels need
    // none.
    {2, 3, 4, 6, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 44, true},
    {2, 3, 4, 6, 3, 2, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 44, true},
    {2, 3, 4, 6, 3, 2, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 45, false},
    {2, 2, 4, 5, 5, 2, 1, 1, 1, 1, 1, 1, 0, 0, true, 0, 282, true},
    {2, 2, 4, 5, 4, 2, 1, 1, 1, 1, 1, 1, 0, 0, true, 0, 282, false},
    // The stride-1 kernels' extended input and full result: two heap blocks below format 45,
    // none from it on; the 8-bit kernels take theirs from the first workspace at any format.
    {2, 3, 4, 6, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 44, true},
    {2, 3, 4, 6, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 45, false},
    {2, 3, 4, 6, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, true, 0, 44, false},
    // Two batch items on every path: each item's own full result, extended input and cut.
    {3, 4, 5, 7, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, 1, 0, false, 2},
    {3, 4, 5, 7, 4, 2, 1, 1, 1, 2, 1, 0, 0, 0, false, 0, 0, false, 2},
    {2, 3, 4, 6, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, 0, 0, false, 2},
    {3, 5, 5, 9, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 0, false, 2},
    {4, 4, 5, 7, 4, 1, 1, 2, 1, 2, 1, 0, 0, 0, true, 0, 0, false, 2},
    {3, 4, 5, 7, 4, 2, 1, 1, 1, 1, 1, 1, 2, 1, true, 0, 0, false, 2},
    {2, 3, 4, 6, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, true, 0, 0, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Layers, DeconvCaseTest, ::testing::ValuesIn(kDeconvCases));

// The documented order of the float scatter kernels as a plain loop over one group: every plane
// at its bias; output channels in pairs where the kernel says so; input channels in pairs, the
// odd last one alone; four pixels a vector step, where a pair's products join lane by lane
// fused, the columns past a pixel's step are summed apart, moved to the next pixel and the last
// lane carried on; the pixels after the vector steps one by one with rounded products.
struct ScatterOrder {
  int k, s;
  bool output_pairs, single_vectors, single_fused;
};

std::vector<float> OrderedScatter(const ScatterOrder& k, const DeconvCase& c, const DeconvData& d,
                                  int item) {
  const int fh = FullSize(c, c.h), fw = FullSize(c, c.w), in_c = c.cin, out_c = c.cout;
  std::vector<float> full(size_t(out_c) * fh * fw);
  const auto at = [&](int o, int row, int col) -> float& {
    return full[(size_t(o) * fh + row) * fw + col];
  };
  const auto w = [&](int o, int i, int r, int t) {
    return d.wf[((size_t(o) * in_c + i) * k.k + r) * k.k + t];
  };
  const auto in = [&](int i, int y, int x) {
    return d.inf[((size_t(item) * c.cin + i) * c.h + y) * c.w + x];
  };
  const int overlap = k.k - k.s;
  for (int o = 0; o < out_c;) {
    const int n_out = k.output_pairs && o + 2 <= out_c ? 2 : 1;
    std::fill(full.begin() + size_t(o) * fh * fw, full.begin() + size_t(o + n_out) * fh * fw, 0.0f);
    for (int q = o; q < o + n_out; ++q)
      std::fill(full.begin() + size_t(q) * fh * fw, full.begin() + size_t(q + 1) * fh * fw,
                d.biasf[q]);
    for (int i = 0; i < in_c;) {
      const int n = i + 2 <= in_c ? 2 : 1;
      const bool fused = (n == 2 || k.single_fused) && (!k.output_pairs || n_out == 2);
      const int vector_end = n == 2 || k.single_vectors ? c.w / 4 * 4 : 0;
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < vector_end; x += 4)
          for (int r = 0; r < k.k; ++r)
            for (int q = o; q < o + n_out; ++q) {
              const int row = k.s * y + r;
              float lane[4][8] = {};  // column s x + c of pixel x + j
              for (int j = 0; j < 4; ++j)
                for (int col = 0; col < k.s; ++col) {
                  float v = at(q, row, k.s * (x + j) + col);
                  for (int m = i; m < i + n; ++m) {
                    const float a = in(m, y, x + j), b = w(q, m, r, col);
                    v = fused ? std::fma(a, b, v) : v + a * b;
                  }
                  lane[j][col] = v;
                }
              float moved[4][2] = {};
              for (int j = 0; j < 4; ++j)
                for (int col = 0; col < overlap; ++col)
                  moved[j][col] = std::fma(in(i + 1, y, x + j), w(q, i + 1, r, k.s + col),
                                           in(i, y, x + j) * w(q, i, r, k.s + col));
              for (int j = 0; j < 4; ++j)
                for (int col = 0; col < k.s; ++col) {
                  const float shifted = col < overlap ? (j > 0 ? moved[j - 1][col] : 0.0f) : 0.0f;
                  at(q, row, k.s * (x + j) + col) =
                      col < overlap ? lane[j][col] + shifted : lane[j][col];
                }
              for (int col = 0; col < overlap; ++col)
                at(q, row, k.s * (x + 4) + col) += moved[3][col];
            }
        for (int x = vector_end; x < c.w; ++x)
          for (int r = 0; r < k.k; ++r)
            for (int q = o; q < o + n_out; ++q)
              for (int m = i; m < i + n; ++m)
                for (int t = 0; t < k.k; ++t) {
                  const float product = in(m, y, x) * w(q, m, r, t);
                  at(q, k.s * y + r, k.s * x + t) = at(q, k.s * y + r, k.s * x + t) + product;
                }
      }
      i += n;
    }
    o += n_out;
  }
  return full;
}

// The documented order of the stride-1 float kernels as a plain loop: the input extended by k - 1
// zeros, correlated with the kernel turned by 180 degrees, extended row y + r and column x + c in
// that order; columns of whole vectors of four fused tap by tap, the others summing a channel's
// rounded products from 0.0 before adding them.
std::vector<float> OrderedCorrelation(int k, const DeconvCase& c, const DeconvData& d, int item) {
  const int fh = c.h + k - 1, fw = c.w + k - 1, vector_end = fw / 4 * 4;
  std::vector<float> full(size_t(c.cout) * fh * fw);
  const auto ext = [&](int i, int row, int col) {
    const int y = row - (k - 1), x = col - (k - 1);
    return y < 0 || y >= c.h || x < 0 || x >= c.w
               ? 0.0f
               : d.inf[((size_t(item) * c.cin + i) * c.h + y) * c.w + x];
  };
  for (int o = 0; o < c.cout; ++o)
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        float acc = d.biasf[o];
        for (int i = 0; i < c.cin; ++i) {
          float sum = 0.0f;
          for (int r = 0; r < k; ++r)
            for (int col = 0; col < k; ++col) {
              const float a = ext(i, y + r, x + col);
              const float b = d.wf[((size_t(o) * c.cin + i) * k + (k - 1 - r)) * k + (k - 1 - col)];
              if (x < vector_end) {
                acc = std::fma(a, b, acc);
              } else {
                const float product = a * b;
                sum = sum + product;
              }
            }
          if (x >= vector_end) acc = acc + sum;
        }
        full[(size_t(o) * fh + y) * fw + x] = acc;
      }
  return full;
}

// Every float kernel, through the operator, equals the loop of its documented order bit
// for bit, cropped by the pads: channel counts that leave pairs and lone channels, thirteen
// output channels (blocks of 8, 4 and 1), rows below, at and past one vector step, output rows
// of both parities, more than 128 input channels, two batch items.
TEST(DeconvOrderTest, FloatKernelsFollowTheirSumOrder) {
  const ScatterOrder kernels[] = {{2, 2, true, true, false},   {3, 2, false, false, false},
                                  {4, 2, false, false, false}, {4, 4, false, true, true},
                                  {8, 8, false, true, true},   {3, 1, false, false, false},
                                  {4, 1, false, false, false}};
  struct Size {
    int cin, cout, h, w, pad;
  };
  const Size sizes[] = {{1, 1, 2, 3, 0},  {2, 3, 3, 4, 1},    {3, 2, 3, 9, 2},
                        {5, 3, 3, 8, 0},  {4, 4, 2, 13, 1},   {3, 5, 2, 21, 1},
                        {3, 5, 3, 50, 1}, {130, 3, 2, 49, 0}, {2, 13, 3, 6, 0}};
  for (const ScatterOrder& k : kernels)
    for (const Size& z : sizes) {
      const DeconvCase c = {z.cin, z.cout, z.h, z.w, k.k,   k.s, 1, 1,     z.pad, z.pad,
                            z.pad, z.pad,  0,   0,   false, 0,   0, false, 2};
      // Values of full precision, whose products and sums round.
      DeconvData d = MakeDeconvData(c);
      std::mt19937 rng(uint32_t(c.w * 31 + c.cin));
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (auto* v : {&d.inf, &d.wf, &d.biasf})
        for (float& x : *v) x = u(rng);
      testing::CpuNet n(DeconvGraph(c, d));
      ASSERT_NE(n.net(), nullptr);
      const int fh = FullSize(c, c.h), fw = FullSize(c, c.w);
      const int oh = fh - 2 * z.pad, ow = fw - 2 * z.pad;
      const DeconvRun run = RunDeconv(n, c, d, size_t(c.batch) * c.cout * oh * ow, 0xFF);
      ASSERT_EQ(run.status, kNnOk);
      size_t differ = 0;
      for (int b = 0; b < c.batch; ++b) {
        const std::vector<float> full =
            k.s == 1 ? OrderedCorrelation(k.k, c, d, b) : OrderedScatter(k, c, d, b);
        for (int o = 0; o < c.cout; ++o)
          for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
              const float want = full[(size_t(o) * fh + y + z.pad) * fw + x + z.pad];
              const float got = run.outf[((size_t(b) * c.cout + o) * oh + y) * ow + x];
              differ += std::memcmp(&want, &got, sizeof(float)) != 0;
            }
      }
      EXPECT_EQ(differ, 0u) << k.k << "x" << k.k << "/" << k.s << " " << c.cin << "->" << c.cout
                            << " width " << c.w << " pads " << z.pad;
    }
}

// A kernel without overlap run as its preset and ranges of input rows, each range on a thread of
// its own, writes every value of the destination as the whole kernel does, and the bias past the
// full result's columns and in the planes' tails; kernels whose windows overlap have no rows.
TEST(DeconvRowsTest, RowRangesOnThreadsWriteWhatTheWholeKernelWrites) {
  struct Kernel {
    DeconvKernel_FL whole;
    int k;
  };
  const Kernel kernels[] = {{mf_OrvN_DeConv2x2s2_Neon_FL, 2},
                            {mf_OrvN_DeConv4x4s4_Neon_FL, 4},
                            {mf_OrvN_DeConv8x8s8_Neon_FL, 8}};
  constexpr int32_t kH = 7, kW = 13, kOut = 5;  // pixels past the vectors, an unpaired channel
  for (const Kernel& kernel : kernels)
    for (const int32_t cin : {3, 130}) {  // packed side by side, and read in place
      const DeConvRowKernels_FL* rows = DeConvRowKernelsOf(kernel.whole);
      ASSERT_NE(rows, nullptr) << kernel.k;
      std::mt19937 rng(uint32_t(kernel.k * 100 + cin));
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      const int32_t in_plane = kH * kW + 3, out_w = kernel.k * kW + 3;
      const int32_t out_plane = kernel.k * kH * out_w + 5;
      std::vector<float> in(size_t(cin) * in_plane),
          weights(size_t(kOut) * cin * kernel.k * kernel.k), bias(kOut);
      for (auto* v : {&in, &weights, &bias})
        for (float& x : *v) x = u(rng);
      std::vector<float> whole(size_t(kOut) * out_plane, std::nanf("")), split = whole;
      DeConvKernelArgs_FL a = {.pfInpData = in.data(),
                               .iInpChnl = cin,
                               .iInpHeight = kH,
                               .iInpWidth = kW,
                               .iInpPlaneStride = in_plane,
                               .pfOutData = whole.data(),
                               .iOutChnl = kOut,
                               .iOutHeight = kernel.k * kH,
                               .iOutWidth = out_w,
                               .iOutPlaneStride = out_plane,
                               .pfWeight = weights.data(),
                               .pfBias = bias.data(),
                               .iHasBias = 1,
                               .pfPadBuf = nullptr};
      kernel.whole(&a);
      a.pfOutData = split.data();
      rows->preset(&a);
      std::vector<std::thread> threads;
      for (const auto& [y0, y1] : {std::pair{0, 2}, std::pair{2, 3}, std::pair{3, kH}})
        threads.emplace_back([&a, rows, y0 = y0, y1 = y1] { rows->rows(&a, y0, y1); });
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float)), 0)
          << kernel.k << "x" << kernel.k << ", " << cin << " channels";
      EXPECT_TRUE(std::none_of(split.begin(), split.end(), [](float v) { return std::isnan(v); }));
      // Past the full result's columns and in each plane's tail, every value is its bias.
      for (int32_t o = 0; o < kOut; ++o)
        for (int32_t e = 0; e < out_plane; ++e) {
          if (e < kernel.k * kH * out_w && e % out_w < kernel.k * kW) continue;
          ASSERT_EQ(whole[size_t(o) * out_plane + e], bias[o])
              << kernel.k << "x" << kernel.k << " channel " << o << " at " << e;
        }
    }
  for (const DeconvKernel_FL overlapping :
       {mf_OrvN_DeConv3x3s2_Neon_FL, mf_OrvN_DeConv4x4s2_Neon_FL, mf_OrvN_DeConv4x4s1_Neon_FL})
    EXPECT_EQ(DeConvRowKernelsOf(overlapping), nullptr);
}

uint32_t DeconvLayer(OrvNN_Handle net) { return ArenaListData(net, net->header.middle_layers)[0]; }

DeConv_OpEnv& DeconvRecord(OrvNN_Handle net) {
  return *At<DeConv_OpEnv>(net, LayerAt(net, DeconvLayer(net))->op_env);
}

// The plain paths take their scratch from their own workspaces, never from the first: the float
// path from the third, the 8-bit path its tap table and accumulators from the fourth and fifth,
// within the bytes those hold, here the sizes of the record's documented layout.
TEST(DeconvWorkspaceTest, PlainPathsUseTheirOwnWorkspaces) {
  for (const bool u8 : {false, true}) {
    // 5x5 stride 1 has no kernel; the pads take the full-result path.
    const DeconvCase c = {3, 4, 5, 6, 5, 1, 1, 1, 1, 2, 1, 1, 0, 0, u8, 0};
    const DeconvData d = MakeDeconvData(c);
    testing::CpuNet n(DeconvGraph(c, d));
    ASSERT_NE(n.net(), nullptr);
    const Plain ref = PlainOf(c, d);
    DeConv_OpEnv& r = DeconvRecord(n.net());
    r.ws0 = r.ws1 = 0xFFFFFF00u;  // far past the work memory
    if (u8) {
      const int full_h = FullSize(c, c.h), full_w = FullSize(c, c.w);
      r.ws3_size = 4 * 25 + 16;
      r.ws4_size = 5 * full_h * c.cout * ((full_w + 7) / 8 * 8) + 16;
    }
    DeconvRun run = RunDeconv(n, c, d, ref.value.size(), 0xFF);
    ASSERT_EQ(run.status, kNnOk) << "u8 " << u8;
    ExpectPlain(c, d, ref, run);
    if (!u8) continue;
    for (uint32_t* size : {&r.ws3_size, &r.ws4_size}) {
      *size -= 1;
      run = RunDeconv(n, c, d, ref.value.size(), 0xFF);
      EXPECT_EQ(run.status, kNnNoMemory) << "a workspace one byte short";
      EXPECT_EQ(run.out8, std::vector<uint8_t>(ref.value.size(), 0x5A)) << "nothing written";
      *size += 1;
    }
  }
}

// Any non-zero bias flag gives a float layer its bias, on a kernel and on the plain path; an
// 8-bit layer adds its bias for the flag 1 alone.
TEST(DeconvBiasTest, FlagTwoAddsTheFloatBiasOnly) {
  for (const DeconvCase& c : {DeconvCase{3, 4, 5, 7, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, false, 0},
                              DeconvCase{2, 3, 4, 6, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, 0},
                              DeconvCase{3, 4, 5, 7, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, true, 0},
                              DeconvCase{2, 2, 4, 5, 5, 2, 1, 1, 1, 1, 1, 1, 0, 0, true, 0}}) {
    const DeconvData d = MakeDeconvData(c);
    testing::CpuNet n(DeconvGraph(c, d));
    ASSERT_NE(n.net(), nullptr);
    At<LayerDeConv>(n.net(), DeconvLayer(n.net()))->bias_term = 2;
    const Plain ref = PlainOf(c, d, !c.u8);
    const DeconvRun run = RunDeconv(n, c, d, ref.value.size(), 0x00);
    ASSERT_EQ(run.status, kNnOk);
    ExpectPlain(c, d, ref, run);
  }
}

// Changes to a written layer that the operator refuses, float and 8-bit, on a kernel and on
// the plain path.
TEST(DeconvRefusalTest, BadLayersAreRefused) {
  struct Change {
    const char* what;
    void (*apply)(OrvNN_Handle net, uint32_t layer);
    Status expected;
  };
  const Change changes[] = {
      {"groups that do not divide",
       [](OrvNN_Handle net, uint32_t l) { At<LayerDeConv>(net, l)->group = 3; }, kNnBadArgument},
      {"an output of another height",
       [](OrvNN_Handle net, uint32_t l) {
         TensorAt(net, LayerOutputTensor(net, l, 0))->dims[kDimH] += 1;
       },
       kNnBadArgument},
      {"adjustments the output does not have",
       [](OrvNN_Handle net, uint32_t l) { At<LayerDeConv>(net, l)->extra_cols_1 = 1; },
       kNnBadArgument},
      {"another batch count",
       [](OrvNN_Handle net, uint32_t l) {
         TensorAt(net, LayerOutputTensor(net, l, 0))->dims[kDimB] = 2;
       },
       kNnBadArgument},
      {"an input of another type",
       [](OrvNN_Handle net, uint32_t l) {
         TensorAt(net, LayerInputTensor(net, l, 0))->data_type = dtype::kInt32;
       },
       kNnNotSupported},
  };
  for (const DeconvCase& c : {DeconvCase{4, 4, 5, 7, 3, 2, 1, 2, 1, 1, 1, 1, 0, 0, false, 0},
                              DeconvCase{4, 4, 5, 7, 5, 1, 1, 2, 1, 1, 1, 1, 0, 0, false, 0},
                              DeconvCase{4, 4, 5, 7, 3, 2, 1, 2, 1, 1, 1, 1, 0, 0, true, 0},
                              DeconvCase{4, 4, 5, 7, 5, 1, 1, 2, 1, 1, 1, 1, 0, 0, true, 0}})
    for (const Change& change : changes) {
      const DeconvData d = MakeDeconvData(c);
      testing::CpuNet n(DeconvGraph(c, d));
      ASSERT_NE(n.net(), nullptr);
      const size_t outputs = PlainOf(c, d).value.size();
      ASSERT_EQ(RunDeconv(n, c, d, outputs, 0).status, kNnOk);
      const uint32_t layer = DeconvLayer(n.net());
      change.apply(n.net(), layer);
      EXPECT_EQ(mf_OrvN_DeConv_forward(n.net(), LayerAt(n.net(), layer)->op_env, layer),
                change.expected)
          << change.what << (c.u8 ? " 8-bit" : " float") << " kernel " << c.kernel;
    }
  // An 8-bit layer whose shift leaves 1 to 63.
  const DeconvCase c = {2, 2, 4, 5, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, true, 0};
  const DeconvData d = MakeDeconvData(c);
  testing::CpuNet n(DeconvGraph(c, d));
  const uint32_t layer = DeconvLayer(n.net());
  ASSERT_EQ(RunDeconv(n, c, d, PlainOf(c, d).value.size(), 0).status, kNnOk);
  for (const int32_t shift : {0, 64}) {
    At<LayerDeConv>(n.net(), layer)->quant_shift = shift;
    EXPECT_EQ(mf_OrvN_DeConv_forward(n.net(), LayerAt(n.net(), layer)->op_env, layer),
              kNnBadArgument)
        << "shift " << shift;
  }
}

// Weights given as a second input: one plane of taps per input and output channel (input
// channel first), each plane padded to the backend's alignment. The layer owns its bias first
// and its slopes last. A second run reads the same weights: the input is left as given.
TEST(DeconvDynamicTest, WeightsFromSecondInput) {
  const DeconvCase c = {4, 6, 4, 5, 3, 2, 1, 2, 1, 1, 1, 1, 1, 0, false, 3};
  const int in_cg = c.cin / c.groups, out_cg = c.cout / c.groups, taps = c.kernel * c.kernel;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(size_t(c.cin) * c.h * c.w), w(size_t(c.cout) * in_cg * taps), bias(c.cout),
      slopes(c.cout);
  for (auto* v : {&in, &w, &bias, &slopes})
    for (float& x : *v) x = u(rng);
  // Plane (g * in_cg + i) * out_cg + o holds the taps of output g * out_cg + o, input i.
  std::vector<float> planes(w.size());
  for (int grp = 0; grp < c.groups; ++grp)
    for (int o = 0; o < out_cg; ++o)
      for (int i = 0; i < in_cg; ++i)
        for (int t = 0; t < taps; ++t)
          planes[((size_t(grp) * in_cg + i) * out_cg + o) * taps + t] =
              w[((size_t(grp) * out_cg + o) * in_cg + i) * taps + t];

  writer::Graph g;
  const auto x = g.AddInput({.c = uint32_t(c.cin), .h = uint32_t(c.h), .w = uint32_t(c.w)});
  const uint32_t n_planes = uint32_t(c.cin * out_cg);
  const auto wt =
      g.AddInput({.b = n_planes, .c = 1, .h = uint32_t(c.kernel), .w = uint32_t(c.kernel)});
  const uint32_t layer = g.AddLayer(layer_id::kDeConv, {x, wt});
  SetGeometry(c, &g.Params<LayerDeConv>(layer));
  g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .values = bias});
  g.Own(layer, {.shape = {.w = uint32_t(c.cout)}, .values = slopes});
  g.MarkOutput(g.Output(layer));
  testing::CpuNet n(g);
  ASSERT_NE(n.net(), nullptr);

  std::vector<double> in_d(in.begin(), in.end()), w_d(w.begin(), w.end()),
      bias_d(bias.begin(), bias.end());
  const Plain ref = PlainDeconv(c, in_d, w_d, bias_d);
  const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  const uint32_t w_dims[5] = {n_planes, 1, uint32_t(c.kernel), uint32_t(c.kernel), 1};
  std::vector<float> first;
  for (int run = 0; run < 2; ++run) {
    std::vector<float> out(ref.value.size(), -9.0f), x_in = in, w_in = planes;
    n.SetInput(dtype::kFloat32, layout::kNchw, dims, x_in.data());
    OrvNN_SetInputDataType(n.net(), 1, dtype::kFloat32);
    OrvNN_SetInputLayout(n.net(), 1, layout::kNchw);
    OrvNN_SetInputShape(n.net(), 1, w_dims);
    OrvNN_SetInputBuffer(n.net(), 1, w_in.data());
    n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk) << "run " << run;
    for (size_t i = 0; i < ref.value.size(); ++i) {
      const int o = int(i / (ref.value.size() / c.cout));
      const double v = ref.value[i] <= 0 ? ref.value[i] * slopes[o] : ref.value[i];
      ASSERT_NEAR(out[i], v, ref.bound[i] * 2) << "run " << run << " output " << i;
    }
    if (run == 0) {
      first = out;
    } else {
      EXPECT_EQ(out, first) << "the second run reads the same weights";
    }
    // The engine's copy of the weights input still holds the planes as given.
    const uint32_t dl = ArenaListData(n.net(), n.net()->header.middle_layers)[0];
    const NetTensor& wt_tensor = *TensorAt(n.net(), LayerInputTensor(n.net(), dl, 1));
    const uint32_t stride = CpuStrides(wt_tensor).channel;
    ASSERT_GT(stride, uint32_t(taps)) << "planes padded to the alignment";
    for (uint32_t q = 0; q < n_planes; ++q)
      for (int t = 0; t < taps; ++t)
        ASSERT_EQ(static_cast<const float*>(wt_tensor.data)[q * stride + t],
                  planes[size_t(q) * taps + t]);
  }

  // Planes of another tap count are refused.
  const uint32_t wrong[5] = {n_planes * uint32_t(c.kernel), 1, 1, uint32_t(c.kernel), 1};
  std::vector<float> out(ref.value.size()), x_in = in, w_in = planes;
  OrvNN_SetInputShape(n.net(), 1, wrong);
  OrvNN_SetInputBuffer(n.net(), 1, w_in.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
}

// The 8-bit kernels' border extension: a constant or replicated border around each plane at
// the destination's pitch, the rows below and columns on the right from the sizes; equal sizes
// and another border type write nothing, differing channel counts are refused.
TEST(DeconvBorderTest, QuantBorderExtension) {
  const uint8_t src[2][2][3] = {{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {10, 11, 12}}};
  struct Case {
    int32_t type, dst_c, dst_h, dst_w, top, left;
    Status status;
    const char* rows;  // plane 0, then plane 1, rows of dst_w bytes; '.' untouched
  };
  const Case cases[] = {
      {kBorderConstant, 2, 4, 5, 1, 1, kNnOk,
       "zzzzz"
       "z123z"
       "z456z"
       "zzzzz"
       "zzzzz"
       "z789z"
       "zABCz"
       "zzzzz"},
      {kBorderReplicate, 2, 4, 6, 2, 1, kNnOk,
       "112333"
       "112333"
       "112333"
       "445666"
       "778999"
       "778999"
       "778999"
       "AABCCC"},
      {kBorderConstant, 1, 4, 5, 1, 1, -1, nullptr},
      {kBorderConstant, 2, 2, 3, 0, 0, kNnOk, nullptr},
      {7, 2, 4, 5, 1, 1, kNnOk, nullptr},
  };
  const auto byte = [](char ch) -> int {
    return ch == 'z' ? 0x33 : ch == '.' ? 0xEE : ch >= 'A' ? ch - 'A' + 10 : ch - '0';
  };
  for (const Case& c : cases) {
    constexpr int kPitch = 8;
    std::vector<uint8_t> dst(2 * kPitch * c.dst_h, 0xEE);
    const MakeBorderArgs_U8 a = {&src[0][0][0], 2,       2,      3,     3,      dst.data(), c.dst_c,
                                 c.dst_h,       c.dst_w, kPitch, c.top, c.left, 0x33,       c.type};
    EXPECT_EQ(mf_OrvN_MakeBorder3D_neon_qua(&a), c.status) << c.type << " " << c.dst_w;
    for (int q = 0; q < 2; ++q)
      for (int r = 0; r < c.dst_h; ++r)
        for (int x = 0; x < kPitch; ++x) {
          const size_t at = (size_t(q) * c.dst_h + r) * kPitch + x;
          const int want = c.rows != nullptr && x < c.dst_w
                               ? byte(c.rows[(size_t(q) * c.dst_h + r) * c.dst_w + x])
                               : 0xEE;
          ASSERT_EQ(dst[at], want) << c.type << " plane " << q << " row " << r << " col " << x;
        }
  }
}

// A stride-1 kernel given no scratch for its extended input leaves the destination as it was
// (the float kernels report it; the 8-bit ones return the extension's failure).
TEST(DeconvBorderTest, MissingScratchLeavesTheDestination) {
  const std::vector<float> in(2 * 3 * 4, 0.5f), wf(2 * 2 * 16, 0.25f), bias(2, 1.0f);
  const std::vector<uint8_t> in8(2 * 3 * 4, 7), w8(2 * 2 * 16, 9);
  const std::vector<int32_t> bias8(2, 3);
  for (const int k : {3, 4}) {
    std::vector<float> out(2 * 64, -2.0f);
    const DeConvKernelArgs_FL a = {in.data(),  2,           3,         4,         12,
                                   out.data(), 2,           3 + k - 1, 4 + k - 1, 64,
                                   wf.data(),  bias.data(), 1,         nullptr};
    ::testing::internal::CaptureStdout();
    FindDeconvKernel_FL(k, k, 1, 1, 1, 1)(&a);
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "") << k;
    EXPECT_EQ(out, std::vector<float>(2 * 64, -2.0f)) << k;
    std::vector<uint8_t> out8(2 * 64, 0xEE);
    std::vector<int32_t> acc(2 * 64);
    const DeConvKernelArgs_U8 q = {
        in8.data(), 2,         3,       4,  4,          12,        out8.data(),  2,
        3 + k - 1,  4 + k - 1, 8,       64, 1,          w8.data(), bias8.data(), 5,
        6,          7,         1 << 10, 12, acc.data(), nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_NE(FindDeconvKernel_U8(k, k, 1, 1, 1, 1)(&q), kNnOk) << k;
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "") << k;
    EXPECT_EQ(out8, std::vector<uint8_t>(2 * 64, 0xEE)) << k;
  }
}

}  // namespace
}  // namespace orvnn
