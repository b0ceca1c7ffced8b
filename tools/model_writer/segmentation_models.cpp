/*
 * Builds GPU model blobs for a fixed table of segmentation networks. A table row names the graph
 * and weights files and gives the square input size, data type and pairing id; both files are read
 * whole, parsed into a Graph and passed to WriteModel.
 */
#include "tools/model_writer/segmentation_models.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/model_writer/graph_file.h"

namespace orvnn::writer {
namespace {

// Model 958 has a smaller portrait network of its own: the others' would not fit its weights blob.
constexpr SegmentationModel kModels[] = {
    {"model_96", "portrait", 512, dtype::kFloat16, 96},
    {"model_22", "portrait", 384, dtype::kFloat32, 22},
    {"model_958", "portrait_compact", 640, dtype::kFloat16, 958},
    {"scene", "scene", 384, dtype::kFloat16, 0x5CE9E},
};

// Fails only when the file cannot be opened; an empty file succeeds with no bytes.
bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

}  // namespace

std::span<const SegmentationModel> SegmentationModels() { return kModels; }

Status WriteSegmentationModel(const std::string& models_folder, const SegmentationModel& model,
                              ModelBlobs* out) {
  std::string text, bytes;
  const std::string stem = models_folder + "/" + model.graph;
  // The weights are bare 32-bit floats, so a 10-byte file is refused rather than cut to two
  // values.
  if (!ReadFile(stem + ".graph", &text) || !ReadFile(stem + ".weights", &bytes) ||
      bytes.size() % sizeof(float) != 0) {
    return kNnBadArgument;
  }
  std::vector<float> weights(bytes.size() / sizeof(float));
  // Copied rather than cast, since a string's buffer need not be aligned for float; values keep
  // the host's byte order.
  std::memcpy(weights.data(), bytes.data(), bytes.size());
  Graph g;
  const GraphFileShape shape{
      .height = model.side, .width = model.side, .data_type = model.data_type};
  if (const Status s = ReadGraphFile(text, weights, shape, &g); s != kNnOk) return s;
  WriteOptions options;
  options.target = Target::kGpu;
  options.pairing_id = model.pairing_id;
  return WriteModel(g, options, out);
}

}  // namespace orvnn::writer
