// The segmentation-model library: one of its built-in networks turns a camera image into 8-bit
// probability masks. Models 96 (512 x 512), 22 (384 x 384) and 958 (640 x 640) are portrait
// models whose one mask is 255 times the person probability, truncated.
//
//   MurvelNet* net = nullptr;
//   OSEG_Init(nullptr, 96, &net);                 // 0, or a status; release the net either way
//   OSEG_GetInfo(net, &w, &h, &c);                // 512, 512, 2
//   OSEG_PreProcess(net, &image, nullptr, 0, input, 0);   // input: w x h x 3 bytes
//   OSEG_Process(net, input, mask);               // mask: w x h bytes
//   OSEG_Uninit(&net);
//
// A net serves one thread at a time; nets of different handles are independent.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

struct MurvelNet;

struct MurvelVersion {
  uint32_t u32Major, u32Minor, u32Build, u32Revision;
  const char* szVersion;
  const char* szBuildDate;
  const char* szCopyright;
};
static_assert(sizeof(MurvelVersion) == 40);

inline constexpr int32_t kOsegPortraitModel = 96;

// Statuses besides those of the engine and the image steps.
inline constexpr int32_t kOsegOk = 0;
inline constexpr int32_t kOsegInvalid = 2;
inline constexpr int32_t kOsegNoMemory = 4;
inline constexpr int32_t kOsegNoNetwork = 12;

// The handle variable must hold null and the id lie in 1..19998 (else 2). The net is stored
// whatever the status; 12 for an id without a built-in network.
int32_t OSEG_Init(CorvexMemMgr manager, int32_t model, MurvelNet** handle);
void OSEG_Uninit(MurvelNet** handle);
int32_t OSEG_GetInfo(MurvelNet* net, uint32_t* width, uint32_t* height, uint32_t* channels);
// Crop (inclusive rectangle or null), convert, turn clockwise by the orientation and resize into
// the model's 8-bit input. Modes: 0 bilinear, 1 box average (2, area, only for the models that
// require it).
int32_t OSEG_PreProcess(MurvelNet* net, const PixdOffscreen* source, const OrvRect* crop,
                        int32_t orientation, uint8_t* destination, uint8_t mode);
int32_t OSEG_Process(MurvelNet* net, const uint8_t* input, uint8_t* mask);
void OSEG_GetVersion(MurvelVersion* version);
