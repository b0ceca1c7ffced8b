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
struct ResampleParams {
  uint32_t black_level[4];
  int32_t gain[4];
  float digital_gain;
};

struct TarselHandle {
  int32_t frame_count;
  int32_t frame_width, frame_height;
  int32_t align_scale;  // thumbnail reduction, pixels
  uint32_t mode;
  uint32_t platform;
  ResampleParams resample;
  TarselParam param;
  TarselTransform transform[kTarselMaxFrames];
  uint16_t ref_index;
  uint32_t strength;
  int32_t sync_mode;
  OrvRect valid;
  // Thumbnail slot 0 (three planes of thumb_width x thumb_height, luma first): the reference's
  // alignment thumbnail after preprocessing, the merged frame's after the guided tone path.
  // Memory manager storage, freed by uninit.
  uint8_t* thumb;
  int32_t thumb_width, thumb_height;
};

// The record of thumbnail slot 0 (format 0x604), planes null when there is none.
PixdOffscreen ThumbRecord(const TarselHandle& h);

// Full-frame merge of the first n frames into `out`, as 14-bit samples converted back to the
// frames' depth. `weight_map` (out / 4 in each direction, 16-bit) receives the mean weight per
// frame of each 4 x 4 block, 0..255.
// With `tone` the merged frame is tone-mapped by a guided gain map instead (10-bit output).
[[nodiscard]] int32_t MergeBurst(CorvexMemMgr mem, const TarselHandle& handle,
                                 const PixdOffscreen* frames, int n, TarselOptions& options,
                                 PixdOffscreen& out, uint16_t* weight_map, int map_pitch, bool hvx,
                                 bool tone);

// The merge's 14-bit samples back to `depth` bits by a plain shift (truncating), limited to
// the depth's white.
void ToFrameDepth(PixdOffscreen& out, int depth);

// Thin layer over POSIX threads and mutexes.
struct TarselThread;
TarselThread* tarsel_thread_create(void* (*routine)(void*), void* argument);
int32_t tarsel_thread_join(TarselThread* thread, int32_t timeout);
int32_t tarsel_thread_free(TarselThread* thread);

}  // namespace dl::tarsel
