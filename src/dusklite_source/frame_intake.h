// Frame intake: the caller's frame descriptors and raw information become the handle's
// copies, and those become the engine's per-frame records.
#pragma once

#include <cstdint>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "common/raw_image.h"
#include "dusklite.h"

namespace dl::iface {

// A frame whose width is not a multiple of 64 and whose width x height is a multiple of 2048
// is used with 8 rows fewer than its buffer holds.
int32_t UsedHeight(int32_t width, int32_t height);

// A DSP-shareable plane shaped like `src` (used height, src's pitch) in dst's plane 0.
int32_t AllocOffScreenBySrc(const PixdOffscreen* src, PixdOffscreen* dst);
// Frees plane 0 and clears it; a second release does nothing.
int32_t ReleaseOffScreen(PixdOffscreen* img);

// Fills dst[i] from the caller's raw information by the intake rules.
int32_t CopyRawInfo(ORV_DL_RAWINFO* dst, const ORV_DL_RAWINFO* src, int32_t i, int32_t n,
                    uint32_t format);

// Writes the depth and pattern of a RAW code; writes nothing for another code.
void GetRawDepthAndBayer(uint32_t format, int32_t* depth, int32_t* bayer);

// The default black level of a format: 64, 256 and 1024 for 10, 12 and 14 bits, else 0.
int32_t DefaultBlackLevel(uint32_t format);

// Red, green and blue picked from the 2 x 2 cell's gains by the pattern.
void PickWbGains(const float cell[4], int32_t bayer, float rgb[3]);

int32_t ORV_DL_RAWINFO_2_ODL_RAWImage(const PixdOffscreen* img, int32_t ev, int32_t fd,
                                      uint32_t format, const ORV_DL_RAWINFO* rawInfo,
                                      ODL_RAWImage* out);

// Up to four faces into the engine's record, which must have room for four.
int32_t ConvertFaceInfo(const ORV_DL_FACEINFO* src, ODL_FACEINFO* dst);

enum class Registration { kDeregister = 0, kRegister = 1 };
// Plane 0 of each of the record's frames with FastRPC.
int32_t register_buf(const ORV_DL_INPUTINFO* record, Registration flag);

}  // namespace dl::iface
