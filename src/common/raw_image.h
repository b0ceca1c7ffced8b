// The per-frame record that the public interface builds for the night-HDR engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dusklite_types.h"

extern "C" {

struct ODL_RAWImage {
  uint16_t* data;  // plane 0 of the frame
  int32_t i32Width;
  int32_t i32Height;
  int32_t step;   // bytes per row
  int32_t depth;  // significant bits: 10, 12, 14 or 16; 0 for a non-RAW code
  int32_t bayer;  // pattern 0..3; 0 for a non-RAW code
  float ev;       // whole exposure value
  float sensorGain;
  float ispGain;
  float totalGain;
  float adrcGain;
  float shutter;
  float fWbGains[3];  // red, green, blue
  float ColorTemperature;
  float ccm[9];  // row by row
  int32_t lBlackLevel[4];
  int32_t lLuxIndex;
  int64_t bFlashUsed;  // always 0
  int32_t angle;       // device orientation of the capture
  int32_t fd;          // file descriptor of the frame buffer
  // Zero when handed over. The engine's frame preparation writes the frame-selection key
  // into the first word.
  uint32_t engineFields[10];
};

}  // extern "C"

static_assert(offsetof(ODL_RAWImage, fWbGains) == 52);
static_assert(offsetof(ODL_RAWImage, bFlashUsed) == 128);
static_assert(sizeof(ODL_RAWImage) == 184);
