// The activation operators over a network's records, against plain loops.
#include <cmath>
#include <cstring>
#include <functional>

#include "net_records.h"
#include "orvnn/gpu/ops/activation_ops.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu::test {
namespace {

// Runs activation operators on a 7x5x3 tensor and compares the downloaded result with the same
// formula computed on the host. A case supplies two layer words, one record word and optional
// per-channel tensors; the fixture places them in the network arena and drives the operator from
// init to uninit. The parameter selects half or float storage for the whole run, so tensors, input
// values and the comparison must all follow it.
constexpr uint32_t kW = 7, kH = 5, kC = 3;
constexpr uint32_t kLayerBytes = 48;  // the layer record and its first parameter words

// Copies the bit pattern, not the value: 2.0f becomes 0x40000000, since layer and record words are
// plain integers.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

class ActivationOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A failed step skips the later ones, yet uninit runs regardless, and the first failing status
  // is what the caller gets.
  Status RunOp(const OpEnvDesc& desc, uint32_t layer, uint32_t record_word = 0) {
    NetArena* net = arena_.net();
    const uint32_t op = NetArenaAlloc(net, desc.object_size);
    std::memset(At<uint8_t>(net, op), 0, desc.object_size);
    // Must come after the memset, which would wipe it, and before init, so that all three steps
    // see it.
    At<OclSingleKernelOpEnv>(net, op)->words[0] = record_word;
    Status s = desc.init(net, op, layer, 0);
    if (s == kNnOk) s = desc.prepare(net, op, layer);
    if (s == kNnOk) s = desc.run(net, op, layer);
    EXPECT_EQ(desc.uninit(net, op, layer, 0), kNnOk);
    return s;
  }
  // The two words end at byte 40, inside the 48 that kLayerBytes reserves; a smaller record would
  // be overrun.
  void SetWords(uint32_t layer, uint32_t w32, uint32_t w36) {
    std::memcpy(At<uint8_t>(arena_.net(), layer) + 32, &w32, 4);
    std::memcpy(At<uint8_t>(arena_.net(), layer) + 36, &w36, 4);
  }
  // The tensor in the test's storage: its type picks the kernel's precision.
  uint32_t Typed(uint32_t t) {
    At<NetTensor>(arena_.net(), t)->data_type = half_ ? kTypeHalf : dtype::kFloat32;
    return t;
  }
  // The caller holds the storage through keep, which has to outlive the run that reads the bound
  // tensor.
  uint32_t Vector(const std::vector<float>& v, std::unique_ptr<DeviceTensor>* keep) {
    *keep = std::make_unique<DeviceTensor>(Shape{1, 1, kC}, half_, true);
    (*keep)->Upload(v);
    return Typed(BindConstant(arena_, {kC, 1, 1, 1}, **keep));
  }

  // Declared before values_, whose initialiser reads it; members initialise in declaration order.
  const bool half_ = GetParam();
  testing::TestArena arena_;
  std::vector<float> values_ = [this] {
    std::vector<float> v = RandomValues(size_t(kW) * kH * kC, 61, -3.0f, 3.0f);
    // Rounds the inputs to what the storage can hold, so the expected values start from the
    // numbers the kernel reads.
    for (float& x : v) x = Stored(x, half_);
    return v;
  }();
};

TEST_P(ActivationOpTest, EachClassFollowsItsFormula) {
  // Slopes and bounds differ by channel, so a mixed-up channel shows: for x = -2, relu gives -0.2
  // in channel 0 and -1 in channel 2.
  const std::vector<float> slopes = {0.1f, 0.25f, 0.5f}, upper = {1.0f, 2.0f, 0.5f},
                           lower = {-1.0f, -0.5f, 0.0f};
  using Fn = std::function<double(double, uint32_t)>;
  struct Case {
    const char* what;
    const OpEnvDesc* desc;
    uint32_t w32, w36, record;
    int owned;  // 1 slopes, 2 bounds
    Fn f;
  };
  const Case kCases[] = {
      {"relu", &kOclReluDesc, 0, 0, 0, 1,
       [&](double x, uint32_t c) { return x > 0 ? x : x * slopes[c]; }},
      {"relu capped", &kOclReluDesc, 0, 0, Bits(2.0f), 1,
       [&](double x, uint32_t c) { return std::min(x > 0 ? x : x * slopes[c], 2.0); }},
      {"sigmoid", &kOclSigmoidDesc, 0, 0, 0, 0,
       [](double x, uint32_t) { return 1 / (1 + std::exp(-x)); }},
      {"tanh", &kOclTanHDesc, 0, 0, 0, 0, [](double x, uint32_t) { return std::tanh(x); }},
      {"softplus", &kOclSoftPlusDesc, 0, 0, 0, 0,
       [](double x, uint32_t) { return std::log1p(std::exp(x)); }},
      {"elu", &kOclEluDesc, Bits(0.7f), 0, 0, 0,
       [](double x, uint32_t) { return x > 0 ? x : 0.7 * std::expm1(x); }},
      {"clamp", &kOclClampDesc, 0, 0, 0, 2,
       [&](double x, uint32_t c) {
         return std::max(std::min(x, double(upper[c])), double(lower[c]));
       }},
      {"abs", &kOclMathFunctionDesc, 0, 0, 0, 0, [](double x, uint32_t) { return std::fabs(x); }},
      {"square", &kOclMathFunctionDesc, 4, 0, 0, 0, [](double x, uint32_t) { return x * x; }},
      {"power", &kOclMathFunctionDesc, 5, Bits(3.0f), 0, 0,
       [](double x, uint32_t) { return x * x * x; }},
      // Code 6 runs as code 5 with the exponent -1, whatever parameter it comes with.
      {"reciprocal", &kOclMathFunctionDesc, 6, Bits(9.0f), 0, 0,
       [](double x, uint32_t) { return 1 / x; }},
      {"scale", &kOclMathFunctionDesc, 7, Bits(1.5f), 0, 0,
       [](double x, uint32_t) { return 1.5 * x; }},
  };
  DeviceTensor in({kW, kH, kC}, half_);
  in.Upload(values_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DeviceTensor out({kW, kH, kC}, half_);
    std::unique_ptr<DeviceTensor> a, b;
    std::vector<uint32_t> owned;
    if (c.owned == 1) owned = {Vector(slopes, &a)};
    // Upper comes first, then lower.
    if (c.owned == 2) owned = {Vector(upper, &a), Vector(lower, &b)};
    const uint32_t t_in = Typed(BindActivation(arena_, {1, kC, kH, kW}, in));
    const uint32_t t_out = Typed(BindActivation(arena_, {1, kC, kH, kW}, out));
    const uint32_t layer = MakeLayer(arena_, kLayerBytes, {t_in}, {t_out}, owned);
    SetWords(layer, c.w32, c.w36);
    ASSERT_EQ(RunOp(*c.desc, layer, c.record), kNnOk);
    std::vector<float> want(values_.size());
    // Values lie plane by plane, 35 to a channel: index 40 gives 40 / 35 = 1, the second channel.
    for (size_t i = 0; i < want.size(); ++i)
      want[i] = float(c.f(values_[i], uint32_t(i / (kW * kH))));
    ExpectClose(out.Download(), want, half_);
  }
}

TEST_P(ActivationOpTest, AnEmptyOutputIsRefusedAtPrepare) {
  DeviceTensor in({kW, kH, kC}, half_), out({kW, kH, kC}, half_);
  // Only the bound shape has zero channels; the device tensor behind it is full-sized, so the
  // refusal must come from the shape.
  const uint32_t layer =
      MakeLayer(arena_, kLayerBytes, {Typed(BindActivation(arena_, {1, kC, kH, kW}, in))},
                {Typed(BindActivation(arena_, {1, 0, kH, kW}, out))}, {});
  EXPECT_EQ(RunOp(kOclSigmoidDesc, layer), kNnBadArgument);
}

INSTANTIATE_TEST_SUITE_P(Storage, ActivationOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
