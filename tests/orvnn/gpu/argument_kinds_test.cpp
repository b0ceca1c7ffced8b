// Every kernel of the shaped families that the library holds (convolution in two and three
// dimensions, group and depthwise convolution, deconvolution, pooling), created and bound by its
// operator's own Init and Prepare in this process's memory kind. The fixture refuses a memory
// argument whose kind is not the one the kernel declares, so a wrong binding fails here for
// every shape, also for those that no network or other test runs.
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "op_case_harness.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ops/conv3d_op.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/deconv_op.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/pool_op.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kChannels = 4, kSide = 16;

// A layer word at the offset of a record's field.
Word Field(size_t offset, uint32_t value) { return {static_cast<uint32_t>(offset), value}; }

// The operator that creates `name`, its record and the layer words that make it ask for that
// name; false for a kernel of no shaped family.
struct KernelSetup {
  const OpEnvDesc* desc = nullptr;
  std::vector<Word> words;
  std::function<void(uint8_t*)> record;
  uint32_t taps = 1;   // weights per channel pair; 0: no owned tensors
  uint32_t depth = 1;  // of the tensors
};

bool ConvSetup(std::string_view name, KernelSetup* s) {
  unsigned kh, kw, sh, sw, dh, dw, pl = 0, pr = 0, pt = 0, pb = 0;
  uint32_t group = 1, depthwise = 0;
  const std::string n(name);
  if (std::sscanf(n.c_str(), "conv_k%ux%u_s%ux%u_d%ux%u", &kh, &kw, &sh, &sw, &dh, &dw) == 6) {
  } else if (std::sscanf(n.c_str(), "group_conv_k%ux%u_s%ux%u_d%ux%u", &kh, &kw, &sh, &sw, &dh,
                         &dw) == 6) {
    group = 2;
  } else if (std::sscanf(n.c_str(), "depthwise_conv_k%ux%u_s%ux%u_d%ux%u_p%ux%ux%ux%u", &kh, &kw,
                         &sh, &sw, &dh, &dw, &pl, &pr, &pt, &pb) == 10) {
    group = kChannels;
    depthwise = 1;
  } else {
    return false;
  }
  using L = LayerConvolution;
  s->desc = &kOclConvDesc;
  s->taps = kh * kw;
  s->words = {Field(offsetof(L, group), group),   Field(offsetof(L, num_output), kChannels),
              Field(offsetof(L, kernel_h), kh),   Field(offsetof(L, kernel_w), kw),
              Field(offsetof(L, stride_h), sh),   Field(offsetof(L, stride_w), sw),
              Field(offsetof(L, dilation_h), dh), Field(offsetof(L, dilation_w), dw),
              Field(offsetof(L, pad.top), pt),    Field(offsetof(L, pad.left), pl),
              Field(offsetof(L, pad.bottom), pb), Field(offsetof(L, pad.right), pr)};
  s->record = [depthwise](uint8_t* record) {
    auto* r = reinterpret_cast<OclConvOpEnv*>(record);
    r->depthwise = depthwise;
    r->bound = FLT_MAX;
  };
  return true;
}

bool DeconvSetup(std::string_view name, KernelSetup* s) {
  unsigned kh, kw, sh, sw, dh, dw, crop = 0;
  uint32_t group = 1;
  const std::string n(name);
  const int got =
      std::sscanf(n.c_str(), "deconv_k%ux%u_s%ux%u_d%ux%u", &kh, &kw, &sh, &sw, &dh, &dw);
  if (got == 6) {
    // The cropped forms: crops of 1 on the top and left, or on every side.
    if (name.ends_with("_p1x1")) crop = 2;
    if (name.ends_with("_p1x1x1x1")) crop = 4;
  } else if (std::sscanf(n.c_str(), "group_deconv_k%ux%u_s%ux%u_d%ux%u", &kh, &kw, &sh, &sw, &dh,
                         &dw) == 6) {
    group = 2;
  } else {
    return false;
  }
  using L = LayerDeConv;
  s->desc = &kOclDeConvDesc;
  s->taps = kh * kw;
  s->words = {Field(offsetof(L, group), group),   Field(offsetof(L, num_output), kChannels),
              Field(offsetof(L, kernel_h), kh),   Field(offsetof(L, kernel_w), kw),
              Field(offsetof(L, stride_h), sh),   Field(offsetof(L, stride_w), sw),
              Field(offsetof(L, dilation_h), dh), Field(offsetof(L, dilation_w), dw)};
  s->record = [crop](uint8_t* record) {
    auto* r = reinterpret_cast<OclDeConvOpEnv*>(record);
    for (uint32_t i = 0; i < crop; ++i) r->crops[i] = 1;
    r->bound = FLT_MAX;
  };
  return true;
}

bool Conv3DSetup(std::string_view name, KernelSetup* s) {
  unsigned kd, kh, kw, sd, sh, sw, dd, dh, dw;
  const std::string n(name);
  if (std::sscanf(n.c_str(), "conv3d_k%ux%ux%u_s%ux%ux%u_d%ux%ux%u", &kd, &kh, &kw, &sd, &sh, &sw,
                  &dd, &dh, &dw) != 9)
    return false;
  using L = LayerOp57;
  s->desc = &kOclConv3DDesc;
  s->taps = kd * kh * kw;
  s->depth = 4;
  s->words = {Field(offsetof(L, group), 1),       Field(offsetof(L, kernel_d), kd),
              Field(offsetof(L, kernel_h), kh),   Field(offsetof(L, kernel_w), kw),
              Field(offsetof(L, stride_d), sd),   Field(offsetof(L, stride_h), sh),
              Field(offsetof(L, stride_w), sw),   Field(offsetof(L, dilation_d), dd),
              Field(offsetof(L, dilation_h), dh), Field(offsetof(L, dilation_w), dw)};
  s->record = [](uint8_t* record) { reinterpret_cast<OclConv3DOpEnv*>(record)->bound = FLT_MAX; };
  return true;
}

bool PoolingSetup(std::string_view name, KernelSetup* s) {
  unsigned kh = 1, kw = 1, sh = 1, sw = 1, global = 0, width_axis = 0;
  char method[4] = {};
  const std::string n(name);
  if (name == "global_pooling_ave" || name == "global_pooling_max") {
    global = 1;
    std::snprintf(method, sizeof method, "%s", n.c_str() + n.size() - 3);
  } else if (name == "global_pooling_max_axis_w") {
    width_axis = 1;
    std::snprintf(method, sizeof method, "max");
  } else if (std::sscanf(n.c_str(), "pooling_k1x1_s%ux%u", &sh, &sw) == 2) {
    std::snprintf(method, sizeof method, "max");
  } else if (std::sscanf(n.c_str(), "pooling_%3[a-z]_k%ux%u_s%ux%u", method, &kh, &kw, &sh, &sw) !=
             5) {
    return false;
  }
  using L = LayerPooling;
  s->desc = &kOclPoolingDesc;
  s->taps = 0;
  s->words = {Field(offsetof(L, method), std::string_view(method) == "ave" ? 1u : 0u),
              Field(offsetof(L, global), global),
              Field(offsetof(L, kernel_h), kh),
              Field(offsetof(L, kernel_w), kw),
              Field(offsetof(L, stride_h), sh),
              Field(offsetof(L, stride_w), sw)};
  s->record = [width_axis](uint8_t* record) {
    reinterpret_cast<OclPoolingOpEnv*>(record)->width_axis = width_axis;
  };
  return true;
}

// In float storage: the half programs declare the same memory kinds.
TEST_F(GpuTest, EveryShapedKernelBindsTheMemoryKindsItDeclares) {
  size_t bound = 0;
  for (size_t k = 0; k < BuiltInKernelCount(); ++k) {
    const std::string_view name = BuiltInKernelName(k);
    KernelSetup s;
    if (!ConvSetup(name, &s) && !DeconvSetup(name, &s) && !Conv3DSetup(name, &s) &&
        !PoolingSetup(name, &s))
      continue;
    SCOPED_TRACE(std::string(name));
    OpCaseHarness h(false);
    h.Input({1, kChannels, kSide, kSide, s.depth});
    h.Output({1, kChannels, kSide, kSide, s.depth});
    if (s.taps != 0) {
      h.Owned(std::vector<float>(size_t{kChannels} * kChannels * s.taps, 0.5f), s.taps);
      h.Owned(std::vector<float>(kChannels, 0.0f));
    }
    h.Words(s.words);
    ASSERT_EQ(h.Start(*s.desc, 0, s.record), kNnOk);
    // The kernel the layer asked for is the one bound.
    const OclKernel* main = FirstSlot(h.net(), h.op())->kernel();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->program_name().starts_with(std::string(name) + "_")) << main->program_name();
    ++bound;
  }
  // Every convolution, deconvolution and pooling name of the library.
  EXPECT_EQ(bound, 89u);
}

}  // namespace
}  // namespace orvnn::gpu::test
