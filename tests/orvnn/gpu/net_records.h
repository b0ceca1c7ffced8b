// Network records for operator tests: layers with their tensors bound to device memory, and a
// memory environment with planned blocks.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "../core/test_arena.h"
#include "gpu_fixture.h"
#include "orvnn/core/arena.h"
#include "orvnn/gpu/gpu_mem_env.h"

namespace orvnn::gpu::test {

// A layer record of `bytes` (zeroed) whose head lists the given tensors.
inline uint32_t MakeLayer(testing::TestArena& arena, uint32_t bytes,
                          const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& outputs,
                          const std::vector<uint32_t>& owned = {}) {
  NetArena* net = arena.net();
  const uint32_t layer = NetArenaAlloc(net, bytes);
  std::memset(At<uint8_t>(net, layer), 0, bytes);
  NetLayer head{};
  const std::pair<IoPair*, const std::vector<uint32_t>*> lists[] = {
      {&head.inputs, &inputs}, {&head.outputs, &outputs}, {&head.owned, &owned}};
  for (auto [pair, tensors] : lists) {
    if (tensors->empty()) continue;
    IoPair_Init(net, pair, static_cast<uint32_t>(tensors->size()));
    for (uint32_t i = 0; i < tensors->size(); ++i) IoPairSet(net, *pair, i, (*tensors)[i]);
  }
  *At<NetLayer>(net, layer) = head;
  return layer;
}

// An activation tensor (B, C, H, W) on `data`, its padded extents those of the memory.
inline uint32_t BindActivation(testing::TestArena& arena, std::initializer_list<uint32_t> dims,
                               const DeviceTensor& data) {
  const uint32_t t = arena.Tensor(dims);
  NetTensor* tensor = At<NetTensor>(arena.net(), t);
  tensor->factors[0] = data.row();
  tensor->factors[1] = data.plane() / data.row();
  tensor->data = data.data();
  return t;
}

inline uint32_t BindConstant(testing::TestArena& arena, std::initializer_list<uint32_t> dims,
                             const DeviceTensor& data) {
  const uint32_t t = arena.Tensor(dims, 1);
  At<NetTensor>(arena.net(), t)->data = data.data();
  return t;
}

// The network's memory environment with blocks of {padded W, padded H, padded C, data type}.
inline void PlanBlocks(testing::TestArena& arena,
                       std::initializer_list<std::array<uint32_t, 4>> blocks) {
  NetArena* net = arena.net();
  const uint32_t env = NetArenaAlloc(net, sizeof(GpuMemEnv));
  GpuMemEnv e{};
  ArenaList_Init(net, &e.blocks, static_cast<uint32_t>(blocks.size()));
  uint32_t k = 0;
  for (const auto& extents : blocks) {
    const uint32_t block = NetArenaAlloc(net, sizeof(GpuMemBlock));
    GpuMemBlock* b = At<GpuMemBlock>(net, block);
    std::memset(b, 0, sizeof *b);
    for (int f = 0; f < 3; ++f) b->memory.factors[f] = extents[f];
    b->memory.data_type = extents[3];
    ArenaList_Append(net, &e.blocks, k++, block);
  }
  *At<GpuMemEnv>(net, env) = e;
  net->header.mem_env = env;
}

}  // namespace orvnn::gpu::test
