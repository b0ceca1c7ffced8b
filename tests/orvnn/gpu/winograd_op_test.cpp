// The Winograd convolution over a network's records: its four steps against a plain loop, with
// and without a padding pass, after the input shrinks, and its Init when the weight transform
// cannot run.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/winograd_op.h"
#include "platform/opencl_watch.h"

namespace orvnn::gpu::test {
namespace {

// The largest input; channels that fill no vector.
constexpr uint32_t kW = 11, kH = 9, kCin = 5, kCout = 6;
constexpr uint32_t kTiles = 3 * 3;
constexpr float kPadValue = 0.25f;

// Float storage meets the plain loop's 1e-4. Half networks keep the transformed weights in half
// (the weights' type), whose 11 bits reach the output through the output transform's factors,
// while the transformed tiles and the products stay in float blocks. Measured here with the
// points 0, +-2/3, +-3/2: 0.8 to 1.6 percent of max(1, |y|) at single outputs and about 0.2
// percent as the root mean square (with 0, 1, -1, 1/2, -2: 1.4 to 2.1 and 0.2 to 0.3; with
// half tiles and products too: 2.9 and 0.4). Half is therefore held to 2e-2 at any output and
// to 5e-3 as the root mean square, not to the 1e-2 of the direct kernels; a wrong tap, tile or
// border costs far more than either.
void ExpectWinogradClose(const std::vector<float>& got, const std::vector<float>& want, bool half) {
  if (!half) return ExpectClose(got, want, false);
  ASSERT_EQ(got.size(), want.size());
  double squares = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double scale = std::max(1.0, std::fabs(double{want[i]}));
    ASSERT_NEAR(got[i], want[i], 2e-2 * scale) << "at " << i;
    squares += std::pow((got[i] - want[i]) / scale, 2);
  }
  EXPECT_LE(std::sqrt(squares / double(got.size())), 5e-3);
}

struct Case {
  uint32_t pad;
  uint32_t activation;
  float bound;
};

class WinogradOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  void Build(const Case& s) {
    NetArena* net = arena_.net();
    const uint32_t ow = kW + 2 * s.pad - 2, oh = kH + 2 * s.pad - 2;
    in_ = BindActivation(arena_, {1, kCin, kH, kW}, input_);
    out_ = BindActivation(arena_, {1, kCout, oh, ow}, output_);
    const uint32_t w = BindConstant(arena_, {kCout, kCin, 3, 3}, weights_);
    const uint32_t b = BindConstant(arena_, {kCout, 1, 1, 1}, bias_);
    for (uint32_t t : {in_, out_, w, b}) At<NetTensor>(net, t)->data_type = type();
    layer_ = MakeLayer(arena_, sizeof(LayerConvolution), {in_}, {out_}, {w, b});
    LayerConvolution& l = *At<LayerConvolution>(net, layer_);
    l.i32Group = 1;
    l.i32NumOutput = kCout;
    l.i32KernelH = l.i32KernelW = 3;
    l.i32StrideH = l.i32StrideW = l.i32DilationH = l.i32DilationW = 1;
    SetPads(l, {s.pad, s.pad, s.pad, s.pad});
    l.fPadValue = kPadValue;
    // Blocks: the padded input (whole output tiles), the transformed input and the products
    // (float in half networks too).
    PlanBlocks(arena_, {{AlignUp(kW + 2 * s.pad + 1, 4), AlignUp(kH + 2 * s.pad + 3, 4), 8, type()},
                        {AlignUp(kCin, 4), AlignUp(kTiles, 4), 36, 20},
                        {AlignUp(kCout, 4), AlignUp(kTiles, 4), 36, 20}});
    op_ = NetArenaAlloc(net, sizeof(OclConvWinogradOpEnv));
    OclConvWinogradOpEnv& r = *At<OclConvWinogradOpEnv>(net, op_);
    std::memset(&r, 0, sizeof r);
    r.type_word = kOclConvWinogradRawId;
    r.padding_flag = s.pad != 0 ? 1 : 0;
    r.block = s.pad != 0 ? 0 : -1;
    r.transformed_block = 1;
    r.products_block = 2;
    r.activation = s.activation;
    r.bound = s.bound;
    NetTensor scratch{};
    scratch.data_type = type();
    scratch.dims[kDimB] = 1;
    scratch.dims[kDimC] = kCin;
    scratch.dims[kDimD] = 1;
    StoreTensor(r.padded, scratch);
    StoreTensor(r.transformed, scratch);
    StoreTensor(r.products, scratch);
  }

  void Check(const Case& s) {
    const bool half = GetParam();
    Build(s);
    NetArena* net = arena_.net();
    std::vector<float> in = RandomValues(size_t(kW) * kH * kCin, 31, -2.0f, 2.0f);
    std::vector<float> w = RandomValues(size_t(kCout) * kCin * 9, 32);
    std::vector<float> b = RandomValues(kCout, 33);
    for (auto* v : {&in, &w, &b})
      for (float& x : *v) x = Stored(x, half);
    weights_.Upload(w);
    bias_.Upload(b);
    ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
    ASSERT_EQ(kOclConvWinogradDesc.init(net, op_, layer_, 0), kNnOk);
    EXPECT_EQ(At<OclConvWinogradOpEnv>(net, op_)->steps[0].kernel(), nullptr);  // used up
    for (auto [h, wd] : {std::pair{kH, kW}, std::pair{6u, 7u}}) {
      SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(wd));
      // A smaller input keeps the strides of the largest; the rest of the memory is zero.
      std::vector<float> part, stored(in.size(), 0.0f);
      for (uint32_t c = 0; c < kCin; ++c)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < wd; ++x) {
            part.push_back(in[(c * kH + y) * kW + x]);
            stored[(c * kH + y) * kW + x] = part.back();
          }
      input_.Upload(stored);
      const uint32_t oh = h + 2 * s.pad - 2, ow = wd + 2 * s.pad - 2;
      Shape(in_, h, wd);
      Shape(out_, oh, ow);
      ASSERT_EQ(kOclConvWinogradDesc.prepare(net, op_, layer_), kNnOk);
      ASSERT_EQ(kOclConvWinogradDesc.run(net, op_, layer_), kNnOk);
      ExpectWinogradClose(Output(oh, ow), Plain(s, h, wd, part, w, b), half);
    }
    EXPECT_EQ(kOclConvWinogradDesc.uninit(net, op_, layer_, 0), kNnOk);
    EXPECT_EQ(LoadTensor(At<OclConvWinogradOpEnv>(net, op_)->weights).data, nullptr);
    GpuMemEnv_ReleasePool(net, net->header.mem_env);
  }

  uint32_t type() const { return GetParam() ? kTypeHalf : 20; }

  // The convolution of the first `h` x `w` input values, padded by `pad` with the layer's value.
  std::vector<float> Plain(const Case& s, uint32_t h, uint32_t w, const std::vector<float>& in,
                           const std::vector<float>& wt, const std::vector<float>& b) const {
    const int oh = int(h + 2 * s.pad) - 2, ow = int(w + 2 * s.pad) - 2;
    std::vector<float> out(size_t(kCout) * oh * ow);
    for (uint32_t o = 0; o < kCout; ++o)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          double acc = b[o];
          for (uint32_t i = 0; i < kCin; ++i)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx) {
                const int sy = y + ky - int(s.pad), sx = x + kx - int(s.pad);
                const bool inside = sy >= 0 && sx >= 0 && sy < int(h) && sx < int(w);
                const double v = inside ? in[(i * h + sy) * w + sx] : kPadValue;
                acc += v * wt[(o * kCin + i) * 9 + ky * 3 + kx];
              }
          if (s.activation == 1) acc = std::min(std::max(acc, 0.0), double(s.bound));
          out[(o * oh + y) * ow + x] = float(acc);
        }
    return out;
  }

  // The output's first `h` x `w` values of each channel.
  std::vector<float> Output(uint32_t h, uint32_t w) {
    const std::vector<float> all = output_.Download();
    std::vector<float> out;
    for (uint32_t c = 0; c < kCout; ++c)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out.push_back(all[(c * kH + y) * kW + x]);
    return out;
  }

  void Shape(uint32_t tensor, uint32_t h, uint32_t w) {
    NetTensor* t = At<NetTensor>(arena_.net(), tensor);
    t->dims[kDimH] = h;
    t->dims[kDimW] = w;
  }

  testing::TestArena arena_;
  DeviceTensor input_{{kW, kH, kCin}, GetParam()};
  DeviceTensor output_{{kW, kH, kCout}, GetParam()};
  DeviceTensor weights_{{9, kCin, kCout}, GetParam(), true};
  DeviceTensor bias_{{1, 1, kCout}, GetParam(), true};
  uint32_t in_ = 0, out_ = 0, layer_ = 0, op_ = 0;
};

TEST_P(WinogradOpTest, PaddedMatchesPlainLoopAlsoAfterTheInputShrinks) { Check({1, 1, 6.0f}); }

TEST_P(WinogradOpTest, UnpaddedMatchesPlainLoopAlsoAfterTheInputShrinks) { Check({0, 0, FLT_MAX}); }

// The transform runs once, at Init: an enqueue that fails there fails the layer with 7, and
// what Init made is taken back.
TEST_P(WinogradOpTest, InitFailsWithSevenWhenTheWeightTransformCannotRun) {
  Build({1, 0, FLT_MAX});
  NetArena* net = arena_.net();
  const auto before = dl::platform::LiveOpenClObjects();
  dl::platform::FailOpenClCall(dl::platform::ClEntry::clEnqueueNDRangeKernel, 1,
                               CL_OUT_OF_RESOURCES);
  EXPECT_EQ(kOclConvWinogradDesc.init(net, op_, layer_, 0), kNnNotReady);
  dl::platform::ClearOpenClFailures();
  const OclConvWinogradOpEnv& r = *At<OclConvWinogradOpEnv>(net, op_);
  for (const OclKernelHandle& step : r.steps) EXPECT_EQ(step.kernel(), nullptr);
  EXPECT_EQ(LoadTensor(r.weights).data, nullptr);
  // Programs stay in the runtime's cache; kernels and memory go.
  using dl::platform::ClObjectKind;
  const auto after = dl::platform::LiveOpenClObjects();
  EXPECT_EQ(after.of(ClObjectKind::kKernel), before.of(ClObjectKind::kKernel));
  EXPECT_EQ(after.of(ClObjectKind::kMemory), before.of(ClObjectKind::kMemory));
}

INSTANTIATE_TEST_SUITE_P(Storage, WinogradOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
