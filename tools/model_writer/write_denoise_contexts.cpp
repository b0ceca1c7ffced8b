// Writes the AI denoise library's tensor-processor context blobs from the stored denoisers:
//   write_denoise_contexts <models/quenlo> <output folder>
// gives htp_context_11.bin, htp_context_12.bin and htp_context_40.bin.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/htp_context_blob.h"
#include "tools/model_writer/graph_file.h"

namespace {

constexpr uint32_t kTile = 512, kChannels = 4;
constexpr size_t kContextBytes = 995768;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool WriteContext(const std::string& models, const std::string& out, const char* model) {
  using namespace orvnn::writer;
  const std::string text = ReadFile(models + "/denoise.graph");
  const std::string bytes = ReadFile(models + "/denoise_" + model + ".weights");
  std::vector<float> weights(bytes.size() / sizeof(float));
  std::memcpy(weights.data(), bytes.data(), weights.size() * sizeof(float));
  Graph g;
  ModelBlobs blobs;
  if (ReadGraphFile(text, weights, kTile, kTile, &g) != orvnn::kNnOk ||
      WriteModel(g, {}, &blobs) != orvnn::kNnOk) {
    std::fprintf(stderr, "model %s: cannot be written\n", model);
    return false;
  }
  const auto blob = dl::devices::WrapHtpContext(blobs.structure, blobs.weights, kChannels,
                                                kContextBytes, kWeightsDataStart);
  if (blob.empty()) {
    std::fprintf(stderr, "model %s: does not fit a context\n", model);
    return false;
  }
  std::ofstream f(out + "/htp_context_" + model + ".bin", std::ios::binary);
  f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <models folder> <output folder>\n", argv[0]);
    return 2;
  }
  for (const char* model : {"11", "12", "40"}) {
    if (!WriteContext(argv[1], argv[2], model)) return 1;
  }
  return 0;
}
