/*
 * Gathers the failures of several kernel runs into one status, and picks the per-channel vector
 * argument for a layer.
 */
#include "orvnn/gpu/ops/op_frame.h"

#include "orvnn/gpu/ocl_data.h"

namespace orvnn::gpu {

Status RunSlots(std::initializer_list<OclKernelHandle*> slots) {
  bool failed = false;
  for (OclKernelHandle* slot : slots) failed |= OclKernelRun(slot) != 0;
  return failed ? kNnNotReady : kNnOk;
}

ChannelVector ChannelVectorOf(NetArena* net, uint32_t layer, const NetTensor* out) {
  // The count is tested first because OwnedOf needs a first owned tensor to look up.
  if (At<NetLayer>(net, layer)->owned.count == 0) return {OclDataAbsentConstant(MemOf(out)), 0};
  const NetTensor* vector = OwnedOf(net, layer, 0);
  return {MemOf(vector), Plane(vector)};
}

}  // namespace orvnn::gpu
