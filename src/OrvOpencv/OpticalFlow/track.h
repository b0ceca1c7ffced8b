// Sparse feature tracker over 8-bit gray images of one size.
//
// Up to `maxFeatures` corners are picked on the reference, spread over a grid of cells, and
// followed into up to 16 frames by pyramidal Lucas-Kanade tracking. Each tracked point is
// checked with a binary descriptor: the Hamming distance between the descriptors at the
// reference and at the tracked position is its error, and only errors up to
// kMaxMatchDistance make matches. All memory comes from the manager given to initTracker.
//
// Frames may be tracked concurrently, each in its own slot; the reference is read only.
#pragma once

#include <cstdint>

#include "OrvOpencv/OpticalFlow/optical_flow.h"
#include "OrvOpencv/OpticalFlow/track_image.h"
#include "dusklite_types.h"
#include "platform/corvex_mem.h"

namespace dl::flow {

inline constexpr int kMaxTrackFrames = 16;
inline constexpr int kMaxMatchDistance = 44;
// Window radius of the tracker, in pixels of each level.
inline constexpr int kTrackRadius = 10;
// Error of a feature that was lost.
inline constexpr int32_t kLostFeature = -1;

// Format code of an 8-bit gray plane.
inline constexpr uint32_t kGrayPlaneFormat = 0x701;

// The gray record the tracker reads, over a plane the caller owns.
inline PixdOffscreen GrayPlaneRecord(uint8_t* data, int width, int height, int pitch) {
  PixdOffscreen r{};
  r.u32PixelArrayFormat = kGrayPlaneFormat;
  r.i32Width = width;
  r.i32Height = height;
  r.ppu8Plane[0] = data;
  r.pi32Pitch[0] = pitch;
  return r;
}

struct FlowTracker {
  TrackImage* refPyr[kMaxLevels];
  TrackImage* (*framePyrs)[kMaxLevels];
  TrackImage* framePyr[kMaxTrackFrames][kMaxLevels];
  TrackImage* refDx[kMaxLevels];
  TrackImage* refDy[kMaxLevels];
  int32_t levels;
  int32_t frameNum;
  int32_t gridCols, gridRows;
  int32_t perCell;
  float* refX;
  float* refY;
  float* curX;
  float* curY;
  int32_t* curErr;
  uint8_t* rowBuf[kMaxTrackFrames];
  float* frameX[kMaxTrackFrames];
  float* frameY[kMaxTrackFrames];
  int32_t* frameErr[kMaxTrackFrames];
  uint8_t* refDesc;
  uint8_t* curDesc[kMaxTrackFrames];
  int32_t maxFeatures;
  int32_t featureNum;
  // The two blocks the arrays are carved from.
  void* featureBlock;
  void* slotBlock;
};

}  // namespace dl::flow

// Null for a null image, a frame count outside 1..16 or a failed allocation. Grid (a, b) is
// turned so that the larger count runs along the longer side. When both are given, x_out and
// y_out receive the reference features.
dl::flow::FlowTracker* initTracker(CorvexMemMgr manager, const PixdOffscreen* reference, int grid_a,
                                   int grid_b, int cell_searches, int max_features, int frame_num,
                                   float* x_out, float* y_out);

// Tracks every reference feature into slot `frame`; returns how many were followed, 0 for a
// null tracker or image or an index outside the slots. With `update` set and a single slot,
// the frame then becomes the reference.
int trackFrame(dl::flow::FlowTracker* tracker, const PixdOffscreen* frame_image, float* x_out,
               float* y_out, int frame, int update);

// Writes the pairs of slot `frame` whose error is at most kMaxMatchDistance; returns their count.
int getMatchedPoints(const dl::flow::FlowTracker* tracker, int frame, float* ref_x, float* ref_y,
                     float* frame_x, float* frame_y);

void releaseTracker(CorvexMemMgr manager, dl::flow::FlowTracker* tracker);
