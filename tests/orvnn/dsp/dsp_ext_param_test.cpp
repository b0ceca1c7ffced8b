// Conversion of the DSP's external parameter block into a GPU network's block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "capture_server.h"
#include "dsp_net.h"
#include "orvnn/core/ext_param_block.h"

namespace orvnn::testing {
namespace {

// A block in a byte buffer, placed `bias` bytes past a 128-byte boundary.
class Block {
 public:
  Block(uint32_t size, uint32_t bias) : storage_(size + 256, 0), size_(size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage_.data());
    // Skips to the next 128-byte boundary, at most 127 bytes, then adds `bias`; the 256 spare
    // bytes of storage cover both. The outer remainder makes the skip 0 when the start is already
    // aligned.
    base_ = storage_.data() + ((128 - start % 128) % 128) + bias;
    header().byte_size = size;
  }
  ExtParamBlock& header() { return *reinterpret_cast<ExtParamBlock*>(base_); }
  uint8_t* base() { return base_; }
  uint32_t size() const { return size_; }
  template <class T>
  T& At(uint32_t offset) {
    return *reinterpret_cast<T*>(base_ + offset);
  }
  template <class T>
  void Put(uint32_t offset, T value) {
    std::memcpy(base_ + offset, &value, sizeof value);
  }
  template <class T>
  T Get(uint32_t offset) const {
    T v;
    std::memcpy(&v, base_ + offset, sizeof v);
    return v;
  }
  void Entries(std::initializer_list<uint32_t> offsets, uint32_t array) {
    header().entry_count = static_cast<uint32_t>(offsets.size());
    header().entry_offsets = array;
    uint32_t k = 0;
    for (uint32_t o : offsets) Put<uint32_t>(array + 4 * k++, o);
  }
  void Entry(uint32_t at, int32_t n, uint32_t first, uint32_t second) {
    At<ExtParamEntry>(at) = {n, {}, first, second};
  }

 private:
  // `base_` points into this vector's heap memory. Moving a Block carries that memory along, but a
  // copy's `base_` would still point at the first block's bytes.
  std::vector<uint8_t> storage_;
  uint8_t* base_;
  uint32_t size_;
};

// The DSP's block: entry 0 of 40 values of kind 49, entry 1 of 3 values of kind 82. The block
// starts 8 bytes past a 128-byte boundary, so its data lie at the next aligned addresses:
// offset 420 -> 504, 600 -> 632, 900 -> 1016, 1030 -> 1144.
Block Source() {
  // Alignment applies to the address, not the offset: with the bias of 8, 420 becomes 428, rounds
  // up to 512 and is offset 504 again.
  Block b(1280, 8);
  b.Entries({96, 112}, 80);
  b.Entry(96, 40, 128, 200);
  b.Entry(112, 3, 272, 344);
  auto record = [&](uint32_t at, uint32_t data, uint32_t kind, float scale, int32_t zero) {
    auto& r = b.At<ExtValueRecord>(at);
    r.data_offset = data;
    r.kind = kind;
    r.scale = scale;
    r.zero_point = zero;
  };
  record(128, 420, 49, 0.25f, 3);
  record(200, 600, 0, 2.0f, 0);
  record(272, 900, 82, 0.5f, 10);
  record(344, 1030, 0, 1e-6f, 0);
  for (uint32_t i = 0; i < 40; ++i)
    b.Put<uint16_t>(504 + 2 * i, static_cast<uint16_t>(1000 + 97 * i));
  // Two full groups of 32 are filled, though the entry has 40 values, because SecondIndex reaches
  // past 40: value 39 reads float 51.
  for (uint32_t j = 0; j < 64; ++j) b.Put<float>(632 + 4 * j, 1.0f + 0.5f * static_cast<float>(j));
  const uint16_t u[3] = {12, 9, 60000};
  for (uint32_t i = 0; i < 3; ++i) b.Put<uint16_t>(1016 + 2 * i, u[i]);
  // The slots follow SecondIndex: values 0, 1 and 2 read floats 0, 16 and 1, so value 1 meets -0
  // and value 2 meets NaN.
  b.Put<float>(1144, 1.0f);
  b.Put<float>(1144 + 4 * 16, -0.0f);
  b.Put<float>(1144 + 4 * 1, std::numeric_limits<float>::quiet_NaN());
  return b;
}

// The GPU network's block: entry 0 in f32, entry 1 in f16; data offsets 420 -> 512,
// 700 -> 768, 930 -> 1024, 1100 -> 1152.
Block Destination() {
  Block b(1200, 0);
  b.header().backend_type = backend_type::kGpu;
  b.Entries({100, 120}, 84);
  b.Entry(100, 40, 136, 208);
  b.Entry(120, 3, 280, 352);
  auto record = [&](uint32_t at, uint32_t data, uint32_t type) {
    b.At<ExtValueRecord>(at).data_offset = data;
    b.At<ExtValueRecord>(at).data_type = type;
  };
  record(136, 420, dtype::kFloat32);
  record(208, 700, dtype::kFloat32);
  record(280, 930, dtype::kFloat16);
  record(352, 1100, dtype::kFloat16);
  return b;
}

// Within each group of 32, even positions map to the first half and odd ones to the second: 5
// gives 2 + 16 = 18, and 33 gives 32 + 0 + 16 = 48.
uint32_t SecondIndex(uint32_t i) {
  const uint32_t r = i % 32;
  return 32 * (i / 32) + (r % 2 == 0 ? r / 2 : (r - 1) / 2 + 16);
}

struct Bound {
  // The comma operator makes the recorder register before DspNet's constructor runs.
  Bound() : net((Capture::Get(), QuantSum(1))) {}
  Status Update(Block& source, Block& destination) {
    // Binding is expected to succeed even for the malformed blocks below; their contents are
    // refused only by update_ext_param.
    EXPECT_EQ(kDspBackendInterface.bind_ext_param(net.net(), source.base(), source.size()), kNnOk);
    return kDspBackendInterface.update_ext_param(net.net(), destination.base(), destination.size());
  }
  DspNet net;
};

TEST(DspExtParam, ConvertsBothKindsIntoFloatAndHalf) {
  Bound bound;
  ASSERT_EQ(bound.net.status(), kNnOk);
  Block src = Source(), dst = Destination();
  ASSERT_EQ(bound.Update(src, dst), kNnOk);
  for (uint32_t i = 0; i < 40; ++i) {
    // Kind 49 divides the stored u16 by 256 before subtracting the zero point: 1000 / 256 =
    // 3.90625, less 3, times 0.25 is 0.2265625. Kind 82, checked further down, subtracts from the
    // raw value.
    const double u = 1000 + 97 * i;
    EXPECT_EQ(dst.Get<float>(512 + 4 * i), static_cast<float>((u / 256 - 3) * 0.25)) << i;
    // The second record holds divisors: value 1 reads float 16, so b = 9 and the result is 1 / (2
    // x 9).
    const float b = 1.0f + 0.5f * static_cast<float>(SecondIndex(i));
    EXPECT_EQ(dst.Get<float>(768 + 4 * i), 1.0f / (2.0f * b)) << i;
  }
  EXPECT_EQ(dst.Get<float>(768 + 4 * 33), 1.0f / (2.0f * (1.0f + 0.5f * 48))) << "32 + 16";
  // 0.5 x (u - 10) = 1, -0.5, 29995 (nearest half 30000); 1 / (1e-6 x b) for b = 1, -0, NaN.
  const uint16_t first[3] = {0x3C00, 0xB800, 0x7753};
  // 1e6 exceeds 65504, the largest finite half, and becomes infinity; dividing by -0 gives minus
  // infinity. NaN never equals itself, so the bits are compared.
  const uint16_t second[3] = {0x7C00, 0xFC00, 0x7FFF};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dst.Get<uint16_t>(1024 + 2 * i), first[i]) << i;
    EXPECT_EQ(dst.Get<uint16_t>(1152 + 2 * i), second[i]) << i;
  }
}

TEST(DspExtParam, RefusesBlocksThatDoNotMatchOrDoNotHold) {
  struct Case {
    const char* name;
    std::function<void(Block& src, Block& dst)> change;
    Status want;
  };
  // The entry offset 0xFFFFFFF0 is so large that adding 16 in 32 bits wraps to 0. Data offsets are
  // aligned before the range check matters: destination 1100 becomes 1152, and 40 floats from
  // there end at 1312, past the block's 1200 bytes.
  const Case cases[] = {
      {"unequal element counts",
       [](Block&, Block& d) { d.At<ExtParamEntry>(100).element_count = 39; }, kNnBadArgument},
      {"unequal entry counts", [](Block&, Block& d) { d.header().entry_count = 1; },
       kNnNotSupported},
      {"not a GPU network's block", [](Block&, Block& d) { d.header().backend_type = 2; },
       kNnNotSupported},
      {"nothing convertible",
       [](Block& s, Block&) {
         s.At<ExtValueRecord>(128).kind = 50;
         s.At<ExtValueRecord>(272).kind = 50;
       },
       kNnNotSupported},
      {"entry array past the end", [](Block& s, Block&) { s.header().entry_offsets = 1278; },
       kNnBadArgument},
      {"entry past the end", [](Block& s, Block&) { s.Put<uint32_t>(80, 0xFFFFFFF0); },
       kNnBadArgument},
      {"record past the end",
       [](Block&, Block& d) { d.At<ExtParamEntry>(100).second_record = 1190; }, kNnBadArgument},
      {"source data past the end",
       [](Block& s, Block&) { s.At<ExtValueRecord>(200).data_offset = 1100; }, kNnBadArgument},
      {"destination data past the end",
       [](Block&, Block& d) { d.At<ExtValueRecord>(136).data_offset = 1100; }, kNnBadArgument},
      {"a negative element count",
       [](Block& s, Block& d) {
         // Both sides get -1, since a change to one alone would make the counts unequal, which is
         // a case of its own.
         s.At<ExtParamEntry>(96).element_count = -1;
         d.At<ExtParamEntry>(100).element_count = -1;
       },
       kNnBadArgument},
  };
  Bound bound;
  ASSERT_EQ(bound.net.status(), kNnOk);
  for (const Case& k : cases) {
    Block src = Source(), dst = Destination();
    k.change(src, dst);
    EXPECT_EQ(bound.Update(src, dst), k.want) << k.name;
  }
  // With no bound block there is nothing to update.
  DspNet fresh(QuantSum(1));
  // This destination is the one that converts in the first test, so the refusal comes from the
  // absent binding alone.
  Block dst = Destination();
  EXPECT_EQ(kDspBackendInterface.update_ext_param(fresh.net(), dst.base(), dst.size()),
            kNnNotSupported);
}

}  // namespace
}  // namespace orvnn::testing
