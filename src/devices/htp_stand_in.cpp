// The tensor processor, played by the engine's CPU backend: a context is one CPU network from
// a checked context blob, instantiated once per worker so that the three workers run at once,
// the workers sharing one pool of lanes for the layers' rows and channels. A context none of
// whose workers runs a tile, and none starts one for a few milliseconds, gives its work pages
// back to the system before the last tile's call returns.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "devices/htp_context_blob.h"
#include "devices/htp_lanes.h"
#include "devices/htp_status.h"
#include "devices/htp_tile_planes.h"
#include "orvnn/core/blob_format.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "platform/orvanta_htp.h"

namespace dl::devices {
namespace {

constexpr uint32_t kWorkers = 3;
// How long the last worker to finish waits for another tile before it gives the work pages
// back: longer than a worker takes between two tiles of a pass (blending one, packing the next),
// short beside a tile.
constexpr std::chrono::milliseconds kIdleBeforeRelease{6};

// body(p0, p1) for the positions p0 .. p1 - 1 of a tile of `height` rows of `width`, in bands of
// whole rows over the lanes.
template <class Body>
void OnRowBands(LanePool& lanes, uint32_t height, uint32_t width, const Body& body) {
  constexpr uint32_t kBandRows = 32;
  const uint32_t bands = (height + kBandRows - 1) / kBandRows;
  lanes.Run(bands, [&](uint32_t i, uint32_t) {
    const size_t r0 = size_t{i} * kBandRows, r1 = std::min<size_t>(height, r0 + kBandRows);
    body(r0 * width, r1 * width);
  });
}

// One worker's copy of the network, with its own arena, work memory and float planes.
class NetInstance {
 public:
  NetInstance() = default;
  NetInstance(const NetInstance&) = delete;
  NetInstance& operator=(const NetInstance&) = delete;
  ~NetInstance() {
    if (net_ != nullptr) (void)orvnn::OrvNN_DestroyNet(net_);
  }

  int32_t Create(const HtpContextParts& parts) {
    structure_.assign((parts.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), parts.structure.data(), parts.structure.size());
    weights_ = WidenWeights(parts);
    // The engine's own work memory comes from the heap untouched, so that a worker that runs
    // no tile (a frame of fewer tiles than workers) costs no resident memory for it.
    const orvnn::Status s = orvnn::OrvNN_CreateNetOwnMem(
        &net_, structure_.data(), static_cast<uint32_t>(parts.structure.size()), weights_.data(),
        static_cast<uint32_t>(weights_.size()), nullptr);
    if (s == orvnn::kNnNoMemory) return kHtpNoMemory;
    if (s != orvnn::kNnOk) return kHtpEngineFailed;
    return kHtpOk;
  }

  int32_t Run(const QuenloHtpTensor& in, QuenloHtpTensor& out, LanePool& lanes,
              WinogradLayers& winograd) {
    const size_t plane = size_t{in.height} * in.width;
    const uint32_t c = in.channels;
    planes_.resize(plane * c);  // grows once for a context's tile size
    const auto* src = static_cast<const uint16_t*>(in.data);
    OnRowBands(lanes, in.height, in.width,
               [&](size_t p0, size_t p1) { TileToPlanes(src, c, plane, p0, p1, planes_.data()); });
    const uint32_t dims[5] = {1, c, in.height, in.width, 1};
    const uint32_t align[4] = {1, 1, 1, 1};
    orvnn::OrvNN_SetInputShape(net_, 0, dims);
    orvnn::OrvNN_SetInputLayout(net_, 0, orvnn::layout::kNchw);
    orvnn::OrvNN_SetInputAlign(net_, 0, align);
    orvnn::OrvNN_SetInputDataType(net_, 0, orvnn::dtype::kFloat32);
    orvnn::OrvNN_SetInputBuffer(net_, 0, planes_.data());
    orvnn::OrvNN_SetOutputLayout(net_, 0, orvnn::layout::kNchw);
    orvnn::OrvNN_SetOutputAlign(net_, 0, align);
    orvnn::OrvNN_SetOutputDataType(net_, 0, orvnn::dtype::kFloat32);
    orvnn::OrvNN_SetOutputBuffer(net_, 0, planes_.data());
    if (ForwardOnLanes(net_, lanes, &winograd, &own_) != orvnn::kNnOk) return kHtpEngineFailed;
    ran_ = true;
    auto* dst = static_cast<uint16_t*>(out.data);
    OnRowBands(lanes, in.height, in.width,
               [&](size_t p0, size_t p1) { PlanesToTile(planes_.data(), c, plane, p0, p1, dst); });
    return kHtpOk;
  }

  // Between forwards the engine's own work memory and the float planes hold nothing that the
  // next forward reads before it writes: their pages go back, to be faulted in afresh.
  // What a forward touched is what every forward touches: at the first release after one, the
  // large pages it filled whole are asked for, so that later passes fault them in as such.
  void ReleaseWork() {
    if (net_ == nullptr) return;
    const orvnn::NnModelHeader& h = net_->header;
    const bool own = (h.flags & orvnn::header_flags::kOwnWorkMemory) != 0 && h.work_base != nullptr;
    if (ran_ && !large_pages_asked_) {
      large_pages_asked_ = true;
      if (own) PreferLargePagesWhereResident(h.work_base + orvnn::kWorkBaseBias, h.work_size);
      PreferLargePagesWhereResident(planes_.data(), planes_.size() * sizeof(float));
    }
    ran_ = false;
    if (own) ReleasePages(h.work_base + orvnn::kWorkBaseBias, h.work_size);
    ReleasePages(planes_.data(), planes_.size() * sizeof(float));
    own_.Release();
  }

 private:
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> weights_;
  // The network's input and its output: the output layer writes the result once every layer
  // that reads the input (or the input layer's copy of it) has run.
  std::vector<float> planes_;
  LaneScratch own_;  // the worker's own share of the lanes' work
  orvnn::OrvNN_Handle net_ = nullptr;
  bool ran_ = false;  // a forward since the last release
  bool large_pages_asked_ = false;
};

// The workers' lanes are one pool, so that a worker between layers or done with its tiles
// leaves its helpers to the others. The last worker to finish while no other runs gives back
// every worker's work pages and the helpers' scratch, unless another tile starts within
// kIdleBeforeRelease: the workers of a pass share the lanes, finish their tiles together and
// prepare their next ones at the same time, and their pages are kept over that gap. The time
// between passes holds none.
struct HtpContext {
  uint32_t channels = 0;
  std::unique_ptr<LanePool> lanes;
  WinogradLayers winograd;  // of the one network that every instance copies
  std::array<NetInstance, kWorkers> instances;
  std::mutex running_mutex;
  std::condition_variable began;
  uint32_t running = 0;  // under running_mutex
  uint64_t starts = 0;   // tiles begun, under running_mutex

  void Begin() {
    {
      const std::lock_guard<std::mutex> lock(running_mutex);
      ++running;
      ++starts;
    }
    began.notify_all();
  }
  void End() {
    std::unique_lock<std::mutex> lock(running_mutex);
    if (--running != 0) return;
    const uint64_t seen = starts;
    if (began.wait_for(lock, kIdleBeforeRelease, [&] { return starts != seen; })) return;
    for (NetInstance& instance : instances) instance.ReleaseWork();
    lanes->ReleaseScratch();
  }
};

bool TileIsValid(const QuenloHtpTensor& t, uint32_t channels) {
  return t.data != nullptr && t.height > 0 && t.width > 0 && t.channels == channels &&
         t.element_bytes == sizeof(uint16_t) &&
         uint64_t{t.data_bytes} == uint64_t{t.height} * t.width * channels * sizeof(uint16_t);
}

std::atomic<int32_t> g_clock_users{0};

}  // namespace
}  // namespace dl::devices

using namespace dl::devices;

extern "C" {

uint32_t Orv_HTP_Rpcmem_Clock_Init(int32_t, int32_t, int32_t, int32_t) {
  g_clock_users.fetch_add(1);
  return kHtpOk;
}

int32_t Orv_HTP_Rpcmem_Clock_Deinit(int32_t) {
  // A stop without a start leaves the count at zero.
  int32_t users = g_clock_users.load();
  while (users > 0 && !g_clock_users.compare_exchange_weak(users, users - 1)) {
  }
  return kHtpOk;
}

int32_t Orv_HTP_Context_Create(OrvHtpContext* context, int32_t, const void* blob,
                               uint32_t blob_bytes, int32_t) {
  if (context == nullptr) return kHtpBadArgument;
  *context = nullptr;
  HtpContextParts parts;
  if (blob == nullptr || !ReadHtpContext({static_cast<const uint8_t*>(blob), blob_bytes}, &parts)) {
    return kHtpBadBlob;
  }
  orvnn::CpuBackendInstall();
  auto created = std::unique_ptr<HtpContext>(new (std::nothrow) HtpContext);
  if (created == nullptr) return kHtpNoMemory;
  created->channels = parts.channels;
  const uint32_t lanes = HtpLaneCount(kWorkers);
  try {
    for (NetInstance& instance : created->instances) {
      if (const int32_t s = instance.Create(parts); s != kHtpOk) return s;
    }
    // Each worker's calling thread is a lane of its own; the helpers are the others' sum.
    created->lanes = std::make_unique<LanePool>(1 + kWorkers * (lanes - 1));
  } catch (const std::bad_alloc&) {
    return kHtpNoMemory;
  } catch (const std::system_error&) {
    return kHtpNoMemory;  // no thread for a lane
  }
  *context = created.release();
  return kHtpOk;
}

int32_t Orv_HTP_Graph_Execute(OrvHtpContext context, const QuenloHtpTensor* inputs,
                              uint32_t input_count, QuenloHtpTensor* outputs, uint32_t output_count,
                              uint32_t worker, int32_t) {
  auto* ctx = static_cast<HtpContext*>(context);
  if (ctx == nullptr || inputs == nullptr || outputs == nullptr || input_count != 1 ||
      output_count != 1 || worker >= kWorkers || !TileIsValid(inputs[0], ctx->channels) ||
      !TileIsValid(outputs[0], ctx->channels) || inputs[0].height != outputs[0].height ||
      inputs[0].width != outputs[0].width) {
    return kHtpBadArgument;
  }
  ctx->Begin();
  int32_t s = kHtpEngineFailed;
  try {
    s = ctx->instances[worker].Run(inputs[0], outputs[0], *ctx->lanes, ctx->winograd);
  } catch (const std::bad_alloc&) {
    s = kHtpNoMemory;
  }
  ctx->End();
  return s;
}

int32_t Orv_HTP_Context_Free(OrvHtpContext* context, int32_t) {
  if (context == nullptr) return kHtpBadArgument;
  delete static_cast<HtpContext*>(*context);
  *context = nullptr;
  return kHtpOk;
}

}  // extern "C"
