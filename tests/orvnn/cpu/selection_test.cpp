// The selection operators through the engine: equality selection, channel-maximum marks, the
// normalised selection, arg-max and the reductions, each against a plain loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

constexpr uint32_t kMaxSelectNormId = 0x19b, kEqualSelectId = 0x1cc, kMaxSelectId = 0x1cf;
constexpr uint32_t kArgMaxId = 0x341, kReductionId = 0xe8;

// Builds a network of one layer, binds dense buffers and returns the status of the run. Input and
// output element types may differ, and the caller states the output dims because y is sized from
// them.
template <class T, class U = T>
Status RunOne(uint32_t raw_id, const std::vector<Buffer<T>>& inputs, const Dims& out_dims,
              std::vector<U>* y,
              const std::function<void(writer::Graph&, uint32_t)>& configure = {},
              uint32_t out_type = testing::TypeOf<U>()) {
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (const auto& b : inputs) refs.push_back(g.AddInput(b.dims.Shape(), testing::TypeOf<T>()));
  const uint32_t l = g.AddLayer(raw_id, refs);
  g.SetTensorType(g.Output(l), out_type);
  // Runs after the output type is set and before the network is built from the graph, so
  // parameters and owned tensors set here take effect.
  if (configure) configure(g, l);
  g.MarkOutput(g.Output(l));
  CpuNet n(g);
  // A mutable copy whose buffers are bound by address, so it has to outlive the forward call.
  std::vector<Buffer<T>> ins = inputs;
  for (uint32_t i = 0; i < ins.size(); ++i) {
    const Dims& d = ins[i].dims;
    const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
    OrvNN_SetInputDataType(n.net(), i, testing::TypeOf<T>());
    OrvNN_SetInputShape(n.net(), i, dims);
    OrvNN_SetInputBuffer(n.net(), i, ins[i].v.data());
  }
  // Sized before its address is bound, since assigning may move the storage. Starting from zeros
  // also clears what an earlier call left in y.
  y->assign(out_dims.Count(), U{});
  OrvNN_SetOutputDataType(n.net(), 0, out_type);
  OrvNN_SetOutputBuffer(n.net(), 0, y->data());
  return OrvNN_Forward(n.net(), nullptr);
}

TEST(SelectionTest, EqualSelectKeepsTheFirstInputsBits) {
  const Dims d = {1, 1, 1, 4};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> y;
  // The four pairs are equal, unequal, NaN against NaN, and zeros of opposite sign. NaN never
  // equals itself, so the third yields 0, while the zeros do compare equal.
  ASSERT_EQ(RunOne<float>(kEqualSelectId, {{d, {1, 2, nan, -0.0f}}, {d, {1, 3, nan, 0.0f}}}, d, &y),
            kNnOk);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], 0.0f);
  // Only the sign bit shows that the first input's -0.0 was kept, because a value comparison
  // accepts either zero.
  EXPECT_TRUE(std::signbit(y[3]));
}

TEST(SelectionTest, MaxSelectMarksEveryMaximum) {
  const Dims d = {2, 3, 2, 3};
  std::vector<float> x = testing::Ramp(d.Count(), 5, -2.0f, 2.0f);
  // Planes hold 6 values, so indices 0 and 6 are the same position in channels 0 and 1; both must
  // be marked.
  x[0] = x[6] = 9.0f;  // a tie at position 0 of batch 0
  std::vector<float> y;
  ASSERT_EQ(RunOne<float>(kMaxSelectId, {{d, x}}, d, &y), kNnOk);
  std::vector<uint8_t> q = testing::Bytes(d.Count(), 6), qy;
  // A tie of all three channels at position 1 of batch 0, so each of them must be marked.
  q[1] = q[7] = q[13] = 200;
  ASSERT_EQ(RunOne<uint8_t>(kMaxSelectId, {{d, q}}, d, &qy), kNnOk);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t j = 0; j < 6; ++j) {
      float m = -1e30f;
      uint8_t qm = 0;
      for (uint32_t c = 0; c < 3; ++c) {
        m = std::max(m, x[(b * 3 + c) * 6 + j]);
        qm = std::max(qm, q[(b * 3 + c) * 6 + j]);
      }
      for (uint32_t c = 0; c < 3; ++c) {
        const size_t at = (b * 3 + c) * 6 + j;
        // A mark is 1 in float and 255 in 8 bits, and every other element is 0.
        ASSERT_EQ(y[at], x[at] == m ? 1.0f : 0.0f) << at;
        ASSERT_EQ(qy[at], q[at] == qm ? 255 : 0) << at;
      }
    }
}

TEST(SelectionTest, MaxSelectNormAgainstDoublePrecision) {
  const Dims d = {1, 2, 1, 5};  // four positions by the refined reciprocal, one exact
  const std::vector<float> x = {2, 1, 3, 0.5f, 2, 4, 1, 1, 2, 8};
  for (float threshold : {0.25f, 0.5f}) {
    std::vector<float> y;
    ASSERT_EQ(RunOne<float>(kMaxSelectNormId, {{d, x}}, d, &y,
                            [&](writer::Graph& g, uint32_t l) {
                              g.Params<LayerMaxSelectNorm>(l).threshold = threshold;
                            }),
              kNnOk);
    for (uint32_t j = 0; j < 5; ++j) {
      const double m = std::max(x[j], x[5 + j]);
      double t[2], s = 0;
      for (uint32_t c = 0; c < 2; ++c) {
        // Each value is divided by its position's maximum, values at or below the threshold are
        // dropped, and the rest are scaled to sum to 1. At position 0 the ratios are 0.5 and 1:
        // threshold 0.25 gives 1/3 and 2/3, while 0.5 drops the first and gives 0 and 1.
        t[c] = x[c * 5 + j] / m;
        if (t[c] <= threshold) t[c] = 0;
        s += t[c];
      }
      // The sum cannot be zero, since the maximum's own ratio is 1 and both thresholds are below
      // that.
      for (uint32_t c = 0; c < 2; ++c)
        ASSERT_NEAR(y[c * 5 + j], t[c] / s, j < 4 ? 2e-5 : 1e-7) << threshold << " " << j;
    }
  }
}

// The per-position planes live in the workspace the plan gives the record: nothing is allocated
// and nothing outside the tensors and that workspace is written.
TEST(SelectionTest, MaximaPlanesInTheWorkspace) {
  for (uint32_t id : {kMaxSelectId, kMaxSelectNormId}) {
    SCOPED_TRACE(id);
    const Dims d = {2, 3, 5, 7};
    writer::Graph g;
    g.MarkOutput(g.Output(g.AddLayer(id, {g.AddInput(d.Shape())})));
    CpuNet n(g);
    std::vector<Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 9)}}, outs = {{d, {}}};
    testing::Bind(n, ins, outs);
    const uint32_t layer = n.OutputTensor().producer;
    // The plain selection needs the bytes of one helper, the normalised one two planes of equal
    // size.
    const uint32_t bytes = id == kMaxSelectId ? MaxSelectWorkspaceBytes(n.net(), layer)
                                              : 2 * MaxSelectNormPlaneBytes(n.net(), layer);
    // One float for each of the 5 * 7 positions at least. This also rules out 0, which
    // RunInsideWorkMemory would take as a request to use the size stored in the record.
    ASSERT_GE(bytes, 35u * sizeof(float));
    const testing::RunMemory run = testing::RunInsideWorkMemory(n, bytes);
    ASSERT_EQ(run.status, kNnOk);
    EXPECT_EQ(run.allocations, 0);
  }
}

TEST(SelectionTest, ArgMaxTakesTheFirstMaximum) {
  const float inf = std::numeric_limits<float>::infinity();
  const Dims d = {1, 2, 2, 4};
  const std::vector<float> x = {3, 7, 7, 1, -inf, -inf, -inf, -inf, 0, 0, 5, 0, 1, 2, 3, 9};
  std::vector<float> y;
  ASSERT_EQ(
      RunOne<float>(kArgMaxId, {{d, x}}, {1, 2, 2, 1}, &y,
                    [](writer::Graph& g, uint32_t l) { g.Params<LayerArgMax>(l).axis_code = 3; }),
      kNnOk);
  // Along the width, the tie of 7s in the first row yields the earlier index 1, and a row of
  // nothing but negative infinities yields 0, so the search must not depend on finding a value
  // above some finite start.
  EXPECT_EQ(y, (std::vector<float>{1, 0, 2, 3}));
  std::vector<int32_t> k;
  // The extra parentheses keep the macro from splitting its arguments at the comma in the template
  // list.
  ASSERT_EQ((RunOne<float, int32_t>(
                kArgMaxId, {{d, x}}, {1, 1, 2, 4}, &k,
                [](writer::Graph& g, uint32_t l) { g.Params<LayerArgMax>(l).axis_code = 1; },
                dtype::kInt32)),
            kNnOk);
  // Along the channels, the first row is larger in channel 0 at all four positions and the second
  // row in channel 1, where channel 0 is negative infinity.
  EXPECT_EQ(k, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  ASSERT_EQ(
      RunOne<float>(kArgMaxId, {{d, x}}, {1, 2, 1, 4}, &y,
                    [](writer::Graph& g, uint32_t l) { g.Params<LayerArgMax>(l).axis_code = 7; }),
      kNnNotSupported);
}

TEST(ReductionTest, ChannelsAndPlanesAgainstPlainSums) {
  const Dims d = {2, 3, 3, 3};  // planes of 9: groups of four and of eight, then tails
  const std::vector<float> x = testing::Ramp(d.Count(), 17);
  const auto reduce = [](uint32_t op, uint32_t c, uint32_t h, uint32_t w) {
    // Captures by value because the returned function outlives the parameters of the call that
    // made it.
    return [=](writer::Graph& g, uint32_t l) {
      auto& p = g.Params<LayerReduction>(l);
      p.operation = op;
      p.reduce[1] = c, p.reduce[2] = h, p.reduce[3] = w;
    };
  };
  // The operations are 0 for the mean, 1 for the sum and 5 for the maximum, as the expected values
  // below show.
  for (uint32_t op : {0u, 1u, 5u}) {
    SCOPED_TRACE(op);
    std::vector<float> y;
    ASSERT_EQ(RunOne<float>(kReductionId, {{d, x}}, {2, 1, 3, 3}, &y, reduce(op, 1, 0, 0)), kNnOk);
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t q = 0; q < 9; ++q) {
        double s = 0, m = -1e300;
        for (uint32_t c = 0; c < 3; ++c) {
          s += x[(b * 3 + c) * 9 + q];
          m = std::max(m, double{x[(b * 3 + c) * 9 + q]});
        }
        const double want = op == 5 ? m : op == 1 ? s : s / 3;
        ASSERT_NEAR(y[b * 9 + q], want, 1e-6) << q;
      }
    if (op == 5) continue;
    // Reducing height and width together leaves one value for each of the 2 * 3 planes.
    ASSERT_EQ(RunOne<float>(kReductionId, {{d, x}}, {2, 3, 1, 1}, &y, reduce(op, 0, 1, 1)), kNnOk);
    for (uint32_t p = 0; p < 6; ++p) {
      double s = 0;
      for (uint32_t q = 0; q < 9; ++q) s += x[p * 9 + q];
      ASSERT_NEAR(y[p], op == 1 ? s : s / 9, 1e-5) << p;
    }
  }
  // 8-bit mean, rounded half up: (n + 2 S) / 2n.
  const Dims q = {1, 2, 1, 2};
  std::vector<uint8_t> qy;
  ASSERT_EQ(
      RunOne<uint8_t>(kReductionId, {{q, {1, 2, 1, 1}}}, {1, 2, 1, 1}, &qy, reduce(0, 0, 1, 1)),
      kNnOk);
  // Channel 0 holds 1 and 2, so (2 + 2 * 3) / 4 = 2, the mean 1.5 rounded up; channel 1 holds two
  // ones, and (2 + 2 * 2) / 4 = 1 after integer division.
  EXPECT_EQ(qy, (std::vector<uint8_t>{2, 1}));
  std::vector<float> y;
  // Reducing the height without the width is refused, even though the output dims given here would
  // fit it.
  EXPECT_EQ(RunOne<float>(kReductionId, {{d, x}}, {2, 3, 1, 3}, &y, reduce(0, 0, 1, 0)),
            kNnBadArgument);
}

}  // namespace
}  // namespace orvnn
