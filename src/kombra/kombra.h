// The multi-frame denoise library: merges a burst of RAW Bayer frames of one size into the
// first frame, in place, through five C-style calls on one caller-owned record.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

inline constexpr int QJ_KOMBRA_MaxInput = 16;

// Bits of kombra_param::stepmask.
inline constexpr int kKombraStepMerge = 1;
inline constexpr int kKombraStepLensShading = 2;
inline constexpr int kKombraStepAiDenoise = 4;
inline constexpr int kKombraStepToneMapping = 8;

struct kombra_ai_state;

struct kombra_param {
  int32_t verbose;   // bit 0: parameter dump and detail lines; bit 1: stage timing lines
  int32_t spatial;   // 1: fuse in the sample domain, 0: in the DCT domain
  int32_t tilesize;  // 16, 32 or 64
  int32_t stepmask;
  float csvar;  // noise scale of the merge
  float bdlarge;
  int32_t chkcount;
  int32_t chktime;  // time budget of the merge, ms
  int32_t blacklevel[4];
  int32_t whitelevel[4];
  float wbbgr[3];  // blue, green, red
  float ispgain;
  float sensorgain;
  float adrcgain;
  float shutter;
  float luxindex;
  int32_t scenemode;
  int32_t camerastate;
  int32_t cameramode;
  int32_t facecnt;
  int32_t count;   // frames given; on return, frames merged
  int32_t idxref;  // reference rule; on return, the reference chosen
  PixdOffscreen input[QJ_KOMBRA_MaxInput];
  int32_t croprect[4];     // output: left, top, right, bottom of the valid result
  PixdOffscreen lsctable;  // optional lens-shading gains: four f32 planes
  int32_t stageno;
  int64_t tickstart;
  int64_t tickacc;
  kombra_ai_state* state;
};

// Statuses.
inline constexpr int kKombraOk = 0;
inline constexpr int kKombraBadParam = 2;

int kombra_init(kombra_param* md);
int kombra_release(kombra_param* md);
OrvVersion kombra_version();
// Sets the worker count of this library's parallel loops; n < 0 means one per processor.
// Other users of the image core's pool are not affected.
void kombra_set_threads(int n);
int kombra_process(kombra_param* md);

// The bit depth and library pattern number of a RAW format code; false for any other code.
bool kombra_raw_format(uint32_t format, int32_t* pattern, int32_t* depth);
