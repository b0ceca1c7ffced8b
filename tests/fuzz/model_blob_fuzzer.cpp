// Fuzzes the engine's model-blob checks and the creation of a network from a mutated structure
// blob. The weights are the stored blobs of the library's own models, read once; a structure is
// paired with the one whose identifier it carries. A created network is queried and destroyed,
// not run.
//
// The checks cover the header (pairing, sizes, free list) but not the records inside the arena,
// whose offsets creation follows as they stand: a mutated arena reads outside itself at once.
// Until the blob checks walk the arena, creation is fuzzed only with DUSKLITE_FUZZ_CREATE_NET set.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"

using namespace orvnn;

namespace {

std::vector<std::vector<uint8_t>> g_weights;
bool g_create = false;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DEBUG_DUSKLITE_OPENCL_LIBRARY", "libdusklite-no-such-opencl.so", 1);
  orvnn::CpuBackendInstall();
  g_create = std::getenv("DUSKLITE_FUZZ_CREATE_NET") != nullptr;
  for (const char* name : {"scene", "model_96", "model_22"})
    g_weights.push_back(
        ReadFile((std::string(DUSKLITE_MODEL_BLOBS "/") + name + ".weights").c_str()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The checks read a header before they know the size: the host hands over at least one.
  std::vector<uint8_t> structure(data, data + size);
  const size_t header = OrvNN_GetModelHeaderSize();
  if (structure.size() < header) structure.resize(header, 0);
  const std::vector<uint8_t>* weights = &g_weights[0];
  for (const std::vector<uint8_t>& w : g_weights)
    if (w.size() >= header && OrvNN_CheckModelPair(structure.data(), w.data(), nullptr) == 0)
      weights = &w;
  for (uint32_t selector = 0; selector < 16; ++selector)
    (void)OrvNN_QueryModel(structure.data(), selector);
  OrvNN_Options options{};
  (void)OrvNN_InitOptions(&options, sizeof options);
  if (!g_create) return 0;
  OrvNN_Handle net = nullptr;
  const auto status =
      OrvNN_CreateNetOwnMem(&net, structure.data(), static_cast<uint32_t>(size), weights->data(),
                            static_cast<uint32_t>(weights->size()), &options);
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
