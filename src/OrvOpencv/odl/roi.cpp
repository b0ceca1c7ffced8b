/*
 * Works on a region of interest inside the full-size buffers, without allocating frames for it. On
 * the way in, get_rawimages_roi checks the geometry, slides each frame's region to the start of
 * its buffer, clears the output and shifts the faces and the shading grid to region coordinates.
 * The stages between then see small packed images. On the way out, copy_roi_back spreads the
 * packed result to its place at the output's pitch. It relies on the earlier clearing for the area
 * outside the region, so the two calls belong together, with the same rectangle.
 */
#include "OrvOpencv/odl/roi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/engine_log.h"
#include "common/status.h"

namespace {

// Rows of `rows` x `row_bytes` from `pitch` to packed, in increasing order: a row never lands
// on one that has not moved yet.
void PackRows(uint8_t* base, int pitch, int x0, int y0, int rows, size_t row_bytes) {
  // Source and target can overlap, hence memmove. With x0 = 16, y0 = 8, a pitch of 8000 and
  // 2048-byte rows, row 0 moves from byte 64032 to 0 and row 1 from 72032 to 2048. The order holds
  // because the pitch is at least row_bytes.
  for (int r = 0; r < rows; ++r)
    std::memmove(base + r * row_bytes,
                 base + static_cast<ptrdiff_t>(y0 + r) * pitch + 2 * static_cast<ptrdiff_t>(x0),
                 row_bytes);
}

// Shifts each face to region coordinates and clips it there. No entry is removed, so lFaceNum and
// the order of the faces stay valid.
void NarrowFaces(ODL_FACEINFO& faces, const OrvRect& roi) {
  const int w = roi.right - roi.left, h = roi.bottom - roi.top;
  for (int i = 0; i < faces.lFaceNum && faces.pFaceRects != nullptr; ++i) {
    OrvRect& f = faces.pFaceRects[i];
    f = {std::max(f.left - roi.left, 0), std::max(f.top - roi.top, 0),
         std::min(f.right - roi.left, w), std::min(f.bottom - roi.top, h)};
  }
}

// The grid nodes nearest to the ROI's corners, halves away from zero.
int GridNode(int pos, int size, int nodes) {
  // Position 0 maps to node 0 and position `size` to the last node. With 17 nodes over 4000
  // pixels, position 1000 gives 0.25 * 16 = node 4.
  return static_cast<int>(std::lround(static_cast<float>(pos) / static_cast<float>(size) *
                                      static_cast<float>(nodes - 1)));
}

// Compacts the kept nodes in place. On a 17-node-wide grid over 4000 pixels, a region from 1000 to
// 3000 keeps nodes 4 to 12, so w = 9. Both end nodes are kept, hence the + 1. Targets never pass
// their sources, so the increasing order reads each node before it is overwritten.
void NarrowLscGrid(dl::LscTable& lsc, const OrvRect& roi, int width, int height) {
  if (lsc.enable_lsc == 0 || lsc.lsc_w < 2 || lsc.lsc_h < 2) return;
  const int x0 = GridNode(roi.left, width, lsc.lsc_w), x1 = GridNode(roi.right, width, lsc.lsc_w);
  const int y0 = GridNode(roi.top, height, lsc.lsc_h);
  const int y1 = GridNode(roi.bottom, height, lsc.lsc_h);
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  for (auto& plane : lsc.flscTable)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) plane[y * w + x] = plane[(y0 + y) * lsc.lsc_w + x0 + x];
  // Set only after the loop, which still needs the old lsc_w as the source stride.
  lsc.lsc_w = w;
  lsc.lsc_h = h;
  dl::engine_log(2, "revised lsc size:lsc_w=%d,lsc_h=%d", w, h);
}

}  // namespace

int get_rawimages_roi(std::vector<ODL_RAWImage>& frames, const PixdOffscreen& offscreen,
                      cv::Mat& out, NyxelHDR_Param* pNxharam) {
  dl::engine_log(2, "get_rawimages_roi in");
  const ODL_RAWImage& first = frames.front();
  const OrvRect roi = pNxharam->roi_rect;
  // The frame's own size, before the records below take the ROI's (cols x rows).
  const int width = first.i32Width, height = first.i32Height, step = first.step;
  const int cols = roi.right - roi.left, rows = roi.bottom - roi.top;
  const cv::Mat output(offscreen.i32Height, offscreen.i32Width, CV_16UC1, offscreen.ppu8Plane[0],
                       offscreen.pi32Pitch[0]);
  dl::engine_log(2, "inputs width=%d,height=%d,step=%d", width, height, step);
  dl::engine_log(2, "output width=%d,height=%d,step=%d", output.cols, output.rows,
                 static_cast<int>(output.step));
  dl::engine_log(2, "roi rect={%d,%d,%d,%d}", roi.left, roi.top, roi.right, roi.bottom);
  // The checks come before the first write, so a refused call leaves the frames, faces and grid as
  // they were. The step is in bytes, two a sample.
  DL_HOST_CHECK(step >= 2 * width, dl::kInvalidArgument);
  DL_HOST_CHECK(width >= cols && height >= rows, dl::kInvalidArgument);
  DL_HOST_CHECK(roi.left >= 0 && roi.top >= 0 && roi.right <= width && roi.bottom <= height,
                dl::kInvalidArgument);
  const bool full = cols == width && rows == height;
  if (full) {
    DL_HOST_CHECK(width == output.cols && height == output.rows, dl::kInvalidArgument);
  } else {
    // The parameter's size must already be the region's, while the output keeps the full frame's.
    DL_HOST_CHECK(pNxharam->width == cols && pNxharam->height == rows, dl::kInvalidArgument);
    DL_HOST_CHECK(output.cols == width && output.rows == height, dl::kInvalidArgument);
    dl::engine_log(2, "copy inputs roi data to the head");
  }
  const size_t row_bytes = 2 * static_cast<size_t>(cols);
  // Runs for a full frame too, where it removes row padding. `first` refers to one of these
  // records, so its size and step change here.
  for (ODL_RAWImage& f : frames) {
    PackRows(reinterpret_cast<uint8_t*>(f.data), f.step, roi.left, roi.top, rows, row_bytes);
    f.i32Width = cols;
    f.i32Height = rows;
    f.step = static_cast<int32_t>(row_bytes);
  }
  uint8_t* plane = offscreen.ppu8Plane[0];
  // Clears with the output's own pitch, before `out` reinterprets the same memory as packed rows;
  // padding bytes are not touched.
  for (int y = 0; y < output.rows; ++y)
    std::memset(plane + static_cast<ptrdiff_t>(y) * output.step, 0,
                2 * static_cast<size_t>(output.cols));
  // A view that owns nothing: the offscreen buffer must outlive it.
  out = cv::Mat(rows, cols, CV_16UC1, plane, row_bytes);
  dl::engine_log(2, "reset output size:width=%d,heigt=%d,step=%d", cols, rows,
                 static_cast<int>(row_bytes));
  if (!full) {
    dl::engine_log(2, "revise face_rect info for zoom");
    NarrowFaces(pNxharam->face_info, roi);
    dl::engine_log(2, "revise lens shading table for zoom");
    NarrowLscGrid(pNxharam->lsc_table, roi, width, height);
  }
  dl::engine_log(2, "get_rawimages_roi out");
  return dl::kOk;
}

void copy_roi_back(const PixdOffscreen& output, const OrvRect& roi) {
  dl::engine_log(2, "%s", "copyROIback in");
  const int roi_w = roi.right - roi.left, roi_h = roi.bottom - roi.top;
  // The refined region is never empty; the lines name it as the record's fields.
  DL_ASSERT_AS(roi_w != 0, "width = roi.width");
  DL_ASSERT_AS(roi_h != 0, "height = roi.height");
  const size_t row_bytes = 2 * static_cast<size_t>(roi_w);
  const int pitch = output.pi32Pitch[0];
  uint8_t* plane = output.ppu8Plane[0];
  // A region that starts the plane and spans its pitch is packed where it belongs already.
  if (roi.left == 0 && roi.top == 0 && static_cast<size_t>(pitch) == row_bytes) return;
  cv::Mat packed(roi_h, roi_w, CV_16UC1, plane, row_bytes);
  // The packed rows and their final places share the plane, so the result is cloned before the
  // clearing and the writes can destroy it.
  const cv::Mat result = packed.clone();
  // Wipes just the packed area, and has to precede the copy, since the final rows may lie in it.
  std::memset(plane, 0, row_bytes * roi_h);
  for (int r = roi_h - 1; r >= 0; --r)
    std::memcpy(plane + static_cast<ptrdiff_t>(roi.top + r) * pitch + 2 * roi.left, result.ptr(r),
                row_bytes);
}
