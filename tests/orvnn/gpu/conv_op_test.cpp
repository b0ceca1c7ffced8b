// The convolution operator over a network's records: padding pass into its planned block, then
// the main kernel, against a plain loop.
#include <cfloat>
#include <cstring>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

// Runs the 2-D convolution operator on hand-made records and checks it against direct sums.
// ConvOpTest binds a 3 x 3 layer with a padding of 1, which keeps the output at 11 x 9; one test
// runs it and the other changes the layer so that Init must fail. A separate test builds a
// depthwise layer whose kernel covers the whole padded input. In the running tests the order is
// pool, init, prepare, run, uninit, then release of the pool.
constexpr uint32_t kW = 11, kH = 9, kCin = 3, kCout = 5;
constexpr float kPadValue = 0.25f;

class ConvOpTest : public GpuTest {
 protected:
  // Makes the records but allocates no pool and uploads nothing; a test that runs the layer does
  // both itself. The tensors are members with initialisers, so they exist before this body binds
  // them.
  ConvOpTest() {
    NetArena* net = arena_.net();
    const uint32_t in = BindActivation(arena_, {1, kCin, kH, kW}, input_);
    const uint32_t out = BindActivation(arena_, {1, kCout, kH, kW}, output_);
    const uint32_t w = BindConstant(arena_, {kCout, kCin, 3, 3}, weights_);
    // One value per output channel, a plane each, as the weights keep a plane per output channel.
    const uint32_t b = BindConstant(arena_, {kCout, 1, 1, 1}, bias_);
    layer_ = MakeLayer(arena_, sizeof(LayerConvolution), {in}, {out}, {w, b});
    LayerConvolution& l = *At<LayerConvolution>(net, layer_);
    l.i32Group = 1;
    l.i32NumOutput = kCout;
    l.i32KernelH = l.i32KernelW = 3;
    l.i32StrideH = l.i32StrideW = l.i32DilationH = l.i32DilationW = 1;
    SetPads(l, {1, 1, 1, 1});
    l.fPadValue = kPadValue;
    l.i32PadType = 0;
    // Room for the padded input with its extents rounded up to 4: 13 x 11 x 3 becomes 16 x 12 x 4.
    PlanBlocks(arena_, {{AlignUp(kW + 2, 4), AlignUp(kH + 2, 4), AlignUp(kCin, 4), 20}});
    op_ = NetArenaAlloc(net, sizeof(OclConvOpEnv));
    OclConvOpEnv& r = *At<OclConvOpEnv>(net, op_);
    // Zero first, as the fields not set below, the kernels among them, must start empty.
    std::memset(&r, 0, sizeof r);
    r.block = 0;
    r.padding_flag = 1;
    // Together with the bound this limits results to 0 to 6, as the expected values are.
    r.activation = 1;
    r.bound = 6.0f;
    // Describes the padding pass's output by batch, channels and depth; width and height are left
    // at zero here.
    NetTensor padded{};
    padded.dims[kDimB] = 1;
    padded.dims[kDimC] = kCin;
    padded.dims[kDimD] = 1;
    StoreTensor(r.padded, padded);
  }

  testing::TestArena arena_;
  DeviceTensor input_{{kW, kH, kCin}, false};
  DeviceTensor output_{{kW, kH, kCout}, false};
  DeviceTensor weights_{{9, kCin, kCout}, false, true};
  DeviceTensor bias_{{1, 1, kCout}, false, true};
  uint32_t layer_ = 0, op_ = 0;
};

TEST_F(ConvOpTest, PadsWithTheLayersValueThenConvolvesAndRectifies) {
  NetArena* net = arena_.net();
  const std::vector<float> in = RandomValues(size_t(kW) * kH * kCin, 21, -2.0f, 2.0f);
  const std::vector<float> w = RandomValues(size_t(kCout) * kCin * 9, 22);
  const std::vector<float> b = RandomValues(kCout, 23);
  input_.Upload(in);
  weights_.Upload(w);
  bias_.Upload(b);
  // The padding pass writes into a block of this pool, so the pool comes before the operator's own
  // steps.
  ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
  ASSERT_EQ(OclConvInit(net, op_, layer_, 0), kNnOk);
  ASSERT_EQ(OclConvPrepare(net, op_, layer_), kNnOk);
  ASSERT_EQ(OclConvRun(net, op_, layer_), kNnOk);
  std::vector<float> want(size_t(kW) * kH * kCout);
  for (uint32_t o = 0; o < kCout; ++o)
    for (int y = 0; y < int(kH); ++y)
      for (int x = 0; x < int(kW); ++x) {
        double acc = b[o];
        for (uint32_t i = 0; i < kCin; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              // The 1 is the padding: output (0, 0) with tap (0, 0) reads (-1, -1), which takes
              // the pad value.
              const int sy = y + ky - 1, sx = x + kx - 1;
              const bool inside = sy >= 0 && sx >= 0 && sy < int(kH) && sx < int(kW);
              const double v = inside ? in[(i * kH + sy) * kW + sx] : kPadValue;
              acc += v * w[(o * kCin + i) * 9 + ky * 3 + kx];
            }
        // The limits apply to the finished sum, bias included, not to partial sums.
        want[(o * kH + y) * kW + x] = float(std::min(std::max(acc, 0.0), 6.0));
      }
  ExpectClose(output_.Download(), want, false);
  EXPECT_EQ(OclConvUninit(net, op_, layer_, 0), kNnOk);
  // The record lives on in the arena after Uninit, so its kernel must be cleared and not left
  // dangling.
  EXPECT_EQ(At<OclConvOpEnv>(net, op_)->main.kernel(), nullptr);
  GpuMemEnv_ReleasePool(net, net->header.mem_env);
}

TEST_F(ConvOpTest, AShapeOutsideTheLibraryFailsInitWithThree) {
  NetArena* net = arena_.net();
  struct Case {
    uint32_t kernel, pad_type;
  };
  // Both fields are written on every pass, so the second case goes back to a 3 x 3 kernel and
  // differs from the working layer in its pad type alone.
  for (const Case& c : {Case{6, 0}, Case{3, 2}}) {  // a 6 x 6 kernel; symmetric padding
    LayerConvolution& l = *At<LayerConvolution>(net, layer_);
    l.i32KernelH = l.i32KernelW = c.kernel;
    l.i32PadType = c.pad_type;
    // Both cases use the same record, so the second one also shows that a failed Init leaves it
    // fit for another.
    EXPECT_EQ(kOclConvDesc.init(net, op_, layer_, 0), kNnNoBackend) << c.kernel << c.pad_type;
    // What the failed Init made is taken back: the padding kernel of the 6 x 6 layer too.
    EXPECT_EQ(At<OclConvOpEnv>(net, op_)->padding.kernel(), nullptr);
    EXPECT_EQ(At<OclConvOpEnv>(net, op_)->main.kernel(), nullptr);
  }
}

// A depthwise kernel as large as the padded input: one value a channel, its weights re-laid
// into a plane a channel at Init; in float and half storage.
TEST_F(GpuTest, AFullCoverDepthwiseLayerSumsEachWholePlane) {
  // With a padding of 1 the 5 x 4 input becomes 7 x 6, exactly the kernel's size, so the kernel
  // has one position and the output is 1 x 1.
  constexpr uint32_t kW = 5, kH = 4, kC = 3, kKw = kW + 2, kKh = kH + 2;
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "half" : "float");
    testing::TestArena arena;
    NetArena* net = arena.net();
    DeviceTensor input({kW, kH, kC}, half), output({1, 1, kC}, half);
    // The given weights hold the 42 taps of a channel in a single row; Init turns them into a
    // plane a channel.
    DeviceTensor weights({kKw * kKh, 1, kC}, half, true), bias({1, 1, kC}, half, true);
    std::vector<float> x = RandomValues(size_t(kW) * kH * kC, 91);
    std::vector<float> w = RandomValues(size_t(kKw) * kKh * kC, 92);
    std::vector<float> b = RandomValues(kC, 93);
    for (auto* v : {&x, &w, &b})
      for (float& e : *v) e = Stored(e, half);
    input.Upload(x);
    weights.Upload(w);
    bias.Upload(b);
    const uint32_t type = half ? kTypeHalf : 20;
    const uint32_t in = BindActivation(arena, {1, kC, kH, kW}, input);
    const uint32_t out = BindActivation(arena, {1, kC, 1, 1}, output);
    const uint32_t wt = BindConstant(arena, {kC, 1, kKh, kKw}, weights);
    const uint32_t bt = BindConstant(arena, {kC, 1, 1, 1}, bias);
    for (uint32_t t : {in, out, wt, bt}) At<NetTensor>(net, t)->data_type = type;
    const uint32_t layer = MakeLayer(arena, sizeof(LayerConvolution), {in}, {out}, {wt, bt});
    LayerConvolution& l = *At<LayerConvolution>(net, layer);
    // As many groups as channels: each output channel reads just the input channel of the same
    // number.
    l.i32Group = kC;
    l.i32NumOutput = kC;
    l.i32KernelH = kKh;
    l.i32KernelW = kKw;
    l.i32StrideH = l.i32StrideW = l.i32DilationH = l.i32DilationW = 1;
    SetPads(l, {1, 1, 1, 1});
    l.fPadValue = kPadValue;
    PlanBlocks(arena, {{AlignUp(kKw, 4), AlignUp(kKh, 4), AlignUp(kC, 4), type}});
    const uint32_t op = NetArenaAlloc(net, sizeof(OclConvOpEnv));
    OclConvOpEnv& r = *At<OclConvOpEnv>(net, op);
    // Activation stays 0 in this record, so the expected sums below are not clamped.
    std::memset(&r, 0, sizeof r);
    r.block = 0;
    r.padding_flag = 1;
    NetTensor padded{};
    padded.data_type = type;
    padded.dims[kDimB] = padded.dims[kDimD] = 1;
    padded.dims[kDimC] = kC;
    StoreTensor(r.padded, padded);
    // The layer's memory now: Init replaces it.
    const OclData* given = weights.Release();
    ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
    ASSERT_EQ(OclConvInit(net, op, layer, 0), kNnOk);
    // A changed pointer shows that the tensor record itself now refers to the re-laid weights.
    EXPECT_NE(TensorData(At<NetTensor>(net, wt)), given);
    ASSERT_EQ(OclConvPrepare(net, op, layer), kNnOk);
    ASSERT_EQ(OclConvRun(net, op, layer), kNnOk);
    std::vector<float> want;
    for (uint32_t c = 0; c < kC; ++c) {
      double acc = b[c];
      for (uint32_t y = 0; y < kKh; ++y)
        for (uint32_t col = 0; col < kKw; ++col) {
          // y and col count in the padded plane, where the input occupies rows 1 to 4 and columns
          // 1 to 5. Both are unsigned, so the 1 is subtracted only after this check.
          const bool inside = y >= 1 && col >= 1 && y <= kH && col <= kW;
          const double v = inside ? x[(c * kH + y - 1) * kW + col - 1] : kPadValue;
          acc += double(w[c * kKw * kKh + y * kKw + col]) * v;
        }
      want.push_back(float(acc));
    }
    ExpectClose(output.Download(), want, half);
    EXPECT_EQ(OclConvUninit(net, op, layer, 0), kNnOk);
    GpuMemEnv_ReleasePool(net, net->header.mem_env);
    // Uninit leaves this memory with the tensor record, and no DeviceTensor owns it, so the test
    // deletes it.
    OclDataDelete(TensorData(At<NetTensor>(net, wt)));  // the re-laid weights
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
