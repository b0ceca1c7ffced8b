// Builds the network in an arena with the engine's own layer creation, shape inference and
// operator factory, then plans and serialises it.
#include <algorithm>
#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/blob_check.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/gpu_lowering.h"
#include "tools/model_writer/writer_steps.h"

namespace orvnn::writer {
namespace {

// Room to build in; the serialiser trims the blob to what is used.
constexpr uint32_t kBuildArenaBytes = 8u << 20;
constexpr uint32_t kListCapacity = 8;
// All work memory free from offset 8, as the stored models carry it.
constexpr uint32_t kWorkPoolSpan = 0xC0000000u;

// Keeps references to the graph and the options, so both must outlive it, and owns the arena, the
// weights and the offset maps. One object serves one Build: the steps append to this state, and
// Serialise moves the weight bytes out at the end.
class Builder {
 public:
  // The arena is 1,048,576 zeroed 8-byte words, 8 MiB in all, so header fields that Start does not
  // set begin at zero.
  Builder(const Graph& graph, const WriteOptions& options)
      : graph_(graph), options_(options), storage_(kBuildArenaBytes / 8, 0) {}

  // Each step runs only while the status is still kNnOk, so the first failure is what the caller
  // gets. The order matters: layers look up tensor offsets, and CreateMemEnv calls through the
  // device environment. Serialise comes last because it clears the run-time pointers and turns
  // type words back into raw ids.
  Status Build(ModelBlobs* out, PlanReport* report) {
    if (options_.target == Target::kGpu) return BuildForGpu(out, report);
    Status s = Start();
    if (s == kNnOk) s = CreateTensors();
    if (s == kNnOk) s = CreateLayers();
    if (s == kNnOk) s = CreateSubNetLists();
    if (s == kNnOk) s = CreateBackendEnv(&net()->header.device_env, backend_type::kCpu);
    if (s == kNnOk) s = NetInferShapes(net());
    if (s == kNnOk) s = GenerateOpEnvs(net());
    if (s == kNnOk) s = AddConvolutionCache(net(), &built_);
    if (s == kNnOk) s = CreateMemEnv();
    if (s == kNnOk) s = PlanMemory(net(), graph_, built_, report);
    if (s == kNnOk) s = Serialise(net(), options_, weights_, out);
    return s;
  }

 private:
  // The header sits at the start of storage_, which is never resized, so pointers into the arena
  // stay valid during the build.
  NetArena* net() { return reinterpret_cast<NetArena*>(storage_.data()); }

  // The GPU blob carries every operator record made: the backend constructs nothing.
  Status BuildForGpu(ModelBlobs* out, PlanReport* report) {
    // This path makes no device, operator or memory environment through the CPU steps;
    // LowerGpuNetwork does the work between shape inference and serialising.
    Status s = Start();
    if (s == kNnOk) s = CreateTensors();
    if (s == kNnOk) s = CreateLayers();
    if (s == kNnOk) s = CreateSubNetLists();
    if (s == kNnOk) s = NetInferShapes(net());
    if (s == kNnOk) s = LowerGpuNetwork(net(), built_, weights_, options_, report);
    if (s == kNnOk) s = Serialise(net(), options_, weights_, out);
    return s;
  }

  Status Start() {
    CpuBackendInstall();
    NnModelHeader& h = net()->header;
    h.arena_size = kBuildArenaBytes;
    h.free_pair_count = 1;
    h.format_tag = kEngineFormatTag;
    h.version = {options_.revision, options_.format_number};
    h.pairing_id = options_.pairing_id;
    h.backend_type = options_.target == Target::kGpu ? backend_type::kGpu : backend_type::kCpu;
    h.extension_level = options_.extension_level;
    // The header size is computed from the header itself, so the version, backend type and
    // extension level are filled in first. The free list is reset after that, and only then can
    // the lists below take arena space.
    h.first_free = ModelHeaderSize(h);
    ResetArenaFreeList(net());
    NetArena* n = net();
    ArenaList_Init(n, &h.tensors, kListCapacity);
    ArenaList_Init(n, &h.input_layers, kListCapacity);
    ArenaList_Init(n, &h.middle_layers, kListCapacity);
    ArenaList_Init(n, &h.output_layers, kListCapacity);
    PoolListInit(n, OffsetOf(n, &h.work_pool), kWorkPoolStart, kWorkPoolSpan);
    PoolListInit(n, OffsetOf(n, &h.weights_pool), 0, kWeightsBaseBias);
    // Offset 0 is the header itself, so it can stand for a failed allocation, here and for new
    // tensors and layers.
    return h.work_pool.array != 0 ? kNnOk : kNnNoMemory;
  }

  Status CreateTensors() {
    for (const GraphTensor& g : graph_.tensors()) {
      const uint32_t offset = NetTensor_Create(net());
      if (offset == 0) return kNnNoMemory;
      NetTensor* t = TensorAt(net(), offset);
      // A tensor marked both input and output gets the input flag, because that test comes first.
      t->flags = g.is_input    ? tensor_flags::kNetworkInput
                 : g.is_output ? tensor_flags::kNetworkOutput
                               : tensor_flags::kActivation;
      t->data_type = g.data_type;
      t->layout = g.layout;
      t->scale = g.scale;
      t->zero_point = g.zero_point;
      std::copy(g.factors.begin(), g.factors.end(), t->factors);
      built_.tensors.push_back(offset);
      ArenaList_Append(net(), &net()->header.tensors, net()->header.tensors.count, offset);
    }
    return kNnOk;
  }

  // Graph ids start at 1, so id 3 reads tensors[2]; at() throws for id 0 or an id past the last
  // tensor.
  uint32_t Tensor(TensorRef ref) const { return built_.tensors.at(ref.id - 1); }

  // The member pointer selects the layer's inputs or outputs. Order is kept: refs[i] becomes entry
  // i of the pair.
  void Connect(uint32_t layer, IoPair NetLayer::*pair, const std::vector<TensorRef>& refs) {
    IoPair p{};
    IoPair_Init(net(), &p, static_cast<uint32_t>(refs.size()));
    for (uint32_t i = 0; i < refs.size(); ++i) IoPairSet(net(), p, i, Tensor(refs[i]));
    LayerAt(net(), layer)->*pair = p;
  }

  // An input layer produces its tensor, so the tensor goes in its outputs; an output layer reads
  // its tensor, so it goes in its inputs.
  Status AddIo(uint32_t raw_id, TensorRef ref, ArenaList* list, bool input) {
    const uint32_t layer = NetCreateObject(net(), raw_id);
    if (layer == 0) return kNnNoMemory;
    const GraphTensor& g = graph_.tensor(ref);
    Connect(layer, input ? &NetLayer::outputs : &NetLayer::inputs, {ref});
    auto* user = reinterpret_cast<LayerUserIo*>(ArenaBytes(net()) + layer + sizeof(NetLayer));
    user->data_type = g.data_type;
    user->layout = g.layout;
    if (input) {
      // Depth goes last, after width: b=1, c=4, h=512, w=256, d=1 is stored as 1, 4, 512, 256, 1.
      const uint32_t dims[5] = {g.largest.b, g.largest.c, g.largest.h, g.largest.w, g.largest.d};
      std::memcpy(user->dims, dims, sizeof(dims));
      auto* record = At<LayerInput>(net(), layer);
      record->input_scale = g.scale;
      record->input_zero_point = static_cast<uint32_t>(g.zero_point);
      TensorAt(net(), Tensor(ref))->producer = layer;
    }
    ArenaList_Append(net(), list, list->count, layer);
    built_.steps.push_back(layer);
    return kNnOk;
  }

  // The three passes give built_.steps its order of inputs, middle, outputs. Graph inputs at
  // indices 0 and 2 become refs 1 and 3.
  Status CreateLayers() {
    NnModelHeader& h = net()->header;
    for (uint32_t i = 0; i < graph_.tensors().size(); ++i)
      if (graph_.tensors()[i].is_input) {
        const Status s = AddIo(layer_id::kInput, TensorRef{i + 1}, &h.input_layers, true);
        if (s != kNnOk) return s;
      }
    for (const GraphLayer& g : graph_.layers()) {
      const Status s = AddMiddle(g);
      if (s != kNnOk) return s;
    }
    for (uint32_t i = 0; i < graph_.tensors().size(); ++i)
      if (graph_.tensors()[i].is_output) {
        const Status s = AddIo(layer_id::kOutput, TensorRef{i + 1}, &h.output_layers, false);
        if (s != kNnOk) return s;
      }
    return kNnOk;
  }

  // The record must be at least as long as a NetLayer, or the copy length would wrap round. Its
  // head is skipped, so the type word set by NetCreateObject survives.
  Status AddMiddle(const GraphLayer& g) {
    const uint32_t layer = NetCreateObject(net(), g.raw_type_id);
    if (layer == 0) return kNnNoMemory;
    // The graph's parameters over the engine's record; the head is the engine's own.
    std::memcpy(ArenaBytes(net()) + layer + sizeof(NetLayer), g.record.data() + sizeof(NetLayer),
                g.record.size() - sizeof(NetLayer));
    Connect(layer, &NetLayer::inputs, g.inputs);
    Connect(layer, &NetLayer::outputs, g.outputs);
    for (TensorRef out : g.outputs) TensorAt(net(), Tensor(out))->producer = layer;
    const LayerDesc* desc = LayerDescOf(net(), layer);
    LoweringContext context{net(), layer, g, options_, weights_};
    const FamilyLowering* lowering = FindLowering(desc->op_type);
    // The GPU target takes precedence over the operator family. Otherwise the family's own packer
    // is used if it has one, and a layer with no lowering entry or a null packer has its constants
    // packed as given.
    const Status packed = options_.target == Target::kGpu ? PackGpuConstants(context)
                          : lowering != nullptr && lowering->pack_weights != nullptr
                              ? lowering->pack_weights(context)
                              : PackConstantsAsGiven(context);
    if (packed != kNnOk) return packed;
    NnModelHeader& h = net()->header;
    ArenaList_Append(net(), &h.middle_layers, h.middle_layers.count, layer);
    built_.steps.push_back(layer);
    return kNnOk;
  }

  // Level-2 blobs carry their sub-net lists with arrays as large as the main lists.
  Status CreateSubNetLists() {
    if (options_.extension_level < kExtensionSubNets) return kNnOk;
    NnModelHeader& h = net()->header;
    // The parameters flag is raised only for the call below, and the old flags come back even when
    // it fails.
    const uint32_t flags = h.flags;
    h.flags |= header_flags::kHasParameters;
    const Status s = NetInitSubNetLists(net());
    h.flags = flags;
    return s;
  }

  // Needs the device environment that CreateBackendEnv stored in the header.
  Status CreateMemEnv() {
    DeviceEnv* env = net()->header.device_env;
    return env->iface->create_net_mem_env(env, net(), &net()->header.mem_env);
  }

  const Graph& graph_;
  const WriteOptions& options_;
  std::vector<uint64_t> storage_;  // 8-byte aligned, as the header's pointers need
  WeightsWriter weights_;
  BuiltNet built_;
};

}  // namespace

// A null out is refused before the arena is allocated. The blobs own their bytes, so they outlast
// the local Builder.
Status WriteModel(const Graph& graph, const WriteOptions& options, ModelBlobs* out,
                  PlanReport* report) {
  if (out == nullptr) return kNnBadArgument;
  Builder builder(graph, options);
  return builder.Build(out, report);
}

}  // namespace orvnn::writer
