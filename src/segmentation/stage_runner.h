// Runs the first stage of a model on a prepared input into the float work buffer, with the
// net's own mask planes as further inputs where the task type asks, and keeps the guide mask
// of recurrent models up to date.
#pragma once

#include <cstdint>

#include "segmentation/murvel_net.h"

// 0 or the stage's status; 2 for null buffers, an empty net and task types it does not run
// (2, 6, 9 to 15, 17, above 18); 4 when an interleaved input cannot be had. The guide mask
// changes only after a successful run.
int32_t MurvelNet_RunStages(MurvelNet* net, const uint8_t* input, float* work);

// The guide-mask rule of the net's model after a task type 1 run: from a = channel 0 and
// b = channel 1 of the two-channel output, n bytes.
void MurvelGuide_Update(MurvelNet* net, float* work, int64_t n);
