// The burst-HDR library's interface, as the driver calls it.
// TODO(tarsel): replace this file by the library's header when the library joins the build.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

struct TarselParam {
  uint32_t reserved[5];
  uint32_t black_level[4];
  float position_gains[4];  // per Bayer position: red and blue gains where they sit, 1 at green
  float shutter;
  float sensor_gain;
  float isp_gain;
  int32_t lux_index;
  uint32_t u300;  // always 300
  float unit;     // always 1.0
  uint32_t zero;
};

struct TarselOptions {
  float merge_strength;  // 1.0..1.5
  uint32_t difference_tolerance;
  uint32_t hvx;  // 0: no HVX worker
  uint32_t reserved[13];
};

inline constexpr uint32_t kTarselInitMode = 4098;

const OrvVersion* tarsel_version();
int32_t tarsel_init(CorvexMemMgr manager, uint32_t mode, void** handle, int32_t platform,
                    int32_t width, int32_t height);
int32_t tarsel_set_sync_mode(CorvexMemMgr manager, void* handle, int32_t mode, int32_t frames,
                             void* argument);
int32_t tarsel_set_params(CorvexMemMgr manager, void* handle, const TarselParam* param);
int32_t tarsel_preprocess(CorvexMemMgr manager, void* handle, PixdOffscreen* frames, int32_t count,
                          int32_t selection, int32_t candidates, int32_t* reference,
                          int32_t analysis);
int32_t tarsel_process(CorvexMemMgr manager, void* handle, PixdOffscreen* frames, int32_t count,
                       int32_t last_frame, int32_t zero, uint32_t strength, PixdOffscreen* output,
                       PixdOffscreen* thumbnail, TarselOptions* options, OrvRect* valid,
                       int32_t zero_a, int32_t zero_b);
int32_t tarsel_uninit(CorvexMemMgr manager, void* ignored, void* handle);
int32_t tarsel_raw_tone(CorvexMemMgr manager, PixdOffscreen* source, PixdOffscreen* destination,
                        int32_t strength_a, int32_t strength_b, int32_t a92, const float gains[4],
                        const uint8_t zero_block[16], const uint32_t white_levels[4], int32_t b92,
                        int32_t c64, int32_t tile, int32_t zero, int32_t one, float unit);
