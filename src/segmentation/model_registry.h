// The segmentation models by number: a registry of describer functions, one per known id, and
// the descriptions of the three built-in models (96, 22 and 958).
#pragma once

#include <cstdint>
#include <span>

#include "segmentation/nn_stage.h"

inline constexpr int32_t kMurvelMaxModelId = 19998;
inline constexpr uint32_t kMurvelMaxStages = 8;

struct MurvelDescriptor {
  uint32_t u32TaskType = 0;
  uint32_t u32StageCount = 0;
  uint32_t u32InHeight = 0, u32InWidth = 0;
  uint32_t u32OutHeight = 0, u32OutWidth = 0, u32OutChannels = 0;
  MurvelStageDesc astStages[kMurvelMaxStages];
};

// Fills the descriptor and returns it, or null when the model is not built in.
using MurvelDescribeFn = MurvelDescriptor* (*)(MurvelDescriptor*);

// Stores the describer of every known id; writing the same entries again is harmless.
void MurvelRegistry_Fill();
// The registry entry of an id in 0..19998; null for an empty entry or an id outside.
MurvelDescribeFn MurvelRegistry_Entry(int32_t id);

MurvelDescriptor* Murvel96_Describe(MurvelDescriptor* d);
MurvelDescriptor* Murvel22_Describe(MurvelDescriptor* d);
MurvelDescriptor* Murvel958_Describe(MurvelDescriptor* d);

// The stored structure and weights blobs of a built-in model (96, 22, 958); empty for others.
// Defined by the built-in models' library, or by a test that brings networks of its own.
struct MurvelStoredBlobs {
  std::span<const uint8_t> structure, weights;
};
MurvelStoredBlobs Murvel_BuiltInBlobs(int32_t model);
