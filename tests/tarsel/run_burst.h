// Runs the library on a test burst the way the pipeline driver does.
#pragma once

#include <cstdint>
#include <vector>

#include "support/burst.h"
#include "tarsel/handle.h"
#include "tarsel/tarsel.h"

namespace dl::test {

struct TarselRun {
  int32_t status = -1;
  RawPlane result;
  OrvRect valid{};
  std::vector<uint16_t> weights;  // quarter size
  std::vector<uint8_t> thumb;     // thumbnail slot 0 after processing, three planes
  tarsel::TarselHandle state{};   // the handle before uninit, without its thumbnails
};

// The driver's settings: strength from the noise tuning, tolerance, gains of the burst.
struct TarselSettings {
  uint32_t strength = 33;  // min(0.5 G + 25, 100) at gain 16
  uint32_t tolerance = 4;  // min(G / 10 + 3, 20)
  bool hvx = false;
  int32_t reference = 0;  // index among the merged frames
  bool tone = false;
  const TarselFaceInfo* faces =
      nullptr;  // the guided tone path instead of the plain depth conversion
  CorvexMemMgr mem = nullptr;
};

TarselRun RunTarsel(Burst& burst, const std::vector<int>& frames, const TarselSettings& s = {});

}  // namespace dl::test
