// The DSP backend (backend type 4). A model that names the DSP is not built on the host:
// create sends both blobs to the DSP-side engine through kesp_1_1 and keeps one descriptor per
// input and output. The setters write the descriptors; a run sends them with the caller's
// buffers and, where the caller asked for f32 from an output that the network produces as
// u8, dequantises on the host, in place.
//
// A run whose answer carries a non-zero status word failed on the DSP side: that status is
// returned. Calls on one network must be serialised by the caller.
#pragma once

#include <cstdint>

#include "orvnn/core/ext_param_block.h"
#include "orvnn/core/tables.h"
#include "orvnn/dsp/kesp_1_1.h"

namespace orvnn {

// The network handle of a DSP model; the public interface finds the table in its second word.
struct DspNetHandle {
  void* unset;
  const BackendInterface* backend;
  uint64_t remote;
  uint32_t inputs;
  uint32_t outputs;
  DspTensorDesc* user;   // inputs, then outputs; the caller's settings
  DspTensorDesc* model;  // the same at create, never changed
  ExtParamBlock* bound;
  uint32_t bound_size;
};
static_assert(offsetof(DspNetHandle, backend) == offsetof(NnModelHeader, backend));

inline constexpr uint32_t kDspMaxInputs = 8;
inline constexpr uint32_t kDspMaxOutputs = 8;

extern const BackendInterface kDspBackendInterface;

// Installs the table under backend type 4; call before creating DSP models.
void DspBackendInstall();

// Converts the bound block (already refreshed from the DSP) into a GPU network's block.
[[nodiscard]] Status DspConvertExtParam(const ExtParamBlock* source, uint32_t source_size,
                                        ExtParamBlock* destination, uint32_t destination_size);

}  // namespace orvnn
