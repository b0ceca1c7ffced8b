// The library's doors: version, defaults, handle, frame preparation and release.
#include <algorithm>
#include <new>
#include <thread>

#include "platform/android_log.h"
#include "quenlo/htp_path.h"
#include "quenlo/model_assets.h"
#include "quenlo/quenlo_status.h"
#include "quenlo/tiling.h"

namespace dl::quenlo {
namespace {

constexpr int32_t kModels[] = {11, 40, 12};
constexpr size_t kTileBufferBytes = size_t{kWorkers} * kHtpTile * kHtpTile * kChannels * 2;
constexpr int32_t kNoiseValues = kHtpTile * kHtpTile;
// Two quads in each direction: the aligned frame keeps at least one whole quad.
constexpr int32_t kMinSide = 4;

bool SupportedModel(int32_t model) {
  return std::ranges::find(kModels, model) != std::end(kModels);
}

template <class T>
void FreeWith(CorvexMemMgr manager, T*& block) {
  if (block != nullptr) MMemFree(manager, block);
  block = nullptr;
}

template <class T>
bool AllocWith(CorvexMemMgr manager, T*& block, size_t bytes) {
  block = static_cast<T*>(MMemAlloc(manager, static_cast<int64_t>(std::max<size_t>(bytes, 1))));
  return block != nullptr;
}

void FreeFrameBuffers(CorvexMemMgr manager, QuenloHandle& h) {
  FreeWith(manager, h.piTileRow);
  FreeWith(manager, h.piTileCol);
  FreeWith(manager, h.pfRampY);
  FreeWith(manager, h.pfRampX);
  delete[] h.pfNoise;
  h.pfNoise = nullptr;
  FreeWith(manager, h.pHtpIn);
  FreeWith(manager, h.pHtpOut);
  FreeWith(manager, h.pu16Packed);
  FreeWith(manager, h.pu16Result);
}

int32_t PrepareHtp(CorvexMemMgr manager, QuenloHandle& h, const QuenloParam& p) {
  if (p.iHeight < kMinSide || p.iWidth < kMinSide) return kUnsupported;
  h.layout = HtpLayout(p.iHeight, p.iWidth);
  const TileLayout& l = h.layout;
  const int32_t tiles = l.tiles_y * l.tiles_x;
  h.iNetTiles = 0;
  h.iHtpTiles = tiles;
  const size_t frame_bytes = size_t{static_cast<uint32_t>(p.iHeight)} * p.iWidth * 2;
  if (!AllocWith(manager, h.piTileRow, 4 * size_t(tiles)) ||
      !AllocWith(manager, h.piTileCol, 4 * size_t(tiles)) ||
      !AllocWith(manager, h.pfRampY, 4 * size_t(l.overlap_y)) ||
      !AllocWith(manager, h.pfRampX, 4 * size_t(l.overlap_x)) ||
      !AllocWith(manager, h.pHtpIn, kTileBufferBytes) ||
      !AllocWith(manager, h.pHtpOut, kTileBufferBytes) ||
      !AllocWith(manager, h.pu16Packed, frame_bytes) ||
      !AllocWith(manager, h.pu16Result, frame_bytes)) {
    return kNoMemory;
  }
  for (int32_t t = 0; t < tiles; ++t) {
    h.piTileRow[t] = static_cast<uint32_t>((t / l.tiles_x) * (l.tile_h - l.overlap_y));
    h.piTileCol[t] = static_cast<uint32_t>((t % l.tiles_x) * (l.tile_w - l.overlap_x));
  }
  FillRamp(h.pfRampY, l.overlap_y);
  FillRamp(h.pfRampX, l.overlap_x);
  h.pfNoise = new (std::nothrow) float[kNoiseValues];
  if (h.pfNoise == nullptr) return kNoMemory;
  if (p.iAdd_noise != 0) {
    FillNoise(h.pfNoise, kNoiseValues);
  } else {
    std::fill_n(h.pfNoise, kNoiseValues, 0.0f);
  }
  return kOk;
}

// Stops a running Quenlo_Process and waits until it has left.
void StopAndWait(QuenloHandle& h) {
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
  static OrvVersion version;
  version = kVersion;
  return &version;
}

void Quenlo_DefaultParam(QuenloParam* param) {
  if (param == nullptr) return;
  *param = {};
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
  if (*out == nullptr || param == nullptr) return *out == nullptr ? kInitNoMemory : kUnsupported;
  QuenloHandle& h = **out;
  h.iMode = param->iUse_hta;
  if (!SupportedModel(param->iModelindex)) {
    __android_log_print(ANDROID_LOG_INFO, "Quenlo", "Not support this model!\n");
    return kUnsupported;
  }
  // TODO(quenlo): engine modes 0 and 1 need the GPU backend and the engine's model pairs.
  if (h.iMode != kModeHtp) return kUnsupported;
  const std::span<const uint8_t> blob = HtpContextBlob(param->iModelindex);
  if (const int32_t s = Orv_HTP_Context_Create(&h.hHtpContext, 0, blob.data(),
                                               static_cast<uint32_t>(blob.size()), kHtpPriority);
      s != 0) {
    return s;
  }
  h.hTaskPool = TaskPoolCreate(nullptr, kWorkers);
  return h.hTaskPool == nullptr ? kNoMemory : kOk;
}

int32_t Quenlo_Prepare(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam* param) {
  if (handle == nullptr || param == nullptr) return kNotPrepared;
  QuenloHandle& h = *handle;
  // A second Prepare without End releases the first frame's buffers.
  StopAndWait(h);
  h.bPrepared.store(0);
  FreeFrameBuffers(manager, h);
  h.iNetLayout = 1;
  h.bStop.store(0);
  h.bRunning.store(0);
  if (h.iMode != kModeHtp || h.hHtpContext == nullptr) return kNotPrepared;
  h.hFrameMemMgr = manager;
  const int32_t s = PrepareHtp(manager, h, *param);
  if (s != kOk) {
    FreeFrameBuffers(manager, h);
    return s;
  }
  h.bPrepared.store(1);
  return kOk;
}

int32_t Quenlo_Process(QuenloHandle* handle, QuenloParam* param, uint16_t* frame, fnCallback,
                       void*) {
  return ProcessOnHtp(handle, param, frame);
}

int32_t Quenlo_End(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam*) {
  if (handle == nullptr) return kOk;
  StopAndWait(*handle);
  handle->bPrepared.store(0);
  FreeFrameBuffers(manager, *handle);
  return kOk;
}

int32_t Quenlo_UnInit(QuenloHandle* handle, QuenloParam*) {
  if (handle == nullptr) return kOk;
  StopAndWait(*handle);
  FreeFrameBuffers(handle->hFrameMemMgr, *handle);
  if (handle->hHtpContext != nullptr)
    (void)Orv_HTP_Context_Free(&handle->hHtpContext, kHtpPriority);
  if (handle->hTaskPool != nullptr) (void)TaskPoolDestroy(handle->hTaskPool);
  delete handle;
  return kOk;
}

}  // extern "C"
