// The library's doors: version, defaults, handle, frame preparation and release.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/gpu/gpu_backend.h"
#include "platform/android_log.h"
#include "platform/mapped_blocks.h"
#include "quenlo/cl_state.h"
#include "quenlo/engine_path.h"
#include "quenlo/htp_path.h"
#include "quenlo/model_assets.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

// Manages a handle's life in two layers. Quenlo_Init creates what lasts for the handle: the
// engine's network, the tensor-processor context and the task pool, as the mode requires.
// Quenlo_Prepare adds what depends on the frame's size, through PrepareEngine or PrepareHtp, and
// Quenlo_End removes only that layer, so another Prepare can follow. Quenlo_Process merely picks
// the path by mode. The atomic flags bStop, bRunning and bPrepared tie the calls together: before
// frame buffers are freed, a running pass is told to stop and waited for.
constexpr int32_t kModels[] = {11, 40, 12};
// One tile of 16-bit samples per worker, two bytes each; RunTasks gives worker i the i-th slot, so
// workers never share one.
constexpr size_t kTileBufferBytes = size_t{kWorkers} * kHtpTile * kHtpTile * kChannels * 2;
constexpr int32_t kNoiseValues = kHtpTile * kHtpTile;
constexpr size_t kNetPlanesBytes = size_t{kChannels} * kHtpTile * kHtpTile * sizeof(float);
// The engine mode's ramp buffers hold overlaps of up to this many quads.
constexpr int32_t kEngineRampQuads = 256;
// Two quads in each direction: the aligned frame keeps at least one whole quad.
constexpr int32_t kMinSide = 4;

bool SupportedModel(int32_t model) {
  return std::ranges::find(kModels, model) != std::end(kModels);
}

// Takes the pointer by reference and clears it, so a repeated release skips the block.
template <class T>
void FreeWith(CorvexMemMgr manager, T*& block) {
  if (block != nullptr) MMemFree(manager, block);
  block = nullptr;
}

// Asks for at least one byte, so that a zero overlap still gets a real block and a null result can
// be read as a failure.
template <class T>
bool AllocWith(CorvexMemMgr manager, T*& block, size_t bytes) {
  block = static_cast<T*>(MMemAlloc(manager, static_cast<int64_t>(std::max<size_t>(bytes, 1))));
  return block != nullptr;
}

// The OpenCL state's release status (0 without one).
int32_t FreeFrameBuffers(CorvexMemMgr manager, QuenloHandle& h) {
  int32_t status = kOk;
  if (h.pClState != nullptr) {
    status = Quenlo_ClRelease(h.pClState);
    // A failed release keeps the record: its status goes to the caller, and the next
    // Prepare or the UnInit frees what is left.
    if (status == kOk) {
      delete h.pClState;
      h.pClState = nullptr;
    }
  }
  // The host blocks are released even if the OpenCL release failed; only the state record is kept.
  FreeWith(manager, h.pfNetIn);
  FreeWith(manager, h.pfNetOut);
  FreeWith(manager, h.piTileRow);
  FreeWith(manager, h.piTileCol);
  FreeWith(manager, h.pfRampY);
  FreeWith(manager, h.pfRampX);
  // This block comes from new[], not from the memory manager, and has to go back the same way.
  delete[] h.pfNoise;
  h.pfNoise = nullptr;
  FreeWith(manager, h.pHtpIn);
  FreeWith(manager, h.pHtpOut);
  FreeWith(manager, h.pu16Packed);
  FreeWith(manager, h.pu16Result);
  return status;
}

// Tiles are numbered row by row, and neighbours start one tile less the overlap apart. With 3
// tiles across, 256 x 256 tiles and overlaps of 16, tile 4 is row 1, column 1 and starts at 240,
// 240. The origin and ramp blocks must be allocated before this runs.
void FillOrigins(QuenloHandle& h) {
  const TileLayout& l = h.layout;
  for (int32_t t = 0; t < l.tiles_y * l.tiles_x; ++t) {
    h.piTileRow[t] = static_cast<uint32_t>((t / l.tiles_x) * (l.tile_h - l.overlap_y));
    h.piTileCol[t] = static_cast<uint32_t>((t % l.tiles_x) * (l.tile_w - l.overlap_x));
  }
  FillRamp(h.pfRampY, l.overlap_y);
  FillRamp(h.pfRampX, l.overlap_x);
}

// A failure may leave some blocks allocated; Quenlo_Prepare frees them when it sees the status.
int32_t PrepareHtp(CorvexMemMgr manager, QuenloHandle& h, const QuenloParam& p) {
  if (p.iHeight < kMinSide || p.iWidth < kMinSide) return kUnsupported;
  h.layout = HtpLayout(p.iHeight, p.iWidth);
  const TileLayout& l = h.layout;
  const int32_t tiles = l.tiles_y * l.tiles_x;
  // The engine's share in the mixed mode, rounded down: 30 tiles give it 8 and leave 22, while 3
  // tiles give 24 / 30 = 0 and no engine thread is started.
  h.iNetTiles = h.iMode == kModeMixed ? tiles * 8 / 30 : 0;
  h.iHtpTiles = tiles - h.iNetTiles;
  const size_t frame_bytes = size_t{static_cast<uint32_t>(p.iHeight)} * p.iWidth * 2;
  if (!AllocWith(manager, h.piTileRow, 4 * size_t(tiles)) ||
      !AllocWith(manager, h.piTileCol, 4 * size_t(tiles)) ||
      !AllocWith(manager, h.pfRampY, 4 * size_t(l.overlap_y)) ||
      !AllocWith(manager, h.pfRampX, 4 * size_t(l.overlap_x)) ||
      (h.iMode == kModeMixed && (!AllocWith(manager, h.pfNetIn, kNetPlanesBytes) ||
                                 !AllocWith(manager, h.pfNetOut, kNetPlanesBytes))) ||
      !AllocWith(manager, h.pHtpIn, kTileBufferBytes) ||
      !AllocWith(manager, h.pHtpOut, kTileBufferBytes) ||
      !AllocWith(manager, h.pu16Packed, frame_bytes) ||
      !AllocWith(manager, h.pu16Result, frame_bytes)) {
    return kNoMemory;
  }
  // Each is written whole in every pass, the first time on fresh pages.
  PreferLargePages(h.pHtpIn, kTileBufferBytes);
  PreferLargePages(h.pHtpOut, kTileBufferBytes);
  PreferLargePages(h.pu16Packed, frame_bytes);
  PreferLargePages(h.pu16Result, frame_bytes);
  FillOrigins(h);
  h.pfNoise = new (std::nothrow) float[kNoiseValues];
  if (h.pfNoise == nullptr) return kNoMemory;
  if (p.iAdd_noise != 0) {
    FillNoise(h.pfNoise, kNoiseValues);
  } else {
    // Plain new[] leaves floats uninitialised, so the zeros have to be written.
    std::fill_n(h.pfNoise, kNoiseValues, 0.0f);
  }
  return kOk;
}

// The engine mode: the engine's own layout over a work frame of even sides (the kernels work
// on whole quads), the OpenCL state with the tile's noise, the tile origins and the ramps.
int32_t PrepareEngine(CorvexMemMgr manager, QuenloHandle& h, const QuenloParam& p) {
  if (p.iHeight < kMinSide || p.iWidth < kMinSide) return kUnsupported;
  h.layout = EngineLayout(p.iHeight, p.iWidth);
  TileLayout& l = h.layout;
  // An odd side grows by one, so 3001 becomes 3002 and an even side stays. The caller's own size
  // is kept in iHeight and iWidth, which Process compares with its parameters.
  l.frame_h += l.frame_h % 2;
  l.frame_w += l.frame_w % 2;
  // The ramps below are allocated at this fixed length whatever the overlap is, so a longer
  // overlap would make FillOrigins write past them.
  if (l.overlap_y > kEngineRampQuads || l.overlap_x > kEngineRampQuads) return kUnsupported;
  h.pClState = new (std::nothrow) QuenloClState;
  if (h.pClState == nullptr) return kNoMemory;
  QuenloClState& state = *h.pClState;
  // Quenlo_ClInit reads these four sizes, so they are set ahead of it; FillState sets the
  // remaining frame fields at each Process.
  state.iFrameH = l.frame_h;
  state.iFrameW = l.frame_w;
  state.iTileH = l.tile_h;
  state.iTileW = l.tile_w;
  {
    std::vector<float> noise;
    try {
      noise.assign(size_t(l.tile_h) * l.tile_w, 0.0f);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    if (p.iAdd_noise != 0) FillNoise(noise.data(), static_cast<int32_t>(noise.size()));
    if (const int32_t s = Quenlo_ClInit(&state, h.hNet, noise.data()); s != kOk) return s;
  }
  const size_t tiles = size_t(l.tiles_y) * l.tiles_x;
  if (!AllocWith(manager, h.piTileRow, 4 * tiles) || !AllocWith(manager, h.piTileCol, 4 * tiles) ||
      !AllocWith(manager, h.pfRampY, 4 * size_t{kEngineRampQuads}) ||
      !AllocWith(manager, h.pfRampX, 4 * size_t{kEngineRampQuads})) {
    return kNoMemory;
  }
  FillOrigins(h);
  return kOk;
}

// Builds the engine's network of a model in the handle's own copies of its stored pair.
int32_t BuildNetwork(QuenloHandle& h, int32_t model) {
  // A stored pair names its backend; both are installed once.
  orvnn::gpu::GpuBackendInstall();
  orvnn::CpuBackendInstall();
  const EngineModel m = EngineModelOf(model);
  const uint32_t n = orvnn::OrvNN_GetModelHeaderSize();
  if (n == 0 || m.structure.size() < n || m.weights.empty()) return kUnsupported;
  // 64-bit words give the header copy 8-byte alignment, and the count is rounded up: 20 bytes take
  // 3 words.
  std::vector<uint64_t> header((n + 7) / 8);
  std::memcpy(header.data(), m.structure.data(), n);
  const uint32_t structure_size = orvnn::OrvNN_QueryModel(header.data(), orvnn::query::kArenaSize);
  const uint32_t weights_size = orvnn::OrvNN_QueryModel(header.data(), orvnn::query::kWeightsSize);
  const uint32_t work_size = orvnn::OrvNN_QueryModel(header.data(), orvnn::query::kWorkSize);
  // The sizes read from the header set the allocations below, so they must be at least as large as
  // the stored blobs or the copies would overrun.
  if (structure_size < m.structure.size() || weights_size < m.weights.size()) return kUnsupported;
  // The trailing parentheses zero the arrays, so the space beyond the stored bytes starts out as
  // zeros. A work size of 0 still gets one byte.
  h.pNetWork = new (std::nothrow) uint8_t[std::max<uint32_t>(work_size, 1)]();
  h.pNetStruct = new (std::nothrow) uint64_t[(structure_size + 7) / 8]();
  h.pNetWeights = new (std::nothrow) uint8_t[weights_size]();
  if (h.pNetWork == nullptr || h.pNetStruct == nullptr || h.pNetWeights == nullptr)
    return kInitNoMemory;
  std::memcpy(h.pNetStruct, m.structure.data(), m.structure.size());
  std::memcpy(h.pNetWeights, m.weights.data(), m.weights.size());
  return orvnn::OrvNN_CreateNet(&h.hNet, h.pNetStruct, structure_size, h.pNetWeights, weights_size,
                                h.pNetWork, work_size, nullptr);
}

// The network was created over these three arrays, so it is destroyed before they are deleted.
// Clearing the pointers makes a second call do nothing.
void ReleaseNetwork(QuenloHandle& h) {
  if (h.hNet != nullptr) (void)orvnn::OrvNN_DestroyNet(h.hNet);
  h.hNet = nullptr;
  delete[] h.pNetStruct;
  delete[] h.pNetWork;
  delete[] h.pNetWeights;
  h.pNetStruct = nullptr;
  h.pNetWork = nullptr;
  h.pNetWeights = nullptr;
}

// Stops a running Quenlo_Process and waits until it has left.
void StopAndWait(QuenloHandle& h) {
  // The tile loops poll this flag, so the wait lasts until the tiles in hand are done. The flag
  // stays set until the next Prepare clears it.
  h.bStop.store(1);
  while (h.bRunning.load() != 0) std::this_thread::yield();
}

constexpr OrvVersion kVersion = {
    2, 1, 125235020, 217, "Orvanta_Quenlo_2.1.125235020.217", "04/08/2022", nullptr};

}  // namespace
}  // namespace dl::quenlo

using namespace dl::quenlo;

extern "C" {

const OrvVersion* Quenlo_GetVersion() {
  // Callers share this one static record and must not free it; each call fills it again from the
  // constant.
  static OrvVersion version;
  version = kVersion;
  return &version;
}

void Quenlo_DefaultParam(QuenloParam* param) {
  if (param == nullptr) return;
  *param = {};
  // The fields not set here stay zero from the line above, including the engine mode and
  // iAdd_noise. 14 bits mean samples up to 16383.
  param->iInBits = param->iOutBits = 14;
  param->fGainR = param->fGainG = param->fGainB = 1.0f;
  param->iHeight = 3000;
  param->iWidth = 4000;
  param->iModelindex = 1;
  param->iPatternCode = 1;
}

int32_t Quenlo_Init(QuenloHandle** out, QuenloParam* param) {
  if (out == nullptr) return kInitNoMemory;
  *out = new (std::nothrow) QuenloHandle;
  // From here on a failure leaves the handle in *out with whatever was created so far, and the
  // caller passes it to Quenlo_UnInit to release it.
  if (*out == nullptr || param == nullptr) return *out == nullptr ? kInitNoMemory : kUnsupported;
  QuenloHandle& h = **out;
  h.iMode = param->iUse_hta;
  if (!SupportedModel(param->iModelindex)) {
    __android_log_print(ANDROID_LOG_INFO, "Quenlo", "Not support this model!\n");
    return kUnsupported;
  }
  if (h.iMode != kModeEngine && h.iMode != kModeMixed && h.iMode != kModeHtp) return kUnsupported;
  // The engine mode ends here: it uses neither the tensor-processor context nor the task pool.
  if (h.iMode == kModeEngine) return BuildNetwork(h, param->iModelindex);
  const std::span<const uint8_t> blob = HtpContextBlob(param->iModelindex);
  if (const int32_t s = Orv_HTP_Context_Create(&h.hHtpContext, 0, blob.data(),
                                               static_cast<uint32_t>(blob.size()), kHtpPriority);
      s != 0) {
    return s;
  }
  // The mixed mode needs both sides, because the engine runs its share of the tiles beside the
  // tensor processor.
  if (h.iMode == kModeMixed) {
    if (const int32_t s = BuildNetwork(h, param->iModelindex); s != kOk) return s;
  }
  h.hTaskPool = TaskPoolCreate(nullptr, kWorkers);
  return h.hTaskPool == nullptr ? kNoMemory : kOk;
}

int32_t Quenlo_Prepare(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam* param) {
  if (handle == nullptr || param == nullptr) return kNotPrepared;
  QuenloHandle& h = *handle;
  // A second Prepare without End releases the first frame's buffers.
  StopAndWait(h);
  // Cleared before the buffers go, so that a Process call during or after a failed Prepare gets
  // kNotPrepared.
  h.bPrepared.store(0);
  FreeFrameBuffers(manager, h);
  h.iNetLayout = 1;
  h.bStop.store(0);
  h.bRunning.store(0);
  const bool engine_ready = h.hNet != nullptr;
  const bool htp_ready = h.hHtpContext != nullptr && h.hTaskPool != nullptr;
  // Checks the parts the mode relies on, which are absent if Quenlo_Init failed midway.
  const bool ready = h.iMode == kModeEngine  ? engine_ready
                     : h.iMode == kModeMixed ? engine_ready && htp_ready
                                             : h.iMode == kModeHtp && htp_ready;
  if (!ready) return kNotPrepared;
  // Kept because Quenlo_UnInit is given no manager and may still have frame buffers to free.
  h.hFrameMemMgr = manager;
  h.iHeight = param->iHeight;
  h.iWidth = param->iWidth;
  const int32_t s =
      h.iMode == kModeEngine ? PrepareEngine(manager, h, *param) : PrepareHtp(manager, h, *param);
  if (s != kOk) {
    FreeFrameBuffers(manager, h);
    return s;
  }
  // Set last, when the buffers, origins and ramps are all in place.
  h.bPrepared.store(1);
  return kOk;
}

int32_t Quenlo_Process(QuenloHandle* handle, QuenloParam* param, uint16_t* frame,
                       fnCallback callback, void* user_data) {
  // A null handle falls through to ProcessOnHtp, which answers kNotPrepared. That path takes no
  // callback, so there only bStop can end a pass early.
  if (handle != nullptr && handle->iMode == kModeEngine)
    return ProcessOnEngine(handle, param, frame, callback, user_data);
  return ProcessOnHtp(handle, param, frame);
}

int32_t Quenlo_End(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam*) {
  if (handle == nullptr) return kOk;
  StopAndWait(*handle);
  handle->bPrepared.store(0);
  // The network, context and pool stay for the next frame, and a failed OpenCL release is reported
  // to the caller.
  return FreeFrameBuffers(manager, *handle);
}

int32_t Quenlo_UnInit(QuenloHandle* handle, QuenloParam*) {
  if (handle == nullptr) return kOk;
  StopAndWait(*handle);
  // The frame's OpenCL state borrows the engine's context and queue, so it is released before
  // ReleaseNetwork destroys the network.
  FreeFrameBuffers(handle->hFrameMemMgr, *handle);
  if (handle->hHtpContext != nullptr)
    (void)Orv_HTP_Context_Free(&handle->hHtpContext, kHtpPriority);
  if (handle->hTaskPool != nullptr) (void)TaskPoolDestroy(handle->hTaskPool);
  ReleaseNetwork(*handle);
  delete handle;
  return kOk;
}

}  // extern "C"
