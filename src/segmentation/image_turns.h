// Quarter turns, red-blue exchange and two-plane 4:2:0 YUV conversion: the small image steps
// with which a camera image becomes a network input. Turns are clockwise; none allocates.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

inline constexpr uint32_t kMurvelFormatBgr = 0x201;
inline constexpr uint32_t kMurvelFormatRgb = 0x204;
inline constexpr uint32_t kMurvelFormatGray = 0x701;
inline constexpr uint32_t kMurvelFormatNv12 = 0x801;
inline constexpr uint32_t kMurvelFormatNv21 = 0x802;

// Image statuses.
inline constexpr int32_t kMurvelImgOk = 0;
inline constexpr int32_t kMurvelImgMissing = -1;
inline constexpr int32_t kMurvelImgUnsuitable = -2;

// Packed images (no pitch). 0 or 360 copies; 2 for any other angle than 90, 180, 270.
int32_t MurvelImg_RotatePacked(int64_t angle, const uint8_t* src, uint8_t* dst,
                               int64_t bytes_per_pixel, int64_t width, int64_t height);

// One 8-bit plane with pitches; only 90, 180 and 270 write anything.
void MurvelImg_RotatePlaneU8(int64_t angle, const uint8_t* src, int32_t src_pitch,
                             int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_pitch,
                             int32_t dst_width, int32_t dst_height);

// The same on two-byte pairs (interleaved chroma); widths are in bytes.
void MurvelImg_RotatePlaneU8Pairs(int64_t angle, const uint8_t* src, int32_t src_pitch,
                                  int32_t src_width, int32_t src_height, uint8_t* dst,
                                  int32_t dst_pitch, int32_t dst_width, int32_t dst_height);

int32_t MurvelImg_SwapRedBlue(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// Destination 0x201; walked in 2 x 2 blocks, so an odd last row or column stays unwritten.
int32_t MurvelImg_Nv12ToBgr(const PixdOffscreen* src, PixdOffscreen* dst);
int32_t MurvelImg_Nv21ToBgr(const PixdOffscreen* src, PixdOffscreen* dst);
