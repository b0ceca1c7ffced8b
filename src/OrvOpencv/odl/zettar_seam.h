// The super-resolution module's interface, as the driver calls it.
// TODO(zettar): replace this file by the module's header when the module joins the build.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

inline constexpr int kZettarMaxInputs = 20;
// Three-channel 16-bit output: blue, green, red.
inline constexpr uint32_t kZettarOutputFormat = 1540;

struct ZettarLscPlanes {
  int32_t width;
  int32_t height;
  float* planes[4];
  int32_t pitches[4];
};

struct zettar_param {
  uint32_t flags;  // bit 0 meta-data dump, bit 1 timings
  int32_t black_level;
  uint8_t lsc_enable;
  float wb_gains[3];  // blue, green, red
  float sensor_gain;
  float isp_gain;
  float unit_gain;
  float shutter;
  float lux_index;
  float unit;
  int32_t frame_count;
  int32_t reserved;
  PixdOffscreen input[kZettarMaxInputs];
  PixdOffscreen output;
  int32_t rpc_fd[kZettarMaxInputs + 1];
  ZettarLscPlanes lsc;
  fnCallback callback;
  void* user_data;
  int32_t status;  // 0 when the last run merged; the module's failure code otherwise
  void* private_state;
};

OrvVersion zettar_version();
int32_t qj_zettar_initialize(zettar_param* param, int32_t width, int32_t height, int32_t flags);
void qj_zettar_process(zettar_param* param);
void qj_zettar_release(zettar_param* param);
