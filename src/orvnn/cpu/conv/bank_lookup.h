// The lookup of the general operator's kernel banks: a table row per kernel, with its shape,
// stride and dilation and the kinds of layer it serves, beside the kernel it instantiates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvnn {

// The kernel whose row matches exactly (both axes share stride and dilation), or null.
template <class Row, size_t N, class Kernel>
Kernel FindInBank(const Row (&rows)[N], const std::array<Kernel, N>& kernels, bool depthwise,
                  int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh, int32_t dw) {
  if (sh != sw || dh != dw) return nullptr;
  for (size_t i = 0; i < N; ++i) {
    const Row& r = rows[i];
    if (r.Serves(depthwise) && r.kh == kh && r.kw == kw && r.stride == sh && r.dilation == dh)
      return kernels[i];
  }
  return nullptr;
}

}  // namespace orvnn
