// The burst-HDR library: aligns a burst of RAW Bayer frames to a reference frame on small
// thumbnails and merges it block by block on worker threads of its own.
//
// Call order for one burst: tarsel_init, tarsel_set_sync_mode, tarsel_set_params,
// tarsel_preprocess, tarsel_process, tarsel_uninit. Statuses: 0 success, 2 bad argument or
// refused layout, 3 pixel format not handled, 4 out of memory (or a null handle at uninit),
// 5 no synchronisation state or no preprocessing yet, 0x2001 a worker thread could not be started,
// -999 the HVX merge worker failed.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

struct TarselParam {
  uint32_t u32Reserved[5];
  uint32_t u32BlackLevel[4];  // per Bayer position, in the frames' own depth
  float fCfaGain[4];          // per Bayer position: red and blue gains where they sit, 1 at green
  uint32_t u32ExpWord;        // carried, not read
  float fSensorGain;
  float fISPGain;
  int32_t i32LuxIndex;
  uint32_t u32Reserved2;  // carried, not read
  float fGainScale;       // third factor of the total gain
  uint32_t u32Reserved3;
};
static_assert(sizeof(TarselParam) == 80);

struct TarselFaceInfo {
  int32_t i32FaceNum;
  const OrvRect* pFaceRects;  // full-resolution pixels
};

struct TarselProcessOptions {
  // Parameters of the guided tone mapping's global curve; the mapping sets `i32ToneContrast`
  // to 20.
  int32_t i32ToneLift, i32ToneBlack, i32ToneGamma, i32ToneWhite, i32ToneContrast;
  float fStrength;                  // 1.0..1.5
  const TarselFaceInfo* pFaceInfo;  // or null: regions the guided tone mapping keeps bright
  uint32_t u32DiffTor;
  uint64_t lEnableHVX;  // non-zero: a ninth worker also merges the centre of the frame
};

inline constexpr uint32_t kTarselInitMode = 4098;
inline constexpr int32_t kTarselMaxFrames = 20;

inline constexpr int32_t kTarselOk = 0;
inline constexpr int32_t kTarselBadArgument = 2;
inline constexpr int32_t kTarselBadFormat = 3;
inline constexpr int32_t kTarselNoMemory = 4;
inline constexpr int32_t kTarselNoSync = 5;
inline constexpr int32_t kTarselWrongState = 5;  // tarsel_process before tarsel_preprocess
inline constexpr int32_t kTarselNoThread = 0x2001;
inline constexpr int32_t kTarselHvxFailed = -999;

const OrvVersion* tarsel_version();
int32_t tarsel_init(CorvexMemMgr manager, uint32_t mode, void** handle, int32_t platform,
                    int32_t width, int32_t height);
int32_t tarsel_set_sync_mode(CorvexMemMgr manager, void* handle, int32_t mode, int32_t frames,
                             void* argument);
// Releases the synchronisation state of sync mode 1; 5 when there is none.
int32_t tarsel_release_sync(CorvexMemMgr manager, void* handle);
int32_t tarsel_set_params(CorvexMemMgr manager, void* handle, const TarselParam* param);
int32_t tarsel_preprocess(CorvexMemMgr manager, void* handle, PixdOffscreen* frames, int32_t count,
                          int32_t selection, int32_t candidates, int32_t* reference,
                          int32_t analysis);
int32_t tarsel_process(CorvexMemMgr manager, void* handle, PixdOffscreen* frames, int32_t count,
                       int32_t last_frame, int32_t tone, uint32_t strength, PixdOffscreen* output,
                       PixdOffscreen* weight_map, TarselProcessOptions* options, OrvRect* valid,
                       int32_t zero_a, int32_t zero_b);
int32_t tarsel_uninit(CorvexMemMgr manager, void* ignored, void* handle);
