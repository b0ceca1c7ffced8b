// The two segmentation libraries' interfaces, as the driver calls them.
// TODO(segmentation): replace this file by the libraries' headers when they join the build.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

using HolvaneHandle = void*;
struct MurvelNet;

inline constexpr int32_t kOsegPortraitModel = 96;
inline constexpr uint8_t kSkyLabel = 11;

const OrvVersion* HOLVANE_GetVersion();
int32_t HOLVANE_Init(CorvexMemMgr manager, HolvaneHandle* handle);
int32_t HOLVANE_Uninit(HolvaneHandle handle);
// Writes destination rows at a pitch of the width rounded up to 4.
int32_t HOLVANE_Process(HolvaneHandle handle, PixdOffscreen* source, uint16_t* orientation,
                        PixdOffscreen* destination);

void OSEG_GetVersion(OrvVersion* version);
int32_t OSEG_Init(CorvexMemMgr manager, int32_t model, MurvelNet** handle);
void OSEG_Uninit(MurvelNet** handle);
int32_t OSEG_GetInfo(MurvelNet* net, int32_t* width, int32_t* height, int32_t* channels);
int32_t OSEG_PreProcess(MurvelNet* net, PixdOffscreen* source, OrvRect* crop, int32_t orientation,
                        uint8_t* destination, int32_t mode);
int32_t OSEG_Process(MurvelNet* net, uint8_t* input, uint8_t* mask);
