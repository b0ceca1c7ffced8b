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

// Kernel, stride and dilation (height by width each) of a name "<family>_k.._s.._d..", and where
// the rest of the name starts; false for a name of another family.
bool PlaneShape(const std::string& name, const char* family, unsigned (&v)[6], size_t* rest) {
  const std::string format = std::string(family) + "_k%ux%u_s%ux%u_d%ux%u%n";
  int end = -1;
  std::sscanf(name.c_str(), format.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end);
  *rest = static_cast<size_t>(end);
  return end > 0;
}

// The group, output channels and shape words of a two-dimensional convolution layer record;
// the deconvolution record keeps them at the same offsets.
static_assert(offsetof(LayerDeConv, group) == offsetof(LayerConvolution, i32Group) &&
              offsetof(LayerDeConv, num_output) == offsetof(LayerConvolution, i32NumOutput) &&
              offsetof(LayerDeConv, kernel_h) == offsetof(LayerConvolution, i32KernelH) &&
              offsetof(LayerDeConv, kernel_w) == offsetof(LayerConvolution, i32KernelW) &&
              offsetof(LayerDeConv, stride_h) == offsetof(LayerConvolution, i32StrideH) &&
              offsetof(LayerDeConv, stride_w) == offsetof(LayerConvolution, i32StrideW) &&
              offsetof(LayerDeConv, dilation_h) == offsetof(LayerConvolution, i32DilationH) &&
              offsetof(LayerDeConv, dilation_w) == offsetof(LayerConvolution, i32DilationW));
std::vector<Word> PlaneWords(uint32_t group, const unsigned (&v)[6]) {
  using L = LayerConvolution;
  return {Field(offsetof(L, i32Group), group),    Field(offsetof(L, i32NumOutput), kChannels),
          Field(offsetof(L, i32KernelH), v[0]),   Field(offsetof(L, i32KernelW), v[1]),
          Field(offsetof(L, i32StrideH), v[2]),   Field(offsetof(L, i32StrideW), v[3]),
          Field(offsetof(L, i32DilationH), v[4]), Field(offsetof(L, i32DilationW), v[5])};
}

bool ConvSetup(std::string_view name, KernelSetup* s) {
  const std::string n(name);
  unsigned v[6];
  size_t rest = 0;
  uint32_t group = 1, depthwise = 0;
  Paddings pad{};
  if (PlaneShape(n, "group_conv", v, &rest)) {
    group = 2;
  } else if (PlaneShape(n, "depthwise_conv", v, &rest)) {
    group = kChannels;
    depthwise = 1;
    // Pads left, right, top, bottom.
    if (std::sscanf(n.c_str() + rest, "_p%ux%ux%ux%u", &pad.left, &pad.right, &pad.top,
                    &pad.bottom) != 4)
      return false;
  } else if (!PlaneShape(n, "conv", v, &rest)) {
    return false;
  }
  using L = LayerConvolution;
  s->desc = &kOclConvDesc;
  s->taps = v[0] * v[1];
  s->words = PlaneWords(group, v);
  s->words.insert(
      s->words.end(),
      {Field(offsetof(L, i32PadTop), pad.top), Field(offsetof(L, i32PadLeft), pad.left),
       Field(offsetof(L, i32PadBottom), pad.bottom), Field(offsetof(L, i32PadRight), pad.right)});
  s->record = [depthwise](uint8_t* record) {
    auto* r = reinterpret_cast<OclConvOpEnv*>(record);
    r->depthwise = depthwise;
    r->bound = FLT_MAX;
  };
  return true;
}

bool DeconvSetup(std::string_view name, KernelSetup* s) {
  const std::string n(name);
  unsigned v[6];
  size_t rest = 0;
  uint32_t group = 1, crops = 0;
  if (PlaneShape(n, "group_deconv", v, &rest)) {
    group = 2;
  } else if (PlaneShape(n, "deconv", v, &rest)) {
    // The cropped forms: crops of 1 on the top and left, or on every side.
    const std::string_view suffix = name.substr(rest);
    crops = suffix == "_p1x1" ? 2 : suffix == "_p1x1x1x1" ? 4 : 0;
  } else {
    return false;
  }
  s->desc = &kOclDeConvDesc;
  s->taps = v[0] * v[1];
  s->words = PlaneWords(group, v);
  s->record = [crops](uint8_t* record) {
    auto* r = reinterpret_cast<OclDeConvOpEnv*>(record);
    for (uint32_t i = 0; i < crops; ++i) r->crops[i] = 1;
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
