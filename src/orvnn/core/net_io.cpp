// Network inputs and outputs: the setters store the caller's description in the input or
// output layer and mark the network for preparation; nothing is converted until forward.
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn {
namespace {

using header_flags::kInputsChanged;
using header_flags::kOutputsChanged;

// Stores what callers say about a network's inputs and outputs and hands it back on request. Each
// setter reaches the record behind a layer through UserIo and writes it through Store, which
// raises a header flag only when a value really changes. NetPrepare later reads those flags and
// does the actual work, so setters are cheap and may come in any order before a run. Layer offset
// 0 is ignored throughout the setters, which lets the result of a failed layer lookup be passed
// straight in.
LayerUserIo* UserIo(NetArena* net, uint32_t layer) {
  return layer == 0 ? nullptr
                    : reinterpret_cast<LayerUserIo*>(ArenaBytes(net) + layer + sizeof(NetLayer));
}

template <class T>
void Store(NetArena* net, T* field, T value, uint32_t flag) {
  // An equal value leaves the flags alone, so setting the same buffer or shape before each run
  // doesn't cause another preparation.
  if (*field == value) return;
  *field = value;
  // The flag is added to those already pending; NetPrepare is what clears it.
  net->header.flags |= flag;
}

// Stores entries in order, stopping at the first below 1; nothing when the first is.
void StoreExtents(NetArena* net, uint32_t* fields, const uint32_t* values, int count,
                  uint32_t flag) {
  if (values == nullptr || values[0] < 1) return;
  // Entries behind the stop keep their earlier values: {4, 3, 0, 7, 7} replaces the first two
  // extents and leaves the other three as they were.
  for (int i = 0; i < count && values[i] >= 1; ++i) Store(net, &fields[i], values[i], flag);
}

// Drops trailing extents of 0 or 1 but keeps at least one: {1, 3, 224, 1, 1} gives 3, and {1, 1,
// 1, 1, 1} gives 1. A 1 in front of a larger extent still counts.
uint32_t SignificantDims(const uint32_t dims[5]) {
  uint32_t n = 5;
  while (n > 1 && dims[n - 1] < 2) --n;
  return n;
}

uint32_t CopyShape(const uint32_t dims[5], uint32_t* out, uint32_t capacity) {
  const uint32_t n = SignificantDims(dims);
  // Without an output array the count alone is returned, so a caller can size its array first.
  if (out == nullptr) return n;
  // The closing 0 is written only when there is room for it. Four extents with capacity 5 give
  // four values and a 0; with capacity 4 they give four values and no 0; with capacity 2 just the
  // first two, and 2 is returned.
  if (n < capacity) {
    std::memcpy(out, dims, n * sizeof(uint32_t));
    out[n] = 0;
    return n;
  }
  std::memcpy(out, dims, capacity * sizeof(uint32_t));
  return capacity;
}

}  // namespace

uint32_t LayerInputTensor(const NetArena* net, uint32_t layer, uint32_t i) {
  return IoPairGet(net, At<NetLayer>(net, layer)->inputs, i);
}
uint32_t LayerOutputTensor(const NetArena* net, uint32_t layer, uint32_t i) {
  return IoPairGet(net, At<NetLayer>(net, layer)->outputs, i);
}
uint32_t LayerOwnedTensor(const NetArena* net, uint32_t layer, uint32_t i) {
  return IoPairGet(net, At<NetLayer>(net, layer)->owned, i);
}
NetTensor* TensorAt(NetArena* net, uint32_t tensor) { return At<NetTensor>(net, tensor); }

void NetSetInputBuffer(NetArena* net, uint32_t layer, void* buffer) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->buffer, buffer, kInputsChanged);
}
void NetSetOutputBuffer(NetArena* net, uint32_t layer, void* buffer) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->buffer, buffer, kOutputsChanged);
}
void NetSetInputShape(NetArena* net, uint32_t layer, const uint32_t dims[5]) {
  if (LayerUserIo* io = UserIo(net, layer)) StoreExtents(net, io->dims, dims, 5, kInputsChanged);
}
void NetSetOutputShape(NetArena* net, uint32_t layer, const uint32_t dims[5]) {
  if (LayerUserIo* io = UserIo(net, layer)) StoreExtents(net, io->dims, dims, 5, kOutputsChanged);
}
void NetSetInputAlign(NetArena* net, uint32_t layer, const uint32_t align[4]) {
  if (LayerUserIo* io = UserIo(net, layer)) StoreExtents(net, io->align, align, 4, kInputsChanged);
}
void NetSetOutputAlign(NetArena* net, uint32_t layer, const uint32_t align[4]) {
  if (LayerUserIo* io = UserIo(net, layer)) StoreExtents(net, io->align, align, 4, kOutputsChanged);
}
void NetSetInputDataType(NetArena* net, uint32_t layer, uint32_t data_type) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->data_type, data_type, kInputsChanged);
}
void NetSetOutputDataType(NetArena* net, uint32_t layer, uint32_t data_type) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->data_type, data_type, kOutputsChanged);
}
void NetSetInputLayout(NetArena* net, uint32_t layer, uint32_t code) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->layout, code, kInputsChanged);
}
void NetSetOutputLayout(NetArena* net, uint32_t layer, uint32_t code) {
  if (LayerUserIo* io = UserIo(net, layer)) Store(net, &io->layout, code, kOutputsChanged);
}

// The tensor of an input layer is the one it produces for the layers behind it, hence the layer's
// output side; NetGetOutputTensor mirrors this with the input side.
void NetGetInputTensor(NetArena* net, uint32_t layer, NetTensor** out) {
  if (out != nullptr && layer != 0) *out = TensorAt(net, LayerOutputTensor(net, layer, 0));
}
void NetGetOutputTensor(NetArena* net, uint32_t layer, NetTensor** out) {
  if (out != nullptr && layer != 0) *out = TensorAt(net, LayerInputTensor(net, layer, 0));
}

uint32_t NetGetInputShape(NetArena* net, uint32_t layer, uint32_t* out, uint32_t capacity) {
  const LayerUserIo* io = UserIo(net, layer);
  return io == nullptr ? 0 : CopyShape(io->dims, out, capacity);
}

// Unlike the input getter this may do real work: pending changes are prepared first, so that the
// extents are read after shape inference. The status of that preparation isn't passed on.
uint32_t NetGetOutputShape(NetArena* net, uint32_t layer, uint32_t* out, uint32_t capacity) {
  const LayerUserIo* io = UserIo(net, layer);
  if (io == nullptr) return 0;
  (void)NetPrepare(net);
  return CopyShape(io->dims, out, capacity);
}

}  // namespace orvnn
