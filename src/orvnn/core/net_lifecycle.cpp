// Bringing a created network up, preparing, running and taking it down.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/ext_param_block.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

using header_flags::kHasParameters;
using header_flags::kInputsChanged;
using header_flags::kOutputsChanged;
using header_flags::kPrepareNeeded;
using header_flags::kSubNetSelected;

// Drives a network through its life by walking the header's layer lists and calling slots of each
// layer's OpEnv, its layer descriptor or the device interface. GenerateOpEnvs has to come before
// InitOps, which refuses a layer without an OpEnv; NetRun then prepares and runs, and UninitOps
// undoes InitOps. Walks go through inputs, middle and outputs in that order and end at the first
// status that isn't kNnOk. The header's flags link the steps: changed inputs or outputs turn into
// a pending preparation, which is cleared after every operator has accepted it.
struct Lists {
  const ArenaList* list[3];
};

// The order of the three entries is fixed: RunProgress::list indexes the same positions, 0 for
// inputs, 1 for middle, 2 for outputs.
Lists MainLists(const NetArena* net) {
  const NnModelHeader& h = net->header;
  return {{&h.input_layers, &h.middle_layers, &h.output_layers}};
}

// The sub-net lists while one is selected, else the main lists.
Lists ActiveLists(NetArena* net) {
  NnModelHeaderExt* ext = HeaderExt(net, kExtensionSubNets);
  // The flag alone isn't enough; without the header extension that holds the sub-net lists the
  // main lists are used.
  if ((net->header.flags & kSubNetSelected) == 0 || ext == nullptr) return MainLists(net);
  return {{&ext->subnet_inputs, &ext->subnet_middle, &ext->subnet_outputs}};
}

// Calls f with each layer offset, list after list. A status other than kNnOk ends the whole walk,
// not just the current list, and is returned; UninitLayersUpTo uses this to stop early. The data
// pointer is taken once per list, so f must not move or free the list being walked.
template <class F>
Status ForEachLayer(NetArena* net, const Lists& lists, F&& f) {
  for (const ArenaList* list : lists.list) {
    const uint32_t* layers = ArenaListData(net, *list);
    for (uint32_t i = 0; i < list->count; ++i) {
      const Status s = f(layers[i]);
      if (s != kNnOk) return s;
    }
  }
  return kNnOk;
}

DeviceEnv* Env(NetArena* net) { return net->header.device_env; }

// Null means that the layer has no OpEnv yet (offset 0) or that no descriptor was found for it.
// Callers decide whether that is an error.
const OpEnvDesc* LayerOp(NetArena* net, uint32_t layer) {
  const uint32_t op = LayerAt(net, layer)->op_env;
  return op == 0 ? nullptr : OpEnvDescOf(net, op);
}

// Goes by the owned tensors rather than by inputs and outputs, so that a tensor read by several
// layers isn't handled once for each reader. It uses the main lists even while a sub-network is
// selected, because memory belongs to the whole network.
Status ForEachOwnedTensor(NetArena* net, Status (*f)(NetArena*, uint32_t)) {
  return ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    const NetLayer* l = LayerAt(net, layer);
    for (uint32_t i = 0; i < l->owned.count; ++i) {
      const Status s = f(net, IoPairGet(net, l->owned, i));
      if (s != kNnOk) return s;
    }
    return kNnOk;
  });
}

// Uninit of every layer's OpEnv in list order up to (not including) `stop`; 0 = all.
void UninitLayersUpTo(NetArena* net, uint32_t mem_env, uint32_t stop) {
  (void)ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    if (layer == stop) return kNnNotReady;  // ends the walk
    const OpEnvDesc* op = LayerOp(net, layer);
    if (op != nullptr && op->uninit != nullptr)
      (void)op->uninit(net, LayerAt(net, layer)->op_env, layer, mem_env);
    return kNnOk;
  });
}

void UnbindTensors(NetArena* net, uint32_t mem_env, const NetMemEnvDesc* mem) {
  const ArenaList& tensors = net->header.tensors;
  const uint32_t* t = ArenaListData(net, tensors);
  for (uint32_t i = 0; i < tensors.count; ++i) mem->unbind_tensor(net, mem_env, t[i]);
}

// A shape larger than the one the plan was made for would overrun the work memory.
bool PlannedBlocksHold(NetArena* net) {
  const ArenaList& tensors = net->header.tensors;
  const uint32_t* t = ArenaListData(net, tensors);
  for (uint32_t i = 0; i < tensors.count; ++i) {
    const NetTensor* tensor = TensorAt(net, t[i]);
    // Zero planned bytes means there is no planned block to overrun. The strides are tested first,
    // so the byte size is compared only for a tensor whose strides fit.
    if (tensor->planned_bytes != 0 &&
        (!CpuStridesFit(*tensor) || CpuByteSize(*tensor) > tensor->planned_bytes))
      return false;
  }
  return true;
}

}  // namespace

// Stops at the first tensor that fails and undoes nothing: tensors handled before it keep their
// memory until ReleaseTensorMemory is called.
Status InitTensorMemory(NetArena* net) {
  return ForEachOwnedTensor(net, [](NetArena* n, uint32_t tensor) {
    DeviceEnv* env = Env(n);
    return env->iface->init_tensor_memory(env, n, tensor);
  });
}

Status ReleaseTensorMemory(NetArena* net) {
  (void)ForEachOwnedTensor(net, [](NetArena* n, uint32_t tensor) {
    DeviceEnv* env = Env(n);
    env->iface->release_tensor_memory(env, n, tensor);
    return kNnOk;
  });
  return kNnOk;
}

Status InitOps(NetArena* net) {
  const uint32_t mem_env = net->header.mem_env;
  // A network without a memory environment has nothing to set up here, so its operators' init
  // slots aren't called either. UninitOps makes the same test.
  if (mem_env == 0) return kNnOk;
  const NetMemEnvDesc* mem = MemEnvDescOf(net, mem_env);
  if (mem == nullptr) return kNnBadArgument;
  // The pool comes first, since the tensors are bound next and the operators initialised last,
  // with both in place. If it fails there is nothing to unwind.
  const Status pool = mem->alloc_pool(net, mem_env);
  if (pool != kNnOk) return pool;
  const ArenaList& tensors = net->header.tensors;
  const uint32_t* t = ArenaListData(net, tensors);
  for (uint32_t i = 0; i < tensors.count; ++i) (void)mem->bind_tensor(net, mem_env, t[i]);
  uint32_t failed_layer = 0;
  const Status status = ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    const uint32_t op_env = LayerAt(net, layer)->op_env;
    const OpEnvDesc* op = op_env == 0 ? nullptr : OpEnvDescOf(net, op_env);
    // Recorded before the checks, so that a layer refused for want of an OpEnv also marks where
    // the unwinding ends.
    failed_layer = layer;
    if (op == nullptr) return kNnBadArgument;
    // The init slot is optional; an operator without one counts as initialised.
    return op->init != nullptr ? op->init(net, op_env, layer, mem_env) : kNnOk;
  });
  if (status == kNnOk) return kNnOk;
  // Unwind: the operators initialised before the failing one, the bindings, the pool.
  UninitLayersUpTo(net, mem_env, failed_layer);
  UnbindTensors(net, mem_env, mem);
  (void)mem->release_pool(net, mem_env);
  return status;
}

Status UninitOps(NetArena* net) {
  const uint32_t mem_env = net->header.mem_env;
  if (mem_env == 0) return kNnOk;
  const NetMemEnvDesc* mem = MemEnvDescOf(net, mem_env);
  if (mem == nullptr) return kNnOk;
  // Here the tensors are unbound before the operators' uninit slots run, while the unwinding in
  // InitOps runs those slots with the tensors still bound. An uninit slot has to work in both
  // states; the pool still exists in each.
  UnbindTensors(net, mem_env, mem);
  UninitLayersUpTo(net, mem_env, 0);
  (void)mem->release_pool(net, mem_env);
  return kNnOk;
}

namespace {
constexpr uintptr_t kOwnWorkAlign = 16;
}  // namespace

Status NetAllocOwnWork(NetArena* net) {
  NnModelHeader& h = net->header;
  // Flag and base are reset first, so a work size of 0 or a failed allocation leaves a state in
  // which NetFreeOwnWork does nothing. An earlier block must be given back before this call, as
  // its address is overwritten here.
  h.flags &= ~header_flags::kOwnWorkMemory;
  h.work_base = nullptr;
  if (h.work_size == 0) return kNnOk;
  // The extra 16 bytes cover the largest possible shift. The size is widened to size_t before the
  // addition, so that on a 64-bit platform a work size near the 32-bit limit doesn't wrap.
  auto* block = static_cast<uint8_t*>(std::calloc(size_t{h.work_size} + kOwnWorkAlign, 1));
  if (block == nullptr) return kNnNoMemory;
  // Strictly above the start, so that the distance byte before it lies in the block.
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  // The shift is 1 to 16 bytes, never 0: a start that is a multiple of 16 moves by 16, one that
  // lies 8 past a multiple moves by 8. It therefore fits into the single byte stored next.
  uint8_t* aligned = block + (kOwnWorkAlign - start % kOwnWorkAlign);
  aligned[-1] = static_cast<uint8_t>(aligned - block);
  // The header keeps the base lowered by kWorkBaseBias, not the aligned address itself; whoever
  // needs the real start has to add the bias again, as NetFreeOwnWork does.
  h.work_base = aligned - kWorkBaseBias;
  h.flags |= header_flags::kOwnWorkMemory;
  return kNnOk;
}

void NetFreeOwnWork(NetArena* net) {
  NnModelHeader& h = net->header;
  if ((h.flags & header_flags::kOwnWorkMemory) == 0) return;
  uint8_t* aligned = h.work_base + kWorkBaseBias;
  // The byte before the aligned start holds the distance back to the address calloc returned, the
  // only one free accepts. Nothing may write below the aligned start, or this distance is lost.
  std::free(aligned - aligned[-1]);
  h.work_base = nullptr;
  h.flags &= ~header_flags::kOwnWorkMemory;
}

Status NetClearUserBuffers(NetArena* net) {
  // Writes the pointer at the very start of the record behind each NetLayer, so the buffer has to
  // stay the first field there. No change flag is raised, so clearing by itself doesn't lead to a
  // new preparation.
  for (const ArenaList* list : {&net->header.input_layers, &net->header.output_layers}) {
    const uint32_t* layers = ArenaListData(net, *list);
    for (uint32_t i = 0; i < list->count; ++i)
      *reinterpret_cast<void**>(ArenaBytes(net) + layers[i] + sizeof(NetLayer)) = nullptr;
  }
  return kNnOk;
}

Status NetInferShapes(NetArena* net) {
  return ForEachLayer(net, ActiveLists(net), [&](uint32_t layer) {
    const LayerDesc* desc = LayerDescOf(net, layer);
    // Shape inference is mandatory for a layer, unlike the prepare slot of an OpEnv, which may be
    // missing.
    if (desc == nullptr || desc->infer_shape == nullptr) return kNnBadArgument;
    return desc->infer_shape(net, layer);
  });
}

Status NetPrepare(NetArena* net) {
  uint32_t& flags = net->header.flags;
  // The usual case for repeated runs with unchanged inputs and outputs: no walk at all.
  if ((flags & (kInputsChanged | kOutputsChanged | kPrepareNeeded)) == 0) return kNnOk;
  const auto reshape = [&](const ArenaList& list) {
    const uint32_t* layers = ArenaListData(net, list);
    for (uint32_t i = 0; i < list.count; ++i) {
      const OpEnvDesc* op = LayerOp(net, layers[i]);
      if (op != nullptr && op->io_reshape != nullptr)
        op->io_reshape(net, LayerAt(net, layers[i])->op_env, layers[i]);
    }
  };
  if ((flags & kInputsChanged) != 0) {
    reshape(net->header.input_layers);
    // The change flag is traded for kPrepareNeeded before anything can fail. If shape inference or
    // a prepare slot fails below, the next call still finds work pending and tries again.
    flags = (flags & ~kInputsChanged) | kPrepareNeeded;
  }
  if ((flags & kOutputsChanged) != 0) {
    reshape(net->header.output_layers);
    flags = (flags & ~kOutputsChanged) | kPrepareNeeded;
  }
  // Shapes are inferred over the active lists, so a selected sub-network limits this step, while
  // the prepare slots below run over the main lists.
  const Status shapes = NetInferShapes(net);
  if (shapes != kNnOk) return shapes;
  // Tested after inference, when the new sizes are known, and before any operator is prepared for
  // them. The pending flag stays set, so later calls are refused too until the shapes fit the plan
  // again.
  if (!PlannedBlocksHold(net)) return kNnBadArgument;
  if ((flags & kPrepareNeeded) == 0) return kNnOk;
  const Status status = ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    const OpEnvDesc* op = LayerOp(net, layer);
    if (op == nullptr) return kNnBadArgument;
    return op->prepare != nullptr ? op->prepare(net, LayerAt(net, layer)->op_env, layer) : kNnOk;
  });
  // Cleared only once every operator is prepared, so a failure is retried next time.
  if (status == kNnOk) flags &= ~kPrepareNeeded;
  return status;
}

Status NetStoreExtParam(NetArena* net, void* ext_param) {
  if ((net->header.flags & kHasParameters) != 0) {
    // Null is stored as well, so a run without an external parameter drops the pointer of the run
    // before.
    net->header.ext_param = ext_param;
  } else if (ext_param != nullptr) {
    return kNnNotSupported;
  }
  return kNnOk;
}

// Runs just the lists it is given: no preparation, no stored external parameter and no progress,
// so the caller must have done the first two. A layer without a run slot is an error, not skipped.
Status NetRunLayers(NetArena* net, const ArenaList* lists[3]) {
  return ForEachLayer(net, Lists{{lists[0], lists[1], lists[2]}}, [&](uint32_t layer) {
    const OpEnvDesc* op = LayerOp(net, layer);
    if (op == nullptr || op->run == nullptr) return kNnBadArgument;
    return op->run(net, LayerAt(net, layer)->op_env, layer);
  });
}

Status NetRun(NetArena* net, void* ext_param, RunProgress* progress, const RunCallback* callback) {
  uint32_t list = 0, position = 0;
  // Only a fresh start stores the external parameter and prepares. A resumed run goes on with what
  // was prepared before the pause; changes made in between wait for the next fresh start.
  if (progress == nullptr || progress->stage == 0) {
    const Status stored = NetStoreExtParam(net, ext_param);
    if (stored != kNnOk) return stored;
    const Status prepared = NetPrepare(net);
    if (prepared != kNnOk) return prepared;
  } else if (progress->stage == 1) {
    // A list index past the outputs means nothing is left to run, which counts as success.
    if (progress->list > 2) return kNnOk;
    list = progress->list;
    position = progress->position;
  } else {
    return kNnOk;
  }
  const Lists lists = ActiveLists(net);
  // The position is reset only on moving to the next list, so a resumed position applies to its
  // own list alone.
  for (; list < 3; ++list, position = 0) {
    const ArenaList& l = *lists.list[list];
    const uint32_t* layers = ArenaListData(net, l);
    for (; position < l.count; ++position) {
      const uint32_t layer = layers[position];
      const OpEnvDesc* op = LayerOp(net, layer);
      const Status s = op != nullptr && op->run != nullptr
                           ? op->run(net, LayerAt(net, layer)->op_env, layer)
                           : kNnBadArgument;
      if (s == kNnOk) {
        // The callback comes after a layer that succeeded, and needs a progress record, since that
        // is where it asks for a stop.
        if (progress != nullptr && callback != nullptr) {
          callback->after_layer(progress, callback->user);
          // The finished layer isn't run again: a stop after index 3 of the middle list stores
          // position 4, list 1. If that was the last one, the resumed run finds no layer left
          // there and moves on to the outputs. The request itself is kept, so the caller has to
          // clear it or the next layer pauses again.
          if (progress->stop_request != 0) {
            *progress = {position + 1, list, 1, progress->stop_request};
            return kNnPaused;
          }
        }
        continue;
      }
      // A layer that pauses itself keeps its own position and is called again on resuming. Any
      // other failure resets the record to a fresh start, so the next run prepares and begins at
      // the first input.
      if (progress != nullptr) {
        const uint32_t stop = progress->stop_request;
        *progress =
            s == kNnPaused ? RunProgress{position, list, 1, stop} : RunProgress{0, 0, 0, stop};
      }
      return s;
    }
  }
  return kNnOk;
}

// A null network or an index past the end gives 0, the offset that the input and output setters
// ignore.
uint32_t NetGetInputLayer(const NetArena* net, uint32_t index) {
  if (net == nullptr || index >= net->header.input_layers.count) return 0;
  return ArenaListData(net, net->header.input_layers)[index];
}

uint32_t NetGetOutputLayer(const NetArena* net, uint32_t index) {
  if (net == nullptr || index >= net->header.output_layers.count) return 0;
  return ArenaListData(net, net->header.output_layers)[index];
}

Status GenerateOpEnvs(NetArena* net) {
  // Ends at the first layer whose OpEnv can't be created; those already created stay in place, as
  // nothing is undone here.
  return ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    DeviceEnv* env = Env(net);
    const Status s = env->iface->create_op_env != nullptr
                         ? env->iface->create_op_env(env, net, layer)
                         : kNnNotSupported;
    if (s != kNnOk) {
      const LayerDesc* desc = LayerDescOf(net, layer);
      std::printf("Generate OpEnv for Op Type : %d failed!\n",
                  desc != nullptr ? static_cast<int>(desc->op_type) : -1);
    }
    return s;
  });
}

Status NetDestroyObjects(NetArena* net) {
  for (ArenaList* list :
       {&net->header.input_layers, &net->header.middle_layers, &net->header.output_layers}) {
    const uint32_t* layers = ArenaListData(net, *list);
    // The layers go before the list that holds their offsets, because the loop still reads them
    // from it. The tensors below follow the same order.
    for (uint32_t i = 0; i < list->count; ++i) NetDestroyObject(net, layers[i]);
    ArenaList_Free(net, list);
  }
  ArenaList& tensors = net->header.tensors;
  const uint32_t* t = ArenaListData(net, tensors);
  for (uint32_t i = 0; i < tensors.count; ++i) NetTensor_Free(net, t[i]);
  ArenaList_Free(net, &tensors);
  return kNnOk;
}

// ---- external parameters

Status NetBindExtParam(NetArena* net, void* block, uint32_t value) {
  (void)block;
  (void)value;
  DeviceEnv* env = Env(net);
  // The hook is optional, and it runs before the operators' extra slots; if it fails, no operator
  // is told.
  if (env->iface->bind_ext_param != nullptr) {
    const Status s = env->iface->bind_ext_param(env, net);
    if (s != kNnOk) return s;
  }
  return ForEachLayer(net, MainLists(net), [&](uint32_t layer) {
    const LayerDesc* desc = LayerDescOf(net, layer);
    const OpEnvDesc* op = LayerOp(net, layer);
    // Only instance normalisation layers with an extra slot take part. The others report kNnOk so
    // that the walk goes on past them.
    if (desc == nullptr || desc->op_type != op_type::kInstanceNorm || op == nullptr ||
        op->extra == nullptr)
      return kNnOk;
    return op->extra(net, LayerAt(net, layer)->op_env, layer);
  });
}

Status NetSyncExtParam(NetArena* net) {
  DeviceEnv* env = Env(net);
  return env->iface->sync_ext_param != nullptr ? env->iface->sync_ext_param(env, net) : kNnOk;
}

Status NetSetExtParamEnabled(NetArena* net, uint32_t enable) {
  NnModelHeaderExt* ext = HeaderExt(net, kExtensionBoundBlock);
  if ((net->header.flags & kHasParameters) == 0 || ext == nullptr ||
      ext->bound_ext_block == nullptr)
    return kNnNotSupported;
  uint32_t& word = static_cast<ExtParamBlock*>(ext->bound_ext_block)->enable_word;
  // The stored bit has the opposite sense: enable 0 sets kDisabled, any other value clears it, and
  // the remaining bits of the word are kept.
  word = (word & ~ext_block_flags::kDisabled) | (enable == 0 ? ext_block_flags::kDisabled : 0u);
  return kNnOk;
}

uint32_t NetGetParamOffset(const NetArena* net, uint32_t id) {
  const NnModelHeader& h = net->header;
  if ((h.flags & kHasParameters) == 0) return 0;
  // A search by sorted order, so the ids must be ascending, and param_offsets must run parallel to
  // them: the index found in one is used in the other. An unknown id gives 0, which NetSetParam
  // takes as nothing to do.
  const int32_t i =
      FindSortedU32(At<uint32_t>(net, h.param_ids), static_cast<int32_t>(h.param_count), id);
  return i < 0 ? 0 : At<uint32_t>(net, h.param_offsets)[i];
}

void NetSetParam(NetArena* net, uint32_t id, const void* value, uint32_t data_type) {
  const uint32_t offset = NetGetParamOffset(net, id);
  if (offset == 0 || value == nullptr) return;
  uint8_t* target = ArenaBytes(net) + offset;
  bool changed = false;
  // The argument only carries the type, which sets how many bytes are read from value and written
  // to the target, such as 1 for kUint8 and 4 for kFloat32. Copying with memcpy spares both
  // addresses any alignment requirement.
  const auto store = [&](auto typed) {
    using T = decltype(typed);
    T v, old;
    std::memcpy(&v, value, sizeof(T));
    std::memcpy(&old, target, sizeof(T));
    // Compared as typed values, not as bytes. A float NaN is unequal even to itself, so storing
    // one counts as a change each time.
    changed = !(v == old);
    std::memcpy(target, &v, sizeof(T));
  };
  switch (data_type) {
    case dtype::kFloat32:
      store(float{});
      break;
    case dtype::kUint8:
      store(uint8_t{});
      break;
    case dtype::kInt32:
      store(int32_t{});
      break;
    case dtype::kUint16:
      store(uint16_t{});
      break;
    default:
      // An unlisted type leaves the parameter and the flags untouched, since its size isn't known
      // here.
      return;
  }
  // Operators may have used the old value while preparing, so a real change makes the next
  // NetPrepare run again; storing an equal value doesn't.
  if (changed) net->header.flags |= kPrepareNeeded;
}

uint32_t NetQueryCapabilities(const void* header, uint32_t selector) {
  switch (selector) {
    case query::kCapability1:
    case query::kCapability2:
    case query::kCapability4:
      return 1;
    case query::kBackendWorkSize:
      // The one selector that reads the header, so it alone needs a valid pointer.
      return static_cast<const NnModelHeader*>(header)->work_size;
    default:
      return 0;
  }
}

}  // namespace orvnn
