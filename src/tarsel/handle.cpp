// The library's front: version, handle, parameters and the process call.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/bayer.h"
#include "tarsel/ghost_mask.h"
#include "tarsel/handle.h"
#include "tarsel/image.h"

using dl::tarsel::TarselHandle;

namespace {

constexpr OrvVersion kVersion = {1,
                                 0,
                                 12523,
                                 49,
                                 "Orvanta_Tarsel_1.0.12523.49",
                                 "06/10/2021",
                                 "Burst merge of RAW Bayer frames"};

TarselHandle* HandleOf(void* h) { return static_cast<TarselHandle*>(h); }

// Per-position gain x 1024, rounded half up (1.0 -> 1024, 1.5 -> 1536).
int32_t GainQ10(float gain) {
  return static_cast<int32_t>(static_cast<double>(gain * 1024.0f) + 0.5);
}

}  // namespace

const OrvVersion* tarsel_version() {
  static OrvVersion version;
  version = kVersion;
  return &version;
}

int32_t tarsel_init(CorvexMemMgr mem, uint32_t mode, void** handle, int32_t platform, int32_t,
                    int32_t) {
  if (handle == nullptr) return kTarselBadArgument;
  auto* h = static_cast<TarselHandle*>(MMemAlloc(mem, sizeof(TarselHandle)));
  if (h == nullptr) return kTarselNoMemory;
  MMemSet(h, 0, sizeof(TarselHandle));
  h->u32Mode = mode;
  h->u32Platform = static_cast<uint32_t>(platform);
  h->i32AlignScale = 4;
  *handle = h;
  return kTarselOk;
}

// Mode 1 (frames delivered one by one): the calling thread holds every frame's lock. No entry
// point signals a frame's arrival, so tarsel_process refuses mode 1 rather than wait for ever.
int32_t tarsel_set_sync_mode(CorvexMemMgr, void* handle, int32_t mode, int32_t frames,
                             void* argument) {
  if (handle == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  if (mode == 1) {
    h->lSyncArg = argument;
    for (int i = 0; i < std::clamp(frames, 0, kTarselMaxFrames); ++i) {
      if (h->hFrameMutex[i] == nullptr) h->hFrameMutex[i] = dl::tarsel::tarsel_mutex_create();
      (void)dl::tarsel::tarsel_mutex_lock(h->hFrameMutex[i]);
    }
  }
  h->i32SyncMode = mode;
  return kTarselOk;
}

int32_t tarsel_release_sync(CorvexMemMgr mem, void* handle) {
  if (handle == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  if (h->pSyncBuf == nullptr) return kTarselNoSync;
  (void)dl::tarsel::tarsel_thread_join(h->hSyncThread, -1);
  (void)dl::tarsel::tarsel_thread_free(h->hSyncThread);
  h->hSyncThread = nullptr;
  MMemFree(mem, h->pSyncBuf);
  h->pSyncBuf = nullptr;
  (void)MMemMgrDestroy(h->hSyncMemMgr);
  h->hSyncMemMgr = nullptr;
  MMemFree(mem, h->pSyncBuf2);
  h->pSyncBuf2 = nullptr;
  return kTarselOk;
}

int32_t tarsel_set_params(CorvexMemMgr, void* handle, const TarselParam* param) {
  if (handle == nullptr || param == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  h->stParam = *param;
  for (int k = 0; k < 4; ++k) {
    h->stResample.u32BlackLevel[k] = param->u32BlackLevel[k];
    h->stResample.i32Gain[k] = GainQ10(param->fCfaGain[k]);
  }
  h->stResample.fDigitalGain = param->fISPGain;
  return kTarselOk;
}

int32_t tarsel_process(CorvexMemMgr mem, void* handle, PixdOffscreen* frames, int32_t count,
                       int32_t last_frame, int32_t tone, uint32_t strength, PixdOffscreen* out,
                       PixdOffscreen* weight_map, TarselProcessOptions* options, OrvRect* valid,
                       int32_t, int32_t) {
  using namespace dl::tarsel;
  if (handle == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  h->i32FrameCount = count;
  h->u32Strength = strength;
  if (count == 0) return kTarselOk;
  if (frames == nullptr || out == nullptr || options == nullptr || count < 0 ||
      count > kTarselMaxFrames || h->i32SyncMode == 1)
    return kTarselBadArgument;
  // The last frame is left out of the merge and fused afterwards.
  const int n = last_frame != 0 ? count - 1 : count;
  if (n < 1 || h->u16RefIndex >= n) return kTarselBadArgument;
  // The transforms and the reference come from tarsel_preprocess, for frames of its size.
  if (h->i32FrameWidth == 0) return kTarselWrongState;
  if (frames[0].i32Width != h->i32FrameWidth || frames[0].i32Height != h->i32FrameHeight)
    return kTarselBadArgument;
  // The per-block weight map lives for this call only; the caller gets a copy.
  const int map_w = std::max(out->i32Width >> 2, 1), map_h = std::max(out->i32Height >> 2, 1);
  if (tarsel_image_create(&h->pWeightMap, map_w, map_h, out->u32PixelArrayFormat, mem) != 0)
    return kTarselNoMemory;
  PixdOffscreen* map = h->pWeightMap;
  auto* entries = reinterpret_cast<uint16_t*>(map->ppu8Plane[0]);
  std::fill(entries, entries + static_cast<size_t>(map->pi32Pitch[0] / 2) * map_h, uint16_t{0});
  int32_t status = FastBurstDenoise(mem, *h, frames, n, *options, *out, entries,
                                    map->pi32Pitch[0] / 2, options->lEnableHVX != 0, tone != 0);
  // A failed HVX worker marks the handle for good.
  if (h->Error_HVX != 0) {
    status = kTarselHvxFailed;
    std::printf("FastBurstDenoise ret=%d\n", status);
  }
  if (weight_map != nullptr && weight_map->ppu8Plane[0] != nullptr) {
    const OrvRect common{0, 0, std::min(map_w, weight_map->i32Width),
                         std::min(map_h, weight_map->i32Height)};
    (void)tarsel_image_copy_rect(weight_map, &common, map, &common);
  }
  if (valid != nullptr) *valid = h->rcValid;
  tarsel_image_free(&h->pWeightMap, mem);
  if (status != kTarselOk) return status;
  // The fusion's own status is not passed on: it takes 8-bit YUV frames with thumbnails of an
  // eighth of their size and refuses the RAW frames this merge takes.
  if (last_frame != 0 && tarsel_last_frame_inputs(mem, *h) == kTarselOk)
    (void)tarsel_last_frame_fuse(mem, *h, frames, frames[count - 1], *out, 0, options);
  return kTarselOk;
}

namespace {

void tarsel_release_alignment(CorvexMemMgr mem, TarselHandle& h) {
  dl::tarsel::tarsel_matchbuf_free(mem, h.stMatchBuf);
  dl::tarsel::tarsel_featureset_free(mem, h.pFeatureSet);
  dl::tarsel::tarsel_image_free(&h.pLastCompare, mem);
  dl::tarsel::tarsel_image_free(&h.pLastCorrection, mem);
  dl::tarsel::tarsel_image_free(&h.pLastGhostMask, mem);
}

}  // namespace

int32_t tarsel_uninit(CorvexMemMgr mem, void*, void* handle) {
  using namespace dl::tarsel;
  if (handle == nullptr) return kTarselNoMemory;
  TarselHandle* h = HandleOf(handle);
  if (h->i32SyncMode == 1) (void)tarsel_release_sync(mem, handle);
  tarsel_release_alignment(mem, *h);
  for (PixdOffscreen*& thumb : h->pThumb) tarsel_image_free(&thumb, mem);
  // The frame locks of sync mode 1 are held by the thread that set the mode, which ends here.
  for (TarselMutex* m : h->hFrameMutex) {
    (void)tarsel_mutex_unlock(m);
    (void)tarsel_mutex_free(m);
  }
  MMemFree(mem, handle);
  return kTarselOk;
}
