// The GPU lowering: constants in the device layout, the GPU operator record of every layer with
// its scratch tensors, the padded extents of the activations and the memory environment that
// puts them on shared device blocks.
#pragma once

#include "orvnn/core/nn_status.h"
#include "tools/model_writer/writer_steps.h"

namespace orvnn::writer {

// Places the layer's constants: one tensor each, stored in the layer's element type (float or
// half) as the kernels read them, every one starting on a multiple of 128 bytes of the payload.
// Weights: a row of kernel taps per input channel, a plane per output channel (the graph's own
// order); vectors: one value a plane.
[[nodiscard]] Status PackGpuConstants(LoweringContext& context);

// After shape inference at the largest inputs: the operator records, padded extents and the
// memory plan; constants a record needs beyond the layer's own go to `weights`. 101 for a layer
// the GPU backend cannot run.
[[nodiscard]] Status LowerGpuNetwork(NetArena* net, const BuiltNet& built, WeightsWriter& weights,
                                     const WriteOptions& options, PlanReport* report);

// One constant placed as PackGpuConstants places it, in the element type `type`; its tensor's
// offset, 0 when the arena is full.
uint32_t PlaceGpuConstant(NetArena* net, WeightsWriter& weights, const Constant& c, uint32_t type);

}  // namespace orvnn::writer
