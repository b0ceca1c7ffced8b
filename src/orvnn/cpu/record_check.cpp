// What the CPU backend follows in a blob beyond the records the core checks: its own object
// classes, the memory plan's blocks inside the plan, and each constant inside the weights blob.
#include <algorithm>

#include "orvnn/core/arena.h"
#include "orvnn/core/blob_check.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

// A record whose class is one of this backend's (the core has found its type known).
bool IsCpuObject(const NetArena* net, uint32_t offset) {
  const ObjectTypeEntry* e = FindObjectType(RawIdOfTypeWord(*At<uint32_t>(net, offset)));
  return e >= kCpuObjectTypes && e < kCpuObjectTypes + kCpuObjectTypeCount;
}

bool PlanHolds(const NetArena* net) {
  const NnModelHeader& h = net->header;
  if (h.mem_env == 0) return h.tensors.count == 0;
  if (RawIdOfTypeWord(*At<uint32_t>(net, h.mem_env)) != kCpuMemEnvClass) return false;
  const CpuMemEnv& env = *At<CpuMemEnv>(net, h.mem_env);
  const IoPair& blocks = env.block_offsets;
  if (blocks.count >= 2 &&
      !ArenaHolds(net, blocks.value, uint64_t{blocks.count} * sizeof(uint32_t), sizeof(uint32_t)))
    return false;
  const uint32_t* tensors = ArenaListData(net, h.tensors);
  for (uint32_t i = 0; i < h.tensors.count; ++i) {
    const NetTensor& t = *At<NetTensor>(net, tensors[i]);
    if (t.slot == 0) continue;
    if (t.slot > blocks.count) return false;
    const uint32_t block = IoPairGet(net, blocks, t.slot - 1);
    if (block < kPlanFirstBlock ||
        uint64_t{block} - kPlanFirstBlock + CpuPlannedBytes(t) > env.planned_size)
      return false;
  }
  return true;
}

// A constant is stored dense: its extents' product of elements, without the padding of the
// activations' planes and rows.
uint64_t ConstantBytes(const NetTensor& t) {
  uint64_t bytes = std::max<uint32_t>(ElementSize(t.data_type), 1);
  for (const uint32_t d : t.dims) {
    bytes *= d;
    if (bytes > UINT32_MAX) return UINT64_MAX;
  }
  return bytes;
}

// Constants lie in the weights the header sizes, which create has found in the buffer.
bool ConstantsHold(const NetArena* net, const NetLayer& layer) {
  const uint64_t end = uint64_t{net->header.weights_size} + kWeightsBaseBias;
  for (uint32_t i = 0; i < layer.owned.count; ++i) {
    const NetTensor& t = *At<NetTensor>(net, IoPairGet(net, layer.owned, i));
    if (t.slot < kWeightsBaseBias || t.slot > end || ConstantBytes(t) > end - t.slot) return false;
  }
  return true;
}

bool LayersHold(const NetArena* net) {
  const NnModelHeader& h = net->header;
  for (const ArenaList* list : {&h.input_layers, &h.middle_layers, &h.output_layers}) {
    const uint32_t* layers = ArenaListData(net, *list);
    for (uint32_t i = 0; i < list->count; ++i) {
      const NetLayer& l = *At<NetLayer>(net, layers[i]);
      if (l.op_env == 0 || !IsCpuObject(net, l.op_env) || !ConstantsHold(net, l)) return false;
    }
  }
  return true;
}

}  // namespace

bool CpuRecordsHold(const NetArena* net) { return PlanHolds(net) && LayersHold(net); }

}  // namespace orvnn
