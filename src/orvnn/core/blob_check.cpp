#include "orvnn/core/blob_check.h"

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

// Objects come from the arena in multiples of 8 after a header of a multiple of 8, and carry
// pointers; arrays of offsets are u32.
constexpr uint32_t kObjectAlign = 8;
constexpr uint32_t kWordAlign = 4;

bool ListHolds(const NetArena* net, const ArenaList& list, uint32_t entry_bytes) {
  if (list.count > list.capacity) return false;
  return list.capacity == 0 ||
         ArenaHolds(net, list.array, uint64_t{list.capacity} * entry_bytes, kWordAlign);
}

// The descriptor row of the object at `offset`, when the whole object lies in the arena.
const ObjectTypeEntry* ObjectAt(const NetArena* net, uint32_t offset) {
  if (!ArenaHolds(net, offset, sizeof(uint32_t), kObjectAlign)) return nullptr;
  const ObjectTypeEntry* e = FindObjectType(RawIdOfTypeWord(*At<uint32_t>(net, offset)));
  return e != nullptr && ArenaHolds(net, offset, e->ObjectSize(), kObjectAlign) ? e : nullptr;
}

bool TensorHolds(const NetArena* net, uint32_t tensor) {
  return ArenaHolds(net, tensor, sizeof(NetTensor), kObjectAlign);
}

bool PairHolds(const NetArena* net, const IoPair& pair) {
  if (pair.count >= 2 &&
      !ArenaHolds(net, pair.value, uint64_t{pair.count} * sizeof(uint32_t), kWordAlign))
    return false;
  for (uint32_t i = 0; i < pair.count; ++i)
    if (!TensorHolds(net, IoPairGet(net, pair, i))) return false;
  return true;
}

bool LayerHolds(const NetArena* net, uint32_t layer) {
  const ObjectTypeEntry* e = ObjectAt(net, layer);
  if (e == nullptr || e->layer == nullptr || e->layer->object_size < sizeof(NetLayer)) return false;
  const NetLayer& l = *At<NetLayer>(net, layer);
  if (!PairHolds(net, l.outputs) || !PairHolds(net, l.inputs) || !PairHolds(net, l.owned))
    return false;
  if (l.op_env == 0) return true;
  const ObjectTypeEntry* op = ObjectAt(net, l.op_env);
  return op != nullptr && op->op != nullptr;
}

template <class F>
bool EachHolds(const NetArena* net, const ArenaList& list, F&& holds) {
  if (!ListHolds(net, list, sizeof(uint32_t))) return false;
  const uint32_t* entries = ArenaListData(net, list);
  for (uint32_t i = 0; i < list.count; ++i)
    if (!holds(net, entries[i])) return false;
  return true;
}

bool ParametersHold(const NetArena* net) {
  const NnModelHeader& h = net->header;
  if ((h.flags & header_flags::kHasParameters) == 0 || h.param_count == 0) return true;
  const uint64_t bytes = uint64_t{h.param_count} * sizeof(uint32_t);
  if (!ArenaHolds(net, h.param_ids, bytes, kWordAlign) ||
      !ArenaHolds(net, h.param_offsets, bytes, kWordAlign))
    return false;
  // A value is stored with its own width, at most four bytes, at any alignment.
  const uint32_t* offsets = At<uint32_t>(net, h.param_offsets);
  for (uint32_t i = 0; i < h.param_count; ++i)
    if (offsets[i] != 0 && !ArenaHolds(net, offsets[i], sizeof(uint32_t), 1)) return false;
  return true;
}

}  // namespace

uint32_t ModelHeaderSize(const NnModelHeader& header) {
  switch (header.extension_level) {
    case 0:
      return kHeaderSizeLevel0;
    case kExtensionBoundBlock:
      return kHeaderSizeLevel0 + sizeof(void*);
    case kExtensionSubNets:
      return kHeaderSizeLevel2;
    default:
      return 0;
  }
}

bool ArenaHolds(const NetArena* net, uint32_t offset, uint64_t bytes, uint32_t align) {
  return offset >= ModelHeaderSize(net->header) && offset % align == 0 &&
         offset + bytes <= net->header.first_free;
}

bool ArenaRecordsHold(const NetArena* net) {
  const NnModelHeader& h = net->header;
  if (!ListHolds(net, h.weights_pool, sizeof(FreePair)) ||
      !ListHolds(net, h.work_pool, sizeof(FreePair)))
    return false;
  if (!EachHolds(net, h.tensors, TensorHolds)) return false;
  for (const ArenaList* list : {&h.input_layers, &h.middle_layers, &h.output_layers})
    if (!EachHolds(net, *list, LayerHolds)) return false;
  if (h.mem_env != 0) {
    const ObjectTypeEntry* e = ObjectAt(net, h.mem_env);
    if (e == nullptr || e->mem_env == nullptr) return false;
  }
  if (const NnModelHeaderExt* ext = HeaderExt(net, kExtensionSubNets))
    for (const ArenaList* list : {&ext->subnet_inputs, &ext->subnet_middle, &ext->subnet_outputs})
      if (!EachHolds(net, *list, LayerHolds)) return false;
  return ParametersHold(net);
}

}  // namespace orvnn
