// Sub-network extraction: the layers needed to compute chosen outputs from chosen inputs,
// found by a depth-first walk along the tensors' producer links.
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn {
namespace {

// Callers test this before they reach for the header extension that holds the sub-network lists.
bool SupportsSubNets(const NetArena* net) {
  return (net->header.flags & header_flags::kHasParameters) != 0 &&
         net->header.extension_level >= kExtensionSubNets;
}

// This total sizes the stack and both sets, and the scratch areas behind them.
uint32_t MainLayerCount(const NetArena* net) {
  const NnModelHeader& h = net->header;
  return h.input_layers.count + h.middle_layers.count + h.output_layers.count;
}

// Pushes the producers of t's input tensors, last first.
Status PushProducers(NetArena* net, IdStack* stack, uint32_t layer) {
  const NetLayer* l = LayerAt(net, layer);
  // The walk should end at chosen inputs, which are not expanded. Arriving at another layer
  // without inputs means the chosen inputs do not cover what the outputs need, so extraction
  // fails.
  if (l->inputs.count == 0) return kNnTraversalOverflow;
  // Pushing backward leaves the first input's producer on top, so it is walked first.
  for (uint32_t i = l->inputs.count; i-- > 0;) {
    const NetTensor* t = TensorAt(net, IoPairGet(net, l->inputs, i));
    if (t == nullptr || t->producer == 0) return kNnTraversalOverflow;
    if (IdStack_Push(stack, t->producer) != kNnOk) return kNnTraversalOverflow;
  }
  return kNnOk;
}

}  // namespace

// Four bytes per layer, rounded up to a multiple of 128: 32 layers need 128 bytes, 33 need 256.
uint32_t SubNetScratchBytes(uint32_t layers) { return (4 * layers + 127) / 128 * 128; }

Status NetInitSubNetLists(NetArena* net) {
  // Each list takes the capacity of its main counterpart, so any valid selection fits.
  if (!SupportsSubNets(net)) return kNnNotSupported;
  NnModelHeaderExt* ext = HeaderExt(net, kExtensionSubNets);
  ArenaList_Init(net, &ext->subnet_inputs, net->header.input_layers.capacity);
  ArenaList_Init(net, &ext->subnet_middle, net->header.middle_layers.capacity);
  ArenaList_Init(net, &ext->subnet_outputs, net->header.output_layers.capacity);
  return kNnOk;
}

Status ExtractSubNet(NetArena* net, const uint32_t* inputs, uint32_t n, const uint32_t* outputs,
                     uint32_t m, uint32_t* stack_buffer, uint32_t* visited_buffer,
                     uint32_t* result_buffer) {
  if (outputs == nullptr || inputs == nullptr || stack_buffer == nullptr ||
      visited_buffer == nullptr)
    return kNnBadArgument;
  const NnModelHeader& h = net->header;
  if (n > h.input_layers.count || m > h.output_layers.count) return kNnBadArgument;
  if (!SupportsSubNets(net)) return kNnNotSupported;
  // The indices name positions in the main lists; one out of range is refused.
  for (uint32_t i = 0; i < n; ++i)
    if (inputs[i] >= h.input_layers.count) return kNnBadArgument;
  // All indices are checked before the lists are cleared, so a refused index leaves the previous
  // lists intact.
  for (uint32_t i = 0; i < m; ++i)
    if (outputs[i] >= h.output_layers.count) return kNnBadArgument;

  NnModelHeaderExt* ext = HeaderExt(net, kExtensionSubNets);
  ext->subnet_inputs.count = ext->subnet_middle.count = ext->subnet_outputs.count = 0;
  for (uint32_t i = 0; i < n; ++i)
    ArenaList_Append(net, &ext->subnet_inputs, ext->subnet_inputs.count,
                     NetGetInputLayer(net, inputs[i]));
  for (uint32_t i = 0; i < m; ++i)
    ArenaList_Append(net, &ext->subnet_outputs, ext->subnet_outputs.count,
                     NetGetOutputLayer(net, outputs[i]));

  // Each buffer must hold this many 32-bit ids.
  const uint32_t capacity = MainLayerCount(net);
  IdStack stack;
  IdQueue visited, result;
  (void)IdStack_Init(&stack, stack_buffer, capacity);
  (void)IdQueue_Init(&visited, visited_buffer, capacity);
  const bool keep_result = IdQueue_Init(&result, result_buffer, capacity) == kNnOk;
  // By now the input and output lists already hold the new choice while the middle list is empty.
  if (!keep_result) return kNnBadArgument;

  const uint32_t* out_layers = ArenaListData(net, ext->subnet_outputs);
  for (uint32_t i = ext->subnet_outputs.count; i-- > 0;)
    if (IdStack_Push(&stack, out_layers[i]) != kNnOk) return kNnTraversalOverflow;
  while (!IdStack_IsEmpty(&stack)) {
    uint32_t top = 0;
    if (IdStack_Top(&stack, &top) != kNnOk) return kNnTraversalOverflow;
    // A layer comes to the top twice. The first time it is marked visited and its producers go
    // above it; the second time they are done, so it is popped and recorded. For A -> B -> C with
    // input A and output C, only B is recorded, since chosen inputs and outputs have their own
    // lists. A layer pushed again through another consumer is just popped.
    if (IdQueue_Contains(&visited, top)) {
      if (IdStack_Pop(&stack) != kNnOk) return kNnTraversalOverflow;
      if (!IdQueue_Contains(&result, top) && !ArenaList_Contains(net, &ext->subnet_inputs, top) &&
          !ArenaList_Contains(net, &ext->subnet_outputs, top))
        (void)IdQueue_Push(&result, top);  // a full result set drops the layer
      continue;
    }
    if (!ArenaList_Contains(net, &ext->subnet_inputs, top)) {
      const Status s = PushProducers(net, &stack, top);
      if (s != kNnOk) return s;
    }
    // Without this mark the layer would be expanded again each time it reached the top.
    if (IdQueue_Push(&visited, top) != kNnOk) return kNnTraversalOverflow;
  }

  // Filtering the main list, instead of copying the result set, keeps the middle layers in the
  // network's own order.
  const uint32_t* middle = ArenaListData(net, h.middle_layers);
  for (uint32_t i = 0; i < h.middle_layers.count; ++i)
    if (IdQueue_Contains(&result, middle[i]))
      ArenaList_Append(net, &ext->subnet_middle, ext->subnet_middle.count, middle[i]);
  return kNnOk;
}

Status NetSelectSubNet(NetArena* net, const uint32_t* inputs, uint32_t n, const uint32_t* outputs,
                       uint32_t m) {
  if (!SupportsSubNets(net)) return kNnNotSupported;
  const uint32_t layers = MainLayerCount(net);
  const uint32_t s = SubNetScratchBytes(layers);
  // The three areas lie one after another; with 33 layers they start 0, 256 and 512 bytes past the
  // scratch start. Returning here leaves the selection flag unchanged.
  if (net->header.work_base == nullptr || net->header.work_size < kSubNetScratchStart + 3 * s)
    return kNnNoMemory;
  uint8_t* work = net->header.work_base + kWorkBaseBias;
  auto scratch = [&](uint32_t k) {
    return reinterpret_cast<uint32_t*>(work + kSubNetScratchStart + k * s);
  };
  const Status status =
      ExtractSubNet(net, inputs, n, outputs, m, scratch(0), scratch(1), scratch(2));
  // A failed extraction leaves partial lists: the network keeps running its main lists.
  if (status == kNnOk) {
    net->header.flags |= header_flags::kSubNetSelected;
  } else {
    // This also drops an earlier successful selection, even when only the arguments were refused.
    net->header.flags &= ~header_flags::kSubNetSelected;
  }
  return status;
}

}  // namespace orvnn
