#include "devices/htp_lanes.h"

#include <sched.h>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <new>
#include <vector>

#include "devices/htp_deconv2x2.h"
#include "devices/htp_stripes.h"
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
// At most this many output rows a slice: a lane's padded copy of its input rows stays near its
// own cache size, and a lane that the system holds back holds back little of a layer.
constexpr int32_t kMostSliceRows = 16;
// A slice of a stride-2 layer reads twice the input rows of one of stride 1 (and as Winograd
// tiles copies them in four phases of every input channel): half the rows keep its copy near
// the others'.
constexpr int32_t kMostStride2Rows = kMostSliceRows / 2;

int32_t MostSliceRows(const orvnn::CachedFloatCall& c) {
  return c.stride == 2 ? kMostStride2Rows : kMostSliceRows;
}
constexpr uint32_t kSlicesPerLane = 2;

// How long a lane waits for work, or a caller for its last calls, before it sleeps: longer
// than the gap between two layers' jobs of a forward, short beside a layer.
constexpr std::chrono::microseconds kSpinTime{50};

void Pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True as soon as `ready` is, false after kSpinTime without it.
template <typename Ready>
bool SpinUntil(const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Slices of at least `quantum` items and at most `most` (when it is not below the quantum),
// about kSlicesPerLane a lane.
uint32_t SliceCount(int32_t n, int32_t quantum, uint32_t lanes, int32_t* per_slice,
                    int32_t most = INT32_MAX) {
  const int32_t wanted = static_cast<int32_t>(lanes * kSlicesPerLane);
  int32_t per = std::min((n + wanted - 1) / wanted, most);
  per = std::max(quantum, (per + quantum - 1) / quantum * quantum);
  *per_slice = per;
  return static_cast<uint32_t>((n + per - 1) / per);
}

// The record of output rows y0 .. y0 + rows - 1 over the whole layer, so that a lane pads only
// its own rows (into `scratch`, where there are borders).
orvnn::ConvCacheArgs_FL RowSlice(const orvnn::CachedFloatCall& c, int32_t y0, int32_t rows,
                                 void* scratch) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  orvnn::ConvCacheArgs_FL s =
      ConvRowsRecord(c, y0, rows, {a.pfIn, 0, a.i32InPlane}, {a.pfOut, 0, a.i32OutPlane});
  s.pScratch = scratch;
  return s;
}

// Bytes of the padded copy of the input rows that `rows` output rows read.
size_t PaddedSliceBytes(const orvnn::CachedFloatCall& c, int32_t rows) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  const size_t h = static_cast<size_t>((rows - 1) * c.stride + c.size);
  const size_t w = static_cast<size_t>(a.i32InW + a.i32PadLeft + a.i32PadRight);
  return sizeof(float) * static_cast<size_t>(a.i32InC) * ((h * w + 3) / 4 * 4);
}

// The output rows on the lanes, each lane with its own cache, and its own copy of the input
// rows it reads where the layer has borders (the caller in the operator's scratch, which holds
// the whole layer's).
Status RunConv(const orvnn::CachedFloatCall& c, LanePool& pool) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  const bool padded = a.pScratch != nullptr;
  int32_t rows = 0;
  const uint32_t n = SliceCount(a.i32OutH, kRowQuantum, pool.lanes(), &rows, MostSliceRows(c));
  std::atomic<bool> no_memory{false};
  pool.Run(n, [&](uint32_t i, uint32_t lane) {
    const int32_t y0 = static_cast<int32_t>(i) * rows;
    const int32_t slice_rows = std::min(rows, a.i32OutH - y0);
    void* scratch = a.pScratch;
    void* cache = a.pCache;
    if (lane != 0) {
      cache = pool.Scratch(lane, LanePool::kCacheSlot, c.cache_bytes);
      if (padded) scratch = pool.Scratch(lane, LanePool::kInputSlot, PaddedSliceBytes(c, rows));
    }
    if (cache == nullptr || (padded && scratch == nullptr)) {
      no_memory = true;
      return;
    }
    orvnn::ConvCacheArgs_FL s = RowSlice(c, y0, slice_rows, scratch);
    s.pCache = cache;
    orvnn::mf_OrvN_ConvCache_PadInput_FL(&s);
    c.kernel(&s);
  });
  return no_memory ? orvnn::kNnNoMemory : orvnn::kNnOk;
}

// The output rows on the lanes as Winograd tiles, each lane with its own padded copy of the
// rows it reads and its own work block; the calling thread's in `own`.
Status RunWinogradConv(const orvnn::CachedFloatCall& c, const WinogradWeights& w, LanePool& pool,
                       LaneScratch& own) {
  int32_t rows = 0;
  const uint32_t n = SliceCount(c.args.i32OutH, kRowQuantum, pool.lanes(), &rows, MostSliceRows(c));
  const size_t input_bytes = WinogradInputBytes(c, rows), work_bytes = WinogradWorkBytes(c);
  std::atomic<bool> no_memory{false};
  pool.Run(n, [&](uint32_t i, uint32_t lane) {
    float* input = LaneFloats(pool, own, lane, LaneScratch::kInputSlot, input_bytes);
    float* work = LaneFloats(pool, own, lane, LaneScratch::kCacheSlot, work_bytes);
    if (input == nullptr || work == nullptr) {
      no_memory = true;
      return;
    }
    const int32_t y0 = static_cast<int32_t>(i) * rows;
    RunWinogradRows(c, w, y0, std::min(rows, c.args.i32OutH - y0), input, work);
  });
  return no_memory ? orvnn::kNnNoMemory : orvnn::kNnOk;
}

// Input row slices of a planned transposed convolution whose kernel runs by rows, after its
// preset; else output channel slices, starting at multiples of the kernels' channel tile. By rows
// every slice reads only its own rows, and a layer of few channels still has a slice a lane.
// The 2x2 stride-2 layers run on the stand-in's own kernel.
Status RunDeConv(const orvnn::DeConvFloatCall& planned, LanePool& pool) {
  const orvnn::DeConvFloatCall c = WithHtpDeConvKernel(planned);
  std::atomic<Status> status{orvnn::kNnOk};
  if (c.rows != nullptr) {
    if (const Status s = orvnn::RunDeConvPreset(c); s != orvnn::kNnOk) return s;
    int32_t rows = 0;
    const int32_t total = c.args.iInpHeight;
    const uint32_t n = SliceCount(total, 1, pool.lanes(), &rows);
    pool.Run(n, [&](uint32_t i, uint32_t) {
      const int32_t first = static_cast<int32_t>(i) * rows;
      const Status s = orvnn::RunDeConvRows(c, first, std::min(rows, total - first));
      if (s != orvnn::kNnOk) status = s;
    });
    return status;
  }
  int32_t channels = 0;
  const int32_t total = c.args.iOutChnl;
  const uint32_t n = SliceCount(total, orvnn::kDeConvChannelQuantum, pool.lanes(), &channels);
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

// Whether [a, a + an) and [b, b + bn) share a byte.
bool Overlap(const void* a, uint64_t an, const void* b, uint64_t bn) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bn && y < x + an;
}

// Whether a channel-run rectifier `next` may run channel by channel right behind the element-wise
// layer `layer` whose output it reads, each lane's channels through both: its output lies clear
// of that output and of every input of the element-wise layer, or is one of them channel for
// channel, so that no lane writes what another still reads.
bool RunsBehind(NetArena* net, uint32_t layer, uint32_t next) {
  using namespace orvnn;
  const uint32_t mid = LayerOutputTensor(net, layer, 0);
  if (mid == 0 || LayerInputTensor(net, next, 0) != mid) return false;
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, next, 0));
  if (out == nullptr || out->data == nullptr) return false;
  const uint64_t bytes = CpuByteSize(*out);
  const uint32_t plane = CpuStrides(*out).channel;
  const auto apart = [&](uint32_t id) {
    const NetTensor* t = TensorAt(net, id);
    if (t == nullptr || t->data == nullptr) return false;
    for (const uint32_t d : {kDimB, kDimC, kDimH, kDimW}) {
      if (t->dims[d] != out->dims[d]) return !Overlap(out->data, bytes, t->data, CpuByteSize(*t));
    }
    if (t->data == out->data) return CpuStrides(*t).channel == plane;
    return !Overlap(out->data, bytes, t->data, CpuByteSize(*t));
  };
  if (!apart(mid)) return false;
  for (uint32_t i = 0;; ++i) {
    const uint32_t id = LayerInputTensor(net, layer, i);
    if (id == 0) return true;
    if (!apart(id)) return false;
  }
}

// The channels of `layer` over the lanes and, when `then` is given, those of the layer behind it
// (RunsBehind) in the same call, while they are still in the lane's cache.
Status RunChannels(ChannelRun run, NetArena* net, uint32_t layer, LanePool& pool,
                   ChannelRun then = nullptr, uint32_t next = 0) {
  using namespace orvnn;
  const int32_t total =
      static_cast<int32_t>(TensorAt(net, LayerOutputTensor(net, layer, 0))->dims[kDimC]);
  int32_t channels = 0;
  const uint32_t n = SliceCount(total, 1, pool.lanes(), &channels);
  std::atomic<Status> status{kNnOk};
  pool.Run(n, [&](uint32_t i, uint32_t) {
    const auto first = static_cast<uint32_t>(static_cast<int32_t>(i) * channels);
    const auto count =
        static_cast<uint32_t>(std::min(channels, total - static_cast<int32_t>(first)));
    Status s = run(net, layer, first, count);
    if (s == kNnOk && then != nullptr) s = then(net, next, first, count);
    if (s != kNnOk) status = s;
  });
  return status;
}

// The forward's Winograd layers (none when null) and the calling thread's scratch for them.
struct FastPaths {
  WinogradLayers* winograd;
  LaneScratch& own;
};

// One layer: its spreadable work over the lanes, the rest through its operator. A channel-run
// layer takes the one behind it along where it can (*took_next).
Status RunLayer(NetArena* net, uint32_t layer, const uint32_t* next, LanePool& pool,
                const FastPaths& fast, bool* took_next) {
  using namespace orvnn;
  *took_next = false;
  const uint32_t op_env = LayerAt(net, layer)->op_env;
  const OpEnvDesc* op = op_env == 0 ? nullptr : OpEnvDescOf(net, op_env);
  if (op == nullptr || op->run == nullptr) return kNnBadArgument;
  const uint32_t class_id = RawIdOfTypeWord(At<OpEnvHead>(net, op_env)->type_word);
  if (CachedFloatCall conv; PlanLaneConv(net, layer, &conv)) {
    if (fast.winograd != nullptr) {
      if (const WinogradWeights* w = fast.winograd->For(layer, conv); w != nullptr)
        return RunWinogradConv(conv, *w, pool, fast.own);
    }
    return RunConv(conv, pool);
  }
  if (DeConvFloatCall deconv;
      class_id == cpu_class::kDeConv && PlanDeConvFloatCall(net, layer, &deconv))
    return RunDeConv(deconv, pool);
  const ChannelRun run = ChannelRunOf(net, layer, class_id);
  if (run == nullptr) return op->run(net, op_env, layer);
  if (next != nullptr && class_id == cpu_class::kEltwise) {
    const uint32_t next_env = LayerAt(net, *next)->op_env;
    const ChannelRun then =
        next_env == 0 || OpEnvDescOf(net, next_env) == nullptr
            ? nullptr
            : ChannelRunOf(net, *next, RawIdOfTypeWord(At<OpEnvHead>(net, next_env)->type_word));
    if (then != nullptr && then != run && RunsBehind(net, layer, *next)) {
      *took_next = true;
      return RunChannels(run, net, layer, pool, then, *next);
    }
  }
  return RunChannels(run, net, layer, pool);
}

}  // namespace

bool PlanLaneConv(NetArena* net, uint32_t layer, orvnn::CachedFloatCall* c) {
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

orvnn::ConvCacheArgs_FL ConvRowsRecord(const orvnn::CachedFloatCall& c, int32_t y0, int32_t rows,
                                       HeldRows<const float> in, HeldRows<float> out) {
  const orvnn::ConvCacheArgs_FL& a = c.args;
  orvnn::ConvCacheArgs_FL s = a;
  const int32_t padded_h = a.i32InH + a.i32PadTop + a.i32PadBottom;
  const int32_t p0 = y0 * c.stride;  // first padded input row
  const int32_t p1 = std::min(padded_h, p0 + (rows - 1) * c.stride + c.size);
  const int32_t u0 = std::max(0, p0 - a.i32PadTop), u1 = std::min(a.i32InH, p1 - a.i32PadTop);
  s.i32OutH = rows;
  s.pfOut = out.at + static_cast<ptrdiff_t>(y0 - out.first) * a.i32OutW;
  s.i32OutPlane = out.plane;
  s.pfIn = in.at + static_cast<ptrdiff_t>(u0 - in.first) * a.i32InW;
  s.i32InPlane = in.plane;
  s.i32InH = u1 - u0;
  s.i32PadTop = std::max(0, a.i32PadTop - p0);
  s.i32PadBottom = std::max(0, p1 - a.i32PadTop - a.i32InH);
  return s;
}

void ReleasePages(void* at, size_t bytes) {
#if defined(MADV_DONTNEED)
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t begin = (start + page - 1) & ~(page - 1), end = (start + bytes) & ~(page - 1);
  if (at != nullptr && end > begin) {
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
#else
  (void)at;
  (void)bytes;
#endif
}

void PreferLargePagesWhereResident(void* at, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::array<unsigned char, 512> resident{};
  if (at == nullptr || page == 0 || kLarge % page != 0 || kLarge / page > resident.size()) return;
  const size_t per = kLarge / page;
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1),
                  end = (start + bytes) & ~(kLarge - 1);
  uintptr_t run = 0;  // start of the present run of wholly resident large pages, 0 for none
  for (uintptr_t u = begin; u <= end && end > begin; u += kLarge) {
    bool whole = u < end && mincore(reinterpret_cast<void*>(u), kLarge, resident.data()) == 0;
    for (size_t i = 0; whole && i < per; ++i) whole = (resident[i] & 1) != 0;
    if (whole && run == 0) run = u;
    if (!whole && run != 0) {
      (void)madvise(reinterpret_cast<void*>(run), u - run, MADV_HUGEPAGE);
      run = 0;
    }
  }
#else
  (void)at;
  (void)bytes;
#endif
}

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
    posted_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void* LaneScratch::Get(uint32_t slot, size_t bytes) {
  if (slot >= kSlots) return nullptr;
  Block& b = blocks_[slot];
  if (b.bytes < bytes) {
    b.data.reset(
        static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{64}, std::nothrow)));
    b.bytes = b.data != nullptr ? bytes : 0;
  }
  return b.data.get();
}

void LaneScratch::Release() {
  for (Block& b : blocks_) ReleasePages(b.data.get(), b.bytes);
}

float* LaneFloats(LanePool& pool, LaneScratch& own, uint32_t lane, uint32_t slot, size_t bytes) {
  return static_cast<float*>(lane == 0 ? own.Get(slot, bytes) : pool.Scratch(lane, slot, bytes));
}

void* LanePool::Scratch(uint32_t lane, uint32_t slot, size_t bytes) {
  if (lane == 0 || lane >= scratch_.size()) return nullptr;
  return scratch_[lane].Get(slot, bytes);
}

void LanePool::ReleaseScratch() {
  for (LaneScratch& s : scratch_) s.Release();
}

void LanePool::Run(uint32_t count, const Job& job) {
  if (helpers_.empty() || count <= 1) {
    for (uint32_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  Batch b;
  b.job = &job;
  b.count = count;
  bool sleepers = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(&b);
    posted_.fetch_add(1, std::memory_order_release);
    sleepers = sleepers_ > 0;
  }
  if (sleepers) wake_.notify_all();
  Work(b, 0);
  const auto all_done = [&] { return b.finished.load(std::memory_order_acquire) == count; };
  if (!SpinUntil(all_done)) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, all_done);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), &b));
  }
  // A helper that took the batch before it was closed may still be about to find it empty.
  while (b.holders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Calls of `b` until none is left; the one that finishes the batch wakes its caller.
void LanePool::Work(Batch& b, uint32_t lane) {
  for (;;) {
    const uint32_t index = b.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= b.count) return;
    (*b.job)(index, lane);
    if (b.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == b.count) {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
  }
}

// The open batch with the most calls left, held for the caller; null when none has any.
LanePool::Batch* LanePool::Claim() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Batch* best = nullptr;
  uint32_t most = 0;
  for (Batch* b : open_) {
    const uint32_t next = b->next.load(std::memory_order_relaxed);
    if (next < b->count && b->count - next > most) {
      most = b->count - next;
      best = b;
    }
  }
  if (best != nullptr) best->holders.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void LanePool::Help(uint32_t lane) {
  for (;;) {
    // Read before the claim, so that a batch posted after a fruitless claim is not slept past.
    const uint64_t seen = posted_.load(std::memory_order_acquire);
    if (Batch* b = Claim(); b != nullptr) {
      Work(*b, lane);
      b->holders.fetch_sub(1, std::memory_order_release);
      continue;
    }
    if (SpinUntil([&] { return posted_.load(std::memory_order_acquire) != seen; })) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleepers_;
    wake_.wait(lock, [&] { return stop_ || posted_.load(std::memory_order_relaxed) != seen; });
    --sleepers_;
    if (stop_) return;
  }
}

std::vector<uint32_t> ForwardLayers(orvnn::OrvNN_Handle net) {
  using namespace orvnn;
  std::vector<uint32_t> layers;
  for (const ArenaList* list :
       {&net->header.input_layers, &net->header.middle_layers, &net->header.output_layers}) {
    const uint32_t* ids = ArenaListData(net, *list);
    layers.insert(layers.end(), ids, ids + list->count);
  }
  return layers;
}

orvnn::Status ForwardOnLanes(orvnn::OrvNN_Handle net, LanePool& pool, WinogradLayers* winograd,
                             LaneScratch* own, bool stripes) {
  using namespace orvnn;
  if (net == nullptr || net->header.work_base == nullptr || net->header.weights_base == nullptr)
    return kNnNotReady;
  Status s = NetStoreExtParam(net, nullptr);
  if (s == kNnOk) s = NetPrepare(net);
  if (s != kNnOk) return s;
  LaneScratch call_own;
  const FastPaths fast{winograd, own != nullptr ? *own : call_own};
  const std::vector<uint32_t> layers = ForwardLayers(net);
  const auto count = static_cast<uint32_t>(layers.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (TailChain tail; stripes && winograd != nullptr &&
                        PlanTailChain(net, layers.data(), count, i, *winograd, &tail)) {
      s = RunTailChain(tail, pool, fast.own);
      if (s != kNnOk) return s;
      i += static_cast<uint32_t>(tail.layers) - 1;
      continue;
    }
    if (HeadChain head; stripes && winograd != nullptr &&
                        PlanHeadChain(net, layers.data(), count, i, *winograd, &head)) {
      s = RunHeadChain(head, pool, fast.own);
      if (s != kNnOk) return s;
      ++i;
      continue;
    }
    bool took_next = false;
    s = RunLayer(net, layers[i], i + 1 < count ? &layers[i + 1] : nullptr, pool, fast, &took_next);
    if (s != kNnOk) return s;
    if (took_next) ++i;
  }
  return kNnOk;
}

}  // namespace dl::devices
