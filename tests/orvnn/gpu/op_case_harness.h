// A harness for operator tests written as tables: a layer record with parameter words, its
// input and output tensors in device memory, and the expected value of every output element
// as a function of its position.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "net_records.h"

namespace orvnn::gpu::test {

struct Dims5 {
  uint32_t b = 1, c = 1, h = 1, w = 1, d = 1;
  size_t count() const { return size_t{b} * c * h * w * d; }
  size_t planes() const { return size_t{b} * c * d; }
};

// A position (b, c, y, x, z) and its dense index.
struct At5 {
  uint32_t b, c, y, x, z;
  size_t index(const Dims5& s) const {
    return (((size_t{b} * s.c + c) * s.d + z) * s.h + y) * s.w + x;
  }
};

struct HostTensor {
  Dims5 dims;
  std::vector<float> v;
  float operator()(uint32_t b, uint32_t c, uint32_t y, uint32_t x, uint32_t z = 0) const {
    return v[At5{b, c, y, x, z}.index(dims)];
  }
};

// Expected value of output `k` at a position, from the inputs.
using Expect = std::function<double(uint32_t k, const At5& at, const std::vector<HostTensor>& in)>;

struct Word {
  uint32_t offset, value;
};

inline uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

class OpCaseHarness {
 public:
  explicit OpCaseHarness(bool half) : half_(half) {}

  // Adds an input of random values (or the given ones), rounded to the storage.
  void Input(Dims5 dims, std::vector<float> values = {}, uint32_t layout_code = 0) {
    if (values.empty()) values = RandomValues(dims.count(), 97 + inputs_.size(), -2.0f, 2.0f);
    for (float& x : values) x = Stored(x, half_);
    inputs_.push_back({dims, std::move(values)});
    input_layouts_.push_back(layout_code);
  }
  void Output(Dims5 dims) { outputs_.push_back(dims); }
  void Words(std::vector<Word> words) { words_ = std::move(words); }
  bool half() const { return half_; }
  // During Run's setup: the layout code of output k's tensor.
  void SetOutputLayout(uint32_t k, uint32_t code) {
    At<NetTensor>(arena_.net(), outputs_bound_.at(k))->layout = code;
  }

  // Makes the layer and runs the operator through its four operations; the status of the first
  // that failed (Uninit always runs).
  // A per-channel constant the layer owns (one value a plane), or with `width` a matrix of one
  // row a plane.
  void Owned(std::vector<float> values, uint32_t width = 1) {
    for (float& x : values) x = Stored(x, half_);
    owned_.push_back(std::move(values));
    owned_widths_.push_back(width);
  }
  // A planned block of the memory environment: padded W, H, C and data type.
  void Block(std::array<uint32_t, 4> block) { block_ = block; }

  // Makes the layer and runs the operator through its four operations; the status of the first
  // that failed (Uninit always runs). `setup` may fill more of the record before Init.
  Status Run(const OpEnvDesc& desc, uint32_t record_word = 0,
             const std::function<void(uint8_t*)>& setup = nullptr) {
    Status s = Start(desc, record_word, setup);
    if (s == kNnOk) s = desc.run(net(), op_, layer_);
    const Status u = Finish();
    return s != kNnOk ? s : u;
  }

  // The same in steps: Init and Prepare, runs, Uninit.
  Status Start(const OpEnvDesc& desc, uint32_t record_word = 0,
               const std::function<void(uint8_t*)>& setup = nullptr) {
    NetArena* net = arena_.net();
    desc_ = &desc;
    std::vector<uint32_t> ins, outs, owned;
    for (const HostTensor& t : inputs_) {
      device_.push_back(std::make_unique<DeviceTensor>(
          Shape{t.dims.w, t.dims.h, uint32_t(t.dims.planes())}, half_));
      device_.back()->Upload(t.v);
      ins.push_back(Bind(t.dims, *device_.back()));
      At<NetTensor>(net, ins.back())->layout = input_layouts_[ins.size() - 1];
    }
    for (const Dims5& d : outputs_) {
      device_.push_back(std::make_unique<DeviceTensor>(
          Shape{d.w, d.h, uint32_t(std::max<size_t>(d.planes(), 1))}, half_));
      outs.push_back(Bind(d, *device_.back()));
    }
    outputs_bound_ = outs;
    for (size_t i = 0; i < owned_.size(); ++i) {
      const std::vector<float>& v = owned_[i];
      const uint32_t w = owned_widths_[i], planes = uint32_t(v.size()) / w;
      constants_.push_back(std::make_unique<DeviceTensor>(Shape{w, 1, planes}, half_, true));
      constants_.back()->Upload(v);
      owned.push_back(w == 1 ? BindConstant(arena_, {planes, 1, 1, 1}, *constants_.back())
                             : BindConstant(arena_, {1, planes, 1, w}, *constants_.back()));
      At<NetTensor>(net, owned.back())->data_type = half_ ? kTypeHalf : dtype::kFloat32;
    }
    if (block_[0] != 0) {
      PlanBlocks(arena_, {block_});
      EXPECT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
    }
    layer_ = MakeLayer(arena_, 512, ins, outs, owned);  // the largest layer record read
    for (const Word& w : words_) std::memcpy(At<uint8_t>(net, layer_) + w.offset, &w.value, 4);
    op_ = NetArenaAlloc(net, desc.object_size);
    std::memset(At<uint8_t>(net, op_), 0, desc.object_size);
    std::memcpy(At<uint8_t>(net, op_) + 76, &record_word, 4);
    if (setup) setup(At<uint8_t>(net, op_));
    started_ = true;
    Status s = desc.init(net, op_, layer_, 0);
    if (s == kNnOk) s = desc.prepare(net, op_, layer_);
    return s;
  }
  Status Finish() {
    if (!started_) return kNnOk;
    started_ = false;
    const Status s = desc_->uninit(net(), op_, layer_, 0);
    if (block_[0] != 0) GpuMemEnv_ReleasePool(net(), net()->header.mem_env);
    return s;
  }
  ~OpCaseHarness() { (void)Finish(); }

  NetArena* net() { return arena_.net(); }
  uint32_t op() const { return op_; }
  uint32_t layer() const { return layer_; }

  // Every element of every output against the expectation: exactly, or within the storage's
  // tolerance.
  void Check(const Expect& expect, bool exact) {
    for (uint32_t k = 0; k < outputs_.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "output " << k);
      const Dims5& d = outputs_[k];
      const std::vector<float> got = device_[inputs_.size() + k]->Download();
      std::vector<float> want(d.count());
      for (uint32_t b = 0; b < d.b; ++b)
        for (uint32_t c = 0; c < d.c; ++c)
          for (uint32_t z = 0; z < d.d; ++z)
            for (uint32_t y = 0; y < d.h; ++y)
              for (uint32_t x = 0; x < d.w; ++x) {
                const At5 at{b, c, y, x, z};
                want[at.index(d)] = Stored(float(expect(k, at, inputs_)), half_);
              }
      if (!exact) {
        ExpectClose(got, want, half_);
        continue;
      }
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "at " << i;
    }
  }

 private:
  uint32_t Bind(const Dims5& d, const DeviceTensor& data) {
    const uint32_t t = BindActivation(arena_, {d.b, d.c, d.h, d.w, d.d}, data);
    At<NetTensor>(arena_.net(), t)->data_type = half_ ? kTypeHalf : dtype::kFloat32;
    return t;
  }

  bool half_;
  testing::TestArena arena_;
  std::vector<HostTensor> inputs_;
  std::vector<uint32_t> input_layouts_;
  std::vector<uint32_t> outputs_bound_;
  std::vector<Dims5> outputs_;
  std::vector<Word> words_;
  std::vector<std::unique_ptr<DeviceTensor>> device_;
  std::vector<std::vector<float>> owned_;
  std::vector<uint32_t> owned_widths_;
  std::vector<std::unique_ptr<DeviceTensor>> constants_;
  std::array<uint32_t, 4> block_ = {};
  const OpEnvDesc* desc_ = nullptr;
  uint32_t layer_ = 0, op_ = 0;
  bool started_ = false;
};

}  // namespace orvnn::gpu::test
