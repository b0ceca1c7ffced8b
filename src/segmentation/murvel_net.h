// The segmentation-model library's network object: one per handle, holding the model's stages,
// its sizes and the buffers its task type needs.
#pragma once

#include <cstdint>
#include <vector>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

class MurvelStage;

struct MurvelNet {
  std::vector<MurvelStage*> pStages;
  uint32_t u32TaskType = 20;
  int32_t i32StageCount = 0;
  uint32_t u32InHeight = 0, u32InWidth = 0;
  uint32_t u32OutHeight = 0, u32OutWidth = 0, u32OutChannels = 0;
  uint32_t u32ModelId = 0;
  CorvexMemMgr hMemMgr = nullptr;
  uint8_t* pu8GuideMask = nullptr;
  PixdOffscreen stGrayMask{};
  uint8_t* pu8AuxMask = nullptr;
  uint64_t bFirstMask = 1;
  uint64_t bSmooth = 0;
  uint8_t* pu8PrevMask = nullptr;
  std::vector<int32_t> vecDecodeList;
  float* pf32SecondOut = nullptr;
  float* pf32FirstOut = nullptr;
  uint32_t u32OutCount = 0;
};
