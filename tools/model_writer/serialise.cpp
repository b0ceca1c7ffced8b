#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/tables.h"
#include "tools/model_writer/writer_steps.h"

namespace orvnn::writer {
namespace {

// Stored blobs name types by raw id; the engine's lookups left table indices behind.
void RestoreRawTypeWords(NetArena* net) {
  const auto restore = [&](uint32_t offset) {
    if (offset == 0) return;
    uint32_t* word = At<uint32_t>(net, offset);
    *word = RawTypeWord(RawIdOfTypeWord(*word));
  };
  NnModelHeader& h = net->header;
  for (const ArenaList* list : {&h.input_layers, &h.middle_layers, &h.output_layers}) {
    const uint32_t* layers = ArenaListData(net, *list);
    for (uint32_t i = 0; i < list->count; ++i) {
      restore(LayerAt(net, layers[i])->op_env);
      restore(layers[i]);
    }
  }
  restore(h.mem_env);
}

// Run-time fields are zero in a stored blob.
void ClearRunTimeFields(NetArena* net) {
  NnModelHeader& h = net->header;
  h.backend = nullptr;
  h.device_env = nullptr;
  h.weights_base = nullptr;
  h.work_base = nullptr;
  h.ext_param = nullptr;
  const uint32_t* t = ArenaListData(net, h.tensors);
  for (uint32_t i = 0; i < h.tensors.count; ++i) TensorAt(net, t[i])->data = nullptr;
}

}  // namespace

Status Serialise(NetArena* net, const WriteOptions& options, WeightsWriter& weights,
                 ModelBlobs* out) {
  RestoreRawTypeWords(net);
  ClearRunTimeFields(net);
  NnModelHeader& h = net->header;
  h.flags = header_flags::kInputsChanged | header_flags::kPrepareNeeded |
            (options.with_parameters || h.word_196 != 0 ? header_flags::kHasParameters : 0);

  // The weights blob: its header, then the constants from byte 128.
  std::vector<uint8_t>& w = weights.bytes();
  const NnWeightsHeader wh = {h.format_tag, h.version, h.pairing_id};
  std::memcpy(w.data(), &wh, sizeof(wh));
  h.weights_size = static_cast<uint32_t>(w.size());
  FreePair* weights_pair = At<FreePair>(net, h.weights_pool.array);
  if (weights_pair != nullptr) *weights_pair = {h.weights_size, kWeightsBaseBias};

  // Everything below the last free block is in use; the blob keeps that, the slack for
  // run-time objects, and one free pair at its end.
  const uint32_t used = ArenaFreePair(net, h.free_pair_count - 1)->offset;
  const uint32_t size = AlignUp(used + options.arena_slack + sizeof(FreePair), 8);
  h.first_free = used;
  h.free_pair_count = 1;
  h.arena_size = size;
  out->structure.assign(ArenaBytes(net), ArenaBytes(net) + used);
  out->structure.resize(size, 0);
  const FreePair zero = {0, 0};
  std::memcpy(out->structure.data() + size - sizeof(FreePair), &zero, sizeof(zero));
  out->weights = std::move(w);
  return kNnOk;
}

}  // namespace orvnn::writer
