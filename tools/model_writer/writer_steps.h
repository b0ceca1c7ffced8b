// The writer's steps after the arena is built: the liveness planner and the serialiser.
#pragma once

#include <cstdint>
#include <vector>

#include "orvnn/core/blob_format.h"
#include "tools/model_writer/lowering.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

// Engine offsets of the graph's tensors (index = graph tensor id - 1) and layers in list
// order: inputs, middle, outputs.
struct BuiltNet {
  std::vector<uint32_t> tensors;
  std::vector<uint32_t> steps;
};

// Gives the network the convolution cache its cached-convolution layers need (none when no
// layer has that operator): a tensor of the header's list, named by the header, that lives
// through the whole run.
[[nodiscard]] Status AddConvolutionCache(NetArena* net, BuiltNet* built);

// Places every tensor that a layer writes, and each operator's workspace, in the work memory:
// a block is taken when its tensor is produced and returned after its last reader, so later
// tensors reuse it; the output of a float element-wise layer or rectifier takes over the block of
// an input that it reads last. Writes the slots, the OpEnv workspaces and the header's work size.
[[nodiscard]] Status PlanMemory(NetArena* net, const Graph& graph, const BuiltNet& built,
                                PlanReport* report);

// Writes the structure blob (arena trimmed, raw type words, run-time fields cleared) and the
// weights blob.
[[nodiscard]] Status Serialise(NetArena* net, const WriteOptions& options, WeightsWriter& weights,
                               ModelBlobs* out);

}  // namespace orvnn::writer
