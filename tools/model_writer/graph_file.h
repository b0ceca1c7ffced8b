// Reads a network stored as a text graph and its float32 weights, the plain form in which
// trained models are kept, into a writer Graph. Two forms of the text are read:
//
// - the denoiser's: one layer a line of nine words (kind, name, inputs, output channels,
//   kernel, stride, activation, weight offset, weight count). Kinds: input, conv (3 x 3, stride
//   1 or 2, padding 1), deconv (2 x 2, stride 2), add (element-wise sum of two tensors) and
//   output. Activations: none or leaky_relu:S.
// - the segmentation networks', first line "# dusklite segmentation graph 1": an operation word
//   and key=value fields a line. Operations: input, conv (square kernel, any stride, padding
//   and group count, act none or relu), add, concat (channels), upsample (bilinear, corners
//   aligned), softmax (channels) and output. Weights and bias are float offsets into the
//   weights file, which they must use up in order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

struct GraphFileShape {
  uint32_t height = 0, width = 0;
  uint32_t data_type = dtype::kFloat32;  // of the input and so of every tensor
};

// The input gets the largest shape {1, channels, height, width}. kNnOk, or kNnBadArgument for a
// line that cannot be read, a name used before it is made, or weights that do not match.
// For the GPU target a rectified sum is one element-wise layer with the rectifier fused (the
// GPU has no rectifier layer of its own); for the CPU the rectifier follows the sum.
[[nodiscard]] Status ReadGraphFile(std::string_view text, std::span<const float> weights,
                                   uint32_t height, uint32_t width, Graph* out,
                                   Target target = Target::kCpu);
// The segmentation form only, its tensors in the given data type.
[[nodiscard]] Status ReadGraphFile(std::string_view text, std::span<const float> weights,
                                   const GraphFileShape& shape, Graph* out);

}  // namespace orvnn::writer
