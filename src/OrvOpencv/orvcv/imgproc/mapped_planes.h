// Mats whose large planes go back to the system when they are freed.
//
// A capture's frames and working planes are tens of MiB each and most live for one stage or
// less. Planes of kMappedBlockBytes or more taken through MappedPlanes() are mapped on their
// own (MapBlock) and unmapped when their last Mat lets go; smaller ones come from OpenCV's
// usual heap.
//
// Only the Mats that ask for it use this: `MapPlanes(m)` before `m` is created (or handed to an
// OpenCV function as an output). The process's default allocator is never changed. A Mat
// assigned from another takes that one's allocator along with its data.
#pragma once

#include <opencv2/core.hpp>

#include "platform/mapped_blocks.h"

namespace dl {

// The allocator; one for the process, never freed.
cv::MatAllocator* MappedPlanes();

// `m`'s next allocations come from MappedPlanes(); data it holds now is kept.
inline cv::Mat& MapPlanes(cv::Mat& m) {
  m.allocator = MappedPlanes();
  return m;
}

// A new plane from MappedPlanes().
inline cv::Mat MappedMat(int rows, int cols, int type) {
  cv::Mat m;
  MapPlanes(m).create(rows, cols, type);
  return m;
}
inline cv::Mat MappedMat(cv::Size size, int type) {
  return MappedMat(size.height, size.width, type);
}

}  // namespace dl
