// A network of a few layers run through the engine's interface: dense NCHW buffers in, dense
// buffers out, every input and output bound by index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu_net.h"

namespace orvnn::testing {

struct Dims {
  uint32_t b = 1, c = 1, h = 1, w = 1;
  size_t Count() const { return size_t{b} * c * h * w; }
  writer::Shape Shape() const { return {.b = b, .c = c, .h = h, .w = w}; }
};

// Values of element type T (float or uint8_t) with their extents.
template <class T>
struct Buffer {
  Dims dims;
  std::vector<T> v;
};

template <class T>
constexpr uint32_t TypeOf() {
  return sizeof(T) == 1 ? dtype::kUint8 : dtype::kFloat32;
}

// Binds the inputs and the outputs (sized by their dims).
template <class T>
void Bind(CpuNet& n, std::vector<Buffer<T>>& inputs, std::vector<Buffer<T>>& outputs) {
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const Dims& d = inputs[i].dims;
    const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
    OrvNN_SetInputDataType(n.net(), i, TypeOf<T>());
    OrvNN_SetInputLayout(n.net(), i, layout::kNchw);
    OrvNN_SetInputShape(n.net(), i, dims);
    OrvNN_SetInputBuffer(n.net(), i, inputs[i].v.data());
  }
  for (uint32_t i = 0; i < outputs.size(); ++i) {
    outputs[i].v.assign(outputs[i].dims.Count(), T{});
    OrvNN_SetOutputDataType(n.net(), i, TypeOf<T>());
    OrvNN_SetOutputLayout(n.net(), i, layout::kNchw);
    OrvNN_SetOutputBuffer(n.net(), i, outputs[i].v.data());
  }
}

template <class T>
Status Forward(CpuNet& n, std::vector<Buffer<T>>& inputs, std::vector<Buffer<T>>& outputs) {
  Bind(n, inputs, outputs);
  return OrvNN_Forward(n.net(), nullptr);
}

// Deterministic values in [lo, hi): a small linear congruential sequence.
inline std::vector<float> Ramp(size_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 7;
  for (uint8_t& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

}  // namespace orvnn::testing
