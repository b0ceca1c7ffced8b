// A model blob pair laid out by hand from the stored format's own records, for tests that must
// not depend on the model writer: the header, tensors, layers with their parameter records,
// operator records with every reserved word zero, the CPU memory plan (one block per written
// tensor and per workspace) and a weights blob of constants. Offsets are those of the format;
// nothing is looked up in the engine's tables while the blob is built.
//
//   BlobBuilder b;
//   const uint32_t x = b.Tensor(Float4d({1, 3, 4, 4}));
//   const uint32_t y = b.Tensor(Float4d({1, 3, 4, 4}));
//   b.Input(x);
//   b.Layer<LayerRelu>(layer_id::kReLU, {x}, {y}, {}, {cpu_class::kReLU, 36});
//   b.Output(y);
//   HandNet net(b.Finish());
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn::testing {

// A tensor record's fields that a test chooses; the rest of the 112 bytes stay zero.
struct TensorSpec {
  uint32_t data_type = dtype::kFloat32;
  uint32_t layout = layout::kNchw;
  uint32_t dims[5] = {1, 1, 1, 1, 1};  // B, C, H, W, D
  FactorSet factors = kFactorsFloat4d;
  float scale = 1.0f;
  int32_t zero_point = 0;
};

inline TensorSpec Float4d(std::initializer_list<uint32_t> bchw) {
  TensorSpec s;
  std::copy(bchw.begin(), bchw.end(), s.dims);
  return s;
}
inline TensorSpec U8_4d(std::initializer_list<uint32_t> bchw, float scale = 1.0f,
                        int32_t zero = 0) {
  TensorSpec s = Float4d(bchw);
  s.data_type = dtype::kUint8, s.factors = kFactorsU8_4d, s.scale = scale, s.zero_point = zero;
  return s;
}

// An operator record: its class, its size and the workspace it needs (0: none, the offset word
// stays 0). Every other word is zero.
struct OpRecord {
  uint32_t class_id;
  uint32_t size;
  uint32_t workspace_bytes = 0;
  bool size_word = false;               // the record keeps the workspace size at +8
  uint32_t workspace_word = 1;          // the u32 of the record that holds the workspace offset
  uint32_t second_workspace_bytes = 0;  // a second buffer, its offset in the next u32
};

struct HandBlobs {
  std::vector<uint64_t> structure;  // 8-byte aligned copy, created in place
  uint32_t structure_size;
  std::vector<uint8_t> weights;
  uint32_t work_size;
};

class BlobBuilder {
 public:
  explicit BlobBuilder(uint32_t format_number = 283) : format_(format_number) {
    bytes_.assign(kHeaderSizeLevel0, 0);
    weights_.assign(kWeightsStart, 0);
  }

  // A tensor that a layer writes: it gets the next block of the memory plan, of its CPU size
  // or of `bytes` when its writer lays it out otherwise (a fixed-point layout).
  uint32_t Tensor(const TensorSpec& s, uint32_t bytes = 0) {
    const uint32_t t = Record(sizeof(NetTensor));
    Fill(t, s);
    bytes = std::max(bytes, static_cast<uint32_t>(CpuByteSize(*Get<NetTensor>(t))));
    Get<NetTensor>(t)->slot = Slot(bytes);
    written_.push_back(t);
    return t;
  }
  // An owned constant: its values in the weights blob, its slot the offset from the weights base.
  template <class T>
  uint32_t Constant(const TensorSpec& s, const std::vector<T>& values) {
    const uint32_t t = Record(sizeof(NetTensor));
    Fill(t, s);
    while (weights_.size() % 16 != 0) weights_.push_back(0);
    Get<NetTensor>(t)->slot = static_cast<uint32_t>(weights_.size()) + kWeightsBaseBias;
    const auto* raw = reinterpret_cast<const uint8_t*>(values.data());
    weights_.insert(weights_.end(), raw, raw + values.size() * sizeof(T));
    return t;
  }

  // A layer of record type R; its parameter area is zero, for the caller to set through
  // Get<R>(offset) (a pointer that the next record added may move). Input and output layers go to
  // their lists, every other layer to the middle list in call order.
  template <class R>
  uint32_t Layer(uint32_t raw_type, std::initializer_list<uint32_t> inputs,
                 std::initializer_list<uint32_t> outputs, std::initializer_list<uint32_t> owned,
                 const OpRecord& op) {
    const uint32_t l = Record(sizeof(R));
    const uint32_t o = Record(op.size);
    auto* head = Get<NetLayer>(l);
    head->type_word = RawTypeWord(raw_type);
    head->op_env = o;
    *Get<uint32_t>(o) = RawTypeWord(op.class_id);
    if (op.workspace_bytes != 0) Get<uint32_t>(o)[op.workspace_word] = Block(op.workspace_bytes);
    if (op.size_word) Get<uint32_t>(o)[2] = op.workspace_bytes;
    if (op.second_workspace_bytes != 0)
      Get<uint32_t>(o)[op.workspace_word + 1] = Block(op.second_workspace_bytes);
    Pair(l + offsetof(NetLayer, outputs), outputs);
    Pair(l + offsetof(NetLayer, inputs), inputs);
    Pair(l + offsetof(NetLayer, owned), owned);
    (raw_type == layer_id::kInput    ? inputs_
     : raw_type == layer_id::kOutput ? outputs_
                                     : middle_)
        .push_back(l);
    return l;
  }
  // The input layer writing tensor t, its user fields at their initial values.
  uint32_t Input(uint32_t t) {
    const uint32_t l =
        Layer<LayerInput>(layer_id::kInput, {}, {t}, {}, {cpu_class::kInput, kIoRecord});
    InitialUser(Get<LayerInput>(l)->user);
    return l;
  }
  uint32_t Output(uint32_t t) {
    const uint32_t l =
        Layer<LayerOutput>(layer_id::kOutput, {t}, {}, {}, {cpu_class::kOutput, kIoRecord});
    InitialUser(Get<LayerOutput>(l)->user);
    return l;
  }

  template <class T>
  T* Get(uint32_t offset) {
    return reinterpret_cast<T*>(bytes_.data() + offset);
  }

  HandBlobs Finish() {
    // Records are reached by offset: every Record() may move the bytes.
    const uint32_t mem_env = Record(sizeof(CpuMemEnv));
    const uint32_t planned_size = plan_end_ - kPlanFirstBlock;
    Get<CpuMemEnv>(mem_env)->type_word = RawTypeWord(kCpuMemEnvClass);
    Get<CpuMemEnv>(mem_env)->planned_size = planned_size;
    Pair(mem_env + offsetof(CpuMemEnv, block_offsets), blocks_);
    const uint32_t tensors = List(written_), ins = List(inputs_), mids = List(middle_),
                   outs = List(outputs_);
    const uint32_t weights_pool = PoolPair({static_cast<uint32_t>(weights_.size()), 8});
    const uint32_t work_pool = PoolPair({kWorkPoolStart, kStoredWorkPoolSize});
    const uint32_t first_free = static_cast<uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + kFreeSpace + sizeof(FreePair), 0);  // one zero free pair last

    NnModelHeader& h = *Get<NnModelHeader>(0);
    h.arena_size = static_cast<uint32_t>(bytes_.size());
    h.free_pair_count = 1;
    h.format_tag = kEngineFormatTag;
    h.version = {1, format_};
    h.pairing_id = kPairingId;
    h.first_free = first_free;
    h.backend_type = backend_type::kCpu;
    h.weights_size = static_cast<uint32_t>(weights_.size());
    h.weights_pool = *Get<ArenaList>(weights_pool);
    h.work_size = planned_size;
    h.work_pool = *Get<ArenaList>(work_pool);
    h.tensors = *Get<ArenaList>(tensors);
    h.input_layers = *Get<ArenaList>(ins);
    h.middle_layers = *Get<ArenaList>(mids);
    h.output_layers = *Get<ArenaList>(outs);
    h.mem_env = mem_env;
    h.flags = header_flags::kInputsChanged | header_flags::kPrepareNeeded;

    const NnWeightsHeader w = {kEngineFormatTag, {1, format_}, kPairingId};
    std::memcpy(weights_.data(), &w, sizeof(w));
    HandBlobs blobs;
    blobs.structure_size = h.arena_size;
    blobs.structure.assign((bytes_.size() + 7) / 8, 0);
    std::memcpy(blobs.structure.data(), bytes_.data(), bytes_.size());
    blobs.weights = weights_;
    blobs.work_size = h.work_size;
    return blobs;
  }

 private:
  static constexpr uint32_t kIoRecord = 36;
  static constexpr uint32_t kWeightsStart = 128;
  static constexpr uint32_t kStoredWorkPoolSize = 0xC0000000;
  static constexpr uint32_t kFreeSpace = 4096;
  static constexpr uint64_t kPairingId = 0x5eed0f0b1ab5ull;

  // 8-byte aligned, zeroed bytes at the end of the arena.
  uint32_t Record(size_t size) {
    const auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.resize(at + (size + 7) / 8 * 8, 0);
    return at;
  }
  void Fill(uint32_t t, const TensorSpec& s) {
    NetTensor& r = *Get<NetTensor>(t);
    r.flags = tensor_flags::kActivation;
    r.data_type = s.data_type;
    r.layout = s.layout;
    std::memcpy(r.factors, s.factors.f, sizeof(r.factors));
    std::memcpy(r.dims, s.dims, sizeof(r.dims));
    r.scale = s.scale;
    r.zero_point = s.zero_point;
  }
  // A block of the plan, 16-byte aligned, relative to the pool.
  uint32_t Block(uint32_t bytes) {
    const uint32_t at = plan_end_;
    plan_end_ += (bytes + kPlanBlockAlign - 1) / kPlanBlockAlign * kPlanBlockAlign;
    return at;
  }
  uint32_t Slot(uint32_t bytes) {
    blocks_.push_back(Block(bytes));
    return static_cast<uint32_t>(blocks_.size());
  }
  void Pair(uint32_t at, const std::vector<uint32_t>& values) {
    IoPair p{0, static_cast<uint32_t>(values.size())};
    if (values.size() == 1) p.value = values[0];
    if (values.size() >= 2) {
      p.value = Record(values.size() * sizeof(uint32_t));
      std::memcpy(Get<uint32_t>(p.value), values.data(), values.size() * sizeof(uint32_t));
    }
    *Get<IoPair>(at) = p;
  }
  void Pair(uint32_t at, std::initializer_list<uint32_t> values) {
    Pair(at, std::vector<uint32_t>(values));
  }
  // An ArenaList record of the values (built aside, copied into the header).
  uint32_t List(const std::vector<uint32_t>& values) {
    const uint32_t list = Record(sizeof(ArenaList));
    const uint32_t capacity = std::max<uint32_t>(static_cast<uint32_t>(values.size()), 1);
    const uint32_t array = Record(capacity * sizeof(uint32_t));
    if (!values.empty())
      std::memcpy(Get<uint32_t>(array), values.data(), values.size() * sizeof(uint32_t));
    *Get<ArenaList>(list) = {capacity, static_cast<uint32_t>(values.size()), array};
    return list;
  }
  uint32_t PoolPair(FreePair pair) {
    const uint32_t list = Record(sizeof(ArenaList));
    const uint32_t array = Record(2 * sizeof(FreePair));
    *Get<FreePair>(array) = pair;
    *Get<ArenaList>(list) = {2, 1, array};
    return list;
  }
  static void InitialUser(LayerUserIo& u) {
    u.data_type = dtype::kFloat32;
    u.layout = layout::kNchw;
    for (uint32_t& a : u.align) a = 1;
    for (uint32_t& d : u.dims) d = 1;
  }

  uint32_t format_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> weights_;
  std::vector<uint32_t> written_, inputs_, middle_, outputs_, blocks_;
  uint32_t plan_end_ = kPlanFirstBlock;
};

// A hand-laid blob pair created on the CPU backend over a work buffer of the size it asks.
class HandNet {
 public:
  explicit HandNet(HandBlobs blobs) : blobs_(std::move(blobs)) {
    CpuBackendInstall();
    work_.assign(blobs_.work_size + 16, 0);
    status_ = OrvNN_CreateNet(&net_, blobs_.structure.data(), blobs_.structure_size,
                              blobs_.weights.data(), static_cast<uint32_t>(blobs_.weights.size()),
                              work_.data(), static_cast<uint32_t>(work_.size()), nullptr);
  }
  ~HandNet() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  HandNet(const HandNet&) = delete;
  HandNet& operator=(const HandNet&) = delete;

  Status created() const { return status_; }
  OrvNN_Handle net() const { return net_; }
  // Binds dense NCHW float (or 8-bit) buffers to input i and output i.
  void BindInput(uint32_t i, uint32_t type, const uint32_t dims[5], void* buffer,
                 uint32_t layout_code = layout::kNchw) {
    OrvNN_SetInputDataType(net_, i, type);
    OrvNN_SetInputLayout(net_, i, layout_code);
    OrvNN_SetInputShape(net_, i, dims);
    OrvNN_SetInputBuffer(net_, i, buffer);
  }
  void BindOutput(uint32_t i, uint32_t type, void* buffer, uint32_t layout_code = layout::kNchw) {
    OrvNN_SetOutputDataType(net_, i, type);
    OrvNN_SetOutputLayout(net_, i, layout_code);
    OrvNN_SetOutputBuffer(net_, i, buffer);
  }

 private:
  HandBlobs blobs_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

}  // namespace orvnn::testing
