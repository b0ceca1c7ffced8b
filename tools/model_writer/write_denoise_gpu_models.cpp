// Writes the AI denoise library's engine models for the GPU from the stored denoisers:
//   write_denoise_gpu_models <models/quenlo> <output folder>
// gives gpu_11.structure and gpu_11.weights, and the same for models 12 and 40.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/model_writer/denoise_gpu_model.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

bool WriteModelPair(const std::string& models, const std::string& out, const char* model) {
  const std::string text = ReadFile(models + "/denoise.graph");
  const std::string bytes = ReadFile(models + "/denoise_" + model + ".weights");
  std::vector<float> weights(bytes.size() / sizeof(float));
  std::memcpy(weights.data(), bytes.data(), weights.size() * sizeof(float));
  orvnn::writer::ModelBlobs blobs;
  if (orvnn::writer::WriteDenoiseGpuModel(text, weights, &blobs) != orvnn::kNnOk) {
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
  for (const char* model : {"11", "12", "40"}) {
    if (!WriteModelPair(argv[1], argv[2], model)) return 1;
  }
  return 0;
}
