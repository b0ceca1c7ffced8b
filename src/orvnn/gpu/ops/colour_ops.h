// GPU colour conversion between a three-channel RGB image and an NV21 tensor (one plane of
// luma rows followed by rows of chroma pairs), one kernel each.
#pragma once

#include <cstdint>

#include "orvnn/core/tables.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclNV21ToRGBRawId = 609;
inline constexpr uint32_t kOclRGBToNV21RawId = 610;

extern const OpEnvDesc kOclNV21ToRGBDesc;
extern const OpEnvDesc kOclRGBToNV21Desc;

}  // namespace orvnn::gpu
