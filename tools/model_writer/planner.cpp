#include <algorithm>
#include <utility>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_env.h"
#include "tools/model_writer/writer_steps.h"

namespace orvnn::writer {
namespace {

struct Lifetime {
  uint32_t first = UINT32_MAX;  // producing step
  uint32_t last = 0;            // last reading step
};

// Position of an engine tensor among the graph's; the count for one that is not there.
size_t IndexOf(const BuiltNet& built, uint32_t tensor) {
  return static_cast<size_t>(std::find(built.tensors.begin(), built.tensors.end(), tensor) -
                             built.tensors.begin());
}

std::vector<Lifetime> Lifetimes(NetArena* net, const BuiltNet& built) {
  std::vector<Lifetime> life(built.tensors.size());
  const auto index_of = [&](uint32_t tensor) { return IndexOf(built, tensor); };
  for (uint32_t step = 0; step < built.steps.size(); ++step) {
    const NetLayer* l = LayerAt(net, built.steps[step]);
    for (uint32_t i = 0; i < l->outputs.count; ++i) {
      Lifetime& t = life[index_of(IoPairGet(net, l->outputs, i))];
      t.first = std::min(t.first, step);
      t.last = std::max(t.last, step);
    }
    for (uint32_t i = 0; i < l->inputs.count; ++i)
      life[index_of(IoPairGet(net, l->inputs, i))].last = step;
  }
  // A tensor that no layer writes (the convolution cache) lives through the whole run.
  for (Lifetime& t : life)
    if (t.first == UINT32_MAX) t = {0, static_cast<uint32_t>(built.steps.size()) - 1};
  return life;
}

bool SameLayout(const NetTensor& a, const NetTensor& b) {
  if (a.data_type != b.data_type || a.layout != b.layout) return false;
  for (int d = 0; d < 5; ++d) {
    if (a.dims[d] != b.dims[d] || a.factors[d] != b.factors[d]) return false;
  }
  const TensorStrides x = CpuStrides(a), y = CpuStrides(b);
  return x.channel == y.channel && x.batch == y.batch && CpuByteSize(a) == CpuByteSize(b);
}

// The inputs whose block the layer's output may take when the input is not read after it: the
// float element-wise layers and rectifiers, which write each element after reading only the
// elements at the same place. An element-wise layer folds its third input on into what it has
// written, so only its first two qualify, and only when every input has the output's shape (a
// 1 x 1 input is spread over an output that starts as the operation's identity).
uint32_t InPlaceInputs(NetArena* net, uint32_t layer) {
  const NetLayer* l = LayerAt(net, layer);
  if (l->op_env == 0 || l->outputs.count != 1 || l->inputs.count == 0) return 0;
  const NetTensor* out = TensorAt(net, IoPairGet(net, l->outputs, 0));
  if (out == nullptr || out->data_type != dtype::kFloat32) return 0;
  for (uint32_t i = 0; i < l->inputs.count; ++i) {
    const NetTensor* in = TensorAt(net, IoPairGet(net, l->inputs, i));
    if (in == nullptr || !SameLayout(*in, *out)) return 0;
  }
  switch (RawIdOfTypeWord(At<OpEnvHead>(net, l->op_env)->type_word)) {
    case cpu_class::kEltwise:
      // An input that comes again as a later operand would be read after it was written over.
      for (uint32_t i = 2; i < l->inputs.count; ++i) {
        const uint32_t again = IoPairGet(net, l->inputs, i);
        if (again == IoPairGet(net, l->inputs, 0) || again == IoPairGet(net, l->inputs, 1))
          return 0;
      }
      return std::min<uint32_t>(l->inputs.count, 2);
    case cpu_class::kReLU:
    case cpu_class::kReLU6:
    case cpu_class::kPReLU:
      return l->inputs.count == 1 ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

Status PlanMemory(NetArena* net, const Graph& graph, const BuiltNet& built, PlanReport* report) {
  const uint32_t mem_env = net->header.mem_env;
  if (mem_env == 0) return kNnNoMemory;
  const std::vector<Lifetime> life = Lifetimes(net, built);
  std::vector<uint32_t> block(built.tensors.size(), 0), bytes(built.tensors.size(), 0);
  // Binds tensor i to block[i] and reports it; `taken_from` is the report's id (index + 1) of the
  // input whose block it took, 0 for a block of its own.
  const auto bind = [&](size_t i, uint32_t taken_from) {
    NetTensor* t = TensorAt(net, built.tensors[i]);
    t->slot = CpuMemEnv_AddSlot(net, mem_env, built.tensors[i], block[i], bytes[i]);
    if (t->slot == 0) return false;
    t->planned_bytes = AlignUp(bytes[i], kPlanBlockAlign);
    if (report != nullptr)
      report->blocks.push_back({static_cast<uint32_t>(i + 1), block[i], bytes[i], life[i].first,
                                life[i].last, taken_from});
    return true;
  };
  for (uint32_t step = 0; step < built.steps.size(); ++step) {
    const uint32_t layer = built.steps[step];
    // Outputs first, then this step's workspace, then what this step read for the last time:
    // a layer writes over its own inputs only where it works element by element (InPlaceInputs)
    // and the input dies with it; its output then takes the input's block.
    const NetLayer* l = LayerAt(net, layer);
    const uint32_t in_place = InPlaceInputs(net, layer);
    for (size_t i = 0; i < built.tensors.size(); ++i) {
      if (life[i].first != step) continue;
      NetTensor* t = TensorAt(net, built.tensors[i]);
      size_t taken = built.tensors.size();
      for (uint32_t k = 0; k < in_place && taken == built.tensors.size(); ++k) {
        const size_t j = IndexOf(built, IoPairGet(net, l->inputs, k));
        if (j < built.tensors.size() && j != i && block[j] != 0 && life[j].last == step &&
            bytes[j] == CpuByteSize(*t))
          taken = j;
      }
      if (taken != built.tensors.size()) {
        bytes[i] = bytes[taken];
        block[i] = std::exchange(block[taken], 0);
        if (!bind(i, static_cast<uint32_t>(taken + 1))) return kNnNoMemory;
        continue;
      }
      // A FixPoint output keeps the padded layout of its factors.
      const LayerDesc* writer = LayerDescOf(net, layer);
      const uint64_t size = writer != nullptr && writer->op_type == op_type::kFixPoint
                                ? FixPointOutputBytes(*t)
                                : CpuByteSize(*t);
      if (size == 0 || size > 0x7FFFFFF0u) return kNnBadArgument;
      bytes[i] = static_cast<uint32_t>(size);
      block[i] = CpuMemEnv_AllocBlock(net, mem_env, bytes[i]);
      if (block[i] == 0 || !bind(i, 0)) return kNnNoMemory;
    }
    const LayerDesc* desc = LayerDescOf(net, layer);
    const FamilyLowering* lowering = FindLowering(desc->op_type);
    const uint32_t op_env = LayerAt(net, layer)->op_env;
    if (lowering != nullptr && lowering->cpu_workspace != nullptr && op_env != 0) {
      const uint32_t size = lowering->cpu_workspace(net, layer);
      if (size != 0) {
        const uint32_t ws = CpuMemEnv_AllocBlock(net, mem_env, size);
        if (ws == 0) return kNnNoMemory;
        if (lowering->record_workspace != nullptr) {
          lowering->record_workspace(net, layer, op_env, ws, size);
        } else {
          auto* record = At<OpEnvWorkspace>(net, op_env);
          record->head.workspace = ws;
          record->workspace_size = size;
        }
        CpuMemEnv_FreeBlock(net, mem_env, ws, size);
      }
    }
    for (size_t i = 0; i < built.tensors.size(); ++i)
      if (life[i].first <= step && life[i].last == step && block[i] != 0)
        CpuMemEnv_FreeBlock(net, mem_env, block[i], bytes[i]);
  }
  (void)graph;
  CpuMemEnv_ClearBlocks(net, mem_env);
  const uint32_t planned = At<CpuMemEnv>(net, mem_env)->planned_size;
  // The pool is taken at work offset 8; before the aligned format it needs 8 bytes more.
  const bool aligned_format = net->header.version.format_number >= kPoolAlignedFormat;
  net->header.work_size = planned + (aligned_format ? 0 : kPlanFirstBlock);
  if (report != nullptr) {
    report->planned_size = planned;
    report->work_size = net->header.work_size;
  }
  return kNnOk;
}

}  // namespace orvnn::writer
