// A network of a few layers run through the engine's interface: dense NCHW buffers in, dense
// buffers out, every input and output bound by index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// A run of a one-input network with 16-bit buffers (which the layer operators refuse).
inline Status ForwardU16(const writer::Graph& g, const Dims& in, size_t out_count) {
  CpuNet n(g);
  std::vector<uint16_t> x(in.Count(), 7), y(out_count, 0);
  const uint32_t dims[5] = {in.b, in.c, in.h, in.w, 1};
  n.SetInput(dtype::kUint16, layout::kNchw, dims, x.data());
  n.SetOutput(dtype::kUint16, layout::kNchw, y.data());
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

// One layer over network inputs of the given extents; `configure` sets its record.
template <class T>
struct OneLayer {
  writer::Graph g;
  uint32_t layer = 0;
  std::vector<Buffer<T>> in;
  writer::WriteOptions options = {};

  OneLayer(uint32_t raw_id, const std::vector<Dims>& dims, uint32_t outputs = 1, float scale = 1.0f,
           std::vector<int32_t> zeros = {}) {
    std::vector<writer::TensorRef> refs;
    for (size_t i = 0; i < dims.size(); ++i) {
      refs.push_back(g.AddInput(dims[i].Shape(), TypeOf<T>()));
      const uint32_t seed = static_cast<uint32_t>(i + 1);
      if constexpr (sizeof(T) == 1) {
        g.SetTensorType(refs.back(), dtype::kUint8, scale, zeros.empty() ? 0 : zeros[i]);
        in.push_back({dims[i], Bytes(dims[i].Count(), seed)});
      } else {
        in.push_back({dims[i], Ramp(dims[i].Count(), seed)});
      }
    }
    layer = g.AddLayer(raw_id, refs, outputs);
  }
  template <class R>
  R& Params() {
    return g.Params<R>(layer);
  }
  // Runs with outputs of the given extents.
  Status Run(const std::vector<Dims>& out_dims, std::vector<Buffer<T>>* out,
             const std::function<void(writer::Graph&)>& finish = {}) {
    for (uint32_t i = 0; i < out_dims.size(); ++i) g.MarkOutput(g.Output(layer, i));
    if (finish) finish(g);
    CpuNet n(g, options);
    out->clear();
    for (const Dims& d : out_dims) out->push_back({d, {}});
    return Forward(n, in, *out);
  }
};

}  // namespace orvnn::testing
