#include "orvnn/core/blob_check.h"

#include <memory>
#include <new>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

// Records come from the arena in multiples of 8 after a header of a multiple of 8, and carry
// pointers.
constexpr uint32_t kRecordAlign = 8;

// What a granule of 8 arena bytes holds; the first granule of a record also has kStart.
enum Kind : uint8_t { kFree = 0, kLayer, kOpEnv, kMemEnv, kTensor, kArray };
constexpr uint8_t kStart = 0x80;

// The walk over every record the header leads to. Records must not overlap: create rewrites
// each record's type word and the backend writes into tensors and operator records, so one
// record lying across another would change offsets that were already checked.
class RecordWalk {
 public:
  RecordWalk(const NetArena* net, uint8_t* granules) : net_(net), granules_(granules) {}

  bool Header() {
    const NnModelHeader& h = net_->header;
    if (!List(h.weights_pool, sizeof(FreePair)) || !List(h.work_pool, sizeof(FreePair)) ||
        !Each(h.tensors, &RecordWalk::Tensor) ||
        !Each(h.input_layers, &RecordWalk::LayerOfType<layer_id::kInput>) ||
        !Each(h.middle_layers, &RecordWalk::Layer) ||
        !Each(h.output_layers, &RecordWalk::LayerOfType<layer_id::kOutput>))
      return false;
    if (h.mem_env != 0) {
      Claimed claimed;
      const ObjectTypeEntry* e = Object(h.mem_env, &claimed);
      if (e == nullptr || e->mem_env == nullptr) return false;
    }
    if (const NnModelHeaderExt* ext = HeaderExt(net_, kExtensionSubNets))
      for (const ArenaList* list : {&ext->subnet_inputs, &ext->subnet_middle, &ext->subnet_outputs})
        if (!Each(*list, &RecordWalk::Layer)) return false;
    return Parameters();
  }

 private:
  enum class Claimed { kBad, kNew, kAgain };

  // Marks [offset, offset + bytes) as a record of `kind`. A record may be reached again (layers
  // share tensors; sub-net lists and producers lead to layers already seen), never one over
  // part of another.
  Claimed Claim(uint32_t offset, uint64_t bytes, Kind kind) {
    if (!ArenaHolds(net_, offset, bytes, kRecordAlign)) return Claimed::kBad;
    const uint32_t first = offset / kRecordAlign;
    if (granules_[first] == (kind | kStart)) return Claimed::kAgain;
    const uint64_t end = (uint64_t{offset} + bytes + kRecordAlign - 1) / kRecordAlign;
    for (uint64_t g = first; g < end; ++g)
      if (granules_[g] != kFree) return Claimed::kBad;
    for (uint64_t g = first; g < end; ++g) granules_[g] = kind;
    granules_[first] = kind | kStart;
    return Claimed::kNew;
  }
  bool Holds(uint32_t offset, uint64_t bytes, Kind kind) {
    return Claim(offset, bytes, kind) != Claimed::kBad;
  }

  bool List(const ArenaList& list, uint32_t entry_bytes) {
    if (list.count > list.capacity) return false;
    return list.capacity == 0 || Holds(list.array, uint64_t{list.capacity} * entry_bytes, kArray);
  }

  // The descriptor row of the object at `offset`, claimed at the descriptor's size.
  const ObjectTypeEntry* Object(uint32_t offset, Claimed* claimed) {
    if (!ArenaHolds(net_, offset, sizeof(uint32_t), kRecordAlign)) return nullptr;
    const ObjectTypeEntry* e = FindObjectType(RawIdOfTypeWord(*At<uint32_t>(net_, offset)));
    if (e == nullptr) return nullptr;
    const Kind kind = e->layer != nullptr ? kLayer : e->op != nullptr ? kOpEnv : kMemEnv;
    *claimed = Claim(offset, e->ObjectSize(), kind);
    return *claimed != Claimed::kBad ? e : nullptr;
  }

  bool TensorRecord(uint32_t tensor) { return Holds(tensor, sizeof(NetTensor), kTensor); }

  bool Pair(const IoPair& pair, bool (RecordWalk::*tensor)(uint32_t)) {
    if (pair.count >= 2 && !Holds(pair.value, uint64_t{pair.count} * sizeof(uint32_t), kArray))
      return false;
    for (uint32_t i = 0; i < pair.count; ++i)
      if (!(this->*tensor)(IoPairGet(net_, pair, i))) return false;
    return true;
  }

  // A layer record and its tensors, each checked by `tensor`, and its operator record, which
  // is the layer's own: claimed with the layer, once.
  bool LayerRecord(uint32_t layer, bool (RecordWalk::*tensor)(uint32_t)) {
    Claimed claimed;
    const ObjectTypeEntry* e = Object(layer, &claimed);
    if (e == nullptr || e->layer == nullptr || e->layer->object_size < sizeof(NetLayer))
      return false;
    const NetLayer& l = *At<NetLayer>(net_, layer);
    if (!Pair(l.outputs, tensor) || !Pair(l.inputs, tensor) || !Pair(l.owned, tensor)) return false;
    if (l.op_env == 0 || claimed == Claimed::kAgain) return true;
    const ObjectTypeEntry* op = Object(l.op_env, &claimed);
    return op != nullptr && op->op != nullptr && claimed == Claimed::kNew;
  }

  // A tensor and the layer that writes it (one step: that layer's own tensors' records).
  bool Tensor(uint32_t tensor) {
    if (!TensorRecord(tensor)) return false;
    const uint32_t producer = At<NetTensor>(net_, tensor)->producer;
    return producer == 0 || LayerRecord(producer, &RecordWalk::TensorRecord);
  }

  bool Layer(uint32_t layer) { return LayerRecord(layer, &RecordWalk::Tensor); }

  // The input and output lists hold layers of those types, whose user fields the setters write.
  template <uint32_t kRawId>
  bool LayerOfType(uint32_t layer) {
    return Layer(layer) && RawIdOfTypeWord(*At<uint32_t>(net_, layer)) == kRawId;
  }

  bool Each(const ArenaList& list, bool (RecordWalk::*holds)(uint32_t)) {
    if (!List(list, sizeof(uint32_t))) return false;
    const uint32_t* entries = ArenaListData(net_, list);
    for (uint32_t i = 0; i < list.count; ++i)
      if (!(this->*holds)(entries[i])) return false;
    return true;
  }

  bool Parameters() {
    const NnModelHeader& h = net_->header;
    if ((h.flags & header_flags::kHasParameters) == 0 || h.param_count == 0) return true;
    const uint64_t bytes = uint64_t{h.param_count} * sizeof(uint32_t);
    if (!Holds(h.param_ids, bytes, kArray) || !Holds(h.param_offsets, bytes, kArray)) return false;
    // A value lies in a layer's parameter area, at most four bytes wide, at any alignment.
    const uint32_t* offsets = At<uint32_t>(net_, h.param_offsets);
    for (uint32_t i = 0; i < h.param_count; ++i)
      if (offsets[i] != 0 && !ArenaHolds(net_, offsets[i], sizeof(uint32_t), 1)) return false;
    return true;
  }

  const NetArena* net_;
  uint8_t* granules_;
};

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

Status CheckArenaRecords(const NetArena* net) {
  const size_t granules = net->header.first_free / kRecordAlign + 1;
  const std::unique_ptr<uint8_t[]> map(new (std::nothrow) uint8_t[granules]());
  if (map == nullptr) return kNnNoMemory;
  return RecordWalk(net, map.get()).Header() ? kNnOk : kNnBadArgument;
}

}  // namespace orvnn
