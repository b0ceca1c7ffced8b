// IEEE half-precision storage, converted with round-to-nearest-even on both targets.
//
// GCC 12 offers _Float16 in C++ on x86-64 only; arm64 has the equivalent __fp16 storage type.
#pragma once

namespace dl {

#if defined(__aarch64__)
using Half = __fp16;
#else
using Half = _Float16;
#endif

static_assert(sizeof(Half) == 2);

}  // namespace dl
