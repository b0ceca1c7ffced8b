// The multi-frame denoise library's interface, as the driver calls it.
// TODO(kombra): replace this file by the library's header when the library joins the build.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

inline constexpr int kKombraMaxInputs = 16;

struct kombra_param {
  int32_t verbose;
  int32_t spatial;
  int32_t tilesize;  // 16, 32 or 64
  int32_t stepmask;
  float csvar;  // noise variance
  float bdlarge;
  int32_t check_count;
  int32_t check_time;
  int32_t blacklevel[4];
  int32_t whitelevel[4];
  float wbbgr[3];  // blue, green, red
  float ispgain;
  float sensorgain;
  float adrcgain;
  float shutter;
  float luxindex;
  int32_t count;   // 1..16
  int32_t idxref;  // index of the reference input
  PixdOffscreen input[kKombraMaxInputs];
  int32_t croprect[4];  // written by the library: left, top, right, bottom
  void* lsc_table;      // never filled by the driver
  void* private_state;
};

OrvVersion kombra_version();
int32_t kombra_init(kombra_param* param);
// Merges into input[0] and writes croprect.
int32_t kombra_process(kombra_param* param);
int32_t kombra_release(kombra_param* param);
void kombra_set_threads(int32_t n);
