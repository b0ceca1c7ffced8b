// A stage of a segmentation model: one network with its input and output records.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int32_t kMurvelMaxChannels = 7;

struct MurvelTensorDesc {
  uint32_t u32Height = 320;
  uint32_t u32Width = 320;
  uint32_t u32Channels = 3;
  float af32Mean[kMurvelMaxChannels] = {};
  float af32Scale[kMurvelMaxChannels] = {};
  uint64_t bNormalized = 0;   // outputs: already probabilities
  uint64_t bDirectInput = 0;  // inputs: the prepared 8-bit image is bound unchanged
  double f64QuantScale = 1.0;
  double f64ZeroPoint = 0.0;
};

// The base stage runs nothing; a network stage overrides the three operations.
class MurvelStage {
 public:
  virtual ~MurvelStage() = default;
  virtual int32_t Init() { return -1; }
  virtual int32_t Run(uint8_t* const* inputs, float* const* outputs, uint32_t mode,
                      const uint32_t* shapes) {
    return -1;
  }
  virtual int32_t Uninit() { return -1; }

  uint32_t u32InputCount = 0;
  uint32_t u32OutputCount = 0;
  std::vector<MurvelTensorDesc> vecInputs;
  std::vector<MurvelTensorDesc> vecOutputs;
};
