// The network code that the backends share: bring a created network's tensors and operators
// up, prepare it, infer its shapes, run its layers in order, take it down; its inputs and
// outputs; sub-network extraction.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

struct NetTensor;

// Lifecycle.
[[nodiscard]] Status InitTensorMemory(NetArena* net);
[[nodiscard]] Status InitOps(NetArena* net);
Status UninitOps(NetArena* net);
Status ReleaseTensorMemory(NetArena* net);
Status NetClearUserBuffers(NetArena* net);

// Work memory that a backend provides itself (a creation without the caller's buffer): work
// size bytes, zeroed and 16-byte aligned, with the header's work base and own-memory flag set
// (nothing for a work size of 0). 1 when the heap has none.
[[nodiscard]] Status NetAllocOwnWork(NetArena* net);
// Gives it back and clears the work base and the flag; nothing when the flag is clear.
void NetFreeOwnWork(NetArena* net);
[[nodiscard]] Status NetInferShapes(NetArena* net);
[[nodiscard]] Status NetPrepare(NetArena* net);
[[nodiscard]] Status GenerateOpEnvs(NetArena* net);
Status NetDestroyObjects(NetArena* net);

// Resumable runs.
struct RunProgress {
  uint32_t position;
  uint32_t list;   // 0 inputs, 1 middle, 2 outputs
  uint32_t stage;  // 0 start with prepare, 1 resume
  uint32_t stop_request;
};
struct RunCallback {
  void (*after_layer)(RunProgress* progress, void* user);
  void* user;
};
[[nodiscard]] Status NetRun(NetArena* net, void* ext_param, RunProgress* progress,
                            const RunCallback* callback);

// Stores the forward's external parameter pointer (flag bit 28) or refuses one with 101.
[[nodiscard]] Status NetStoreExtParam(NetArena* net, void* ext_param);
// The Run slot of every layer's OpEnv over the given three lists, in order.
[[nodiscard]] Status NetRunLayers(NetArena* net, const ArenaList* lists[3]);

uint32_t NetGetInputLayer(const NetArena* net, uint32_t index);
uint32_t NetGetOutputLayer(const NetArena* net, uint32_t index);

// The Query slot of the backends that run on the host's terms (CPU, VPU): 1 for the
// capability selectors, the header's work size for the backend work-size selector, else 0.
uint32_t NetQueryCapabilities(const void* header, uint32_t selector);

// External parameters.
[[nodiscard]] Status NetBindExtParam(NetArena* net, void* block, uint32_t value);
[[nodiscard]] Status NetSyncExtParam(NetArena* net);
[[nodiscard]] Status NetSetExtParamEnabled(NetArena* net, uint32_t enable);
uint32_t NetGetParamOffset(const NetArena* net, uint32_t id);
void NetSetParam(NetArena* net, uint32_t id, const void* value, uint32_t data_type);

// Inputs and outputs (layer given by offset; 0 does nothing).
void NetSetInputBuffer(NetArena* net, uint32_t layer, void* buffer);
void NetSetInputShape(NetArena* net, uint32_t layer, const uint32_t dims[5]);
void NetSetInputAlign(NetArena* net, uint32_t layer, const uint32_t align[4]);
void NetSetInputDataType(NetArena* net, uint32_t layer, uint32_t data_type);
void NetSetInputLayout(NetArena* net, uint32_t layer, uint32_t layout);
void NetSetOutputBuffer(NetArena* net, uint32_t layer, void* buffer);
void NetSetOutputShape(NetArena* net, uint32_t layer, const uint32_t dims[5]);
void NetSetOutputAlign(NetArena* net, uint32_t layer, const uint32_t align[4]);
void NetSetOutputDataType(NetArena* net, uint32_t layer, uint32_t data_type);
void NetSetOutputLayout(NetArena* net, uint32_t layer, uint32_t layout);
void NetGetInputTensor(NetArena* net, uint32_t layer, NetTensor** out);
void NetGetOutputTensor(NetArena* net, uint32_t layer, NetTensor** out);
uint32_t NetGetInputShape(NetArena* net, uint32_t layer, uint32_t* out, uint32_t capacity);
uint32_t NetGetOutputShape(NetArena* net, uint32_t layer, uint32_t* out, uint32_t capacity);

// The first input / output tensor of a layer (0 when it has none).
uint32_t LayerInputTensor(const NetArena* net, uint32_t layer, uint32_t i);
uint32_t LayerOutputTensor(const NetArena* net, uint32_t layer, uint32_t i);
uint32_t LayerOwnedTensor(const NetArena* net, uint32_t layer, uint32_t i);
NetTensor* TensorAt(NetArena* net, uint32_t tensor);

// Sub-networks (extension level 2 with parameters).
[[nodiscard]] Status NetInitSubNetLists(NetArena* net);
[[nodiscard]] Status NetSelectSubNet(NetArena* net, const uint32_t* inputs, uint32_t n,
                                     const uint32_t* outputs, uint32_t m);
[[nodiscard]] Status ExtractSubNet(NetArena* net, const uint32_t* inputs, uint32_t n,
                                   const uint32_t* outputs, uint32_t m, uint32_t* stack_buffer,
                                   uint32_t* visited_buffer, uint32_t* result_buffer);
// Bytes of one scratch array for a network of `layers` layers (128-byte multiples).
uint32_t SubNetScratchBytes(uint32_t layers);
inline constexpr uint32_t kSubNetScratchStart = 128;

}  // namespace orvnn
