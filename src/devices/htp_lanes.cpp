#include "devices/htp_lanes.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <new>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/conv/cached_conv_table.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/op_env.h"

namespace dl::devices {
namespace {

using orvnn::NetArena;
using orvnn::NetTensor;
using orvnn::Status;

std::atomic<uint32_t> g_lane_count{0};

// Row slices start at multiples of this, so that a kernel's blocks of rows fall as they do
// over the whole output.
constexpr int32_t kRowQuantum = 8;
constexpr uint32_t kSlicesPerLane = 2;
constexpr uint32_t kActPRelu = 3;
constexpr float kRelu6Clip = 6.0f;
constexpr uintptr_t kScratchAlign = 16;

const uint8_t* Owned(NetArena* net, uint32_t layer, uint32_t i) {
  const NetTensor* t = orvnn::TensorAt(net, orvnn::LayerOwnedTensor(net, layer, i));
  return t != nullptr ? orvnn::ConstantData(net, *t) : nullptr;
}

// The network's convolution cache and its bytes, as the cached operator finds them.
const NetTensor* UsableCache(NetArena* net, uint32_t* bytes) {
  if ((net->header.flags & orvnn::header_flags::kHasParameters) == 0 || net->header.word_196 == 0)
    return nullptr;
  const NetTensor* cache = orvnn::TensorAt(net, net->header.word_196);
  if (cache == nullptr || static_cast<int32_t>(cache->word_4) < 1 || cache->data == nullptr)
    return nullptr;
  uint32_t n = cache->data_type & 0xFu;
  for (int i = 0; i < 5; ++i) n *= orvnn::AlignUp(cache->dims[i], cache->factors[i]);
  *bytes = n;
  return cache;
}

// A float convolution of one batch item that the cached operator runs: its argument record as
// the operator fills it, the kernel that the operator selects, and the cache's bytes.
struct SplitConv {
  orvnn::ConvCacheArgs_FL args{};
  void (*kernel)(orvnn::ConvCacheArgs_FL*) = nullptr;
  uint32_t cache_bytes = 0;
  int32_t stride = 1, size = 1;
};

bool Float(const NetTensor& t) {
  return t.data_type == orvnn::dtype::kFloat32 && t.data != nullptr && t.dims[orvnn::kDimB] == 1;
}

// Whether the layer is one that SplitConv covers (the cached operator's float rows, one batch
// item, not depthwise); false leaves it to its operator.
bool PlanConv(NetArena* net, uint32_t layer, SplitConv* c) {
  using namespace orvnn;
  const NetLayer* head = LayerAt(net, layer);
  if (head->op_env == 0 ||
      RawIdOfTypeWord(At<OpEnvHead>(net, head->op_env)->type_word) != cpu_class::kConvCachedOpt)
    return false;
  const LayerConvolution& p = *At<LayerConvolution>(net, layer);
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  const NetTensor* weights = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  uint32_t cache_bytes = 0;
  const NetTensor* cache = UsableCache(net, &cache_bytes);
  if (in == nullptr || out == nullptr || weights == nullptr || cache == nullptr || !Float(*in) ||
      !Float(*out) || p.i32Group != 1 || p.i32DilationH != 1 || p.i32DilationW != 1 ||
      p.block_count != 1 || p.i32PadType != 0 || p.fPadValue != 0.0f || p.i32ActType > 3 ||
      p.i32KernelH != p.i32KernelW || p.i32StrideH != p.i32StrideW ||
      static_cast<int32_t>(p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) < 0)
    return false;
  const CacheShape shape = {in->dims[kDimC], out->dims[kDimC],
                            in->dims[kDimW] + p.i32PadLeft + p.i32PadRight};
  for (const CachedKernel& k : CachedKernels()) {
    if (!k.is_float || k.depthwise || k.size != p.i32KernelH || k.stride != p.i32StrideH ||
        (k.layout != 0 && k.layout != weights->layout) || k.need.Bytes(shape) > cache_bytes)
      continue;
    c->kernel = k.run_float;
    break;
  }
  if (c->kernel == nullptr) return false;
  const bool pads = (p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) != 0;
  void* scratch = nullptr;
  if (pads) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(OpEnvWorkspacePtr(net, head->op_env));
    scratch = reinterpret_cast<void*>((at + kScratchAlign - 1) & ~(kScratchAlign - 1));
  }
  c->args = {
      .pfIn = static_cast<const float*>(in->data),
      .i32InC = static_cast<int32_t>(in->dims[kDimC]),
      .i32InH = static_cast<int32_t>(in->dims[kDimH]),
      .i32InW = static_cast<int32_t>(in->dims[kDimW]),
      .i32InPlane = static_cast<int32_t>(CpuStrides(*in).channel),
      .pfOut = static_cast<float*>(out->data),
      .i32OutC = static_cast<int32_t>(out->dims[kDimC]),
      .i32OutH = static_cast<int32_t>(out->dims[kDimH]),
      .i32OutW = static_cast<int32_t>(out->dims[kDimW]),
      .i32OutPlane = static_cast<int32_t>(CpuStrides(*out).channel),
      .pfWeight = reinterpret_cast<const float*>(Owned(net, layer, 0)),
      .pfBias = p.i32BiasTerm == 1 ? reinterpret_cast<const float*>(Owned(net, layer, 1)) : nullptr,
      .i32BiasTerm = static_cast<int32_t>(p.i32BiasTerm),
      .i32PadLeft = static_cast<int32_t>(p.i32PadLeft),
      .i32PadTop = static_cast<int32_t>(p.i32PadTop),
      .i32PadRight = static_cast<int32_t>(p.i32PadRight),
      .i32PadBottom = static_cast<int32_t>(p.i32PadBottom),
      .fPadValue = 0.0f,
      .fClipMax = p.i32ActType == 2 ? kRelu6Clip : FLT_MAX,
      .pfSlope = p.i32ActType == kActPRelu
                     ? reinterpret_cast<const float*>(Owned(net, layer, head->owned.count - 1))
                     : nullptr,
      .i32ActType = static_cast<int32_t>(p.i32ActType),
      .pCache = cache->data,
      .pScratch = scratch,
  };
  c->cache_bytes = cache_bytes;
  c->stride = static_cast<int32_t>(p.i32StrideH);
  c->size = static_cast<int32_t>(p.i32KernelH);
  return c->args.pfWeight != nullptr;
}

// Slices of at least `quantum` items, about kSlicesPerLane a lane.
uint32_t SliceCount(int32_t n, int32_t quantum, uint32_t lanes, int32_t* per_slice) {
  const int32_t wanted = static_cast<int32_t>(lanes * kSlicesPerLane);
  int32_t per = (n + wanted - 1) / wanted;
  per = std::max(quantum, (per + quantum - 1) / quantum * quantum);
  *per_slice = per;
  return static_cast<uint32_t>((n + per - 1) / per);
}

// The borders first, channel slices on the lanes (each slice's copy is the one the kernel would
// make of those channels), then the output rows, each lane on its own cache.
Status RunConv(SplitConv& c, LanePool& pool) {
  orvnn::ConvCacheArgs_FL& a = c.args;
  if (a.pScratch != nullptr) {
    int32_t channels = 0;
    const uint32_t n = SliceCount(a.i32InC, 1, pool.lanes(), &channels);
    const orvnn::ConvCacheArgs_FL whole = a;
    ptrdiff_t plane = 0;  // of the copy: the first slice's rewritten record gives it
    const auto pad = [&](uint32_t i) {
      orvnn::ConvCacheArgs_FL s = whole;
      const int32_t c0 = static_cast<int32_t>(i) * channels;
      s.pfIn += static_cast<ptrdiff_t>(c0) * whole.i32InPlane;
      s.i32InC = std::min(channels, whole.i32InC - c0);
      s.pScratch = static_cast<float*>(whole.pScratch) + plane * c0;
      orvnn::mf_OrvN_ConvCache_PadInput_FL(&s);
      return s;
    };
    a = pad(0);
    a.i32InC = whole.i32InC;
    plane = a.i32InPlane;
    pool.Run(n - 1, [&](uint32_t i, uint32_t) { (void)pad(i + 1); });
  }
  int32_t rows = 0;
  const uint32_t n = SliceCount(a.i32OutH, kRowQuantum, pool.lanes(), &rows);
  std::atomic<bool> no_cache{false};
  pool.Run(n, [&](uint32_t i, uint32_t lane) {
    orvnn::ConvCacheArgs_FL s = a;
    const int32_t y0 = static_cast<int32_t>(i) * rows;
    s.i32OutH = std::min(rows, a.i32OutH - y0);
    s.pfOut += static_cast<ptrdiff_t>(y0) * a.i32OutW;
    s.pfIn += static_cast<ptrdiff_t>(y0) * c.stride * a.i32InW;
    s.i32InH = std::min(a.i32InH - y0 * c.stride, (s.i32OutH - 1) * c.stride + c.size);
    if (lane != 0) s.pCache = pool.Scratch(lane, c.cache_bytes);
    if (s.pCache == nullptr) {
      no_cache = true;
      return;
    }
    c.kernel(&s);
  });
  return no_cache ? orvnn::kNnNoMemory : orvnn::kNnOk;
}

}  // namespace

uint32_t HtpLanesFor(uint32_t allowed_cores, uint32_t workers) {
  if (workers == 0) workers = 1;
  return std::clamp((allowed_cores + workers - 1) / workers, 1u, kMaxHtpLanes);
}

void HtpSetLaneCount(uint32_t lanes) { g_lane_count.store(std::min(lanes, kMaxHtpLanes)); }

uint32_t HtpLaneCount(uint32_t workers) {
  if (const uint32_t set = g_lane_count.load(); set != 0) return set;
  cpu_set_t allowed;
  uint32_t cores = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    cores = static_cast<uint32_t>(CPU_COUNT(&allowed));
  }
  return HtpLanesFor(cores, workers);
}

LanePool::LanePool(uint32_t lanes) : scratch_(std::max(lanes, 1u)) {
  for (uint32_t lane = 1; lane < lanes; ++lane) helpers_.emplace_back([this, lane] { Help(lane); });
}

LanePool::~LanePool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void* LanePool::Scratch(uint32_t lane, size_t bytes) {
  if (lane >= scratch_.size()) return nullptr;
  Block& b = scratch_[lane];
  if (b.bytes < bytes) {
    b.data.reset(
        static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{64}, std::nothrow)));
    b.bytes = b.data != nullptr ? bytes : 0;
  }
  return b.data.get();
}

void LanePool::Run(uint32_t count, const Job& job) {
  if (helpers_.empty() || count <= 1) {
    for (uint32_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  Drain(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
  job_ = nullptr;
}

void LanePool::Drain(uint32_t lane) {
  for (;;) {
    const Job* job = nullptr;
    uint32_t index = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (job_ == nullptr || next_ >= count_) return;
      job = job_;
      index = next_++;
    }
    (*job)(index, lane);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (++finished_ == count_) done_.notify_all();
  }
}

void LanePool::Help(uint32_t lane) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    Drain(lane);
  }
}

orvnn::Status ForwardOnLanes(orvnn::OrvNN_Handle net, LanePool& pool) {
  using namespace orvnn;
  if (net == nullptr || net->header.work_base == nullptr || net->header.weights_base == nullptr)
    return kNnNotReady;
  Status s = NetStoreExtParam(net, nullptr);
  if (s == kNnOk) s = NetPrepare(net);
  if (s != kNnOk) return s;
  for (const ArenaList* list :
       {&net->header.input_layers, &net->header.middle_layers, &net->header.output_layers}) {
    const uint32_t* layers = ArenaListData(net, *list);
    for (uint32_t i = 0; i < list->count; ++i) {
      const uint32_t layer = layers[i];
      SplitConv conv;
      if (PlanConv(net, layer, &conv)) {
        s = RunConv(conv, pool);
      } else {
        const uint32_t op_env = LayerAt(net, layer)->op_env;
        const OpEnvDesc* op = op_env == 0 ? nullptr : OpEnvDescOf(net, op_env);
        s = op != nullptr && op->run != nullptr ? op->run(net, op_env, layer) : kNnBadArgument;
      }
      if (s != kNnOk) return s;
    }
  }
  return kNnOk;
}

}  // namespace dl::devices
