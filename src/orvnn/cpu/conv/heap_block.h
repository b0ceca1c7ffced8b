// A heap block of an operator's run, for models that plan no scratch: released when the run
// ends, on every way out.
#pragma once

#include "orvnn/cpu/cpu_backend.h"

namespace orvnn {

struct HeapBlock {
  void* at = nullptr;
  HeapBlock() = default;
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  ~HeapBlock() { FastFree_Align16Byte(at); }
};

}  // namespace orvnn
