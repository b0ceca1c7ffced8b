// Permute, transpose, flatten and reshape through the engine: each output against its index
// formula, and every permutation undone by its inverse.
#include <gtest/gtest.h>

#include <functional>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

// Runs networks of one or two reordering layers on dense NCHW values and compares the results with
// positions worked out here from the coordinates. Permute, Transpose and the reshape helper return
// callbacks that add one layer to a graph; RunChain gives each callback the previous layer's
// output, marks the last one and runs the engine. Extent, Permuted and Index supply the expected
// extents and flat positions. Inputs come from fixed seeds, so a mismatch repeats from run to run.
uint32_t Extent(const Dims& d, uint32_t axis) {
  const uint32_t e[4] = {d.b, d.c, d.h, d.w};
  return e[axis];
}
// Output axis k takes the extent of input axis p[k]: {2, 3, 4, 5} under {0, 2, 3, 1} becomes {2,
// 4, 5, 3}. Four entries are read, so a five-entry transpose order can be passed too.
Dims Permuted(const Dims& d, const uint32_t p[4]) {
  return {Extent(d, p[0]), Extent(d, p[1]), Extent(d, p[2]), Extent(d, p[3])};
}
// Row-major position, widened to size_t before the first product. In {2, 3, 4, 5} the coordinate
// (1, 2, 3, 4) gives ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119, the last of 120 elements.
size_t Index(const Dims& d, const uint32_t i[4]) {
  return ((size_t{i[0]} * d.c + i[1]) * d.h + i[2]) * d.w + i[3];
}

// A network of one reordering layer, then optionally a second one over its output.
template <class T>
Status RunChain(
    const Dims& in_dims,
    const std::vector<std::function<uint32_t(writer::Graph&, writer::TensorRef)>>& layers,
    const Dims& out_dims, const std::vector<T>& in, std::vector<T>* out) {
  writer::Graph g;
  writer::TensorRef t = g.AddInput(in_dims.Shape(), testing::TypeOf<T>());
  for (const auto& add : layers) t = g.Output(add(g, t));
  g.MarkOutput(t);
  CpuNet n(g);
  // Bind sizes the output buffer from out_dims and passes the engine no output shape, so out_dims
  // must describe what the last layer really produces.
  std::vector<Buffer<T>> ins = {{in_dims, in}}, outs = {{out_dims, {}}};
  const Status s = testing::Forward(n, ins, outs);
  *out = outs[0].v;
  return s;
}

auto Permute(const uint32_t order[4], uint32_t count) {
  // The capture copies the pointer, not the four values, so the caller's array must outlive the
  // callback.
  return [=](writer::Graph& g, writer::TensorRef x) {
    const uint32_t l = g.AddLayer(layer_id::kPermute, {x});
    auto& p = g.Params<LayerPermute>(l);
    std::copy(order, order + 4, p.order);
    p.order_count = count;
    return l;
  };
}
auto Transpose(const uint32_t perm[5]) {
  return [=](writer::Graph& g, writer::TensorRef x) {
    const uint32_t l = g.AddLayer(layer_id::kTranspose, {x});
    // All five entries are copied, although the formulas here use four; the four-axis orders carry
    // 0 in the fifth.
    std::copy(perm, perm + 5, g.Params<LayerTranspose>(l).perm);
    return l;
  };
}

TEST(PermuteTest, EveryOrderFollowsItsFormulaAndItsInverseUndoesIt) {
  const Dims in = {2, 3, 4, 5};
  const std::vector<float> x = testing::Ramp(in.Count(), 3);
  const uint32_t orders[][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3},
                                {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[1] * 100 + order[2] * 10 + order[3]);
    const Dims o = Permuted(in, order);
    uint32_t inverse[4];
    // For {0, 2, 3, 1} this fills {0, 3, 1, 2}: input axis 2 went to output position 1, so
    // position 2 of the inverse is 1.
    for (uint32_t i = 0; i < 4; ++i) inverse[order[i]] = i;
    for (bool eight_bit : {false, true}) {
      std::vector<float> y;
      if (eight_bit) {
        const std::vector<uint8_t> q = testing::Bytes(in.Count(), 5);
        std::vector<uint8_t> qy, back;
        ASSERT_EQ(RunChain<uint8_t>(in, {Permute(order, 4)}, o, q, &qy), kNnOk);
        // Bytes are compared through the round trip: the second layer has to restore the input's
        // extents as well as its values.
        ASSERT_EQ(RunChain<uint8_t>(in, {Permute(order, 4), Permute(inverse, 4)}, in, q, &back),
                  kNnOk);
        EXPECT_EQ(back, q);
        continue;
      }
      ASSERT_EQ(RunChain<float>(in, {Permute(order, 4)}, o, x, &y), kNnOk);
      uint32_t i[4];
      for (i[0] = 0; i[0] < in.b; ++i[0])
        for (i[1] = 0; i[1] < in.c; ++i[1])
          for (i[2] = 0; i[2] < in.h; ++i[2])
            for (i[3] = 0; i[3] < in.w; ++i[3]) {
              // Under {0, 2, 3, 1} the input element (1, 2, 3, 4) is expected at output coordinate
              // (1, 3, 4, 2).
              const uint32_t to[4] = {i[order[0]], i[order[1]], i[order[2]], i[order[3]]};
              ASSERT_EQ(y[Index(o, to)], x[Index(in, i)]);
            }
      std::vector<float> back;
      ASSERT_EQ(RunChain<float>(in, {Permute(order, 4), Permute(inverse, 4)}, in, x, &back), kNnOk);
      EXPECT_EQ(back, x);
    }
  }
  std::vector<float> y;
  // An order that moves the batch axis is refused even here, where batch and channel are both 1
  // and no value would change place.
  const uint32_t batch_first[4] = {1, 0, 2, 3};
  EXPECT_EQ(RunChain<float>({1, 1, 4, 5}, {Permute(batch_first, 4)}, {1, 1, 4, 5},
                            testing::Ramp(20, 1), &y),
            kNnNotSupported);
}

TEST(TransposeTest, FourAxesAndTheTwoSwaps) {
  const Dims in = {2, 3, 4, 5};
  const std::vector<float> x = testing::Ramp(in.Count(), 4);
  // The first two orders keep the batch in place, the third swaps it with the channel and the last
  // reverses all four axes.
  const uint32_t perms[][5] = {{0, 2, 3, 1, 0}, {0, 3, 1, 2, 0}, {1, 0, 2, 3, 0}, {3, 2, 1, 0, 0}};
  for (const auto& perm : perms) {
    const Dims o = Permuted(in, perm);
    std::vector<float> y;
    ASSERT_EQ(RunChain<float>(in, {Transpose(perm)}, o, x, &y), kNnOk);
    uint32_t i[4];
    for (i[0] = 0; i[0] < in.b; ++i[0])
      for (i[1] = 0; i[1] < in.c; ++i[1])
        for (i[2] = 0; i[2] < in.h; ++i[2])
          for (i[3] = 0; i[3] < in.w; ++i[3]) {
            const uint32_t to[4] = {i[perm[0]], i[perm[1]], i[perm[2]], i[perm[3]]};
            ASSERT_EQ(y[Index(o, to)], x[Index(in, i)]);
          }
  }
  std::vector<float> y;
  // This order moves the fifth axis, which is reported as a bad argument, not as unsupported like
  // the batch move in Permute.
  const uint32_t other[5] = {0, 1, 3, 4, 2};
  EXPECT_EQ(RunChain<float>(in, {Transpose(other)}, in, x, &y), kNnBadArgument);
}

TEST(ReshapeTest, FlattenAndReshapeKeepTheDenseOrder) {
  const Dims in = {2, 3, 5, 5};  // planes of 25 padded to 28
  const std::vector<float> x = testing::Ramp(in.Count(), 6);
  std::vector<float> y;
  ASSERT_EQ(RunChain<float>(in, {[](writer::Graph& g, writer::TensorRef t) {
                              return g.AddLayer(layer_id::kFlatten, {t});
                            }},
                            {2, 75, 1, 1}, x, &y),
            kNnOk);
  EXPECT_EQ(y, x);
  const auto reshape = [](uint32_t c, uint32_t h, uint32_t w, uint32_t order) {
    return [=](writer::Graph& g, writer::TensorRef t) {
      const uint32_t l = g.AddLayer(layer_id::kReshape, {t});
      auto& p = g.Params<LayerReshape>(l);
      // A batch of 0 is written while the expected outputs keep the input's batch of 2; c * h * w
      // stays at 75 in each use.
      p.b = 0, p.c = c, p.h = h, p.w = w, p.order = order;
      return l;
    };
  };
  ASSERT_EQ(RunChain<float>(in, {reshape(5, 3, 5, 0)}, {2, 5, 3, 5}, x, &y), kNnOk);
  EXPECT_EQ(y, x);
  // Channel last: value (b, c, h, w) of the input is dense NHWC element ((b H + h) W + w) C + c,
  // and the output's element (b, c', h', w') reads NHWC element (b H'W' + h'W' + w') C' + c'.
  const Dims o = {2, 15, 1, 5};
  ASSERT_EQ(RunChain<float>(in, {reshape(15, 1, 5, 4)}, o, x, &y), kNnOk);
  for (uint32_t b = 0; b < o.b; ++b)
    for (uint32_t c = 0; c < o.c; ++c)
      for (uint32_t w = 0; w < o.w; ++w) {
        // o.h is 1, so its coordinate drops out. For b = 0, c = 7, w = 2, m is 2 * 15 + 7 = 37,
        // which splits into input channel 1, column 2 and row 2 of batch 0.
        size_t m = (size_t{b} * o.h * o.w + w) * o.c + c;
        const uint32_t ic = m % in.c, iw = (m / in.c) % in.w, ih = (m / in.c / in.w) % in.h;
        const uint32_t at[4] = {static_cast<uint32_t>(m / (in.c * in.h * in.w)), ic, ih, iw};
        const uint32_t to[4] = {b, c, 0, w};
        ASSERT_EQ(y[Index(o, to)], x[Index(in, at)]);
      }
  std::vector<uint8_t> q = testing::Bytes(in.Count(), 2), qy;
  // The second reshape returns to 3 x 5 x 5, so the bytes must come back unchanged after passing
  // through an intermediate shape with a different plane size.
  ASSERT_EQ(RunChain<uint8_t>(in, {reshape(1, 15, 5, 0), reshape(3, 5, 5, 0)}, in, q, &qy), kNnOk);
  EXPECT_EQ(qy, q);
}

}  // namespace
}  // namespace orvnn
