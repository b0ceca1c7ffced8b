// The scene-segmentation library: labels every pixel of a frame with a scene class; 11 is sky.
// The frame is shrunk to 384 x 384, turned upright by the orientation, brightened, labelled by
// the built-in network, turned back and scaled to the frame's size.
//
//   HolvaneHandle* h = nullptr;
//   HOLVANE_Init(manager, &h);                     // the manager needs about 6 MiB
//   uint16_t angle = 90;
//   HOLVANE_Process(h, &frame, &angle, &mask);     // mask rows: width rounded up to 4 bytes
//   HOLVANE_Uninit(h);
//
// A handle serves one thread at a time; handles are independent of each other.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

struct HolvaneModel;

struct HolvaneHandle {
  CorvexMemMgr hMemMgr;
  uint64_t bModelReady;
  HolvaneModel* pModel;
  PixdOffscreen* pImgSmall;    // 384 x 384 R, G, B: the frame shrunk
  PixdOffscreen* pImgUpright;  // the same turned upright and brightened: the network input
  PixdOffscreen* pMaskNet;     // 384 x 384 labels as the network sees the scene
  PixdOffscreen* pMaskFrame;   // the labels turned back to the frame's orientation
  int64_t i64StartUs, i64EndUs;
};

inline constexpr uint8_t kSkyLabel = 11;

inline constexpr int32_t kHolvaneOk = 0;
inline constexpr int32_t kHolvaneNullHandle = 1;
inline constexpr int32_t kHolvaneBadSize = 2;  // also an unknown orientation, missing images
inline constexpr int32_t kHolvaneBadFormat = 3;
inline constexpr int32_t kHolvaneNoMemory = 4;
inline constexpr int32_t kHolvaneRunFailed = -1;

const OrvVersion* HOLVANE_GetVersion();
// Clears *handle first; on failure nothing is handed out.
int32_t HOLVANE_Init(CorvexMemMgr manager, HolvaneHandle** handle);
int32_t HOLVANE_Uninit(HolvaneHandle* handle);
// Source: 0x201 or 0x204 (three bytes a pixel), 0x501, 0x502, 0x505, 0x506 (packed 4:2:2),
// 0x601 (three planes) or 0x801, 0x802 (two planes); short side at least 384, long side at most
// four times it. Orientation 0, 90 (or 1), 180 (or 3), 270 (or 2). The destination's plane 0
// must hold height rows of the width rounded up to 4; width, height and pitch are set here.
// A failed network run still writes a mask (from the previous labels) and returns -1.
int32_t HOLVANE_Process(HolvaneHandle* handle, const PixdOffscreen* source,
                        const uint16_t* orientation, PixdOffscreen* destination);

// The steps, for tests.
int32_t HolvaneRotate(const PixdOffscreen* image, uint16_t orientation, PixdOffscreen* dst);
int32_t HolvaneRotateBack(const PixdOffscreen* image, uint16_t orientation, PixdOffscreen* dst);
// In place on a packed R, G, B image (rows 3 x width bytes); 4 when a temporary cannot be had.
int32_t DehazeInverse(uint8_t* rgb, int32_t width, int32_t height);
// Shrinks and converts a frame into a 384 x 384 R, G, B image; 3 for an unsupported format.
int32_t Holvane_Shrink(const PixdOffscreen* source, PixdOffscreen* small);
// Nearest-neighbour scaling of an 8-bit plane.
void Holvane_ScaleNearest(const uint8_t* src, int32_t src_width, int32_t src_height,
                          int32_t src_stride, uint8_t* dst, int32_t dst_width, int32_t dst_height,
                          int32_t dst_stride);
