// A stage that is one engine network: copies of the stored blobs (the engine builds its arena
// in the structure copy, so a stored blob is never written), the network, and the binding of
// the caller's buffers on every run.
#pragma once

#include <cstdint>

#include "orvnn/core/orvnn.h"
#include "platform/corvex_mem.h"
#include "segmentation/murvel_stage.h"

// Blob file statuses.
inline constexpr int32_t kMurvelFileNotOpened = -1;
inline constexpr int32_t kMurvelFileNoMemory = -2;
inline constexpr int32_t kMurvelFileShort = -3;

// How a stage is described: its stored blobs (or their file names) and its records.
struct MurvelStageDesc {
  const void* pStructBlob = nullptr;
  uint32_t u32StructSize = 0;
  const void* pWeightsBlob = nullptr;
  uint32_t u32WeightsSize = 0;
  uint32_t u32InputCount = 0;
  uint32_t u32OutputCount = 0;
  std::vector<MurvelTensorDesc> vecInputs;
  std::vector<MurvelTensorDesc> vecOutputs;
  uint64_t bStructIsFile = 0;
  uint64_t bWeightsIsFile = 0;
  uint64_t bQuantized = 0;
};

class MurvelNnStage : public MurvelStage {
 public:
  MurvelNnStage(const MurvelStageDesc& desc, CorvexMemMgr manager);
  ~MurvelNnStage() override = default;

  int32_t Init() override;
  // Inputs are 8-bit images (mode 0 interleaved, 1 planar); outputs planar floats.
  int32_t Run(uint8_t* const* inputs, float* const* outputs, uint32_t mode,
              const uint32_t* shapes) override;
  int32_t Uninit() override;

 private:
  int32_t LoadHeader(const char* path, uint32_t header_size, uint32_t* arena, uint32_t* weights,
                     uint32_t* work);
  int32_t LoadCopy(const char* path, const void* stored, uint32_t stored_size, uint32_t size,
                   void** copy);

  const void* pStructBlob;
  const void* pWeightsBlob;
  uint32_t u32StructSize, u32WeightsSize;
  orvnn::OrvNN_Handle hNet = nullptr;
  void* pStructCopy = nullptr;
  void* pWeightsCopy = nullptr;
  void* pWork = nullptr;
  void* pOptionsBlock = nullptr;
  orvnn::OrvNN_Options* pOptions = nullptr;
  CorvexMemMgr hMemMgr;
  uint64_t bStructIsFile, bWeightsIsFile, bQuantized;
};

// Reads a file into a block of the manager. With a non-zero *size as limit, the block has that
// size and the bytes past the file's end are zero. 0, or a blob file status.
int32_t Murvel_LoadFile(CorvexMemMgr manager, const char* path, void** block, uint32_t* size);

// The path of a model file, "data/<name>", for a plain file name only; false for a name that
// is empty, names a folder, leaves "data/" or does not fit the buffer.
bool Murvel_ModelPath(const char* name, char* path, size_t capacity);
