// A stripe goes down in chunks of output rows, each stage's rows in a block of the lane's own.
// In the tail, for each chunk the first convolution (mid) runs on as many rows below as the
// second (last) reads, in whole Winograd tiles, and for those the upsampling and the rectified
// sum run on the rows that mid reads. In the head, for each chunk of the stride-2 convolution the
// first runs on the rows it reads, in whole tiles, and copies those the stripe owns into its
// tensor. The rows that the next chunk reads again stay, moved to the top of their block, and the
// rest are written over.
#include "devices/htp_stripes.h"

#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "devices/htp_deconv2x2.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/op_env.h"

namespace dl::devices {
namespace {

using orvnn::NetArena;
using orvnn::NetTensor;
using orvnn::Status;

// Output rows of a stripe: a few stripes a lane over a tile of 512 rows, and few rows of mid
// recomputed at its edges (a tile row above and below).
constexpr int32_t kStripeRows = 64;
// Output rows of a chunk: whole Winograd tiles, and an even count, so that the upsampling's row
// pairs start on even rows.
constexpr int32_t kChunkRows = 2 * kWinogradTile;
static_assert(kStripeRows % kChunkRows == 0);
// Rows that mid's block holds: a chunk's, the row above it and the tile row below, down from the
// tile row that holds the row above.
constexpr int32_t kMidRows = kChunkRows + 2 * kWinogradTile;
// Rows that the sum's block holds: those of a chunk of mid and the row on either side, from an
// even row.
constexpr int32_t kSumRows = kChunkRows + 4;

// Rows of the head's second convolution (down) a stripe: a few stripes a lane over the 256 rows
// below a tile of 512, and one tile row of the first recomputed above each. The head runs in
// stripes only where it has at least kLeastHeadStripes of them.
constexpr int32_t kHeadStripeRows = 32;
constexpr int32_t kLeastHeadStripes = 8;
// Rows of down a chunk: one tile row, which reads two of the first's.
constexpr int32_t kHeadChunkRows = kWinogradTile;
// Rows that the first's block holds: the two tile rows that a chunk reads and, at the stripe's
// top, the tile row above them.
constexpr int32_t kFirstRows = 2 * kHeadChunkRows + kWinogradTile;

int32_t RoundUp(int32_t v, int32_t to) { return (v + to - 1) / to * to; }

// Float, one batch item, planes height x width apart, rows width apart.
bool IsPlain(const NetTensor* t, uint32_t height, uint32_t width) {
  using namespace orvnn;
  if (t == nullptr || t->data == nullptr || t->data_type != dtype::kFloat32 ||
      t->dims[kDimB] != 1 || t->dims[kDimH] != height || t->dims[kDimW] != width)
    return false;
  const TensorStrides s = CpuStrides(*t);
  return s.row == width && s.channel == height * width;
}

uint32_t ClassOf(NetArena* net, uint32_t layer) {
  const uint32_t op_env = orvnn::LayerAt(net, layer)->op_env;
  return op_env == 0 ? 0
                     : orvnn::RawIdOfTypeWord(orvnn::At<orvnn::OpEnvHead>(net, op_env)->type_word);
}

// The other input of a plain two-input float sum without an activation that reads `from`.
const NetTensor* SumPartner(NetArena* net, uint32_t layer, uint32_t from) {
  using namespace orvnn;
  if (ClassOf(net, layer) != cpu_class::kEltwise) return nullptr;
  const LayerEltwise& p = *At<LayerEltwise>(net, layer);
  if (p.operation != eltwise_op::kSum || p.act_type != 0 || LayerOwnedTensor(net, layer, 0) != 0 ||
      LayerInputTensor(net, layer, 2) != 0)
    return nullptr;
  const uint32_t a = LayerInputTensor(net, layer, 0), b = LayerInputTensor(net, layer, 1);
  if (a == from && b != 0) return TensorAt(net, b);
  if (b == from && a != 0) return TensorAt(net, a);
  return nullptr;
}

// The rectifier of `layer`, when it is one that reads `from`.
bool PlanRectifier(NetArena* net, uint32_t layer, uint32_t from, TailChain* chain) {
  using namespace orvnn;
  if (LayerInputTensor(net, layer, 0) != from) return false;
  static constexpr float kZero = 0.0f;
  chain->slopes = &kZero;
  chain->slope_count = 1;
  switch (ClassOf(net, layer)) {
    case cpu_class::kReLU:
      chain->variant = ReluVariant::kRectify;
      return true;
    case cpu_class::kReLU6:
      chain->variant = ReluVariant::kClip6;
      return true;
    case cpu_class::kPReLU: {
      const NetTensor* slopes = TensorAt(net, LayerOwnedTensor(net, layer, 0));
      const NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
      if (slopes == nullptr || out == nullptr) return false;
      chain->variant = ReluVariant::kSlopes;
      chain->slopes = reinterpret_cast<const float*>(ConstantData(net, *slopes));
      chain->slope_count = static_cast<int32_t>(out->dims[kDimC]);
      return true;
    }
    default:
      return false;
  }
}

// A Winograd convolution of `stride` that pads with zeros (as a slice's rows past the padded
// input read): a slice's windows then read what they read over the whole layer.
bool PlanWinogradConv(NetArena* net, uint32_t layer, int32_t stride, WinogradLayers& winograd,
                      StripeConv* conv) {
  if (!PlanLaneConv(net, layer, &conv->call) || conv->call.stride != stride ||
      std::bit_cast<uint32_t>(conv->call.args.fPadValue) != 0)
    return false;
  conv->weights = winograd.For(layer, conv->call);
  return conv->weights != nullptr && conv->weights->stride == stride;
}

// A stride-1 Winograd convolution reading `from` (of `channels` channels), height x width both.
bool PlanConv(NetArena* net, uint32_t layer, uint32_t from, int32_t channels, int32_t height,
              int32_t width, WinogradLayers& winograd, StripeConv* conv) {
  if (orvnn::LayerInputTensor(net, layer, 0) != from ||
      !PlanWinogradConv(net, layer, 1, winograd, conv))
    return false;
  const orvnn::ConvCacheArgs_FL& a = conv->call.args;
  return a.i32InC == channels && a.i32InH == height && a.i32InW == width && a.i32OutH == height &&
         a.i32OutW == width;
}

bool Overlap(const void* a, size_t an, const void* b, size_t bn) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bn && y < x + an;
}

// The layer-list steps of the chain, in order.
enum Step { kUp, kSum, kRectifier, kMid, kLast, kResidual, kOutput, kSteps };

}  // namespace

bool PlanTailChain(orvnn::OrvNN_Handle net, const uint32_t* layers, uint32_t count, uint32_t at,
                   WinogradLayers& winograd, TailChain* chain) {
  using namespace orvnn;
  if (count - at != kSteps || ClassOf(net, layers[at]) != cpu_class::kDeConv) return false;
  const uint32_t* l = layers + at;
  DeConvFloatCall planned;
  if (!PlanDeConvFloatCall(net, l[kUp], &planned)) return false;
  chain->up = WithHtpDeConvKernel(planned);
  const DeConvKernelArgs_FL& u = chain->up.args;
  if (chain->up.kernel == planned.kernel || chain->up.rows == nullptr || chain->up.stride != 2 ||
      chain->up.act_type != 0 || u.iOutHeight != 2 * u.iInpHeight ||
      u.iOutWidth != 2 * u.iInpWidth || u.iOutPlaneStride != u.iOutHeight * u.iOutWidth)
    return false;
  const int32_t h = u.iOutHeight, w = u.iOutWidth, channels = u.iOutChnl;
  chain->height = h;
  chain->width = w;
  const auto uh = static_cast<uint32_t>(h), uw = static_cast<uint32_t>(w);
  const uint32_t up_out = LayerOutputTensor(net, l[kUp], 0);
  const NetTensor* skip = SumPartner(net, l[kSum], up_out);
  const uint32_t sum_out = LayerOutputTensor(net, l[kSum], 0);
  if (!IsPlain(skip, uh, uw) || skip->dims[kDimC] != static_cast<uint32_t>(channels) ||
      !PlanRectifier(net, l[kRectifier], sum_out, chain) ||
      !PlanConv(net, l[kMid], LayerOutputTensor(net, l[kRectifier], 0), channels, h, w, winograd,
                &chain->mid))
    return false;
  chain->skip = static_cast<const float*>(skip->data);
  if (chain->slope_count != 1 && chain->slope_count != channels) return false;
  if (!PlanConv(net, l[kLast], LayerOutputTensor(net, l[kMid], 0), chain->mid.call.args.i32OutC, h,
                w, winograd, &chain->last))
    return false;
  const int32_t outputs = chain->last.call.args.i32OutC;
  const NetTensor* residual = SumPartner(net, l[kResidual], LayerOutputTensor(net, l[kLast], 0));
  if (!IsPlain(residual, uh, uw) || residual->dims[kDimC] != static_cast<uint32_t>(outputs))
    return false;
  chain->residual = static_cast<const float*>(residual->data);
  // The output layer's copy: planar float rows of the caller's buffer, nothing between them.
  const NetTensor* last = TensorAt(net, LayerOutputTensor(net, l[kResidual], 0));
  if (ClassOf(net, l[kOutput]) != cpu_class::kOutput ||
      LayerInputTensor(net, l[kOutput], 0) != LayerOutputTensor(net, l[kResidual], 0) ||
      last == nullptr || last->layout != layout::kNchw)
    return false;
  const LayerUserIo& user = At<LayerOutput>(net, l[kOutput])->user;
  if (user.buffer == nullptr || user.data_type != dtype::kFloat32 || user.layout != layout::kNchw ||
      AlignUp(uw, user.align[0]) != uw || AlignUp(uh * uw, user.align[1]) != uh * uw)
    return false;
  chain->result = static_cast<float*>(user.buffer);
  // The result is written while the other stripes read the chain's inputs.
  const size_t plane = size_t{uh} * uw * sizeof(float);
  const size_t result_bytes = plane * static_cast<size_t>(outputs);
  if (Overlap(chain->result, result_bytes, chain->skip, plane * static_cast<size_t>(channels)) ||
      Overlap(chain->result, result_bytes, u.pfInpData,
              sizeof(float) * size_t(u.iInpPlaneStride) * size_t(u.iInpChnl)) ||
      (chain->residual != chain->result &&
       Overlap(chain->result, result_bytes, chain->residual, result_bytes)))
    return false;
  chain->layers = kSteps;
  return true;
}

bool PlanHeadChain(orvnn::OrvNN_Handle net, const uint32_t* layers, uint32_t count, uint32_t at,
                   WinogradLayers& winograd, HeadChain* chain) {
  using namespace orvnn;
  if (at + 1 >= count || !PlanWinogradConv(net, layers[at], 1, winograd, &chain->first) ||
      LayerInputTensor(net, layers[at + 1], 0) != LayerOutputTensor(net, layers[at], 0) ||
      !PlanWinogradConv(net, layers[at + 1], 2, winograd, &chain->down))
    return false;
  const ConvCacheArgs_FL &f = chain->first.call.args, &d = chain->down.call.args;
  if (f.i32OutH != f.i32InH || f.i32OutW != f.i32InW || d.i32InC != f.i32OutC ||
      d.i32InH != f.i32OutH || d.i32InW != f.i32OutW || d.i32InPlane != f.i32OutPlane ||
      f.i32OutPlane != f.i32OutH * f.i32OutW || d.i32PadTop != 1 ||
      d.i32OutH != (d.i32InH + 1) / 2 || d.i32OutH < kLeastHeadStripes * kHeadStripeRows)
    return false;
  // The second writes its rows while the other stripes still read and write the first's.
  const auto bytes = [](int32_t channels, int32_t plane) {
    return sizeof(float) * size_t(channels) * size_t(plane);
  };
  const size_t first_out = bytes(f.i32OutC, f.i32OutPlane),
               down_out = bytes(d.i32OutC, d.i32OutPlane);
  return !Overlap(d.pfOut, down_out, f.pfOut, first_out) &&
         !Overlap(d.pfOut, down_out, f.pfIn, bytes(f.i32InC, f.i32InPlane)) &&
         !Overlap(f.pfOut, first_out, f.pfIn, bytes(f.i32InC, f.i32InPlane));
}

namespace {

namespace hn = hwy::HWY_NAMESPACE;

// job(i, scratch) for stripes 0 .. count - 1 over the lanes, scratch(slot, bytes) giving the
// lane's blocks; a job that cannot have its blocks returns false, and the call kNnNoMemory.
template <class Job>
orvnn::Status OnStripes(LanePool& pool, LaneScratch& own, uint32_t count, const Job& job) {
  std::atomic<bool> no_memory{false};
  pool.Run(count, [&](uint32_t i, uint32_t lane) {
    const auto scratch = [&](uint32_t slot, size_t bytes) {
      return LaneFloats(pool, own, lane, slot, bytes);
    };
    if (!job(i, scratch)) no_memory = true;
  });
  return no_memory ? orvnn::kNnNoMemory : orvnn::kNnOk;
}

// The Winograd copy and work blocks that serve two convolutions, of slices of the rows given.
struct WinogradScratch {
  size_t input, work;
};
WinogradScratch ScratchOfBoth(const orvnn::CachedFloatCall& a, int32_t a_rows,
                              const orvnn::CachedFloatCall& b, int32_t b_rows) {
  return {std::max(WinogradInputBytes(a, a_rows), WinogradInputBytes(b, b_rows)),
          std::max(WinogradWorkBytes(a), WinogradWorkBytes(b))};
}

// y = a + b over n values, as the element-wise sum rounds; y may be a or b.
void AddRow(const float* a, const float* b, float* y, size_t n) {
  const hn::ScalableTag<float> d;
  size_t j = 0;
  for (const size_t lanes = hn::Lanes(d); j + lanes <= n; j += lanes)
    hn::StoreU(hn::Add(hn::LoadU(d, a + j), hn::LoadU(d, b + j)), d, y + j);
  for (; j < n; ++j) y[j] = a[j] + b[j];
}

// A block of rows of every channel of a stage, as HeldRows with its capacity; rows that are
// still read move to the top before new ones come below them.
struct RowBlock {
  float* at = nullptr;
  int32_t channels = 0, capacity = 0, width = 0;
  int32_t first = 0, end = 0;  // rows held

  size_t Plane() const { return size_t(capacity) * width; }
  HeldRows<float> Rows() const { return {at, first, static_cast<int32_t>(Plane())}; }
  HeldRows<const float> Held() const { return {at, first, static_cast<int32_t>(Plane())}; }
  // Keeps the rows from `keep` on, at the top; none when it is at or past the end.
  void Keep(int32_t keep) {
    if (keep >= end) {
      first = end = keep;
      return;
    }
    if (keep > first) {
      const size_t rows = size_t(end - keep), skip = size_t(keep - first);
      for (int32_t c = 0; c < channels; ++c) {
        float* plane = at + c * Plane();
        std::memmove(plane, plane + skip * width, rows * width * sizeof(float));
      }
      first = keep;
    }
  }
};

struct Stripe {
  const TailChain& chain;
  RowBlock sum, mid, last;
  float* input;  // Winograd copy and work, sized for the larger of the two convolutions
  float* work;

  // Rows a .. b - 1 of the upsampling (a and b even), then the skip and the rectifier on them.
  void Upsample(int32_t a, int32_t b) {
    const TailChain& t = chain;
    orvnn::DeConvKernelArgs_FL args = t.up.args;
    args.pfInpData += size_t(a / 2) * args.iInpWidth;
    args.pfOutData = sum.at + size_t(a - sum.first) * t.width;
    args.iOutPlaneStride = static_cast<int32_t>(sum.Plane());
    t.up.rows->rows(&args, 0, (b - a) / 2);
    const size_t n = size_t(b - a) * t.width, plane = size_t(t.height) * t.width;
    const orvnn::ReluPlanes shape = {static_cast<uint32_t>(n), 1, 1};
    for (int32_t c = 0; c < sum.channels; ++c) {
      float* rows = args.pfOutData + c * sum.Plane();
      AddRow(rows, t.skip + c * plane + size_t(a) * t.width, rows, n);
      const float* slope = t.slopes + (t.slope_count == 1 ? 0 : c);
      (void)orvnn::mf_OrvN_Relu_Neon_FL(rows, rows, slope, 1, shape, shape, static_cast<int32_t>(n),
                                        t.variant);
    }
  }

  // Rows a .. b - 1 of mid (a a multiple of the tile), with the sum's rows that they read.
  void Mid(int32_t a, int32_t b) {
    const int32_t h = chain.height;
    const int32_t s0 = std::max(0, a - 2), s1 = std::min(h, b + 2);
    sum.Keep(s0);
    if (sum.end < s1) {
      const int32_t from = std::max(sum.end, s0);
      Upsample(from, s1);
      sum.end = s1;
    }
    const orvnn::ConvCacheArgs_FL args =
        ConvRowsRecord(chain.mid.call, a, b - a, sum.Held(), mid.Rows());
    orvnn::CachedFloatCall call = chain.mid.call;
    call.args = args;
    RunWinogradRows(call, *chain.mid.weights, 0, b - a, input, work);
    mid.end = b;
  }

  // Output rows y .. y + rows - 1 through the chain into the caller's buffer.
  void Chunk(int32_t y, int32_t rows) {
    const int32_t h = chain.height;
    const int32_t need = std::min(h, RoundUp(y + rows + 1, kWinogradTile));
    mid.Keep(std::max(0, y - 1));
    if (mid.first == mid.end) mid.first = mid.end = std::max(0, y - kWinogradTile);
    for (int32_t a = mid.end; a < need; a += kChunkRows) Mid(a, std::min(need, a + kChunkRows));
    last.first = y;
    orvnn::CachedFloatCall call = chain.last.call;
    call.args = ConvRowsRecord(chain.last.call, y, rows, mid.Held(), last.Rows());
    RunWinogradRows(call, *chain.last.weights, 0, rows, input, work);
    const size_t n = size_t(rows) * chain.width, plane = size_t(h) * chain.width;
    for (int32_t c = 0; c < last.channels; ++c) {
      const size_t at = c * plane + size_t(y) * chain.width;
      AddRow(last.at + c * last.Plane(), chain.residual + at, chain.result + at, n);
    }
  }

  void Run(int32_t r0, int32_t r1) {
    for (int32_t y = r0; y < r1; y += kChunkRows) Chunk(y, std::min(kChunkRows, r1 - y));
  }
};

}  // namespace

orvnn::Status RunTailChain(const TailChain& chain, LanePool& pool, LaneScratch& own) {
  const int32_t w = chain.width;
  const int32_t channels = chain.up.args.iOutChnl, mids = chain.mid.call.args.i32OutC,
                outputs = chain.last.call.args.i32OutC;
  const size_t sum_bytes = sizeof(float) * size_t(channels) * kSumRows * w;
  const size_t mid_bytes = sizeof(float) * size_t(mids) * kMidRows * w;
  const size_t last_bytes = sizeof(float) * size_t(outputs) * kChunkRows * w;
  const WinogradScratch winograd =
      ScratchOfBoth(chain.mid.call, kChunkRows, chain.last.call, kChunkRows);
  const uint32_t stripes = static_cast<uint32_t>((chain.height + kStripeRows - 1) / kStripeRows);
  return OnStripes(pool, own, stripes, [&](uint32_t i, const auto& scratch) {
    Stripe s{.chain = chain,
             .sum = {scratch(LaneScratch::kStageSlot, sum_bytes), channels, kSumRows, w},
             .mid = {scratch(LaneScratch::kStageSlot + 1, mid_bytes), mids, kMidRows, w},
             .last = {scratch(LaneScratch::kStageSlot + 2, last_bytes), outputs, kChunkRows, w},
             .input = scratch(LaneScratch::kInputSlot, winograd.input),
             .work = scratch(LaneScratch::kCacheSlot, winograd.work)};
    if (s.sum.at == nullptr || s.mid.at == nullptr || s.last.at == nullptr || s.input == nullptr ||
        s.work == nullptr)
      return false;
    const int32_t r0 = static_cast<int32_t>(i) * kStripeRows;
    s.Run(r0, std::min(chain.height, r0 + kStripeRows));
    return true;
  });
}

namespace {

struct HeadStripe {
  const HeadChain& chain;
  RowBlock first;
  int32_t own0, own1;  // rows of the first's output that the stripe writes into its tensor
  float* input;        // Winograd copy and work, sized for the larger of the two convolutions
  float* work;

  // Rows a .. b - 1 of the first (a a multiple of the tile) into the block, and those of them
  // that the stripe owns into the first's output.
  void First(int32_t a, int32_t b) {
    const orvnn::ConvCacheArgs_FL& f = chain.first.call.args;
    orvnn::CachedFloatCall call = chain.first.call;
    call.args = ConvRowsRecord(chain.first.call, a, b - a, {f.pfIn, 0, f.i32InPlane}, first.Rows());
    RunWinogradRows(call, *chain.first.weights, 0, b - a, input, work);
    first.end = b;
    const int32_t c0 = std::max(a, own0), c1 = std::min(b, own1);
    for (int32_t c = 0; c < first.channels && c1 > c0; ++c) {
      std::memcpy(f.pfOut + size_t(c) * f.i32OutPlane + size_t(c0) * f.i32OutW,
                  first.at + c * first.Plane() + size_t(c0 - first.first) * first.width,
                  sizeof(float) * size_t(c1 - c0) * f.i32OutW);
    }
  }

  // Rows y .. y + rows - 1 of down (y a multiple of the tile), with the first's rows they read.
  void Chunk(int32_t y, int32_t rows) {
    const orvnn::ConvCacheArgs_FL& d = chain.down.call.args;
    const int32_t h = chain.first.call.args.i32OutH;
    const int32_t top = std::max(0, 2 * y - 1);
    const int32_t need = std::min(h, RoundUp(2 * (y + rows), kWinogradTile));
    first.Keep(top);
    if (first.first == first.end) first.first = first.end = top / kWinogradTile * kWinogradTile;
    if (first.end < need) First(first.end, need);
    orvnn::CachedFloatCall call = chain.down.call;
    call.args = ConvRowsRecord(chain.down.call, y, rows, first.Held(), {d.pfOut, 0, d.i32OutPlane});
    RunWinogradRows(call, *chain.down.weights, 0, rows, input, work);
  }

  void Run(int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; y += kHeadChunkRows) Chunk(y, std::min(kHeadChunkRows, y1 - y));
  }
};

}  // namespace

orvnn::Status RunHeadChain(const HeadChain& chain, LanePool& pool, LaneScratch& own) {
  const orvnn::ConvCacheArgs_FL &f = chain.first.call.args, &d = chain.down.call.args;
  const size_t first_bytes = sizeof(float) * size_t(f.i32OutC) * kFirstRows * f.i32OutW;
  const WinogradScratch winograd =
      ScratchOfBoth(chain.first.call, kFirstRows, chain.down.call, kHeadChunkRows);
  const auto stripes = static_cast<uint32_t>((d.i32OutH + kHeadStripeRows - 1) / kHeadStripeRows);
  return OnStripes(pool, own, stripes, [&](uint32_t i, const auto& scratch) {
    const int32_t y0 = static_cast<int32_t>(i) * kHeadStripeRows;
    const int32_t y1 = std::min(d.i32OutH, y0 + kHeadStripeRows);
    HeadStripe s{
        .chain = chain,
        .first = {scratch(LaneScratch::kStageSlot, first_bytes), f.i32OutC, kFirstRows, f.i32OutW},
        .own0 = 2 * y0,
        .own1 = i + 1 == stripes ? f.i32OutH : std::min(f.i32OutH, 2 * y1),
        .input = scratch(LaneScratch::kInputSlot, winograd.input),
        .work = scratch(LaneScratch::kCacheSlot, winograd.work)};
    if (s.first.at == nullptr || s.input == nullptr || s.work == nullptr) return false;
    s.Run(y0, y1);
    return true;
  });
}

}  // namespace dl::devices
