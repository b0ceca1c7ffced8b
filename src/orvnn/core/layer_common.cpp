// The base layer's init and destroy, the shape rules' helpers, and the network input and
// output layers.
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "orvnn/core/tables.h"

namespace orvnn {

// Stores the base type id, so a derived type's init that runs this must write its own type word
// afterwards.
Status LayerBase_Init(NetArena* net, void* record) {
  (void)net;
  NetLayer* layer = static_cast<NetLayer*>(record);
  layer->op_env = 0;
  layer->outputs = layer->inputs = layer->owned = IoPair{0, 0};
  layer->type_word = RawTypeWord(layer_id::kBase);
  return kNnOk;
}

// Input and output tensors outlive the layer: just the arrays that list them are released, while
// owned tensors are freed along with their array.
void LayerBase_Destroy(NetArena* net, void* record) {
  NetLayer* layer = static_cast<NetLayer*>(record);
  IoPair_Free(net, &layer->outputs);
  IoPair_Free(net, &layer->inputs);
  // The tensors go before the array, because with two or more of them IoPairGet reads their
  // offsets out of it.
  for (uint32_t i = 0; i < layer->owned.count; ++i)
    NetTensor_Free(net, IoPairGet(net, layer->owned, i));
  IoPair_Free(net, &layer->owned);
}

// The counts are copies taken now, and `layer` must not be 0, since its record is read at once.
ShapeIo ShapeIoOf(NetArena* net, uint32_t layer) {
  NetLayer* l = LayerAt(net, layer);
  return {net, l, l->inputs.count, l->outputs.count};
}

NetTensor& ShapeIo::In(uint32_t i) const {
  return *At<NetTensor>(net, IoPairGet(net, layer->inputs, i));
}
NetTensor& ShapeIo::Out(uint32_t i) const {
  return *At<NetTensor>(net, IoPairGet(net, layer->outputs, i));
}
// An index past the count gives null, so a rule can probe for an optional constant; In and Out
// need an index already checked, for instance through Counts.
NetTensor* ShapeIo::Owned(uint32_t i) const {
  return i < layer->owned.count ? At<NetTensor>(net, IoPairGet(net, layer->owned, i)) : nullptr;
}

bool ShapeIo::Counts(uint32_t min_in, uint32_t max_in, uint32_t min_out, uint32_t max_out) const {
  return inputs >= min_in && inputs <= max_in && outputs >= min_out && outputs <= max_out;
}

// Extents above this would overflow the 32-bit stride arithmetic of the operators.
constexpr int64_t kMaxExtent = 0x7FFFFFFF;

// Takes 64 bits so that a negative or oversized result is refused before it is narrowed; a refused
// extent leaves the old one in place.
bool SetExtent(NetTensor& t, int dim, int64_t extent) {
  if (extent < 1 || extent > kMaxExtent) return false;
  t.dims[dim] = static_cast<uint32_t>(extent);
  return true;
}

// Stops at the first refused extent, with earlier ones already written: h = 0 leaves new B and C
// beside the old H and W.
bool SetBchw(NetTensor& t, int64_t b, int64_t c, int64_t h, int64_t w) {
  return SetExtent(t, kDimB, b) && SetExtent(t, kDimC, c) && SetExtent(t, kDimH, h) &&
         SetExtent(t, kDimW, w);
}

// Dims {2, 3, 4, 5} with axis 1 give outer 2 and inner 20; axis 4 gives outer 120 and inner 1.
void OuterInner4d(const uint32_t* d, uint32_t axis, uint32_t* outer, uint32_t* inner) {
  *outer = *inner = 1;
  for (uint32_t i = 0; i < axis && i < 4; ++i) *outer *= d[i];
  for (uint32_t i = axis + 1; i < 4; ++i) *inner *= d[i];
}

// The axis counts in stored order B, C, H, W, D, but the products follow the order B, C, D, H, W,
// so D is outside H and W. Axis 0 is refused with both results untouched.
bool OuterInner5d(const uint32_t* d, uint32_t axis, uint32_t* outer, uint32_t* inner) {
  switch (axis) {
    case 1:
      *outer = d[kDimB], *inner = d[kDimH] * d[kDimW] * d[kDimD];
      return true;
    case 2:
      *outer = d[kDimB] * d[kDimC] * d[kDimD], *inner = d[kDimW];
      return true;
    case 3:
      *outer = d[kDimB] * d[kDimC] * d[kDimD] * d[kDimH], *inner = 1;
      return true;
    case 4:
      *outer = d[kDimB] * d[kDimC], *inner = d[kDimH] * d[kDimW];
      return true;
    default:
      return false;
  }
}

void CopyDims(NetTensor& to, const NetTensor& from, int count) {
  for (int i = 0; i < count; ++i) to.dims[i] = from.dims[i];
}

// Total padding for ceil(n / stride) windows: n 7, kernel 3, stride 2 leaves r = 1 and gives 2,
// hence (7 + 2 - 3) / 2 + 1 = 4 outputs.
int64_t SamePadding(int64_t n, int64_t effective_kernel, int64_t stride) {
  const int64_t r = n - Div(n, stride) * stride;
  const int64_t total = r != 0 ? effective_kernel - r : effective_kernel - stride;
  // A stride wider than the kernel can make the total negative, as with n 8, kernel 1, stride 2.
  return total < 0 ? 0 : total;
}

// ---- network inputs and outputs

Status LayerInput_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  LayerInput* r = At<LayerInput>(net, layer);
  NetTensor* t = At<NetTensor>(net, IoPairGet(net, r->head.outputs, 0));
  // The user's dims are the source here, so they must be set before shapes are inferred; the
  // output layer copies the other way.
  if (t != nullptr) std::memcpy(t->dims, r->user.dims, sizeof(t->dims));
  return kNnOk;
}

Status LayerOutput_InferShape(NetArena* net, uint32_t layer) {
  if (layer == 0) return kNnOk;
  LayerOutput* r = At<LayerOutput>(net, layer);
  const NetTensor* t = At<NetTensor>(net, IoPairGet(net, r->head.inputs, 0));
  if (t != nullptr) std::memcpy(r->user.dims, t->dims, sizeof(t->dims));
  return kNnOk;
}

}  // namespace orvnn
