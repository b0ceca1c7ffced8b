// Pooling through the engine: float windows, global and reference shapes against plain double
// loops (tails of rows, batches, borders counted or not in the divisor), 8-bit against integer
// loops, the argmax mask and its round trip through unpooling, and the run's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_env.h"
#include "platform/arm_float_twins.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::Dims;
using testing::OneLayer;

// Values of the method field in LayerPooling.
constexpr uint32_t kMax = 0, kAve = 1;
constexpr uint32_t kUnpoolingId = 0x12b;

struct Case {
  const char* name;
  uint32_t method;
  uint32_t kh, kw, sh, sw, pad;  // the same declared padding on every side
  Dims in;
  bool exclude_pad = false;  // the padding does not count in an average's divisor
  // The window is the whole input; kh and kw are then ignored by the expected shape and loops.
  bool global = false;
};

// Window count along one axis. The 64-bit padding term keeps the subtraction signed. Normally the
// division rounds up, so a window may run over the far edge: n = 5, kernel 2, stride 2 gives span
// 3, q = 2 and 3 windows. With padding, a last window that would start at or past pad + n is
// dropped: n = 5, kernel 2, stride 3, pad 1 has q * s = 6 >= 6 and keeps 2.
int64_t OutExtent(const Case& k, uint32_t n, uint32_t kernel, uint32_t s) {
  const int64_t span = 2 * int64_t{k.pad} + n - kernel;
  if (k.exclude_pad) return span / s + 1;  // a convention without the ceiling rule
  const int64_t q = (span + s - 1) / s;
  return k.pad != 0 && q * s >= k.pad + n ? q : q + 1;
}

Dims OutDims(const Case& k) {
  // A global window equals the input, so the span is 0 and the output is 1x1.
  const uint32_t kh = k.global ? k.in.h : k.kh, kw = k.global ? k.in.w : k.kw;
  return {k.in.b, k.in.c, static_cast<uint32_t>(OutExtent(k, k.in.h, kh, k.sh)),
          static_cast<uint32_t>(OutExtent(k, k.in.w, kw, k.sw))};
}

template <class T>
void Configure(OneLayer<T>& t, const Case& k) {
  // The template keyword is required because t's type depends on T.
  auto& p = t.template Params<LayerPooling>();
  p.method = k.method;
  p.kernel_h = k.kh;
  p.kernel_w = k.kw;
  p.stride_h = k.sh;
  p.stride_w = k.sw;
  p.pad = {k.pad, k.pad, k.pad, k.pad};
  p.global = k.global ? 1 : 0;
  // These two fields go together: OutExtent uses the rounded-down count exactly when exclude_pad
  // is set, so the expected shape follows this convention.
  if (k.exclude_pad) {
    p.convention = 2;
    p.exclude_pad = 1;
  }
}

// The window of (oh, ow): its cells inside the input, and the count of its cells inside the
// input extended by the divisor padding.
struct Window {
  // Half-open ranges, clipped to the input.
  int32_t h0, h1, w0, w1;  // inside the input
  int32_t count;
  // The unclipped start, negative when the window begins in the padding.
  int32_t hs, ws;
};

// Places one window and clips it twice: to the input for the cells that are read, and to the input
// plus d for the divisor.
Window WindowOf(const Case& k, int32_t oh, int32_t ow) {
  const int32_t kh = k.global ? k.in.h : k.kh, kw = k.global ? k.in.w : k.kw;
  const int32_t p = static_cast<int32_t>(k.pad), d = k.exclude_pad ? 0 : p;
  // The product is unsigned, so the first window with padding 1 wraps, and the conversion to
  // int32_t turns it back into -1.
  const int32_t hs = oh * k.sh - p, ws = ow * k.sw - p;
  const int32_t ih = k.in.h, iw = k.in.w;
  // For 3x3 stride 2 with padding 1 over 7 rows, the first window spans rows -1 to 1. It counts 3
  // rows when the padding counts and 2 when it does not, so a corner divides by 9 or by 4. Cells
  // beyond the declared padding are left out in both cases. Negative extents are cut to 0 one by
  // one below, so two of them cannot multiply into a positive count.
  const int32_t rows = std::min(hs + kh, ih + d) - std::max(hs, -d);
  const int32_t cols = std::min(ws + kw, iw + d) - std::max(ws, -d);
  return {std::max(hs, 0),
          std::min(hs + kh, ih),
          std::max(ws, 0),
          std::min(ws + kw, iw),
          std::max(rows, 0) * std::max(cols, 0),
          hs,
          ws};
}

// Every window routine of both element types, global and reference shapes, tails of rows,
// batches, borders counted and not counted in the divisor.
const Case kCases[] = {
    {"max 2x2/2, ceil reaches the repeated edge", kMax, 2, 2, 2, 2, 0, {1, 8, 5, 5}},
    {"max 3x3/2 pad 1", kMax, 3, 3, 2, 2, 1, {2, 3, 9, 11}},
    {"max 3x3/1 pad 1", kMax, 3, 3, 1, 1, 1, {1, 2, 7, 10}},
    {"max 3x3/1", kMax, 3, 3, 1, 1, 0, {1, 2, 7, 10}},
    {"max 5x5/1 pad 2", kMax, 5, 5, 1, 1, 2, {1, 2, 9, 9}},
    {"average 2x2/2", kAve, 2, 2, 2, 2, 0, {2, 3, 6, 11}},
    {"average 3x3/2 pad 1 counted", kAve, 3, 3, 2, 2, 1, {1, 2, 7, 9}},
    {"average 3x3/2 pad 1 excluded", kAve, 3, 3, 2, 2, 1, {2, 2, 7, 9}, true},
    {"average 3x3/1 pad 1", kAve, 3, 3, 1, 1, 1, {1, 2, 6, 9}},
    {"average 4x4/4", kAve, 4, 4, 4, 4, 0, {1, 2, 10, 13}},
    {"average 5x4/4", kAve, 5, 4, 4, 4, 0, {1, 2, 9, 13}},
    {"global max 6x6", kMax, 1, 1, 1, 1, 0, {2, 3, 6, 6}, false, true},
    {"global max 5x7", kMax, 1, 1, 1, 1, 0, {2, 3, 5, 7}, false, true},
    {"global average 4x5", kAve, 1, 1, 1, 1, 0, {1, 3, 4, 5}, false, true},
    {"global max 4x4 on the reference", kMax, 1, 1, 1, 1, 0, {1, 2, 4, 4}, false, true},
    {"reference average 3x2/1 pad 1", kAve, 3, 2, 1, 1, 1, {2, 2, 5, 7}},
    {"reference average excluded", kAve, 3, 2, 1, 1, 1, {1, 2, 5, 7}, true},
    {"reference maximum 2x3/2 pad 1", kMax, 2, 3, 2, 2, 1, {1, 3, 6, 7}},
};

TEST(PoolingTest, FloatMatchesPlainLoops) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    OneLayer<float> t(layer_id::kPooling, {k.in});
    Configure(t, k);
    // The expected shape is worked out apart from the engine and handed to Run, so OutExtent has
    // to agree with the engine's own size rule.
    const Dims o = OutDims(k);
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    const std::vector<float>& x = t.in[0].v;
    // Selects the 3x3 stride-1 average, whose divisor is fixed. The global cases declare a 1x1
    // kernel and do not match.
    const bool ninth = k.method == kAve && k.kh == 3 && k.kw == 3 && k.sh == 1 && k.sw == 1;
    // Batch and channel are folded into one plane index, as planes are pooled independently.
    for (uint32_t bc = 0; bc < o.b * o.c; ++bc)
      for (int32_t oh = 0; oh < static_cast<int32_t>(o.h); ++oh)
        for (int32_t ow = 0; ow < static_cast<int32_t>(o.w); ++ow) {
          const Window win = WindowOf(k, oh, ow);
          double sum = 0.0, best = -1e30;
          for (int32_t h = win.h0; h < win.h1; ++h)
            for (int32_t w = win.w0; w < win.w1; ++w) {
              const double v = x[(size_t{bc} * k.in.h + h) * k.in.w + w];
              sum += v;
              best = std::max(best, v);
            }
          double want = best;
          if (ninth) {
            // Kept as the vector routine has it: nine cells, border zeros, near-ninths.
            const bool grouped = ow < static_cast<int32_t>(o.w / 4 * 4);
            // Both factors lie just under 1/9. Columns in full groups of four take the first and
            // the remaining ones the second: with 9 output columns, columns 0 to 7 and column 8.
            want = sum * std::bit_cast<float>(grouped ? 0x3DE38E2Au : 0x3DE38DA4u);
          } else if (k.method == kAve) {
            want = sum / win.count;
          }
          const float got = out[0].v[(size_t{bc} * o.h + oh) * o.w + ow];
          // The tolerance follows the sum rather than the mean, because rounding error grows with
          // the values added up.
          ASSERT_NEAR(got, want, 4e-6 * std::max(1.0, std::fabs(sum)))
              << bc << " " << oh << " " << ow;
        }
  }
}

// Codes of the 8-bit cases: maxima of the cells inside the input; averages of the cells that
// the divisor counts, those outside the input as the padding byte, rounded half up.
uint8_t QuantWant(const Case& k, const std::vector<uint8_t>& x, uint32_t bc, int32_t oh, int32_t ow,
                  uint8_t pad_byte, uint32_t out_w) {
  const Window win = WindowOf(k, oh, ow);
  uint32_t best = 0, sum = 0;
  for (int32_t h = win.h0; h < win.h1; ++h)
    for (int32_t w = win.w0; w < win.w1; ++w) {
      const uint8_t v = x[(size_t{bc} * k.in.h + h) * k.in.w + w];
      best = std::max<uint32_t>(best, v);
      sum += v;
    }
  // A maximum depends on input cells alone; the padding byte must not take part.
  if (k.method == kMax) return static_cast<uint8_t>(best);
  const bool ninth = k.kh == 3 && k.kw == 3 && k.sh == 1 && k.sw == 1 && !k.global;
  const int32_t inside = (win.h1 - win.h0) * (win.w1 - win.w0);
  // The 3 x 3 stride-1 routine always takes nine cells, the border ones as the padding byte.
  const int32_t n = ninth ? 9 : win.count;
  // Counted cells outside the input enter the sum as the padding byte. A corner of the 3x3
  // stride-2 average with counted padding has 4 inside out of 9, so 5 * 37 = 185 is added. When
  // the padding is excluded the difference is 0.
  sum += static_cast<uint32_t>(n - inside) * pad_byte;
  if (n == 0) return 0;
  // The 4x4 stride-4 average is expected through the same estimate and refinement step, since
  // plain integer division could give a neighbouring code.
  if (k.kh == 4 && k.kw == 4 && k.sh == 4 && k.sw == 4 && !k.global) {
    // (2 S + N) times the refined reciprocal estimate of 2 N, truncated.
    const float e = dl::platform::ArmRecipEstimate(static_cast<float>(2 * n));
    // One Newton step: the estimate e of 1 / a is multiplied by 2 - a * e, with a = 2 * n.
    const float r = e * dl::platform::ArmRecipStep(static_cast<float>(2 * n), e);
    return static_cast<uint8_t>(std::min(static_cast<float>(2 * sum + n) * r, 255.0f));
  }
  (void)out_w;
  // Integer form of sum / n rounded half up: a sum of 10 over 4 cells is (20 + 4) / 8 = 3.
  return static_cast<uint8_t>(std::min<uint32_t>((2 * sum + n) / (2 * n), 255));
}

TEST(PoolingTest, EightBitMatchesIntegerLoops) {
  // A non-zero byte makes the filled border visible in the averages; with 0 a skipped fill could
  // go unnoticed.
  const uint8_t pad_byte = 37;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    OneLayer<uint8_t> t(layer_id::kPooling, {k.in});
    Configure(t, k);
    t.Params<LayerPooling>().pad_value = pad_byte;
    const Dims o = OutDims(k);
    std::vector<Buffer<uint8_t>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t bc = 0; bc < o.b * o.c; ++bc)
      for (int32_t oh = 0; oh < static_cast<int32_t>(o.h); ++oh)
        for (int32_t ow = 0; ow < static_cast<int32_t>(o.w); ++ow) {
          const uint8_t got = out[0].v[(size_t{bc} * o.h + oh) * o.w + ow];
          if (k.global && (oh > 0 || ow > 0)) continue;
          ASSERT_EQ(got, QuantWant(k, t.in[0].v, bc, oh, ow, pad_byte, o.w))
              << bc << " " << oh << " " << ow;
        }
  }
}

TEST(PoolingTest, EightBitEdgeValues) {
  struct Small {
    const char* name;
    Case k;
    std::vector<uint8_t> x;
    uint8_t want;
  };
  // Worked through QuantWant's formula: sum 10 gives 24 / 8 = 3, sum 5 gives 14 / 8 = 1, and nine
  // times 255 gives 4599 / 18 = 255 after truncation.
  const Small cases[] = {
      {"2.5 rounds up", {"", kAve, 2, 2, 2, 2, 0, {1, 1, 2, 2}}, {1, 2, 3, 4}, 3},
      {"1.25 rounds down", {"", kAve, 2, 2, 2, 2, 0, {1, 1, 2, 2}}, {1, 1, 1, 2}, 1},
      {"nine 255 stay 255",
       {"", kAve, 3, 3, 1, 1, 0, {1, 1, 3, 3}},
       std::vector<uint8_t>(9, 255),
       255},
  };
  for (const Small& s : cases) {
    SCOPED_TRACE(s.name);
    OneLayer<uint8_t> t(layer_id::kPooling, {s.k.in});
    Configure(t, s.k);
    // The generated input is replaced before Run, and its length must match the case's shape.
    t.in[0].v = s.x;
    std::vector<Buffer<uint8_t>> out;
    ASSERT_EQ(t.Run({{1, 1, 1, 1}}, &out), kNnOk);
    EXPECT_EQ(out[0].v[0], s.want);
  }
}

TEST(PoolingTest, MaskHoldsTheFirstMaximumAndUnpoolingRestoresIt) {
  const Dims in = {2, 3, 6, 8}, pooled = {2, 3, 3, 4};
  writer::Graph g;
  const auto x = g.AddInput(in.Shape());
  // Asking for a second output adds the mask of positions next to the pooled values.
  const uint32_t pool = g.AddLayer(layer_id::kPooling, {x}, 2);
  auto& p = g.Params<LayerPooling>(pool);
  p.kernel_h = p.kernel_w = p.stride_h = p.stride_w = 2;
  // Unpooling takes the values first and the mask second, both straight from the pooling, so the
  // round trip happens within one run.
  const uint32_t unpool = g.AddLayer(kUnpoolingId, {g.Output(pool, 0), g.Output(pool, 1)});
  // The original extents have to be given, as the pooled 3x4 planes do not carry them.
  g.Params<LayerUnpooling>(unpool).out_h = in.h;
  g.Params<LayerUnpooling>(unpool).out_w = in.w;
  // The marks follow the order of outs below: values, mask, restored planes.
  g.MarkOutput(g.Output(pool, 0));
  g.MarkOutput(g.Output(pool, 1));
  g.MarkOutput(g.Output(unpool));
  testing::CpuNet n(g);
  std::vector<float> v = testing::Ramp(in.Count(), 3);
  // Cells 0 and 1 share the first window with cells 8 and 9. The expected position 0 at the end of
  // the test relies on neither of those exceeding 5.
  v[1] = v[0] = 5.0f;  // equal maxima: the first position is kept
  std::vector<Buffer<float>> ins = {{in, v}}, outs = {{pooled, {}}, {pooled, {}}, {in, {}}};
  ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
  std::vector<float> restored(in.Count(), 0.0f);
  for (uint32_t bc = 0; bc < 6; ++bc)
    for (uint32_t h = 0; h < 3; ++h)
      for (uint32_t w = 0; w < 4; ++w) {
        uint32_t best = 2 * h * in.w + 2 * w;
        // The list is built once from the starting value of best, so later changes to best do not
        // move the cells being visited. They run in row order and the strict comparison keeps the
        // first maximum, like the mask.
        for (uint32_t at : {best, best + 1, best + in.w, best + in.w + 1})
          if (v[bc * 48 + at] > v[bc * 48 + best]) best = at;
        const size_t o = (size_t{bc} * 3 + h) * 4 + w;
        ASSERT_EQ(outs[0].v[o], v[bc * 48 + best]);
        // The mask holds the position within its own 48-cell plane, stored as a float, and not an
        // offset into the whole tensor.
        ASSERT_EQ(outs[1].v[o], static_cast<float>(best));
        restored[bc * 48 + best] = v[bc * 48 + best];
      }
  EXPECT_EQ(outs[1].v[0], 0.0f);
  // Covers the zeros between the maxima as well as the maxima themselves.
  EXPECT_EQ(outs[2].v, restored);
}

TEST(PoolingTest, Refusals) {
  {
    SCOPED_TRACE("a mask with the average method is not supported");
    OneLayer<float> t(layer_id::kPooling, {{1, 1, 4, 4}}, 2);
    t.Params<LayerPooling>().method = kAve;
    t.Params<LayerPooling>().kernel_h = t.Params<LayerPooling>().kernel_w = 2;
    t.Params<LayerPooling>().stride_h = t.Params<LayerPooling>().stride_w = 2;
    std::vector<Buffer<float>> out;
    EXPECT_EQ(t.Run({{1, 1, 2, 2}, {1, 1, 2, 2}}, &out), kNnNotSupported);
    // A refused run must leave the output values at zero.
    EXPECT_EQ(out[0].v, std::vector<float>(4, 0.0f));
  }
  {
    SCOPED_TRACE("a global window with a border");
    OneLayer<float> t(layer_id::kPooling, {{1, 1, 4, 4}});
    // The kernel spans the whole 4x4 input while padding is 1, with the global flag unset. The
    // size rule gives 3x3, which is the shape passed to Run, so the refusal is not about the
    // output shape.
    Configure(t, {"", kMax, 4, 4, 1, 1, 1, {1, 1, 4, 4}});
    std::vector<Buffer<float>> out;
    EXPECT_EQ(t.Run({{1, 1, 3, 3}}, &out), kNnBadArgument);
  }
  for (bool quant : {false, true}) {
    SCOPED_TRACE(quant ? "8-bit border ending inside the input" : "float border ending inside");
    // 2x2 stride 3 over 5 columns with padding 1: the last window ends a column short.
    const Case k = {"", kMax, 2, 2, 3, 3, 1, {1, 1, 5, 5}};
    // Span 5 and stride 3 give q = 2, and 2 * 3 >= 1 + 5 drops the third window. The second one
    // starts at 3 - 1 = 2 and covers columns 2 and 3, leaving column 4 unread.
    const Dims o = OutDims(k);
    ASSERT_EQ(o.w, 2u);
    Status s;
    // The element type is a template argument, so the two forms need separate branches that share
    // only the status.
    if (quant) {
      OneLayer<uint8_t> t(layer_id::kPooling, {k.in});
      Configure(t, k);
      std::vector<Buffer<uint8_t>> out;
      s = t.Run({o}, &out);
    } else {
      OneLayer<float> t(layer_id::kPooling, {k.in});
      Configure(t, k);
      std::vector<Buffer<float>> out;
      s = t.Run({o}, &out);
    }
    EXPECT_EQ(s, kNnBadArgument);
  }
  {
    SCOPED_TRACE("16-bit input");
    writer::Graph g;
    const Dims d = {1, 1, 4, 4};
    // The input is declared 16-bit here; kernel and stride are ordinary, so the element type is
    // what is refused.
    const uint32_t l = g.AddLayer(layer_id::kPooling, {g.AddInput(d.Shape(), dtype::kUint16)});
    g.Params<LayerPooling>(l).kernel_h = g.Params<LayerPooling>(l).kernel_w = 2;
    g.Params<LayerPooling>(l).stride_h = g.Params<LayerPooling>(l).stride_w = 2;
    g.MarkOutput(g.Output(l));
    EXPECT_EQ(testing::ForwardU16(g, d, 4), kNnNotSupported);
  }
}

// The border image comes from the workspace from format 283 on, from the heap before; a
// workspace made too small fails with 1.
TEST(PoolingTest, BorderImageInWorkspaceOrHeap) {
  // Supplies the shapes only. The record below is filled by hand and must keep the same kernel,
  // stride and padding, or OutDims no longer fits.
  const Case k = {"", kAve, 3, 3, 2, 2, 1, {2, 3, 9, 10}};
  for (uint32_t format : {282u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    const uint32_t l = g.AddLayer(layer_id::kPooling, {g.AddInput(k.in.Shape())});
    auto& p = g.Params<LayerPooling>(l);
    p.method = kAve;
    p.kernel_h = p.kernel_w = 3;
    p.stride_h = p.stride_w = 2;
    p.pad = {1, 1, 1, 1};
    g.MarkOutput(g.Output(l));
    testing::CpuNet n(g, {.format_number = format});
    std::vector<Buffer<float>> ins = {{k.in, testing::Ramp(k.in.Count(), 5)}};
    std::vector<Buffer<float>> outs = {{OutDims(k), {}}};
    testing::Bind(n, ins, outs);
    const testing::RunMemory run = testing::RunInsideWorkMemory(n);
    ASSERT_EQ(run.status, kNnOk);
    if (testing::AllocationCount::Counted()) {
      // One heap allocation before format 283, for the border image, and none from then on.
      EXPECT_EQ(run.allocations, format < 283 ? 1 : 0);
    }
    // The record is reached through the layer that produces the output; its op_env locates it
    // inside the network's memory.
    auto* record = At<OpEnvWorkspace>(n.net(), LayerAt(n.net(), n.OutputTensor().producer)->op_env);
    EXPECT_EQ(record->workspace_size != 0, format >= 283);
    // Older formats reserve no workspace, so there is nothing to shrink.
    if (format < 283) continue;
    // Edits the live record, so it has to come after the successful run. The next forward must
    // report the shortage instead of writing past the smaller space.
    record->workspace_size -= 64;
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNoMemory);
  }
}

}  // namespace
}  // namespace orvnn
