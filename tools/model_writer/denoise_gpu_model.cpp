/*
 * Rounds a copy of the weights to half and back, reads the graph with them at the planned tile
 * size and writes it for the GPU; a graph that fails to read returns its status and leaves out
 * untouched.
 */
#include "tools/model_writer/denoise_gpu_model.h"

#include <vector>

#include "platform/half_float.h"
#include "tools/model_writer/graph_file.h"

namespace orvnn::writer {

Status WriteDenoiseGpuModel(std::string_view graph_text, std::span<const float> weights,
                            ModelBlobs* out) {
  std::vector<float> rounded(weights.begin(), weights.end());
  for (float& v : rounded) v = static_cast<float>(static_cast<dl::Half>(v));
  Graph g;
  const Status s =
      ReadGraphFile(graph_text, rounded, kDenoiseGpuSide, kDenoiseGpuSide, &g, Target::kGpu);
  if (s != kNnOk) return s;
  WriteOptions options;
  options.target = Target::kGpu;
  return WriteModel(g, options, out);
}

}  // namespace orvnn::writer
