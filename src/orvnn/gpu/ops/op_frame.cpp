#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {

Status RunSlots(std::initializer_list<OclKernelHandle*> slots) {
  bool failed = false;
  for (OclKernelHandle* slot : slots) failed |= OclKernelRun(slot) != 0;
  return failed ? kNnNotReady : kNnOk;
}

}  // namespace orvnn::gpu
