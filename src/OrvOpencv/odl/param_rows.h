// The per-camera-mode rows of the tuning: one small rule a row, keyed by camera-mode numbers
// that name the host's camera modules and shooting modes.
#pragma once

#include <algorithm>

#include "OrvOpencv/odl/param_config.h"

namespace dl::tuning {

// What the rules read from the burst, frames ordered dark to bright.
struct Scene {
  int G;     // total gain of the brightest frame, truncated
  float Gf;  // the same as a float
  int L;     // lux index
  float R;   // shutter ratio of the brightest to the second frame, at most 3
  float A;   // preview dynamic-range gain, at least 1
  float T0, T1;
  float S;  // sensor gain of the brightest frame
  bool F;   // the shot has faces
};

struct Rule {
  const Scene& s;
  const NyxelHDR_Param& p;
  NyxelTuning& t;
  PrepTuning& prep;
};

inline int B(const Scene& s) { return std::max(std::min(490 - s.L, 0), -50); }
inline int B0(const Scene& s) { return std::min(490 - s.L, 0); }
inline int Q(const Scene& s) { return s.G < 60 ? 0 : (64 - s.G) / 5; }
inline int Lt(const Scene& s) { return s.G < 140 ? 15 - s.G / 20 : 8; }

// Applies the row of the camera mode; false when it has none.
bool ApplyModeRow(Rule& r);

// The camera-state-3 rules that follow the common ones, by camera mode.
void ApplyStateThreeRows(Rule& r);

}  // namespace dl::tuning
