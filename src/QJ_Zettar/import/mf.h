// The super-resolution module: merges a burst of RAW Bayer frames on the GPU into one image of
// three 16-bit channels (blue, green, red). The caller owns the run record, fills it before each
// process call and hands it to initialise, process and release, in that order.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

extern "C" {

inline constexpr int kZettarMaxInputs = 20;
// The output descriptor's format: three 16-bit channels, blue, green, red.
inline constexpr uint32_t kZettarOutputFormat = 1540;

// What the last process call left in `status`.
inline constexpr int32_t kZettarOk = 0;
inline constexpr int32_t kZettarNoOpenCl = 1;     // no OpenCL library, device or program
inline constexpr int32_t kZettarGpuFailed = 2;    // a buffer, kernel or transfer failed
inline constexpr int32_t kZettarBadArgument = 3;  // frames, count, reference or table out of range
inline constexpr int32_t kZettarNotInitialised = 4;

struct zettar_param {
  void* hState;
  uint32_t flags;  // bit 0: dump the run's metadata; bit 1: log the timings
  uint32_t reserved0[4];
  int32_t black_level;
  uint8_t reserved1;
  uint8_t isNeedLSC;
  uint8_t reserved2;
  float awb_gain[3];  // blue, green, red
  float sensorGain;   // multiplied by 5 in place by every process call
  float ispGain;
  float reserved3[8];
  int32_t count;
  int32_t ref_index;
  int32_t reserved4;
  int32_t lsc_width, lsc_height;  // lsc_width x lsc_height <= 1024
  int32_t reserved5;
  float* lsc_plane[4];  // red, green of red rows, green of blue rows, blue; packed rows
  int32_t lsc_pitch[4];
  PixdOffscreen input[kZettarMaxInputs];
  PixdOffscreen output;
  int32_t reserved6[4];
  int32_t rpc_fd[kZettarMaxInputs + 1];  // inputs, then the output; <= 0 for none
  int32_t reserved7[5];
  uint64_t reserved8[8];
  fnCallback fnCallback;
  void* userData;
  // kZettarOk when the last process call merged; else why its output is not to be used.
  int32_t status;
};

OrvVersion zettar_version();
// Width and height are the working size of every later run; the demosaic mode is 0 for
// patterned pixel grouping, 1 for adaptive homogeneity-directed.
int32_t qj_zettar_initialize(zettar_param* param, int32_t width, int32_t height,
                             int32_t demosaic_mode);
void qj_zettar_process(zettar_param* param);
void qj_zettar_release(zettar_param* param);

}  // extern "C"
