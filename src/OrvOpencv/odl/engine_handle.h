// The engine handle of one capture: the libraries that live as long as the capture, and the
// AI worker of a run while it exists.
#pragma once

#include <cstdint>
#include <vector>

#include "QJ_Zettar/import/mf.h"
#include "platform/corvex_mem.h"
#include "quenlo/quenlo.h"
#include "segmentation/holvane.h"
#include "segmentation/oseg.h"

struct QuenloThreadArgs {
  QuenloHandle* hQuenloHandle;
  QuenloParam* pOQLParam;
  uint16_t* pSrcData;  // denoised in place
  fnCallback callback;
  void* userData;
  int64_t result;
};

struct NyxelHDR_Handle {
  QuenloHandle* hQuenloHandle = nullptr;
  QuenloParam pOQLParam{};
  void* ai_thread = nullptr;
  QuenloThreadArgs* ai_args = nullptr;
  int32_t ai_work_mode = 0;
  int64_t use_zettar = 0;
  ::zettar_param zettar_param{};
  HolvaneHandle* hHolvaneHandle = nullptr;
  MurvelNet* hOsegHandle = nullptr;
  CorvexMemMgr holvane_manager = nullptr;
  std::vector<uint8_t> holvane_block;  // the scene library's 10 MiB of work memory
};

// 10 MiB for the scene-segmentation library's own manager.
inline constexpr int64_t kHolvaneBlockBytes = 10485760;
