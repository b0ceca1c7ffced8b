// Writes the AI denoise library's engine models for the GPU from the stored denoisers:
//   write_denoise_gpu_models <models/quenlo> <output folder>
// gives gpu_11.structure and gpu_11.weights, and the same for models 12 and 40.
#include <cstdio>
#include <string>

#include "tools/model_writer/denoise_gpu_model.h"
#include "tools/model_writer/tool_files.h"

namespace {

using namespace orvnn::writer;

bool WriteModelPair(const std::string& models, const std::string& out, const char* model) {
  const StoredDenoiser d = ReadDenoiser(models, model);
  ModelBlobs blobs;
  if (WriteDenoiseGpuModel(d.graph, d.weights, &blobs) != orvnn::kNnOk) {
    std::fprintf(stderr, "model %s: cannot be written\n", model);
    return false;
  }
  const std::string base = out + "/gpu_" + model;
  return WriteFile(base + ".structure", blobs.structure) &&
         WriteFile(base + ".weights", blobs.weights);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <models folder> <output folder>\n", argv[0]);
    return 2;
  }
  for (const char* model : kDenoiseModels) {
    if (!WriteModelPair(argv[1], argv[2], model)) return 1;
  }
  return 0;
}
