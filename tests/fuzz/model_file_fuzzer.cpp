// Fuzzes the segmentation models that the library reads from a path: the model's name as it
// becomes the path, and the file's bytes as they are read, sized and turned into a network next
// to the stored weights of the same model (creation only with DUSKLITE_FUZZ_CREATE_NET set: see
// model_blob_fuzzer.cpp).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "platform/corvex_mem.h"
#include "segmentation/nn_stage.h"

using namespace orvnn;

namespace {

std::vector<uint8_t> g_weights;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvnn::CpuBackendInstall();
  std::ifstream in(DUSKLITE_MODELS "/segmentation/blobs/scene.weights", std::ios::binary);
  g_weights.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Paths are "data/<name>", relative to the working folder: a folder of this process.
  static char folder[] = "/tmp/dusklite_fuzz_models_XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0 || mkdir("data", 0755) != 0) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeBool() ? "model.bin" : in.ConsumeRandomLengthString(24);
  uint32_t limit = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 1 << 20);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  char path[64];
  if (!Murvel_ModelPath(name.c_str(), path, sizeof path)) return 0;
  // A name that is a path of its own was refused above; this one names a file in "data".
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  void* block = nullptr;
  if (Murvel_LoadFile(nullptr, path, &block, &limit) == 0) {
    OrvNN_Handle net = nullptr;
    if (std::getenv("DUSKLITE_FUZZ_CREATE_NET") != nullptr && limit >= OrvNN_GetModelHeaderSize() &&
        OrvNN_CreateNetOwnMem(&net, block, limit, g_weights.data(),
                              static_cast<uint32_t>(g_weights.size()), nullptr) == 0)
      (void)OrvNN_DestroyNet(net);
    MMemFree(nullptr, block);
  }
  std::remove(path);
  return 0;
}
