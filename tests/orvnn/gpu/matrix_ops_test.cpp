// The inner product along each of its axes and the matrix product, over a network's records,
// against plain loops.
#include <algorithm>
#include <cstring>
#include <string>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "orvnn/gpu/ops/matrix_ops.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

// The expected sizes fit the largest power of two not above a quarter of the input size, held
// between 1 and 64: 255 / 4 = 63 gives 32, and 7 / 4 = 1 gives 1. The second argument lowers the
// result to the kernel's limit, and 0 sets no limit.
TEST(InnerProductGroup, FollowsTheInputSizeUpTo64AndTheKernelLimit) {
  EXPECT_EQ(InnerProductGroupSize(16, 0), 4u);
  EXPECT_EQ(InnerProductGroupSize(7, 0), 1u);
  EXPECT_EQ(InnerProductGroupSize(255, 0), 32u);
  EXPECT_EQ(InnerProductGroupSize(100000, 0), 64u);
  EXPECT_EQ(InnerProductGroupSize(100000, 16), 16u);
}

// Builds layers, tensors and operator records by hand in an arena and calls the operator's init,
// prepare, run and uninit itself. The parameter selects half storage when true.
class MatrixOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  uint32_t type() const { return GetParam() ? kTypeHalf : 20; }
  // Passes the random values through Stored first, so the plain loops start from the values as the
  // storage under test represents them. In half, the expectation would otherwise include the
  // rounding of the inputs.
  std::vector<float> Values(size_t n, uint32_t seed) {
    std::vector<float> v = RandomValues(n, seed);
    for (float& x : v) x = Stored(x, GetParam());
    return v;
  }
  // Sets the storage type on tensors that are already bound, since the Bind helpers do not write
  // it.
  void Type(testing::TestArena& arena, std::initializer_list<uint32_t> tensors) {
    for (uint32_t t : tensors) At<NetTensor>(arena.net(), t)->data_type = type();
  }
};

// The four extents differ from each other, so an exchanged axis changes the result or the shape.
constexpr uint32_t kW = 7, kH = 3, kC = 5, kOut = 6;

// Axis 0 sums all of C, H, W; 1 the channels at every (h, x); 2 the width at every (c, h).
TEST_P(MatrixOpTest, InnerProductSumsAlongItsAxis) {
  const bool half = GetParam();
  for (uint32_t axis : {0u, 1u, 2u}) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    testing::TestArena arena;
    NetArena* net = arena.net();
    // Output extents (W, H, C) and weight taps per input row.
    const Shape out_shape = axis == 0   ? Shape{1, 1, kOut}
                            : axis == 1 ? Shape{kW, kH, kOut}
                                        : Shape{kOut, kH, kC};
    // A plane of weights belongs to one output. Axis 0 has a row of 21 taps for each of the 5
    // input channels, axis 1 one tap per channel, and axis 2 a single row of 7 taps.
    const Shape w_shape = axis == 0   ? Shape{kW * kH, kC, kOut}
                          : axis == 1 ? Shape{1, kC, kOut}
                                      : Shape{kW, 1, kOut};
    DeviceTensor input({kW, kH, kC}, half), output(out_shape, half);
    DeviceTensor weights(w_shape, half, true), bias({1, 1, kOut}, half, true);
    const std::vector<float> x = Values(size_t(kW) * kH * kC, 51);
    const std::vector<float> w = Values(size_t(w_shape.w) * w_shape.h * kOut, 52);
    const std::vector<float> b = Values(kOut, 53);
    input.Upload(x);
    weights.Upload(w);
    bias.Upload(b);
    // DeviceTensor takes width, height, planes, while the network's tensor lists B, C, H, W, so
    // the same extents appear in reverse.
    const uint32_t in = BindActivation(arena, {1, kC, kH, kW}, input);
    const uint32_t out =
        BindActivation(arena, {1, out_shape.planes, out_shape.h, out_shape.w}, output);
    const uint32_t wt = BindConstant(arena, {kOut, w_shape.h, 1, w_shape.w}, weights);
    const uint32_t bt = BindConstant(arena, {kOut, 1, 1, 1}, bias);
    Type(arena, {in, out, wt, bt});
    // The weights come before the bias in the owned list, in the same order as for the convolution
    // of the network test.
    const uint32_t layer = MakeLayer(arena, sizeof(LayerInnerProduct), {in}, {out}, {wt, bt});
    const uint32_t op = NetArenaAlloc(net, sizeof(OclInnerProductOpEnv));
    OclInnerProductOpEnv& r = *At<OclInnerProductOpEnv>(net, op);
    // Clears the record, so fields that are not set below are zero.
    std::memset(&r, 0, sizeof r);
    r.axis = axis;
    r.activation = 1;
    // With activation 1 the results are held between 0 and 1.5, the same range as the clamp in the
    // loop below.
    r.bound = 1.5f;
    std::vector<float> want(size_t(out_shape.w) * out_shape.h * out_shape.planes);
    // Reads the dense input by channel, row and column: at(2, 1, 4) is x[(2 * 3 + 1) * 7 + 4] =
    // x[53].
    auto at = [&](uint32_t c, uint32_t y, uint32_t col) { return x[(c * kH + y) * kW + col]; };
    for (uint32_t p = 0; p < out_shape.planes; ++p)
      for (uint32_t y = 0; y < out_shape.h; ++y)
        for (uint32_t col = 0; col < out_shape.w; ++col) {
          // The output's number lies along the width for axis 2 and along the planes otherwise. It
          // selects both the bias and the weights.
          const uint32_t o = axis == 2 ? col : p;
          double acc = b[o];
          // Here i counts row and column together, as the taps of one channel form one row of 21.
          // For o = 1, c = 2, i = 10 the tap is w[7 * 21 + 10] = w[157], applied to row 1, column
          // 3 of channel 2.
          if (axis == 0) {
            for (uint32_t c = 0; c < kC; ++c)
              for (uint32_t i = 0; i < kH * kW; ++i)
                acc += double(w[(o * kC + c) * kH * kW + i]) * at(c, i / kW, i % kW);
          } else if (axis == 1) {
            for (uint32_t c = 0; c < kC; ++c) acc += double(w[o * kC + c]) * at(c, y, col);
          } else {
            // The plane and row of the output are those of the input; the sum replaces the width
            // alone.
            for (uint32_t i = 0; i < kW; ++i) acc += double(w[o * kW + i]) * at(p, y, i);
          }
          // The clamp follows the complete sum with its bias, and the value is rounded to float
          // once, at the end.
          want[(p * out_shape.h + y) * out_shape.w + col] = float(std::clamp(acc, 0.0, 1.5));
        }
    ASSERT_EQ(kOclInnerProductDesc.init(net, op, layer, 0), kNnOk);
    ASSERT_EQ(kOclInnerProductDesc.prepare(net, op, layer), kNnOk);
    // The local size is checked for axis 0 alone. The limit is asked from the prepared kernel, so
    // the expectation adapts to the device.
    if (axis == 0) {
      // 3 x 5 x 8 values.
      EXPECT_EQ(r.main.local[0], InnerProductGroupSize(120, OclKernelMaxWorkGroup(&r.main)));
    }
    ASSERT_EQ(kOclInnerProductDesc.run(net, op, layer), kNnOk);
    ExpectClose(output.Download(), want, half);
    EXPECT_EQ(kOclInnerProductDesc.uninit(net, op, layer, 0), kNnOk);
    // The record is reused after uninit with an axis outside the three above. Init refuses it, so
    // no prepare or uninit follows.
    r.axis = 3;  // no kernel
    EXPECT_EQ(kOclInnerProductDesc.init(net, op, layer, 0), kNnNoBackend);
  }
}

// Per batch and channel plane, out[h][n] = sum A[h][k] B[k][n] + bias[n]: both operands inputs
// (a bias given), and either operand a constant (no bias). A constant operand laid out as an
// activation is read in either memory; in image memory a 2-D constant image is refused.
TEST_P(MatrixOpTest, MatMulMultipliesEachPlane) {
  // Whether tensors live in image memory decides below if the constant layout is refused or must
  // compute.
  const bool half = GetParam(), images = OclRuntimeUsesBuffers() == 0;
  constexpr uint32_t kPlanes = 2, kRows = 3, kDepth = 5, kCols = 6;
  // Order 0 takes both operands as inputs, 1 has a constant A, and 2 a constant B.
  struct Case {
    uint32_t order;
    bool constant_image;  // the constant operand in a constant's own layout
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE("order " + std::to_string(c.order) +
                 (c.constant_image ? ", constant layout" : ""));
    testing::TestArena arena;
    NetArena* net = arena.net();
    const bool a_const = c.order == 1, b_const = c.order == 2;
    // The constant flag depends on the layout wanted, not on the operand's role: a constant
    // operand can still be laid out as an activation.
    DeviceTensor a({kDepth, kRows, kPlanes}, half, a_const && c.constant_image);
    DeviceTensor b({kCols, kDepth, kPlanes}, half, b_const && c.constant_image);
    DeviceTensor out({kCols, kRows, kPlanes}, half), bias({1, 1, kCols}, half, true);
    const std::vector<float> av = Values(size_t(kDepth) * kRows * kPlanes, 61);
    const std::vector<float> bv = Values(size_t(kCols) * kDepth * kPlanes, 62);
    const std::vector<float> biasv = Values(kCols, 63);
    a.Upload(av);
    b.Upload(bv);
    bias.Upload(biasv);
    // Picks the binding that matches the memory's layout; an activation also records its padded
    // extents.
    const auto bind = [&](std::initializer_list<uint32_t> dims, const DeviceTensor& t, bool own) {
      return own ? BindConstant(arena, dims, t) : BindActivation(arena, dims, t);
    };
    const uint32_t at = bind({1, kPlanes, kRows, kDepth}, a, a_const && c.constant_image);
    const uint32_t bt = bind({1, kPlanes, kDepth, kCols}, b, b_const && c.constant_image);
    const uint32_t ot = BindActivation(arena, {1, kPlanes, kRows, kCols}, out);
    const uint32_t biast = BindConstant(arena, {kCols, 1, 1, 1}, bias);
    Type(arena, {at, ot, bt, biast});
    // A constant operand moves from the inputs to the owned list, which then holds it in place of
    // the bias. The remaining input is B for order 1 and A for order 2.
    const uint32_t layer = c.order == 0
                               ? MakeLayer(arena, sizeof(LayerMatMul), {at, bt}, {ot}, {biast})
                           : a_const ? MakeLayer(arena, sizeof(LayerMatMul), {bt}, {ot}, {at})
                                     : MakeLayer(arena, sizeof(LayerMatMul), {at}, {ot}, {bt});
    // The operand order belongs to the layer, while the kernel selector used further down belongs
    // to the operator record.
    At<LayerMatMul>(net, layer)->order = c.order;
    const uint32_t op = NetArenaAlloc(net, sizeof(OclMatMulOpEnv));
    OclMatMulOpEnv& r = *At<OclMatMulOpEnv>(net, op);
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(kOclMatMulDesc.init(net, op, layer, 0), kNnOk);
    // Init has succeeded, so the refusal at prepare still needs its uninit. With buffers this case
    // goes on and must give the same product as the others.
    if (c.constant_image && images) {
      EXPECT_EQ(kOclMatMulDesc.prepare(net, op, layer), kNnBadArgument);
      EXPECT_EQ(kOclMatMulDesc.uninit(net, op, layer, 0), kNnOk);
      continue;
    }
    std::vector<float> want(size_t(kCols) * kRows * kPlanes);
    for (uint32_t p = 0; p < kPlanes; ++p)
      for (uint32_t h = 0; h < kRows; ++h)
        for (uint32_t n = 0; n < kCols; ++n) {
          // Order 0 is the one whose layer lists the bias.
          double acc = c.order == 0 ? biasv[n] : 0.0;
          // Columns of A meet rows of B within one plane. For p = 1, h = 2, k = 3, n = 4 the
          // factors are av[(3 + 2) * 5 + 3] = av[28] and bv[(5 + 3) * 6 + 4] = bv[52].
          for (uint32_t k = 0; k < kDepth; ++k)
            acc += double(av[(p * kRows + h) * kDepth + k]) * bv[(p * kDepth + k) * kCols + n];
          want[(p * kRows + h) * kCols + n] = float(acc);
        }
    ASSERT_EQ(kOclMatMulDesc.prepare(net, op, layer), kNnOk);
    ASSERT_EQ(kOclMatMulDesc.run(net, op, layer), kNnOk);
    ExpectClose(out.Download(), want, half);
    EXPECT_EQ(kOclMatMulDesc.uninit(net, op, layer, 0), kNnOk);
    // Another operand order is refused at Prepare; another selector has no kernel.
    At<LayerMatMul>(net, layer)->order = 3;
    ASSERT_EQ(kOclMatMulDesc.init(net, op, layer, 0), kNnOk);
    EXPECT_EQ(kOclMatMulDesc.prepare(net, op, layer), kNnBadArgument);
    EXPECT_EQ(kOclMatMulDesc.uninit(net, op, layer, 0), kNnOk);
    // The layer's order is still 3, which init accepted a moment ago, so this status is due to the
    // selector.
    r.selector = 1;
    EXPECT_EQ(kOclMatMulDesc.init(net, op, layer, 0), kNnNoBackend);
  }
}

// Runs the two fixture tests in both storages; the free group-size test above is independent of
// storage and runs once.
INSTANTIATE_TEST_SUITE_P(Storage, MatrixOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
