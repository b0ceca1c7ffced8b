// The library's front: version, handle, parameters and the process call.
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/bayer.h"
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
  h->mode = mode;
  h->platform = static_cast<uint32_t>(platform);
  h->align_scale = 4;
  *handle = h;
  return kTarselOk;
}

// Mode 1 (frames delivered one by one) needs a party that signals each frame's arrival, and no
// entry point offers one; it is stored, and tarsel_process refuses it rather than wait for ever.
int32_t tarsel_set_sync_mode(CorvexMemMgr, void* handle, int32_t mode, int32_t, void*) {
  if (handle == nullptr) return kTarselBadArgument;
  HandleOf(handle)->sync_mode = mode;
  return kTarselOk;
}

int32_t tarsel_set_params(CorvexMemMgr, void* handle, const TarselParam* param) {
  if (handle == nullptr || param == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  h->param = *param;
  for (int k = 0; k < 4; ++k) {
    h->resample.black_level[k] = param->black_level[k];
    h->resample.gain[k] = GainQ10(param->position_gains[k]);
  }
  h->resample.digital_gain = param->isp_gain;
  return kTarselOk;
}

int32_t tarsel_process(CorvexMemMgr mem, void* handle, PixdOffscreen* frames, int32_t count,
                       int32_t last_frame, int32_t tone, uint32_t strength, PixdOffscreen* out,
                       PixdOffscreen* weight_map, TarselOptions* options, OrvRect* valid, int32_t,
                       int32_t) {
  if (handle == nullptr) return kTarselBadArgument;
  TarselHandle* h = HandleOf(handle);
  h->frame_count = count;
  h->strength = strength;
  if (count == 0) return kTarselOk;
  if (frames == nullptr || out == nullptr || options == nullptr || count < 0 ||
      count > kTarselMaxFrames || h->sync_mode == 1)
    return kTarselBadArgument;
  // The last frame is left out of the merge. Its fusion (LastFrameFuse) works on 8-bit YUV
  // frames with one-eighth thumbnails; the RAW frames merged here have neither, so it is not run.
  const int n = last_frame != 0 ? count - 1 : count;
  if (n < 1 || h->ref_index >= n) return kTarselBadArgument;
  // The transforms and the reference come from tarsel_preprocess, for frames of its size.
  if (h->frame_width == 0) return kTarselWrongState;
  if (frames[0].i32Width != h->frame_width || frames[0].i32Height != h->frame_height)
    return kTarselBadArgument;
  // The per-block weight map lives for this call only; the caller gets a copy.
  const int map_w = std::max(out->i32Width >> 2, 1), map_h = std::max(out->i32Height >> 2, 1);
  PixdOffscreen* map = nullptr;
  if (dl::tarsel::ImageCreate(&map, map_w, map_h, out->u32PixelArrayFormat, mem) != 0)
    return kTarselNoMemory;
  auto* entries = reinterpret_cast<uint16_t*>(map->ppu8Plane[0]);
  std::fill(entries, entries + static_cast<size_t>(map->pi32Pitch[0] / 2) * map_h, uint16_t{0});
  int32_t status = dl::tarsel::MergeBurst(mem, *h, frames, n, *options, *out, entries,
                                          map->pi32Pitch[0] / 2, options->hvx != 0, tone != 0);
  if (weight_map != nullptr && weight_map->ppu8Plane[0] != nullptr) {
    const OrvRect common{0, 0, std::min(map_w, weight_map->i32Width),
                         std::min(map_h, weight_map->i32Height)};
    (void)dl::tarsel::ImageCopyRect(weight_map, &common, map, &common);
  }
  dl::tarsel::ImageFree(&map, mem);
  if (valid != nullptr) *valid = h->valid;
  if (status != 0) std::printf("FastBurstDenoise ret=%d\n", status);
  return status;
}

int32_t tarsel_uninit(CorvexMemMgr mem, void*, void* handle) {
  if (handle == nullptr) return kTarselNoMemory;
  MMemFree(mem, HandleOf(handle)->thumb);
  MMemFree(mem, handle);
  return kTarselOk;
}
