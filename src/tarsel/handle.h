// The state one burst carries from call to call, and the library's internal steps.
#pragma once

#include <cstdint>

#include "tarsel/tarsel.h"

namespace dl::tarsel {

// Projective transform from reference cells (2 x 2 Bayer quads) to frame cells, row-major.
struct TarselTransform {
  float m[9];
};

// Black levels and gains of the resample kernels; gains are x 1024.
struct TarselResampleParam {
  uint32_t u32BlackLevel[4];
  int32_t i32Gain[4];
  float fDigitalGain;
};

struct TarselThread;
struct TarselMutex;

}  // namespace dl::tarsel

namespace dl::flow {
struct FlowTracker;
}

namespace dl::tarsel {

// The reference thumbnail's corners, descriptors and pyramids, and every frame slot's
// pyramid, tracks and descriptor distances: the tracker the alignment shares with the
// pipeline's own.
using TarselFeatureSet = flow::FlowTracker;

// Reference positions of each frame's accepted matches, in thumbnail pixels: `i32Entries` a
// slot, all slots in one block of the memory manager.
struct TarselMatchBuf {
  float* pRefX[kTarselMaxFrames];
  float* pRefY[kTarselMaxFrames];
  int32_t i32Entries;
  void* pBlock;
};

struct TarselHandle {
  // Per-frame alignment thumbnails (format 0x604, luma first), from the memory manager; slot 0
  // also receives the merged frame's reduction in the guided tone path.
  PixdOffscreen* pThumb[kTarselMaxFrames];
  const PixdOffscreen* pFrame[kTarselMaxFrames];  // the caller's frames of the current call
  // Thumbnail-size pictures of the last-frame fusion, made before it runs, freed by uninit.
  PixdOffscreen* pLastCompare;
  PixdOffscreen* pLastCorrection;
  PixdOffscreen* pLastGhostMask;
  int32_t i32FrameCount;
  int32_t i32FrameWidth, i32FrameHeight;
  int32_t i32ThumbWidth, i32ThumbHeight;
  int32_t i32AlignScale;  // thumbnail reduction, pixels
  uint32_t u32Mode;
  TarselResampleParam stResample;
  TarselParam stParam;
  TarselFeatureSet* pFeatureSet;  // from tarsel_preprocess to tarsel_uninit
  TarselMatchBuf stMatchBuf;
  TarselTransform stTransform[kTarselMaxFrames];
  uint16_t u16RefIndex;
  uint32_t u32Strength;
  uint32_t u32Platform;
  PixdOffscreen* pWeightMap;  // alive only inside tarsel_process
  int32_t i32SyncMode;
  // Synchronisation state of sync mode 1, released by tarsel_release_sync.
  CorvexMemMgr hSyncMemMgr;
  void* pSyncBuf2;
  void* pSyncBuf;
  TarselThread* hSyncThread;
  void* lSyncArg;
  TarselMutex* hFrameMutex[kTarselMaxFrames];
  OrvRect rcValid;
  int32_t Error_HVX;  // status of a failed HVX worker; only tarsel_init clears it
};

// Full-frame merge of the first n frames into `out`, as 14-bit samples converted back to the
// frames' depth. `weight_map` (out / 4 in each direction, 16-bit) receives the mean weight per
// frame of each 4 x 4 block, 0..255.
// With `tone` the merged frame is tone-mapped by a guided gain map instead (10-bit output).
[[nodiscard]] int32_t FastBurstDenoise(CorvexMemMgr mem, TarselHandle& handle,
                                       const PixdOffscreen* frames, int n,
                                       TarselProcessOptions& options, PixdOffscreen& out,
                                       uint16_t* weight_map, int map_pitch, bool hvx, bool tone);

// The merge's 14-bit samples back to `depth` bits by a plain shift (truncating), limited to
// the depth's white.
void ToFrameDepth(PixdOffscreen& out, int depth);

// The alignment's storage in the handle, released by tarsel_uninit (and by a new
// tarsel_preprocess): 0, or 4 when the block cannot be allocated.
[[nodiscard]] int32_t tarsel_matchbuf_alloc(CorvexMemMgr mem, TarselMatchBuf& buf, int entries);
void tarsel_matchbuf_free(CorvexMemMgr mem, TarselMatchBuf& buf);
void tarsel_featureset_free(CorvexMemMgr mem, TarselFeatureSet*& set);

// Thin layer over POSIX threads and mutexes; handles live on the C heap.
TarselThread* tarsel_thread_create(void* (*routine)(void*), void* argument);
int32_t tarsel_thread_join(TarselThread* thread, int32_t timeout);
int32_t tarsel_thread_free(TarselThread* thread);
TarselMutex* tarsel_mutex_create();
int32_t tarsel_mutex_free(TarselMutex* mutex);
int32_t tarsel_mutex_lock(TarselMutex* mutex);
int32_t tarsel_mutex_unlock(TarselMutex* mutex);

}  // namespace dl::tarsel
