// The lookup of the general operator's kernel banks: a table of the named kernels, each a row of
// its bank's template, by layer kind, shape, stride and dilation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvnn {

// A row of a kernel table: the layer kind, the shape, stride and dilation it serves, and the
// named kernel.
template <class Kernel>
struct KernelRow {
  bool depthwise;
  int kh, kw, stride, dilation;
  Kernel kernel;
};

// The kernel whose row matches exactly (both axes share stride and dilation), or null.
template <class Kernel, size_t N>
Kernel FindInTable(const KernelRow<Kernel> (&rows)[N], bool depthwise, int32_t kh, int32_t kw,
                   int32_t sh, int32_t sw, int32_t dh, int32_t dw) {
  if (sh != sw || dh != dw) return nullptr;
  for (const KernelRow<Kernel>& r : rows)
    if (r.depthwise == depthwise && r.kh == kh && r.kw == kw && r.stride == sh && r.dilation == dh)
      return r.kernel;
  return nullptr;
}

// The index of the bank row that serves a shape; -1, which no template takes, for none.
template <class Row, size_t N>
constexpr int BankRowOf(const Row (&rows)[N], bool depthwise, int kh, int kw, int stride,
                        int dilation) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].Serves(depthwise) && rows[i].kh == kh && rows[i].kw == kw &&
        rows[i].stride == stride && rows[i].dilation == dilation)
      return static_cast<int>(i);
  return -1;
}

}  // namespace orvnn
