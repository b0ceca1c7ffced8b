// The convolutions of five-dimensional tensors over a network's records: every shape of the
// library, and one through the constant 3-D padding pass, against a plain loop; a padding kind
// or a Winograd step the library lacks fails Init with 3.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/conv3d_op.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/winograd_op.h"

namespace orvnn::gpu::test {
namespace {

// Builds a 3-D convolution layer and its operator record by hand in a test arena, runs it through
// the descriptor's init, prepare, run and uninit, and compares the result with a seven-level loop.
// Device tensors have three extents, so depth is folded into the planes: channel i at depth d is
// plane i * kD + d. The fixture's Build makes the records for one Case, and the tests then upload
// data or alter fields to provoke a failure. A padded case also needs the memory pool, allocated
// before init and released after uninit.
constexpr uint32_t kW = 7, kH = 6, kD = 5, kCin = 3, kCout = 5;

struct Case {
  uint32_t kernel, stride, dilation;
  uint32_t pad = 0;  // on every side, by the constant padding pass
};

// Neither zero nor one, so a padding pass that ignored the layer's value would change the border
// results.
constexpr float kPadValue = 0.5f;

class Conv3DOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A layer of `c` over the input, its record and its output extents (W, H, D).
  void Build(const Case& c) {
    NetArena* net = arena_.net();
    // Input cells covered by the dilated kernel: kernel 3 with dilation 2 spans 5. The extents
    // below are unsigned, so the span must not exceed a padded input extent; here 5 just fits kD
    // and gives an output of 3 x 2 x 1.
    const uint32_t span = (c.kernel - 1) * c.dilation + 1;
    ow_ = (kW + 2 * c.pad - span) / c.stride + 1, oh_ = (kH + 2 * c.pad - span) / c.stride + 1;
    od_ = (kD + 2 * c.pad - span) / c.stride + 1;
    output_ = std::make_unique<DeviceTensor>(Shape{ow_, oh_, kCout * od_}, GetParam());
    // One row holds all taps of a kernel for one input channel, and one plane holds the rows of
    // one output channel.
    weights_ = std::make_unique<DeviceTensor>(Shape{c.kernel * c.kernel * c.kernel, kCin, kCout},
                                              GetParam(), true);
    const uint32_t in = BindActivation(arena_, {1, kCin, kH, kW}, input_);
    const uint32_t out = BindActivation(arena_, {1, kCout, oh_, ow_}, *output_);
    const uint32_t w = BindConstant(arena_, {kCout, kCin, c.kernel, c.kernel}, *weights_);
    const uint32_t b = BindConstant(arena_, {kCout, 1, 1, 1}, bias_);
    // The bindings above take four extents, so depth is written into the records afterwards.
    At<NetTensor>(net, in)->dims[kDimD] = kD;
    At<NetTensor>(net, out)->dims[kDimD] = od_;
    for (uint32_t t : {in, out, w, b})
      At<NetTensor>(net, t)->data_type = GetParam() ? kTypeHalf : 20;
    layer_ = MakeLayer(arena_, sizeof(LayerOp57), {in}, {out}, {w, b});
    LayerOp57& l = *At<LayerOp57>(net, layer_);
    l.group = 1;
    l.num_output = kCout;
    l.kernel_d = l.kernel_h = l.kernel_w = c.kernel;
    l.stride_d = l.stride_h = l.stride_w = c.stride;
    l.dilation_d = l.dilation_h = l.dilation_w = c.dilation;
    l.pad_before_w = l.pad_after_w = l.pad_before_h = l.pad_after_h = c.pad;
    l.pad_before_d = l.pad_after_d = c.pad;
    l.pad_value = std::bit_cast<uint32_t>(kPadValue);
    op_ = NetArenaAlloc(net, sizeof(OclConvWinogradOpEnv));  // room for either record
    // The zeros matter: padding_flag stays 0 for a case without padding, and the kernels start out
    // null.
    std::memset(At<uint8_t>(net, op_), 0, sizeof(OclConvWinogradOpEnv));
    if (c.pad != 0) {
      const uint32_t type = GetParam() ? kTypeHalf : 20;
      // For pad 1 the padded input is 9 x 8 with 3 * 7 = 21 planes, which rounds up to a block of
      // 12 x 8 x 24.
      PlanBlocks(arena_, {{AlignUp(kW + 2 * c.pad, 4), AlignUp(kH + 2 * c.pad, 4),
                           AlignUp(kCin * (kD + 2 * c.pad), 4), type}});
      OclConv3DOpEnv& r = *At<OclConv3DOpEnv>(net, op_);
      r.padding_flag = 1;
      // Index of the single block planned above.
      r.block = 0;
      NetTensor padded{};
      padded.data_type = type;
      padded.dims[kDimB] = 1;
      padded.dims[kDimC] = kCin;
      StoreTensor(r.padded, padded);
    }
    // Rectify and limit to 2, which the plain loop repeats with its clamp.
    At<OclConv3DOpEnv>(net, op_)->activation = 1;
    At<OclConv3DOpEnv>(net, op_)->bound = 2.0f;
  }

  testing::TestArena arena_;
  DeviceTensor input_{{kW, kH, kCin* kD}, GetParam()};
  DeviceTensor bias_{{1, 1, kCout}, GetParam(), true};
  std::unique_ptr<DeviceTensor> output_, weights_;
  uint32_t ow_ = 0, oh_ = 0, od_ = 0, layer_ = 0, op_ = 0;
};

TEST_P(Conv3DOpTest, EveryShapeMatchesPlainLoop) {
  const bool half = GetParam();
  for (const Case& c :
       {Case{1, 2, 1}, Case{3, 1, 1}, Case{3, 1, 2}, Case{3, 2, 1}, Case{3, 1, 1, 1}}) {
    SCOPED_TRACE("k" + std::to_string(c.kernel) + " s" + std::to_string(c.stride) + " d" +
                 std::to_string(c.dilation) + " p" + std::to_string(c.pad));
    // A fresh arena for each case, since Build binds the tensors and makes the layer anew; input_
    // and bias_ keep their memory and are bound again.
    arena_ = testing::TestArena();
    Build(c);
    NetArena* net = arena_.net();
    const uint32_t taps = c.kernel * c.kernel * c.kernel;
    std::vector<float> x = RandomValues(size_t(kW) * kH * kD * kCin, 71);
    std::vector<float> w = RandomValues(size_t(taps) * kCin * kCout, 72, -0.5f, 0.5f);
    std::vector<float> b = RandomValues(kCout, 73);
    // The loop must start from the values as the tensors store them, or half storage would add its
    // rounding error to the comparison.
    for (auto* v : {&x, &w, &b})
      for (float& e : *v) e = Stored(e, half);
    input_.Upload(x);
    weights_->Upload(w);
    bias_.Upload(b);
    std::vector<float> want(size_t(ow_) * oh_ * od_ * kCout);
    for (uint32_t o = 0; o < kCout; ++o)
      for (uint32_t d = 0; d < od_; ++d)
        for (uint32_t y = 0; y < oh_; ++y)
          for (uint32_t col = 0; col < ow_; ++col) {
            double acc = b[o];
            for (uint32_t i = 0; i < kCin; ++i)
              for (uint32_t t = 0; t < taps; ++t) {
                // Taps run along x first, then y, then z: with kernel 3, tap 14 is kz = 1, ky = 1,
                // kx = 2.
                const uint32_t kz = t / (c.kernel * c.kernel), ky = t / c.kernel % c.kernel;
                const uint32_t kx = t % c.kernel;
                // Signed, because a padded case starts outside the input: d = 0, kz = 0 and pad 1
                // give -1.
                const int sz = int(d * c.stride + kz * c.dilation) - int(c.pad);
                const int sy = int(y * c.stride + ky * c.dilation) - int(c.pad);
                const int sx = int(col * c.stride + kx * c.dilation) - int(c.pad);
                const bool inside =
                    sz >= 0 && sy >= 0 && sx >= 0 && sz < int(kD) && sy < int(kH) && sx < int(kW);
                // The index is formed only for a position inside, so a negative coordinate never
                // reaches it.
                const double v = inside ? x[((i * kD + sz) * kH + sy) * kW + sx] : kPadValue;
                acc += double(w[(o * kCin + i) * taps + t]) * v;
              }
            want[((o * od_ + d) * oh_ + y) * ow_ + col] = float(std::clamp(acc, 0.0, 2.0));
          }
    // Only the padded case planned a block; its memory must exist before init.
    if (c.pad != 0) {
      ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
    }
    ASSERT_EQ(kOclConv3DDesc.init(net, op_, layer_, 0), kNnOk);
    ASSERT_EQ(kOclConv3DDesc.prepare(net, op_, layer_), kNnOk);
    ASSERT_EQ(kOclConv3DDesc.run(net, op_, layer_), kNnOk);
    ExpectClose(output_->Download(), want, half);
    EXPECT_EQ(kOclConv3DDesc.uninit(net, op_, layer_, 0), kNnOk);
    if (c.pad != 0) GpuMemEnv_ReleasePool(net, net->header.mem_env);
  }
}

TEST_P(Conv3DOpTest, WhatTheLibraryLacksFailsInitWithThree) {
  // No padding, so no block is planned and no pool is needed.
  Build({3, 1, 1});
  NetArena* net = arena_.net();
  // A symmetric 3-D padding; a kernel shape not held; any 3-D Winograd layer.
  OclConv3DOpEnv& r = *At<OclConv3DOpEnv>(net, op_);
  r.padding_flag = 1;
  At<LayerOp57>(net, layer_)->pad_type = 2;
  EXPECT_EQ(kOclConv3DDesc.init(net, op_, layer_, 0), kNnNoBackend);
  // Turns padding off again, so that the next failure comes from the 5 x 3 x 3 kernel; pad_type
  // itself stays 2.
  r.padding_flag = 0;
  At<LayerOp57>(net, layer_)->kernel_d = 5;
  EXPECT_EQ(kOclConv3DDesc.init(net, op_, layer_, 0), kNnNoBackend);
  // A failed Init leaves no kernel behind, so the record can go straight into the next attempt
  // without uninit.
  EXPECT_EQ(r.main.kernel(), nullptr);
  // Takes the same record, which is why Build reserves room for the larger of the two types.
  EXPECT_EQ(kOclConv3DWinogradDesc.init(net, op_, layer_, 0), kNnNoBackend);
}

INSTANTIATE_TEST_SUITE_P(Storage, Conv3DOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
