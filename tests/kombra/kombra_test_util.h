// Runs the library on test bursts the way the driver does.
#pragma once

#include <cstdint>
#include <vector>

#include "kombra/kombra.h"
#include "support/burst.h"

namespace kombra::test {

struct MergeRun {
  int status = -1;
  int count = 0;
  int croprect[4] = {};
  std::vector<uint16_t> frame0;  // the reference frame with the result copied in over croprect
  std::vector<uint16_t> frame1;  // the second frame's plane as the call left it
};

struct MergeOptions {
  int spatial = 1;
  int tilesize = 32;
  int stepmask = kKombraStepMerge;
  int chktime = 60000;
  float ispgain = 1;
  float csvar = 8;
  int idxref = 0;
};

// Merges copies of the burst's frames at the reference exposure, the reference first.
MergeRun RunMerge(const dl::test::Burst& burst, const MergeOptions& options);

// Settings of a small shaken burst of `frames` frames at the reference exposure.
dl::test::BurstSettings SmallBurst(int width, int height, int frames);

}  // namespace kombra::test
