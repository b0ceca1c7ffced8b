// The inner product and the matrix product through the engine: every loop form against plain
// double-precision sums (tails of lanes and groups, batches, padded planes, bias, activation),
// 8-bit against an integer loop, and the refusals of short constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_env.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::Dims;
using testing::OneLayer;

// Runs one-layer inner product and matrix product networks on seeded values and recomputes each
// result with plain nested loops. Layer parameters and constants go into the graph first; the run
// then builds the network and binds the buffers. Float results may differ by a tolerance that
// grows with the sum of absolute products, while 8-bit results must match exactly. Activate is
// applied to the reference sum, with type 1 cutting at 0 and type 2 limiting to 0..6. Other tests
// check refused constants and types, the wrap of the 32-bit sum, and where scratch memory is taken
// from.
double Activate(double v, uint32_t act) {
  if (act == 1) return std::max(v, 0.0);
  if (act == 2) return std::clamp(v, 0.0, 6.0);
  return v;
}

// The weights are a matrix of b rows, one per output value, by c columns, one per input value. In
// the row form out_w alone gives the number of outputs; otherwise it is out_c * out_h * out_w.
struct FcCase {
  const char* name;
  Dims in;
  uint32_t out_c, out_h, out_w;
  uint32_t row_width;  // equal to the input's width: the row form
  writer::Shape weights;
  bool bias;
  uint32_t act;
};

TEST(InnerProductTest, FloatFormsMatchDoubleSums) {
  const FcCase cases[] = {
      {"batched, padded planes", {3, 2, 3, 5}, 6, 1, 1, 0, {.b = 6, .c = 30}, true, 0},
      {"batched, five batches", {5, 1, 2, 7}, 9, 1, 1, 0, {.b = 9, .c = 14}, false, 1},
      {"rows", {2, 1, 3, 13}, 1, 1, 7, 13, {.b = 7, .c = 13}, true, 2},
      {"rows, nine batches", {9, 1, 2, 17}, 1, 1, 5, 17, {.b = 5, .c = 17}, false, 0},
      {"general, staged output", {2, 3, 3, 3}, 5, 1, 2, 0, {.b = 10, .c = 27}, true, 2},
      {"general, short rows", {1, 1, 2, 3}, 3, 1, 1, 0, {.b = 3, .c = 6}, true, 0},
      {"general, one batch of planes", {1, 4, 4, 4}, 6, 1, 1, 0, {.b = 6, .c = 64}, false, 1},
  };
  for (const FcCase& k : cases) {
    SCOPED_TRACE(k.name);
    OneLayer<float> t(layer_id::kInnerProduct, {k.in});
    auto& p = t.Params<LayerInnerProduct>();
    // The row form multiplies each input row separately, while the other form flattens a whole
    // batch into one vector. A row width of 0 never equals an input width here, so it selects
    // flattening.
    const bool rows = k.row_width == k.in.w;
    p.row_width = k.row_width;
    p.out_n = k.out_w;
    p.out_c = k.out_c;
    p.out_h = k.out_h;
    p.out_w = k.out_w;
    p.bias_term = k.bias ? 1 : 0;
    p.act_type = k.act;
    // Rows keep batch, channel and height and change only the width: {2, 1, 3, 13} with out_w 7
    // gives {2, 1, 3, 7}.
    const Dims o =
        rows ? Dims{k.in.b, k.in.c, k.in.h, k.out_w} : Dims{k.in.b, k.out_c, k.out_h, k.out_w};
    // kk is the length of one input vector and n the number of outputs computed from it. The first
    // case has 2 * 3 * 5 = 30 and 6, which matches its 6 x 30 weights.
    const size_t kk = rows ? k.in.w : size_t{k.in.c} * k.in.h * k.in.w;
    const size_t n = rows ? k.out_w : size_t{o.c} * o.h * o.w;
    const std::vector<float> w = testing::Ramp(n * kk, 31), bias = testing::Ramp(n, 32);
    // Weights are added before the bias; the other tests here keep the same order.
    t.g.Own(t.layer, {.shape = k.weights, .values = w});
    if (k.bias) t.g.Own(t.layer, {.shape = {.w = static_cast<uint32_t>(n)}, .values = bias});
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    const std::vector<float>& x = t.in[0].v;
    // Channels are left out of the count for rows, so a row case must have one channel, as both
    // do: {2, 1, 3, 13} gives 6 lines.
    const size_t lines = rows ? size_t{k.in.b} * k.in.h : k.in.b;
    for (size_t line = 0; line < lines; ++line)
      for (size_t j = 0; j < n; ++j) {
        // mag adds up absolute values, so the tolerance follows the size of the terms even when
        // they cancel to a sum near 0. The 1 added later keeps it above zero.
        double sum = k.bias ? bias[j] : 0.0, mag = std::fabs(sum);
        for (size_t i = 0; i < kk; ++i) {
          sum += double{x[line * kk + i]} * w[j * kk + i];
          mag += std::fabs(double{x[line * kk + i]} * w[j * kk + i]);
        }
        ASSERT_NEAR(out[0].v[line * n + j], Activate(sum, k.act), 1e-6 * (mag + 1))
            << line << " " << j;
      }
  }
}

TEST(InnerProductTest, EightBitMatchesAnIntegerLoop) {
  const Dims in = {2, 2, 3, 5};  // rows of 5 in 8-byte pitches: compacted
  const uint32_t out_c = 5;      // 1 x 1 outputs in 8-byte rows: staged
  const int32_t zx = 100, zw = 120, zo = 60;
  const size_t kk = 30;
  const std::vector<uint8_t> w = testing::Bytes(out_c * kk, 41);
  const std::vector<int32_t> bias = {-3000, 0, 1500, 70000, -70000};
  for (bool from_scales : {false, true}) {
    SCOPED_TRACE(from_scales ? "multiplier from the scales" : "multiplier given");
    OneLayer<uint8_t> t(layer_id::kInnerProduct, {in}, 1, 0.05f, {zx});
    auto& p = t.Params<LayerInnerProduct>();
    p.out_c = out_c;
    p.out_h = p.out_w = 1;
    p.bias_term = 1;
    p.shift = 24;
    // A multiplier of 0 makes the layer derive it from the tensor scales. The given one, 51234
    // with a shift of 24, scales the sum by about 0.00305.
    p.quant_mul = from_scales ? 0 : 51234;
    // The 32-bit bias is handed over as raw bytes, four per value, with its data type stated
    // beside it.
    std::vector<uint8_t> raw_bias(bias.size() * 4);
    std::memcpy(raw_bias.data(), bias.data(), raw_bias.size());
    t.g.Own(t.layer, {.shape = {.b = out_c, .c = 30},
                      .data_type = dtype::kUint8,
                      .raw = w,
                      .scale = 0.02f,
                      .zero_point = zw});
    t.g.Own(t.layer, {.shape = {.w = out_c}, .data_type = dtype::kInt32, .raw = raw_bias});
    std::vector<Buffer<uint8_t>> out;
    // The output's scale and zero point are set in the callback because Run calls it after marking
    // the outputs and before building the network from the graph.
    ASSERT_EQ(t.Run({{in.b, out_c, 1, 1}}, &out,
                    [&](writer::Graph& g) {
                      g.SetTensorType(g.Output(t.layer), dtype::kUint8, 0.1f, zo);
                    }),
              kNnOk);
    // 0.05 * 0.02 / 0.1 is 0.01, and 0.01 * 2^24 rounds to 167772. The scales are widened to
    // double before they are multiplied, so the rounding that matters is the final one.
    const int64_t m =
        from_scales ? std::llround(std::ldexp(double{0.05f} * double{0.02f} / double{0.1f}, 24))
                    : 51234;
    for (uint32_t b = 0; b < in.b; ++b)
      for (uint32_t j = 0; j < out_c; ++j) {
        int64_t acc = bias[j];
        for (size_t i = 0; i < kk; ++i) acc += (t.in[0].v[b * kk + i] - zx) * (w[j * kk + i] - zw);
        // Adding half of 2^24 before the shift rounds to the nearest integer. With the multiplier
        // 51234, a sum of 1500 gives 76851000 / 2^24, about 4.58, which becomes 5 and then 65
        // after the zero point of 60.
        const int64_t v = (int64_t{static_cast<int32_t>(acc)} * m + (1 << 23)) >> 24;
        ASSERT_EQ(out[0].v[b * out_c + j], std::clamp<int64_t>(v + zo, 0, 255)) << b << " " << j;
      }
  }
}

// The 32-bit accumulator wraps before requantisation: 40000 products of 255 x 255 pass 2^31.
TEST(InnerProductTest, EightBitAccumulatorWraps) {
  const Dims in = {1, 1, 1, 40000};
  OneLayer<uint8_t> t(layer_id::kInnerProduct, {in});
  // Replaces the seeded bytes before the run, so that each of the 40000 products is 255 * 255 =
  // 65025.
  t.in[0].v.assign(in.Count(), 255);
  auto& p = t.Params<LayerInnerProduct>();
  p.quant_mul = 1;
  p.shift = 20;
  t.g.Own(t.layer, {.shape = {.b = 1, .c = 40000},
                    .data_type = dtype::kUint8,
                    .raw = std::vector<uint8_t>(40000, 255)});
  std::vector<Buffer<uint8_t>> out;
  ASSERT_EQ(t.Run({{1, 1, 1, 1}}, &out,
                  [&](writer::Graph& g) {
                    g.SetTensorType(g.Output(t.layer), dtype::kUint8, 1.0f, 200);
                  }),
            kNnOk);
  // The product 2601000000 still fits in 32 unsigned bits; read as signed it is 2601000000 - 2^32
  // = -1693967296. Multiplying in unsigned avoids signed overflow in the test itself.
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(65025u * 40000u));
  const int64_t v = (int64_t{wrapped} + (1 << 19)) >> 20;  // -1616, below 0 after +200
  EXPECT_EQ(out[0].v[0], std::clamp<int64_t>(v + 200, 0, 255));
  // This tells the two behaviours apart: an unwrapped sum would scale to about 2480 and saturate
  // at 255, while the wrapped one is negative and ends at 0.
  EXPECT_EQ(out[0].v[0], 0);
}

TEST(InnerProductTest, RefusesShortConstantsAndOtherTypes) {
  for (bool short_bias : {false, true}) {
    SCOPED_TRACE(short_bias ? "short bias" : "short weights");
    OneLayer<float> t(layer_id::kInnerProduct, {{1, 2, 2, 2}});
    auto& p = t.Params<LayerInnerProduct>();
    p.out_c = 4;
    p.bias_term = 1;
    // The input has 2 * 2 * 2 = 8 values and there are 4 outputs, so 4 x 8 weights are needed. One
    // pass offers 4 x 7 with a full bias, the other full weights with a bias of 3.
    t.g.Own(t.layer, {.shape = {.b = 4, .c = short_bias ? 8u : 7u},
                      .values = testing::Ramp(short_bias ? 32 : 28, 1)});
    t.g.Own(t.layer, {.shape = {.w = short_bias ? 3u : 4u}, .values = testing::Ramp(4, 2)});
    std::vector<Buffer<float>> out;
    EXPECT_EQ(t.Run({{1, 4, 1, 1}}, &out), kNnBadArgument);
  }
  writer::Graph g;
  const uint32_t l = g.AddLayer(layer_id::kInnerProduct, {g.AddInput({.w = 4}, dtype::kUint16)});
  g.Own(l, {.shape = {.c = 4}, .values = testing::Ramp(4, 1)});
  g.MarkOutput(g.Output(l));
  // An unsupported element type has a status of its own, distinct from the bad argument reported
  // for constants that are too short.
  EXPECT_EQ(testing::ForwardU16(g, {.w = 4}, 1), kNnNotSupported);
}

// Scratch in the workspace from format 283 on (none allocated, nothing written outside the
// tensors and the workspace), on the heap before.
TEST(InnerProductTest, ScratchInWorkspaceOrHeap) {
  const Dims in = {2, 3, 3, 3};
  for (uint32_t format : {45u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    const uint32_t l = g.AddLayer(layer_id::kInnerProduct, {g.AddInput(in.Shape())});
    auto& p = g.Params<LayerInnerProduct>(l);
    p.out_c = 5;
    p.out_w = 2;
    // Ten rows for the 5 * 1 * 2 outputs and 27 columns for the 3 * 3 * 3 inputs, 270 values in
    // all.
    g.Own(l, {.shape = {.b = 10, .c = 27}, .values = testing::Ramp(270, 3)});
    g.MarkOutput(g.Output(l));
    testing::CpuNet n(g, {.format_number = format});
    std::vector<Buffer<float>> ins = {{in, testing::Ramp(in.Count(), 4)}};
    std::vector<Buffer<float>> outs = {{{2, 5, 1, 2}, {}}};
    // The buffers are bound beforehand because the measured run receives only the network.
    testing::Bind(n, ins, outs);
    const testing::RunMemory run = testing::RunInsideWorkMemory(n);
    ASSERT_EQ(run.status, kNnOk);
    // The count is compared only where allocations are being counted; the status check above holds
    // in either case.
    if (testing::AllocationCount::Counted()) {
      EXPECT_EQ(run.allocations, format < 283 ? 2 : 0);  // the input copy and the staging
    }
  }
}

// Order 0 multiplies two network inputs, or one input by itself; order 1 puts the constant on the
// left and order 2 on the right. Results keep a batch and channel per plane, except in the vector
// case, where the channels are summed over.
struct MatCase {
  const char* name;
  uint32_t order;
  std::vector<Dims> inputs;
  Dims constant;  // for orders 1 and 2
  Dims out;
  uint32_t act;
};

// Plane (b, c) of a dense operand; one channel or batch repeats for all.
const float* PlaneOf(const std::vector<float>& v, const Dims& d, uint32_t b, uint32_t c) {
  return v.data() + (size_t{b} * d.c + c) * d.h * d.w;
}

TEST(MatMulTest, MatchesDoubleProducts) {
  const MatCase cases[] = {
      {"two inputs, tile tails", 0, {{2, 3, 5, 6}, {2, 3, 6, 7}}, {}, {2, 3, 5, 7}, 0},
      {"one input times itself", 0, {{1, 2, 3, 3}}, {}, {1, 2, 3, 3}, 2},
      {"constant A", 1, {{2, 3, 5, 3}}, {2, 3, 4, 5}, {2, 3, 4, 3}, 1},
      {"constant B", 2, {{2, 1, 9, 6}}, {2, 1, 6, 3}, {2, 1, 9, 3}, 0},
      {"vector times constant", 2, {{3, 7, 1, 1}}, {1, 1, 7, 5}, {3, 1, 1, 5}, 2},
  };
  for (const MatCase& k : cases) {
    SCOPED_TRACE(k.name);
    OneLayer<float> t(layer_id::kMatMul, k.inputs);
    auto& p = t.Params<LayerMatMul>();
    p.order = k.order;
    p.act_type = k.act;
    // n is the extent the constant gives to the result: its rows when it is on the left, 4 for 4 x
    // 5 times 5 x 3, and its columns when it is on the right.
    p.n = k.order == 1 ? k.constant.h : k.constant.w;
    const std::vector<float> cv = testing::Ramp(k.constant.Count(), 50);
    if (k.order != 0) t.g.Own(t.layer, {.shape = k.constant.Shape(), .values = cv});
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({k.out}, &out), kNnOk);
    // With 1 x 1 planes and the constant on the right, the channels of a batch form the row
    // vector: 7 channels times a 7 x 5 constant give 5 values per batch.
    const bool vector = k.order == 2 && k.inputs[0].h == 1 && k.inputs[0].w == 1;
    const Buffer<float>& x = t.in[0];
    // With a single input both operands are the same buffer, which gives the plane's product with
    // itself.
    const Buffer<float>& y = t.in.size() > 1 ? t.in[1] : t.in[0];
    for (uint32_t b = 0; b < k.out.b; ++b)
      for (uint32_t c = 0; c < k.out.c; ++c)
        for (uint32_t i = 0; i < k.out.h; ++i)
          for (uint32_t j = 0; j < k.out.w; ++j) {
            double sum = 0.0, mag = 0.0;
            // The extent shared by both operands and summed over: the channels for a vector, the
            // constant's columns when it is the left factor, and otherwise the columns of the
            // first input.
            const uint32_t kk = vector ? k.inputs[0].c : k.order == 1 ? k.constant.w : x.dims.w;
            for (uint32_t s = 0; s < kk; ++s) {
              double a = 0.0, bb = 0.0;
              if (vector) {
                a = x.v[b * kk + s];
                // The constant has one plane, and it serves each of the three batches.
                bb = cv[s * k.constant.w + j];
              } else if (k.order == 1) {
                a = PlaneOf(cv, k.constant, b, c)[i * kk + s];
                // The input is the right factor here, so s walks down its rows while j stays
                // fixed, the reverse of its role under order 2.
                bb = PlaneOf(x.v, x.dims, b, c)[s * x.dims.w + j];
              } else if (k.order == 2) {
                a = PlaneOf(x.v, x.dims, b, c)[i * kk + s];
                bb = PlaneOf(cv, k.constant, b, c)[s * k.constant.w + j];
              } else {
                a = PlaneOf(x.v, x.dims, b, c)[i * kk + s];
                bb = PlaneOf(y.v, y.dims, b, c)[s * y.dims.w + j];
              }
              sum += a * bb;
              mag += std::fabs(a * bb);
            }
            const float got = out[0].v[((size_t{b} * k.out.c + c) * k.out.h + i) * k.out.w + j];
            ASSERT_NEAR(got, Activate(sum, k.act), 1e-6 * (mag + 1)) << b << c << i << j;
          }
  }
}

// The transposed operand lives in the workspace: nothing allocated, nothing written outside.
// The record keeps only the workspace offset; the words after it are reserved zero.
TEST(MatMulTest, RunsInsideItsWorkspace) {
  const Dims a = {2, 1, 5, 6};
  writer::Graph g;
  const uint32_t l = g.AddLayer(layer_id::kMatMul, {g.AddInput(a.Shape())});
  g.Params<LayerMatMul>(l).order = 2;
  g.Params<LayerMatMul>(l).n = 3;
  // One 6 x 3 plane for each of the two batches, 36 values, so every 5 x 6 input plane has its own
  // factor.
  g.Own(l, {.shape = {.b = 2, .c = 1, .h = 6, .w = 3}, .values = testing::Ramp(36, 1)});
  g.MarkOutput(g.Output(l));
  testing::CpuNet n(g);
  std::vector<Buffer<float>> ins = {{a, testing::Ramp(a.Count(), 2)}};
  std::vector<Buffer<float>> outs = {{{2, 1, 5, 3}, {}}};
  testing::Bind(n, ins, outs);
  testing::ExpectReservedWordsZero(n, 40);
  // The layer is reached through the producer of the output tensor, and its workspace size is
  // passed to the measured run.
  const testing::RunMemory run =
      testing::RunInsideWorkMemory(n, MatMulWorkspaceBytes(n.net(), n.OutputTensor().producer));
  ASSERT_EQ(run.status, kNnOk);
  EXPECT_EQ(run.allocations, 0);
}

// A constant operand must cover every batch of the input: one shared batch is refused rather
// than read past.
TEST(MatMulTest, RefusesAConstantWithFewerBatches) {
  OneLayer<float> t(layer_id::kMatMul, {{2, 1, 3, 4}});
  t.Params<LayerMatMul>().order = 2;
  t.Params<LayerMatMul>().n = 2;
  // The inner extents agree, 3 x 4 times 4 x 2, so the single batch against the input's two is the
  // only mismatch that can cause the refusal.
  t.g.Own(t.layer, {.shape = {.b = 1, .c = 1, .h = 4, .w = 2}, .values = testing::Ramp(8, 1)});
  std::vector<Buffer<float>> out;
  EXPECT_EQ(t.Run({{2, 1, 3, 2}}, &out), kNnBadArgument);
}

}  // namespace
}  // namespace orvnn
