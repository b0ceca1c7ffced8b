#include "devices/htp_lanes.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/conv/cached_conv.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/deconv_op.h"
#include "orvnn/cpu/layers/eltwise.h"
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

// A float convolution of one batch item that the cached operator runs, as it would call it.
// False leaves the layer to its operator: other operators, depthwise and grouped layers, and
// batches of more than one item.
bool PlanConv(NetArena* net, uint32_t layer, orvnn::CachedFloatCall* c) {
  using namespace orvnn;
  const NetLayer* head = LayerAt(net, layer);
  if (head->op_env == 0 ||
      RawIdOfTypeWord(At<OpEnvHead>(net, head->op_env)->type_word) != cpu_class::kConvCachedOpt)
    return false;
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (out == nullptr || out->dims[kDimB] != 1 || At<LayerConvolution>(net, layer)->i32Group != 1)
    return false;
  return PlanCachedFloatCall(net, layer, 0, c) && !c->depthwise;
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
Status RunConv(orvnn::CachedFloatCall& c, LanePool& pool) {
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

// Output channel slices of a planned transposed convolution, starting at multiples of the
// kernels' channel tile.
Status RunDeConv(const orvnn::DeConvFloatCall& c, LanePool& pool) {
  int32_t channels = 0;
  const int32_t total = c.args.iOutChnl;
  const uint32_t n = SliceCount(total, orvnn::kDeConvChannelQuantum, pool.lanes(), &channels);
  std::atomic<Status> status{orvnn::kNnOk};
  pool.Run(n, [&](uint32_t i, uint32_t) {
    const int32_t first = static_cast<int32_t>(i) * channels;
    const Status s = orvnn::RunDeConvChannels(c, first, std::min(channels, total - first));
    if (s != orvnn::kNnOk) status = s;
  });
  return status;
}

// The element-wise layers whose float path runs channel by channel: sums, products and maxima,
// and the rectifiers. Null for any other layer, or one of more than one batch item.
using ChannelRun = Status (*)(NetArena*, uint32_t, uint32_t, uint32_t);
ChannelRun ChannelRunOf(NetArena* net, uint32_t layer, uint32_t class_id) {
  using namespace orvnn;
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (in == nullptr || out == nullptr || in->data_type != dtype::kFloat32 || out->dims[kDimB] != 1)
    return nullptr;
  switch (class_id) {
    case cpu_class::kEltwise:
      return &mf_OrvN_EltwiseChannels_FL;
    case cpu_class::kReLU:
    case cpu_class::kReLU6:
    case cpu_class::kPReLU:
      return &mf_OrvN_ReluChannels_FL;
    default:
      return nullptr;
  }
}

Status RunChannels(ChannelRun run, NetArena* net, uint32_t layer, LanePool& pool) {
  using namespace orvnn;
  const int32_t total =
      static_cast<int32_t>(TensorAt(net, LayerOutputTensor(net, layer, 0))->dims[kDimC]);
  int32_t channels = 0;
  const uint32_t n = SliceCount(total, 1, pool.lanes(), &channels);
  std::atomic<Status> status{kNnOk};
  pool.Run(n, [&](uint32_t i, uint32_t) {
    const int32_t first = static_cast<int32_t>(i) * channels;
    const Status s = run(net, layer, static_cast<uint32_t>(first),
                         static_cast<uint32_t>(std::min(channels, total - first)));
    if (s != kNnOk) status = s;
  });
  return status;
}

// One layer: its spreadable work over the lanes, the rest through its operator.
Status RunLayer(NetArena* net, uint32_t layer, LanePool& pool) {
  using namespace orvnn;
  const uint32_t op_env = LayerAt(net, layer)->op_env;
  const OpEnvDesc* op = op_env == 0 ? nullptr : OpEnvDescOf(net, op_env);
  if (op == nullptr || op->run == nullptr) return kNnBadArgument;
  const uint32_t class_id = RawIdOfTypeWord(At<OpEnvHead>(net, op_env)->type_word);
  if (CachedFloatCall conv; PlanConv(net, layer, &conv)) return RunConv(conv, pool);
  if (DeConvFloatCall deconv;
      class_id == cpu_class::kDeConv && PlanDeConvFloatCall(net, layer, &deconv))
    return RunDeConv(deconv, pool);
  if (const ChannelRun run = ChannelRunOf(net, layer, class_id); run != nullptr)
    return RunChannels(run, net, layer, pool);
  return op->run(net, op_env, layer);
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
  // A lane that cannot be started (no thread or no memory left for one) is left out, with those
  // after it: the pool runs on the lanes it has, the calling thread at least. A throw from here
  // would unwind the pool under a helper already waiting on it.
  for (uint32_t lane = 1; lane < lanes; ++lane) {
    try {
      helpers_.emplace_back([this, lane] { Help(lane); });
    } catch (const std::exception&) {
      break;
    }
  }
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
      s = RunLayer(net, layers[i], pool);
      if (s != kNnOk) return s;
    }
  }
  return kNnOk;
}

}  // namespace dl::devices
