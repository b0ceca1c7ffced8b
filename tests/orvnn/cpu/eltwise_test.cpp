// The element-wise operator through the engine: float results against a plain loop in double
// precision (broadcasts, tails, batches, the fused activation), 8-bit results against integer
// loops in both arithmetic forms, and the run's memory: workspace or heap by format number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_env.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

// act comes last and defaults to 0, no activation, so a case can leave it out.
struct FloatCase {
  const char* name;
  uint32_t op;
  std::vector<Dims> inputs;
  uint32_t act = 0;
};

// Input i's value at output position (b, c, h, w): 1x1 inputs hold one value per channel,
// inputs with fewer channels repeat each channel over C / C_i output channels.
double At(const Buffer<float>& x, uint32_t channels, uint32_t b, uint32_t c, uint32_t h,
          uint32_t w) {
  const Dims& d = x.dims;
  // With 2 input channels and 4 output channels the divisor is 2: outputs 0 and 1 read channel 0,
  // outputs 2 and 3 read channel 1. The input's channel count must divide the output's.
  const uint32_t xc = c / (channels / d.c);
  // Both sides must be 1. A 1x6 input also has height 1, but its columns are real positions and
  // must not collapse to the first.
  const bool one = d.h == 1 && d.w == 1;
  return x.v[((size_t{b} * d.c + xc) * d.h + (one ? 0 : h)) * d.w + (one ? 0 : w)];
}

// Code 1 cuts off negatives, 2 clips to 0..6, and 3 scales values that are not positive by the
// slope; any other code passes the value through.
double Activate(double v, uint32_t act, double slope) {
  switch (act) {
    case 1:
      return std::max(v, 0.0);
    case 2:
      return std::clamp(v, 0.0, 6.0);
    case 3:
      return v > 0 ? v : slope * v;
    default:
      return v;
  }
}

// Folds the inputs from left to right and applies the activation once, to the final value. Results
// are appended in batch, channel, row, column order, so they line up with the output buffer by
// index.
std::vector<double> PlainEltwise(const FloatCase& k, const std::vector<Buffer<float>>& in,
                                 const Dims& out, const std::vector<float>& slopes) {
  std::vector<double> y;
  for (uint32_t b = 0; b < out.b; ++b)
    for (uint32_t c = 0; c < out.c; ++c)
      for (uint32_t h = 0; h < out.h; ++h)
        for (uint32_t w = 0; w < out.w; ++w) {
          double v = At(in[0], out.c, b, c, h, w);
          for (size_t i = 1; i < in.size(); ++i) {
            const double x = At(in[i], out.c, b, c, h, w);
            // The last branch serves both product codes, kProduct and kProduct3.
            v = k.op == eltwise_op::kSum   ? v + x
                : k.op == eltwise_op::kMax ? std::max(v, x)
                                           : v * x;
          }
          y.push_back(Activate(v, k.act, slopes.empty() ? 0.0 : slopes[c]));
        }
  return y;
}

// The broadcast output shape is the maximum along each axis. The first input's shape would not do:
// {1, 2, 1, 1} with {1, 2, 3, 3} must give {1, 2, 3, 3}.
Dims Largest(const std::vector<Dims>& d) {
  Dims m{0, 0, 0, 0};
  for (const Dims& x : d)
    m = {std::max(m.b, x.b), std::max(m.c, x.c), std::max(m.h, x.h), std::max(m.w, x.w)};
  return m;
}

TEST(EltwiseFloatTest, MatchesPlainLoops) {
  // The cases differ in operation, number of inputs, activation and broadcast form. Odd widths
  // such as 5, 7 and 9 leave elements over after any even grouping, and a 1x1 input appears both
  // first and second.
  const FloatCase cases[] = {
      {"sum, tails, two batches", eltwise_op::kSum, {{2, 3, 5, 7}, {2, 3, 5, 7}}},
      {"sum of three, leaky", eltwise_op::kSum, {{1, 2, 1, 9}, {1, 2, 1, 9}, {1, 2, 1, 9}}, 3},
      {"product", eltwise_op::kProduct, {{1, 3, 4, 4}, {1, 3, 4, 4}}, 1},
      {"product, operation 3", eltwise_op::kProduct3, {{2, 2, 3, 3}, {2, 2, 3, 3}, {2, 2, 3, 3}}},
      {"maximum of three, clip", eltwise_op::kMax, {{1, 2, 3, 5}, {1, 2, 3, 5}, {1, 2, 3, 5}}, 2},
      {"product with 1x1", eltwise_op::kProduct, {{2, 3, 5, 5}, {2, 3, 1, 1}}},
      {"product, output 1x1", eltwise_op::kProduct, {{1, 3, 1, 1}, {1, 3, 1, 1}}},
      {"sum with 1x1 over a row", eltwise_op::kSum, {{1, 2, 1, 6}, {1, 2, 1, 1}}},
      {"sum, 1x1 first", eltwise_op::kSum, {{1, 2, 1, 1}, {1, 2, 3, 3}, {1, 2, 3, 3}}},
      {"channels 1 and 4", eltwise_op::kProduct, {{1, 1, 2, 3}, {1, 4, 2, 3}}},
      {"channels 2 and 4", eltwise_op::kProduct, {{2, 2, 3, 2}, {2, 4, 3, 2}}},
  };
  for (const FloatCase& k : cases) {
    SCOPED_TRACE(k.name);
    writer::Graph g;
    std::vector<writer::TensorRef> refs;
    std::vector<Buffer<float>> in;
    for (size_t i = 0; i < k.inputs.size(); ++i) {
      refs.push_back(g.AddInput(k.inputs[i].Shape()));
      in.push_back({k.inputs[i], testing::Ramp(k.inputs[i].Count(), static_cast<uint32_t>(i))});
    }
    const Dims out_dims = Largest(k.inputs);
    const uint32_t layer = g.AddLayer(layer_id::kEltwise, refs);
    g.Params<LayerEltwise>(layer).operation = k.op;
    g.Params<LayerEltwise>(layer).act_type = k.act;
    g.Params<LayerEltwise>(layer).multipliers[0] = 12345;  // the float path ignores them
    std::vector<float> slopes;
    if (k.act == 3) {
      // Slopes 0.1, 0.2 and so on differ by channel, so a slope taken from the wrong channel
      // changes the result.
      for (uint32_t c = 0; c < out_dims.c; ++c) slopes.push_back(0.1f * static_cast<float>(c + 1));
      g.Own(layer, {.shape = {.w = out_dims.c}, .values = slopes});
    }
    g.MarkOutput(g.Output(layer));
    CpuNet n(g);
    std::vector<Buffer<float>> out = {{out_dims, {}}};
    ASSERT_EQ(testing::Forward(n, in, out), kNnOk);
    const std::vector<double> want = PlainEltwise(k, in, out_dims, slopes);
    ASSERT_EQ(out[0].v.size(), want.size());
    // The tolerance is absolute up to a magnitude of 1 and relative above it, since the rounding
    // error of a float grows with its value.
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(out[0].v[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << i;
  }
}

// Two kinds of refusal are told apart: an operation or element type the operator does not offer
// gives kNnNotSupported, while an unknown activation or shapes that do not fit give
// kNnBadArgument.
TEST(EltwiseFloatTest, RefusalsAreStatuses) {
  struct Case {
    const char* name;
    uint32_t op, act;
    std::vector<Dims> inputs;
    uint32_t type;
    Status want;
  };
  const Case cases[] = {
      {"operation 4", 4, 0, {{1, 2, 2, 2}, {1, 2, 2, 2}}, dtype::kFloat32, kNnNotSupported},
      {"activation 5",
       eltwise_op::kSum,
       5,
       {{1, 2, 2, 2}, {1, 2, 2, 2}},
       dtype::kFloat32,
       kNnBadArgument},
      {"maximum with 1x1",
       eltwise_op::kMax,
       0,
       {{1, 2, 2, 2}, {1, 2, 1, 1}},
       dtype::kFloat32,
       kNnBadArgument},
      {"rows that differ",
       eltwise_op::kSum,
       0,
       {{1, 2, 3, 2}, {1, 2, 2, 2}},
       dtype::kFloat32,
       kNnBadArgument},
      {"16-bit",
       eltwise_op::kSum,
       0,
       {{1, 2, 2, 2}, {1, 2, 2, 2}},
       dtype::kUint16,
       kNnNotSupported},
      {"maximum of 8-bit",
       eltwise_op::kMax,
       0,
       {{1, 2, 2, 2}, {1, 2, 2, 2}},
       dtype::kUint8,
       kNnNotSupported},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    writer::Graph g;
    std::vector<writer::TensorRef> refs;
    for (const Dims& d : k.inputs) refs.push_back(g.AddInput(d.Shape(), k.type));
    const uint32_t layer = g.AddLayer(layer_id::kEltwise, refs);
    g.Params<LayerEltwise>(layer).operation = k.op;
    g.Params<LayerEltwise>(layer).act_type = k.act;
    g.MarkOutput(g.Output(layer));
    CpuNet n(g);
    // Types and shapes are set through the public calls because the element type changes from case
    // to case, while the Buffer helpers fix it at compile time.
    for (uint32_t i = 0; i < k.inputs.size(); ++i) {
      const Dims& d = k.inputs[i];
      const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
      OrvNN_SetInputDataType(n.net(), i, k.type);
      OrvNN_SetInputShape(n.net(), i, dims);
    }
    // 64 floats per input are plenty for each case, the largest input having 12 elements. The
    // storage is just bytes here, whatever type the case declares.
    std::vector<float> storage(64 * k.inputs.size());
    for (uint32_t i = 0; i < k.inputs.size(); ++i)
      OrvNN_SetInputBuffer(n.net(), i, storage.data() + 64 * i);
    std::vector<float> out(64);
    OrvNN_SetOutputDataType(n.net(), 0, k.type);
    OrvNN_SetOutputBuffer(n.net(), 0, out.data());
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), k.want);
  }
}

// The 8-bit results, from the stored values, zero points and multipliers.
struct QuantCase {
  const char* name;
  uint32_t op;
  std::vector<Dims> inputs;
  std::vector<int32_t> zero;  // per input, then the output's
  // A sum has one multiplier per input, a product a single one for the whole result.
  std::vector<int32_t> m;
  // The multipliers are fixed-point numbers: the real factor is m / 2^shift, so 1 << 21 with shift
  // 22 is 0.5.
  uint32_t shift;
  // Selects the arithmetic form and where the run's memory comes from.
  uint32_t format;
};

int64_t Clamp255(int64_t v) { return std::clamp<int64_t>(v, 0, 255); }
// Adding half the divisor first rounds to nearest, with halves going up: 5 by 1 bit gives 6 >> 1 =
// 3, and -5 gives -4 >> 1 = -2. Shift 0 needs its own branch, as s - 1 would wrap to a huge shift
// count.
int64_t RoundShift(int64_t v, uint32_t s) {
  return s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s;
}

// Like At but without repeating channels, so 8-bit cases need the same channel count in all
// inputs.
int64_t QuantAt(const Buffer<uint8_t>& x, uint32_t b, uint32_t c, uint32_t h, uint32_t w) {
  const Dims& d = x.dims;
  const bool one = d.h == 1 && d.w == 1;
  return x.v[((size_t{b} * d.c + c) * d.h + (one ? 0 : h)) * d.w + (one ? 0 : w)];
}

std::vector<uint8_t> PlainQuant(const QuantCase& k, const std::vector<Buffer<uint8_t>>& in,
                                const Dims& out) {
  const bool product = k.op != eltwise_op::kSum;
  const size_t n = in.size();
  // The entry after the last input's is the output's zero point.
  const int32_t zo = k.zero[n];
  std::vector<uint8_t> y;
  for (uint32_t b = 0; b < out.b; ++b)
    for (uint32_t c = 0; c < out.c; ++c)
      for (uint32_t h = 0; h < out.h; ++h)
        for (uint32_t w = 0; w < out.w; ++w) {
          std::vector<int64_t> d(n), q(n);
          for (size_t i = 0; i < n; ++i) {
            q[i] = QuantAt(in[i], b, c, h, w);
            d[i] = q[i] - k.zero[i];
          }
          // Floats are used only for three or more inputs up to format 282. Two inputs take the
          // integer path in any format.
          if (n >= 3 && k.format <= 282) {
            const float scale = std::ldexp(1.0f, static_cast<int>(k.shift));
            // A product starts from its single scaled multiplier, a sum from zero.
            float f = product ? static_cast<float>(k.m[0]) / scale : 0.0f;
            for (size_t i = 0; i < n; ++i) {
              const float e = static_cast<float>(q[i]) - static_cast<float>(k.zero[i]);
              // Kept in single precision and in this order of operations, because the bytes are
              // compared exactly and a different rounding could move a value across a step.
              f = product ? f * e : f + static_cast<float>(k.m[i]) / scale * e;
            }
            // Adding 0.5 before truncating rounds to nearest. The clamp must precede the cast,
            // since converting a float outside the range of uint8_t is undefined: 200 above zero
            // point 128 is 328.5 and becomes 255.
            y.push_back(static_cast<uint8_t>(
                std::trunc(std::clamp(f + (static_cast<float>(zo) + 0.5f), 0.0f, 255.0f))));
            continue;
          }
          // 64 bits are needed: a multiplier of 1 << 21 times two differences of 100 is about
          // 2.1e10, beyond 32 bits.
          int64_t a = product ? k.m[0] : 0;
          for (size_t i = 0; i < n; ++i) a = product ? a * d[i] : a + k.m[i] * d[i];
          // The zero point is added after the shift and the clamp comes last. In the first case
          // below the factors are 0.5 and 0.75: stored 138 and 104 are 10 and 4 above their zero
          // points, giving 5 + 3 = 8 and a result of 128.
          y.push_back(static_cast<uint8_t>(Clamp255(RoundShift(a, k.shift) + zo)));
        }
  return y;
}

// The plan's tensors and the operator's workspace: the only work bytes a run may change.
TEST(EltwiseQuantTest, MatchesIntegerLoopsInEveryForm) {
  const Dims full = {2, 3, 3, 5};  // rows of 5 padded to 8
  // The three sums of three share their numbers and differ only in format, which isolates the
  // boundaries: 283 computes in integers, 282 in floats, and 44 in floats with heap memory.
  // Multiplier -1 with shift 0 is a plain difference, which goes below zero and tests the lower
  // clamp.
  const QuantCase cases[] = {
      {"sum of two", eltwise_op::kSum, {full, full}, {128, 100, 120}, {1 << 21, 3 << 20}, 22, 283},
      {"sum, shift 0", eltwise_op::kSum, {full, full}, {10, 20, 0}, {1, -1}, 0, 283},
      {"product of two", eltwise_op::kProduct, {full, full}, {128, 128, 128}, {1 << 16}, 22, 283},
      {"product with 1x1",
       eltwise_op::kProduct,
       {full, {2, 3, 1, 1}},
       {128, 126, 5},
       {1 << 21},
       22,
       283},
      {"1x1 first", eltwise_op::kProduct3, {{2, 3, 1, 1}, full}, {126, 128, 5}, {1 << 21}, 22, 283},
      {"sum of three, integers",
       eltwise_op::kSum,
       {full, full, full},
       {128, 100, 90, 128},
       {1 << 20, 1 << 21, -(1 << 20)},
       22,
       283},
      {"sum of three, floats",
       eltwise_op::kSum,
       {full, full, full},
       {128, 100, 90, 128},
       {1 << 20, 1 << 21, -(1 << 20)},
       22,
       282},
      {"sum of three, heap",
       eltwise_op::kSum,
       {full, full, full},
       {128, 100, 90, 128},
       {1 << 20, 1 << 21, -(1 << 20)},
       22,
       44},
      {"product of three with 1x1",
       eltwise_op::kProduct,
       {full, {2, 3, 1, 1}, full},
       {128, 127, 130, 64},
       {1 << 8},
       22,
       283},
      {"product of three, floats",
       eltwise_op::kProduct,
       {full, full, full},
       {128, 127, 130, 64},
       {1 << 8},
       22,
       45},
  };
  for (const QuantCase& k : cases) {
    SCOPED_TRACE(k.name);
    writer::Graph g;
    std::vector<writer::TensorRef> refs;
    std::vector<Buffer<uint8_t>> in;
    for (size_t i = 0; i < k.inputs.size(); ++i) {
      refs.push_back(g.AddInput(k.inputs[i].Shape(), dtype::kUint8));
      // The scale is the same everywhere and does not enter the expected values: the multipliers
      // set below are not zero, so the writer does not derive its own.
      g.SetTensorType(refs.back(), dtype::kUint8, 0.05f, k.zero[i]);
      in.push_back({k.inputs[i], testing::Bytes(k.inputs[i].Count(), static_cast<uint32_t>(i))});
    }
    const uint32_t layer = g.AddLayer(layer_id::kEltwise, refs);
    auto& p = g.Params<LayerEltwise>(layer);
    p.operation = k.op;
    p.shift = k.shift;
    std::copy(k.m.begin(), k.m.end(), p.multipliers);
    g.SetTensorType(g.Output(layer), dtype::kUint8, 0.05f, k.zero[k.inputs.size()]);
    g.MarkOutput(g.Output(layer));
    CpuNet n(g, {.format_number = k.format});
    // Every work byte starts as a canary; a run may change only its tensors and workspace.
    std::fill(n.work().begin(), n.work().end(), testing::kCanary);
    std::vector<Buffer<uint8_t>> out = {{Largest(k.inputs), {}}};
    testing::Bind(n, in, out);
    testing::AllocationCount::Start();
    // The status is stored and checked only after the counter has stopped, so that nothing the
    // check does is counted.
    const Status status = OrvNN_Forward(n.net(), nullptr);
    const int allocations = testing::AllocationCount::Stop();
    ASSERT_EQ(status, kNnOk);
    if (testing::AllocationCount::Counted()) {
      // One heap allocation is expected for three or more inputs before format 45, and none
      // otherwise.
      EXPECT_EQ(allocations, k.inputs.size() >= 3 && k.format < 45 ? 1 : 0);
    }
    EXPECT_EQ(out[0].v, PlainQuant(k, in, out[0].dims));

    // Collects what the run may write or was given: the inputs, the output and, if there is one,
    // the workspace. All other work bytes must still hold the canary.
    std::vector<testing::Range> ranges;
    for (uint32_t i = 0; i < k.inputs.size(); ++i) {
      const NetTensor& t = n.InputTensor(i);
      ranges.push_back({static_cast<const uint8_t*>(t.data), CpuByteSize(t)});
    }
    const NetTensor& y = n.OutputTensor();
    ranges.push_back({static_cast<const uint8_t*>(y.data), CpuByteSize(y)});
    // The record is reached from the output tensor: its producer names the layer, and the layer's
    // op_env locates the record.
    const auto* record = At<OpEnvWorkspace>(n.net(), LayerAt(n.net(), y.producer)->op_env);
    if (record->workspace_size != 0)
      ranges.push_back({OpEnvWorkspacePtr(n.net(), LayerAt(n.net(), y.producer)->op_env),
                        record->workspace_size});
    // The counterpart of the allocation check: from format 45 on the same runs reserve workspace,
    // and two-input runs need neither.
    EXPECT_EQ(record->workspace_size != 0, k.inputs.size() >= 3 && k.format >= 45);
    testing::ExpectCanaryOutside(n.work(), ranges);
  }
}

// The writer derives the 8-bit multipliers from the scales when the record leaves them 0.
TEST(EltwiseQuantTest, WriterFillsMultipliersFromScales) {
  writer::Graph g;
  const Dims d = {1, 1, 1, 4};
  const auto a = g.AddInput(d.Shape(), dtype::kUint8), b = g.AddInput(d.Shape(), dtype::kUint8);
  g.SetTensorType(a, dtype::kUint8, 0.5f, 0);
  g.SetTensorType(b, dtype::kUint8, 0.25f, 0);
  const uint32_t layer = g.AddLayer(layer_id::kEltwise, {a, b});
  // Only the operation is set; multipliers and shift stay as the new record has them, which is
  // what makes the writer compute them.
  g.Params<LayerEltwise>(layer).operation = eltwise_op::kSum;
  g.SetTensorType(g.Output(layer), dtype::kUint8, 1.0f, 3);
  g.MarkOutput(g.Output(layer));
  CpuNet n(g);
  // Real values 0.5 qa + 0.25 qb, in steps of 1 above zero point 3.
  std::vector<Buffer<uint8_t>> in = {{d, {0, 2, 4, 100}}, {d, {0, 2, 6, 200}}};
  std::vector<Buffer<uint8_t>> out = {{d, {}}};
  ASSERT_EQ(testing::Forward(n, in, out), kNnOk);
  // The second element is 1 + 0.5 = 1.5 above zero point 3, so 4.5 becomes 5; the third is 2 + 1.5
  // = 3.5, so 6.5 becomes 7. Rounding halves to even would give 4 and 6. The last is 50 + 50 + 3 =
  // 103.
  EXPECT_EQ(out[0].v, (std::vector<uint8_t>{3, 5, 7, 103}));
}

}  // namespace
}  // namespace orvnn
