#include "devices/user_buffers.h"

#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/io_geometry.h"

namespace dl::devices {

bool StandInLayout(uint32_t code) {
  using namespace orvnn::layout;
  return code == kNchw || code == kNhwc || code == kNcdhw || code == kNdhwc;
}

uint64_t UserBufferBytes(const orvnn::LayerUserIo& io, uint32_t element_bytes) {
  return uint64_t{orvnn::UserGeometryOf(io).batch} * io.dims[orvnn::kDimB] * element_bytes;
}

bool UserBufferFits(const orvnn::LayerUserIo& io, const void* data, uint64_t length) {
  return StandInLayout(io.layout) && data != nullptr &&
         UserBufferBytes(io, orvnn::ElementSize(io.data_type)) <= length;
}

}  // namespace dl::devices
