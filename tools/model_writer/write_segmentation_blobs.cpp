// Writes the segmentation libraries' built-in GPU blobs from the trained networks:
//   write_segmentation_blobs <models/segmentation> <output folder>
// gives <name>.structure and <name>.weights for models 96, 22, 958 and the scene network.
#include <cstdio>
#include <string>

#include "tools/model_writer/segmentation_models.h"
#include "tools/model_writer/tool_files.h"

using orvnn::writer::WriteFile;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <models folder> <output folder>\n", argv[0]);
    return 2;
  }
  for (const auto& model : orvnn::writer::SegmentationModels()) {
    orvnn::writer::ModelBlobs blobs;
    if (const auto s = orvnn::writer::WriteSegmentationModel(argv[1], model, &blobs);
        s != orvnn::kNnOk) {
      std::fprintf(stderr, "%s: cannot be written (%d)\n", model.name, s);
      return 1;
    }
    const std::string stem = std::string(argv[2]) + "/" + model.name;
    if (!WriteFile(stem + ".structure", blobs.structure) ||
        !WriteFile(stem + ".weights", blobs.weights)) {
      std::fprintf(stderr, "%s: cannot be stored\n", model.name);
      return 1;
    }
    std::printf("%s: structure %zu bytes, weights %zu bytes\n", model.name, blobs.structure.size(),
                blobs.weights.size());
  }
  return 0;
}
