// The record layouts that several GPU operator classes share, and the classes over them: a
// class is its layout under its own name, with the raw type id that its type word carries in a
// blob.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

template <uint32_t kRaw, class Layout>
struct OclOpClass : Layout {
  static constexpr uint32_t kRawId = kRaw;
};

// The classes of one kernel: type word, kernel slot and parameter words.
struct OclSingleKernelOpEnv {
  uint32_t type_word;
  OclKernelHandle slot;
  // Scale: activation kind, f32 bound, element flag (not in the 212-byte variants). Softmax:
  // the width-reduce word.
  uint32_t words[32];
};
static_assert(alignof(OclSingleKernelOpEnv) == 4 && offsetof(OclSingleKernelOpEnv, words) == 76 &&
              sizeof(OclSingleKernelOpEnv) == 204);

// The resize records are 8 bytes longer.
struct OclResizeOpEnv {
  uint32_t type_word;
  OclKernelHandle slot;
  uint32_t words[34];
};
static_assert(sizeof(OclResizeOpEnv) == 212);

// The classes that do nothing: the type word alone.
struct OclTypeWordRecord {
  uint32_t type_word;
};
static_assert(sizeof(OclTypeWordRecord) == 4);

}  // namespace orvnn::gpu
