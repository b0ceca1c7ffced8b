// The built-in segmentation networks as engine blobs for the GPU, written from the trained
// graph and weights files: the portrait network at the sizes of models 96 and 22, the compact
// portrait network for model 958, and the scene network.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

struct SegmentationModel {
  const char* name;   // of the blob files: <name>.structure and <name>.weights
  const char* graph;  // <graph>.graph and <graph>.weights in the models folder
  uint32_t side;      // input height and width
  uint32_t data_type;
  uint64_t pairing_id;
};

std::span<const SegmentationModel> SegmentationModels();

// kNnOk, or the reader's or writer's status (kNnBadArgument also for files that cannot be read).
[[nodiscard]] Status WriteSegmentationModel(const std::string& models_folder,
                                            const SegmentationModel& model, ModelBlobs* out);

}  // namespace orvnn::writer
