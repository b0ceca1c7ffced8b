// The tensor processor's lanes, as the stand-in plays them: each worker runs its network's
// layers itself and hands the work of each layer out over helper threads that the workers
// share (the rows of a cached float convolution, each lane with its own convolution cache, or as
// Winograd tiles; the output channels of other layers; the stripes of the chains of
// full-resolution layers in htp_stripes.h). Each output is computed by the same
// kernel from the same inputs in the same order, so a tile's result does not depend on how many
// lanes it ran on. The Winograd layers round differently from the engine's direct kernel; without
// them a forward gives the engine's own result bit for bit.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "devices/htp_winograd.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/orvnn.h"

namespace dl::devices {

// The whole pages inside [at, at + bytes) go back to the system and read as zeros when next
// touched; where the system has no such call, they stay.
void ReleasePages(void* at, size_t bytes);
// Asks for the large pages inside [at, at + bytes) whose small pages are all resident to be
// backed by large pages when they are next faulted in (after ReleasePages), where the system
// offers them: a block that each forward touches the same way then costs fewer faults and
// fewer translation misses, and no more resident memory.
void PreferLargePagesWhereResident(void* at, size_t bytes);

// Scratch blocks of one lane, 64-byte aligned, kept from one call to the next.
class LaneScratch {
 public:
  static constexpr uint32_t kCacheSlot = 0, kInputSlot = 1;
  // The blocks of rows of a chain's stages in stripes (htp_stripes.h), one slot a stage.
  static constexpr uint32_t kStageSlot = 2, kStages = 3, kSlots = kStageSlot + kStages;
  // Slot `slot` of at least `bytes`; null when it cannot be had.
  void* Get(uint32_t slot, size_t bytes);
  // Gives the blocks' pages back (ReleasePages).
  void Release();

 private:
  struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  struct Block {
    std::unique_ptr<std::byte[], AlignedDelete> data;
    size_t bytes = 0;
  };
  std::array<Block, kSlots> blocks_;
};

// Lanes of one worker: ceil(allowed cores / workers), at least 1 and at most kMaxHtpLanes.
inline constexpr uint32_t kMaxHtpLanes = 8;
uint32_t HtpLanesFor(uint32_t allowed_cores, uint32_t workers);

// The lane count that contexts created from now on use; 0 gives back the count from the
// process's allowed cores.
void HtpSetLaneCount(uint32_t lanes);
uint32_t HtpLaneCount(uint32_t workers);

// Helper threads shared by the workers of a context. Run calls job(index, lane) for index
// 0 .. count - 1, each once, spread over the calling thread (lane 0) and whichever helpers
// (lanes 1 on) are free, and returns when every call has returned. Several threads may Run at
// once: a helper takes the open job with the most calls left, so the lanes of a worker that is
// between layers, or done with its tiles, go to the others. A helper spins briefly after a job
// before it sleeps, since one forward hands out a job every few hundred microseconds.
class LanePool {
 public:
  using Job = std::function<void(uint32_t index, uint32_t lane)>;

  explicit LanePool(uint32_t lanes);
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;
  ~LanePool();

  uint32_t lanes() const { return static_cast<uint32_t>(helpers_.size()) + 1; }
  void Run(uint32_t count, const Job& job);

  // Helper `lane`'s own scratch `slot` of at least `bytes`, 64-byte aligned; called by that
  // helper alone while it runs a job. Lane 0 is every caller's own and has none here. Null
  // when it cannot be had.
  static constexpr uint32_t kCacheSlot = LaneScratch::kCacheSlot;
  static constexpr uint32_t kInputSlot = LaneScratch::kInputSlot;
  void* Scratch(uint32_t lane, uint32_t slot, size_t bytes);
  // Gives the pages of every helper's scratch back (ReleasePages); only while no Run is under
  // way.
  void ReleaseScratch();

 private:
  // One Run's calls; it lives on the caller's stack until no helper holds it.
  struct Batch {
    const Job* job = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0}, finished{0}, holders{0};
  };
  void Help(uint32_t lane);
  Batch* Claim();
  void Work(Batch& b, uint32_t lane);

  std::vector<std::thread> helpers_;
  std::vector<LaneScratch> scratch_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Batch*> open_;         // under mutex_
  uint32_t sleepers_ = 0;            // under mutex_
  std::atomic<uint64_t> posted_{0};  // changes under mutex_
  bool stop_ = false;
};

// Scratch `slot` of at least `bytes` of `lane` of the pool, the calling thread's `own` for lane 0.
float* LaneFloats(LanePool& pool, LaneScratch& own, uint32_t lane, uint32_t slot, size_t bytes);

// Rows of a tensor held in a buffer: row `first` at `at`, the planes `plane` floats apart and the
// rows the tensor's width apart.
template <class T>
struct HeldRows {
  T* at;
  int32_t first;
  int32_t plane;
};

// The record of output rows y0 .. y0 + rows - 1 of a planned float convolution, reading its
// input from `in`, which holds every input row those rows read, and writing them into `out`: the
// borders that fall inside the rows as over the whole layer, so that each output is computed
// from the same values.
orvnn::ConvCacheArgs_FL ConvRowsRecord(const orvnn::CachedFloatCall& c, int32_t y0, int32_t rows,
                                       HeldRows<const float> in, HeldRows<float> out);

// Whether `layer` is a float convolution of one batch item that the cached operator runs, and its
// call as the operator would make it. False for other operators, depthwise and grouped layers.
bool PlanLaneConv(orvnn::NetArena* net, uint32_t layer, orvnn::CachedFloatCall* c);

// The layers of a prepared network in the order a forward runs them: its input, middle and
// output layers.
std::vector<uint32_t> ForwardLayers(orvnn::OrvNN_Handle net);

// One forward of a prepared network (inputs and outputs bound) on the pool's lanes: the output
// rows of its cached float convolutions, the input rows of its transposed convolutions without
// pads whose windows do not overlap (the output channels of the others), and the channels of its
// float element-wise layers and rectifiers; every other layer runs whole on the calling thread.
// With `winograd`, the layers that it takes run as Winograd tiles (htp_winograd.h), the calling
// thread's share in `own` (in blocks of the call's own without it), and a full-resolution end of
// the network that htp_stripes.h describes runs in stripes unless `stripes` is false.
orvnn::Status ForwardOnLanes(orvnn::OrvNN_Handle net, LanePool& pool,
                             WinogradLayers* winograd = nullptr, LaneScratch* own = nullptr,
                             bool stripes = true);

}  // namespace dl::devices
