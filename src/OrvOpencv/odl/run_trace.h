// What the engine's last run did: the merge that ran, the AI denoise passes, the fusion road
// and the time of each stage. The benchmark prints it as a table and the capture tests read a
// capture's road from it; the product does not export it. Recording takes a clock reading and
// an uncontended lock a stage, and allocates nothing once the first run has grown the list.
#pragma once

#include <vector>

namespace dl {

enum class FusionRoad { kNone, kLinear, kDemosaic };

struct StageTime {
  const char* name = "";  // a literal of the engine's
  double seconds = 0;
};

struct RunTrace {
  int merge = -1;     // the MfMode whose library ran, -1 for none
  int ai_passes = 0;  // AI denoise passes that finished with success
  bool raw_tone = false;
  FusionRoad fusion = FusionRoad::kNone;
  std::vector<StageTime> stages;  // in the order they ran
};

// A copy of the record of the last run that began, in any handle.
RunTrace LastRunTrace();

namespace trace {

// Starts a new record and its stage clock.
void Begin();
// Closes the stage that ran since the last lap (or Begin) under `name`.
void Lap(const char* name);
void Merge(int mf_mode);
void AiPass();
void RawTone();
void Fusion(FusionRoad road);

}  // namespace trace
}  // namespace dl
