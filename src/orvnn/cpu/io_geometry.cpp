/*
 * Derives the strides of the caller's buffer, in elements, from its layout, dims and alignments;
 * each stride is rounded up before the next is built on it, and strides a layout lacks stay zero.
 */
#include "orvnn/cpu/io_geometry.h"

namespace orvnn {

UserGeometry UserGeometryOf(const LayerUserIo& io) {
  const uint32_t* a = io.align;
  const uint32_t c = io.dims[kDimC], h = io.dims[kDimH], w = io.dims[kDimW], d = io.dims[kDimD];
  UserGeometry g{};
  switch (io.layout) {
    case layout::kNhwc:
      return InterleavedGeometry(c, h, w, a);
    case layout::kNcdhw:
      return Planar5dGeometry(c, d, h, w, a);
    case layout::kNdhwc:
      // With c = 3 and a[0] = 4 a pixel spans 4 elements.
      g.pixel = AlignUp(c, a[0]);
      g.row = AlignUp(g.pixel * w, a[1]);
      g.plane = AlignUp(g.row * h, a[2]);
      g.batch = AlignUp(g.plane * d, a[3]);
      break;
    default:  // planar 4-D and the image layouts
      g.row = AlignUp(w, a[0]);
      g.plane = AlignUp(g.row * h, a[1]);
      g.batch = AlignUp(g.plane * c, a[2]);
      break;
  }
  return g;
}

}  // namespace orvnn
