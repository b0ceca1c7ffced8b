#include "segmentation/nn_stage.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "orvnn/core/net_tensor.h"

using namespace orvnn;  // the engine's C interface

namespace {

constexpr size_t kPathCapacity = 256;
constexpr uint32_t kOptionsSize = 64;
constexpr uint32_t kAlignNone[5] = {1, 1, 1, 1, 0};
constexpr uint32_t kLayoutInterleaved = layout::kNhwc;
constexpr uint32_t kLayoutPlanar = layout::kNchw;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

uint8_t Quantise(double value) {
  // Held to the byte's range instead of keeping the low 8 bits.
  const double q = std::ceil(value - 0.5);
  if (!(q > 0)) return 0;
  return q >= 255 ? 255 : static_cast<uint8_t>(q);
}

int64_t Elements(const MurvelTensorDesc& r) {
  return int64_t{r.u32Width} * r.u32Height * r.u32Channels;
}

}  // namespace

bool Murvel_ModelPath(const char* name, char* path, size_t capacity) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0 || std::strpbrk(name, "/\\") != nullptr)
    return false;
  const int written = std::snprintf(path, capacity, "data/%s", name);
  return written > 0 && static_cast<size_t>(written) < capacity;
}

int32_t Murvel_LoadFile(CorvexMemMgr manager, const char* path, void** block, uint32_t* size) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (file == nullptr) {
    if (size != nullptr) *size = 0;
    return kMurvelFileNotOpened;
  }
  std::fseek(file.get(), 0, SEEK_END);
  const long length = std::ftell(file.get());
  std::fseek(file.get(), 0, SEEK_SET);
  if (length < 0) return kMurvelFileNotOpened;
  const uint32_t limit = size != nullptr ? *size : 0;
  const auto file_bytes = static_cast<uint64_t>(length);
  const uint64_t block_size = limit != 0 ? limit : file_bytes;
  const uint64_t count = limit != 0 ? std::min<uint64_t>(limit, file_bytes) : file_bytes;
  if (size != nullptr) *size = static_cast<uint32_t>(block_size);
  auto* data = static_cast<uint8_t*>(MMemAlloc(manager, static_cast<int64_t>(block_size)));
  if (data == nullptr) return kMurvelFileNoMemory;
  std::memset(data + count, 0, block_size - count);
  if (std::fread(data, 1, count, file.get()) != count) {
    MMemFree(manager, data);
    return kMurvelFileShort;
  }
  *block = data;
  return 0;
}

MurvelNnStage::MurvelNnStage(const MurvelStageDesc& desc, CorvexMemMgr manager)
    : pStructBlob(desc.pStructBlob),
      pWeightsBlob(desc.pWeightsBlob),
      u32StructSize(desc.u32StructSize),
      u32WeightsSize(desc.u32WeightsSize),
      hMemMgr(manager),
      bStructIsFile(desc.bStructIsFile),
      bWeightsIsFile(desc.bWeightsIsFile),
      bQuantized(desc.bQuantized) {
  u32InputCount = desc.u32InputCount;
  u32OutputCount = desc.u32OutputCount;
  vecInputs = desc.vecInputs;
  vecOutputs = desc.vecOutputs;
}

int32_t MurvelNnStage::LoadHeader(const char* path, uint32_t header_size, uint32_t* arena,
                                  uint32_t* weights, uint32_t* work) {
  void* header = nullptr;
  if (path != nullptr) {
    uint32_t size = header_size;
    const int32_t status = Murvel_LoadFile(hMemMgr, path, &header, &size);
    if (status != 0) return status;
  } else {
    header = MMemAlloc(hMemMgr, header_size);
    if (header == nullptr) return 4;
    std::memset(header, 0, header_size);
    std::memcpy(header, pStructBlob, std::min(header_size, u32StructSize));
  }
  *arena = OrvNN_QueryModel(header, query::kArenaSize);
  *weights = OrvNN_QueryModel(header, query::kWeightsSize);
  *work = OrvNN_QueryModel(header, query::kWorkSize);
  MMemFree(hMemMgr, header);
  return 0;
}

int32_t MurvelNnStage::LoadCopy(const char* path, const void* stored, uint32_t stored_size,
                                uint32_t size, void** copy) {
  if (path != nullptr) {
    uint32_t limit = size;
    return Murvel_LoadFile(hMemMgr, path, copy, &limit);
  }
  *copy = MMemAlloc(hMemMgr, size);
  if (*copy == nullptr) return 4;
  // A stored blob shorter than the header says leaves no uninitialised tail.
  std::memset(*copy, 0, size);
  std::memcpy(*copy, stored, std::min(size, stored_size));
  return 0;
}

int32_t MurvelNnStage::Init() {
  if (pStructBlob == nullptr || pWeightsBlob == nullptr) return 2;
  const uint32_t header_size = OrvNN_GetModelHeaderSize();
  if (header_size == 0) return 2;
  char struct_path[kPathCapacity], weights_path[kPathCapacity];
  if (bStructIsFile != 0 &&
      !Murvel_ModelPath(static_cast<const char*>(pStructBlob), struct_path, kPathCapacity))
    return kMurvelFileNotOpened;
  if (bWeightsIsFile != 0 &&
      !Murvel_ModelPath(static_cast<const char*>(pWeightsBlob), weights_path, kPathCapacity))
    return kMurvelFileNotOpened;
  const char* sp = bStructIsFile != 0 ? struct_path : nullptr;
  const char* wp = bWeightsIsFile != 0 ? weights_path : nullptr;
  // A stored structure blob shorter than its header is not a model.
  if (sp == nullptr && u32StructSize < header_size) return kMurvelFileShort;
  uint32_t arena = 0, weights = 0, work = 0;
  int32_t status = LoadHeader(sp, header_size, &arena, &weights, &work);
  if (status != 0) return status;
  if ((status = LoadCopy(sp, pStructBlob, u32StructSize, arena, &pStructCopy)) != 0) return status;
  if ((status = LoadCopy(wp, pWeightsBlob, u32WeightsSize, weights, &pWeightsCopy)) != 0)
    return status;
  if (work != 0) {
    pWork = MMemAlloc(hMemMgr, work);
    if (pWork == nullptr) return 4;
  }
  pOptionsBlock = MMemAlloc(hMemMgr, kOptionsSize);
  if (pOptionsBlock == nullptr) return 4;
  pOptions = OrvNN_InitOptions(static_cast<OrvNN_Options*>(pOptionsBlock), kOptionsSize);
  if ((status = OrvNN_SetOptionsMode(pOptions, 1)) != 0) return status;
  status = OrvNN_CreateNet(&hNet, pStructCopy, arena, pWeightsCopy, weights, pWork, work, nullptr);
  // A failed creation has been unwound by the engine: there is no network to destroy later.
  if (status != 0) hNet = nullptr;
  return status;
}

int32_t MurvelNnStage::Run(uint8_t* const* inputs, float* const* outputs, uint32_t mode,
                           const uint32_t* shapes) {
  if (inputs == nullptr || outputs == nullptr) return 2;
  std::vector<std::vector<float>> converted;
  std::vector<std::vector<uint8_t>> quantised, staging;
  for (uint32_t i = 0; i < vecInputs.size(); ++i) {
    const MurvelTensorDesc& r = vecInputs[i];
    OrvNN_SetInputAlign(hNet, i, kAlignNone);
    if (r.bDirectInput != 0) {
      OrvNN_SetInputBuffer(hNet, i, inputs[i]);
      OrvNN_SetInputDataType(hNet, i, dtype::kUint8);
      OrvNN_SetInputLayout(hNet, i, kLayoutInterleaved);
      if (shapes != nullptr) OrvNN_SetInputShape(hNet, i, shapes + 5 * i);
      continue;
    }
    if (mode > 1) return 2;
    const int64_t n = int64_t{r.u32Width} * r.u32Height, channels = r.u32Channels;
    auto source = [&](int64_t c, int64_t p) {
      return static_cast<float>(inputs[i][mode == 0 ? p * channels + c : c * n + p]);
    };
    if (bQuantized != 0) {
      std::vector<uint8_t>& q = quantised.emplace_back(n * channels);
      for (int64_t c = 0; c < channels; ++c)
        for (int64_t p = 0; p < n; ++p)
          q[c * n + p] =
              Quantise(r.f64ZeroPoint +
                       ((static_cast<double>(source(c, p)) - r.af32Mean[c]) / r.af32Scale[c]) /
                           r.f64QuantScale);
      OrvNN_SetInputBuffer(hNet, i, q.data());
      OrvNN_SetInputDataType(hNet, i, dtype::kUint8);
      OrvNN_SetInputLayout(hNet, i, kLayoutPlanar);
      continue;
    }
    std::vector<float>& f = converted.emplace_back(n * channels);
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t p = 0; p < n; ++p)
        f[c * n + p] = (source(c, p) - r.af32Mean[c]) / r.af32Scale[c];
    OrvNN_SetInputBuffer(hNet, i, f.data());
    OrvNN_SetInputDataType(hNet, i, dtype::kFloat32);
    OrvNN_SetInputLayout(hNet, i, kLayoutPlanar);
    if (shapes != nullptr) OrvNN_SetInputShape(hNet, i, shapes + 5 * i);
  }
  for (uint32_t j = 0; j < vecOutputs.size(); ++j) {
    OrvNN_SetOutputAlign(hNet, j, kAlignNone);
    OrvNN_SetOutputLayout(hNet, j, kLayoutPlanar);
    if (bQuantized != 0) {
      std::vector<uint8_t>& s = staging.emplace_back(Elements(vecOutputs[j]));
      OrvNN_SetOutputBuffer(hNet, j, s.data());
      OrvNN_SetOutputDataType(hNet, j, dtype::kUint8);
    } else {
      OrvNN_SetOutputBuffer(hNet, j, outputs[j]);
      OrvNN_SetOutputDataType(hNet, j, dtype::kFloat32);
    }
  }
  const int32_t status = OrvNN_Forward(hNet, nullptr);
  if (bQuantized != 0)
    for (uint32_t j = 0; j < vecOutputs.size(); ++j)
      for (int64_t k = 0; k < Elements(vecOutputs[j]); ++k)
        outputs[j][k] = static_cast<float>((staging[j][k] - vecOutputs[j].f64ZeroPoint) *
                                           vecOutputs[j].f64QuantScale);
  return status;
}

int32_t MurvelNnStage::Uninit() {
  int32_t status = 0;
  if (hNet != nullptr) {
    status = OrvNN_DestroyNet(hNet);
    hNet = nullptr;
  }
  for (void** block : {&pStructCopy, &pWeightsCopy, &pWork, &pOptionsBlock}) {
    if (*block != nullptr) MMemFree(hMemMgr, *block);
    *block = nullptr;
  }
  pOptions = nullptr;
  return status;
}
