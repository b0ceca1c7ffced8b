// What a burst and an output record must be before the engine, or bypass, touches a pixel.
// Every refusal is status 2.
#pragma once

#include <cstdint>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "common/raw_image.h"
#include "dusklite.h"

namespace dl::iface {

// Frame descriptors 0..ImgNum-1 of the handle: each added (a plane), of one RAW format and
// of the handle's size, with an even pitch of at least two bytes a sample.
int32_t CheckFrames(const ODL_HANDLE& handle);

// One frame that bypass can copy into `output`: of the output's size.
bool FrameFitsOutput(const PixdOffscreen& frame, const PixdOffscreen& output);

// The output record: 1 to 20 descriptors, the first with a plane of width x height samples
// (height after the height rule) and an even pitch of at least two bytes a sample.
int32_t CheckOutput(const ORV_DL_RESULTINFO& result, int32_t width, int32_t height);

// The metadata of one frame as the engine gets it: shutter, gains and white balance positive
// and finite (a zero gain product has already taken slot 0's) and within what a camera can set,
// the lux index not negative, black levels within a sample's range below white, an enabled
// lens-shading table finite and not negative.
int32_t CheckFrameValues(const ODL_RAWImage& record, const ORV_DL_RAWINFO& raw);

// An exposure value that an integer holds: finite and within a camera's range.
bool ExposureValueUsable(float ev);

// The values of the call itself: the preview's dynamic-range gain finite, not negative and
// within the gains' range; its motion speed finite.
int32_t CheckPreviewValues(float adrcGain, float motionSpeed);

// A level below 0 only lifts the frame; one beyond a sample's range overflows the arithmetic.
inline constexpr int32_t kMinBlackLevel = -65535;

// The longest frame side the interface takes.
inline constexpr int32_t kMaxFrameSide = 16384;

// A region of interest inside a frame of width x height; empty and inverted ones are the
// engine's to refine.
bool RoiInsideFrame(const OrvRect& roi, int32_t width, int32_t height);

// Clips the faces to the frame and drops those that are then empty, keeping the order.
void ClipFaces(ODL_FACEINFO* faces, int32_t width, int32_t height);

}  // namespace dl::iface
