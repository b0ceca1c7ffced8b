// Fuzzes the engine's model-blob checks and the creation of a network from a mutated structure
// blob. The weights are those of the library's stored models: the stored GPU pairs, which this
// target cannot create (it installs the CPU backend alone) but whose checks it reaches, and CPU
// pairs written at start from the stored graphs and weights, which it creates. A structure is
// paired with the weights whose identifier it carries; a created network is queried and
// destroyed, not run.
//
// With DUSKLITE_FUZZ_WRITE_SEEDS=<folder> the target writes the structure blobs of its CPU pairs
// there, the seeds of its corpus, and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/model_writer.h"
#include "tools/model_writer/tool_files.h"

using namespace orvnn;

namespace {

// Work memory beyond this is not allocated: a mutated header asks for up to 4 GiB.
constexpr uint32_t kWorkLimit = 64u << 20;

struct Pair {
  std::string name;
  std::vector<uint8_t> structure;  // the seed
  std::vector<uint8_t> weights;
};

std::vector<Pair> g_pairs;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void AddStoredPair(const std::string& stem, const char* name) {
  g_pairs.push_back({name, Bytes(writer::ReadFile(stem + ".structure")),
                     Bytes(writer::ReadFile(stem + ".weights"))});
}

// A CPU pair of a stored graph at a small input, under its own identifier.
void AddCpuPair(const char* name, const writer::Graph& graph, Status read, uint64_t id) {
  writer::ModelBlobs blobs;
  if (read != kNnOk || WriteModel(graph, {.pairing_id = id}, &blobs) != kNnOk) {
    std::fprintf(stderr, "model_blob_fuzzer: cannot write the CPU pair %s\n", name);
    std::abort();
  }
  g_pairs.push_back({name, std::move(blobs.structure), std::move(blobs.weights)});
}

void AddCpuPairs() {
  const std::string models = DUSKLITE_MODELS;
  const writer::StoredDenoiser denoiser = writer::ReadDenoiser(models + "/quenlo", "11");
  writer::Graph denoise;
  AddCpuPair("cpu_denoise", denoise,
             writer::ReadGraphFile(denoiser.graph, denoiser.weights, 16, 16, &denoise), 0xF0011);
  const std::string text = writer::ReadFile(models + "/segmentation/portrait.graph");
  const std::string bytes = writer::ReadFile(models + "/segmentation/portrait.weights");
  std::vector<float> weights(bytes.size() / sizeof(float));
  std::memcpy(weights.data(), bytes.data(), weights.size() * sizeof(float));
  writer::Graph portrait;
  AddCpuPair("cpu_portrait", portrait,
             writer::ReadGraphFile(text, weights, {.height = 32, .width = 32}, &portrait), 0xF0096);
}

Status Create(std::vector<uint8_t> structure, const std::vector<uint8_t>& weights) {
  OrvNN_Handle net = nullptr;
  const Status s =
      OrvNN_CreateNetOwnMem(&net, structure.data(), static_cast<uint32_t>(structure.size()),
                            weights.data(), static_cast<uint32_t>(weights.size()), nullptr);
  if (s == kNnOk) (void)OrvNN_DestroyNet(net);
  return s;
}

// A seed that is not created reaches none of creation's paths.
void WriteSeeds(const std::string& folder) {
  for (const Pair& p : g_pairs) {
    if (p.name.rfind("cpu_", 0) != 0) continue;
    const Status s = Create(p.structure, p.weights);
    std::printf("%s: created with status %u\n", p.name.c_str(), s);
    if (s != kNnOk || !writer::WriteFile(folder + "/" + p.name, p.structure)) std::exit(1);
  }
  std::exit(0);
}

const std::vector<uint8_t>& WeightsFor(const std::vector<uint8_t>& structure) {
  for (const Pair& p : g_pairs)
    if (OrvNN_CheckModelPair(structure.data(), p.weights.data(), nullptr) == 0) return p.weights;
  return g_pairs.front().weights;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  CpuBackendInstall();
  const std::string stored = std::string(DUSKLITE_MODELS) + "/segmentation/blobs/";
  for (const char* name : {"scene", "model_96", "model_22"}) AddStoredPair(stored + name, name);
  AddCpuPairs();
  if (const char* folder = std::getenv("DUSKLITE_FUZZ_WRITE_SEEDS")) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The checks read a header before they know the size: the host hands over at least one.
  std::vector<uint8_t> structure(data, data + size);
  const size_t header = OrvNN_GetModelHeaderSize();
  if (structure.size() < header) structure.resize(header, 0);
  const std::vector<uint8_t>& weights = WeightsFor(structure);
  for (uint32_t selector = 0; selector < 16; ++selector)
    (void)OrvNN_QueryModel(structure.data(), selector);
  if (OrvNN_QueryModel(structure.data(), query::kWorkSize) > kWorkLimit) return 0;
  OrvNN_Options options{};
  (void)OrvNN_InitOptions(&options, sizeof options);
  OrvNN_Handle net = nullptr;
  const auto status =
      OrvNN_CreateNetOwnMem(&net, structure.data(), static_cast<uint32_t>(size), weights.data(),
                            static_cast<uint32_t>(weights.size()), &options);
  if (status == 0 && net != nullptr) {
    uint32_t shape[8];
    for (uint32_t k = 0; k < 4; ++k) {
      (void)OrvNN_GetInputShape(net, k, shape, 8);
      (void)OrvNN_GetOutputShape(net, k, shape, 8);
    }
    (void)OrvNN_DestroyNet(net);
  }
  return 0;
}
