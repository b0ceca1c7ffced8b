// The scene-segmentation library's network: the stored three-class network on 384 x 384 red,
// green, blue planes, its normalised float input, and the label plane decoded from its scores
// (0 other, 11 sky, 15 the third class, 255 none) with isolated labels cleaned.
#pragma once

#include <cstdint>
#include <span>

#include "orvnn/core/orvnn.h"
#include "platform/corvex_mem.h"

inline constexpr int32_t kHolvaneSide = 384;
inline constexpr int64_t kHolvanePlane = int64_t{kHolvaneSide} * kHolvaneSide;

inline constexpr uint8_t kHolvaneLabelOther = 0;
inline constexpr uint8_t kHolvaneLabelSky = 11;
inline constexpr uint8_t kHolvaneLabelThird = 15;
inline constexpr uint8_t kHolvaneLabelNone = 255;

struct HolvaneStoredBlobs {
  std::span<const uint8_t> structure, weights;
};
// The stored model; defined by the built-in models' library or by a test.
HolvaneStoredBlobs Holvane_BuiltInBlobs();

struct HolvaneNet {
  CorvexMemMgr hMemMgr;
  float* pf32Input;   // 3 planes R, G, B of (v - mean) / std
  float* pf32Output;  // 3 planes of class scores
  const void* pStructBlob;
  const void* pWeightsBlob;
  void* pStructCopy;  // the network's arena: one per net, so nets never share it
  void* pWork;
  orvnn::OrvNN_Handle hNet;
};

struct HolvaneModel {
  CorvexMemMgr hMemMgr;
  HolvaneNet* pNet;
};

// 0; 4 for memory; 1 for a missing model; otherwise the engine's create status. Nothing stays
// allocated after a failure.
int32_t HolvaneNet_Create(CorvexMemMgr manager, HolvaneNet** out);
int32_t HolvaneNet_Destroy(HolvaneNet* net);
// `image`: 384 x 384 pixels of R, G, B, rows 1152 bytes apart. 1 null net, -1 failed run (the
// label plane is not written), else 0.
int32_t HolvaneNet_Run(HolvaneNet* net, const uint8_t* image, uint8_t* labels);

int32_t HolvaneModel_Create(CorvexMemMgr manager, HolvaneModel** out);

// The label of one pixel's three scores; ties go to the higher class.
uint8_t Holvane_Label(float s0, float s1, float s2);
// The in-place clean-up of a 384 x 384 label plane.
void Holvane_CleanLabels(uint8_t* labels);
