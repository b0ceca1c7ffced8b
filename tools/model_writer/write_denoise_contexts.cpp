// Writes the AI denoise library's tensor-processor context blobs from the stored denoisers:
//   write_denoise_contexts <models/quenlo> <output folder>
// gives htp_context_11.bin, htp_context_12.bin and htp_context_40.bin.
#include <cstdio>
#include <string>

#include "devices/htp_context_blob.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/tool_files.h"

namespace {

// Turns each stored denoiser into a graph for a 512 by 512 tile, serialises it with default write
// options and wraps the resulting structure and weights blobs into one context file. main handles
// the models in list order and stops at the first failure, so context files written before it stay
// in the output folder.
constexpr uint32_t kTile = 512, kChannels = 4;
constexpr size_t kContextBytes = 995768;

bool WriteContext(const std::string& models, const std::string& out, const char* model) {
  using namespace orvnn::writer;
  const StoredDenoiser d = ReadDenoiser(models, model);
  Graph g;
  ModelBlobs blobs;
  if (ReadGraphFile(d.graph, d.weights, kTile, kTile, &g) != orvnn::kNnOk ||
      WriteModel(g, {}, &blobs) != orvnn::kNnOk) {
    std::fprintf(stderr, "model %s: cannot be written\n", model);
    return false;
  }
  const auto blob = dl::devices::WrapHtpContext(blobs.structure, blobs.weights, kChannels,
                                                kContextBytes, kWeightsDataStart);
  // An empty result is how the wrapper reports failure, so it is tested before WriteFile creates
  // an output file.
  if (blob.empty()) {
    std::fprintf(stderr, "model %s: does not fit a context\n", model);
    return false;
  }
  return WriteFile(out + "/htp_context_" + model + ".bin", blob);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <models folder> <output folder>\n", argv[0]);
    return 2;
  }
  for (const char* model : orvnn::writer::kDenoiseModels) {
    if (!WriteContext(argv[1], argv[2], model)) return 1;
  }
  return 0;
}
