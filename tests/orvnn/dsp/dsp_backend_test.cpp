// DSP networks against the CPU backend, the host-side dequantisation, buffer sizes and the
// descriptor setters and getters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture_server.h"
#include "dsp_net.h"
#include "orvnn/dsp/dsp_tensor_size.h"

namespace orvnn::testing {
namespace {

constexpr uint32_t kElements = 2 * 3 * 5;

// Runs the DSP network and the CPU reference on the same inputs, asking both for `type`.
void ExpectSameAsCpu(uint32_t inputs, uint32_t type) {
  Capture::Get();
  const writer::Graph g = QuantSum(inputs);
  DspNet dsp(g);
  // ASSERT leaves only this helper, so after a failed run the caller still goes on to its next
  // combination.
  ASSERT_EQ(dsp.status(), kNnOk);
  CpuReference cpu(g);
  std::vector<std::vector<uint8_t>> in(inputs, std::vector<uint8_t>(kElements));
  for (uint32_t i = 0; i < inputs; ++i) {
    // The cast wraps modulo 256. As 29 is odd, the 30 values of one input all differ: for input 0,
    // e = 8 gives 237 and e = 9 gives 266 - 256 = 10.
    for (uint32_t e = 0; e < kElements; ++e) in[i][e] = static_cast<uint8_t>(29 * e + 61 * i + 5);
    OrvNN_SetInputBuffer(dsp.net(), i, in[i].data());
    OrvNN_SetInputBuffer(cpu.net(), i, in[i].data());
  }
  const uint32_t bytes = kElements * ElementSize(type);
  std::vector<uint8_t> got(bytes, 0xAB), quantised(kElements);
  // Only the DSP network is asked for `type`. The CPU network's output is read as u8 in both
  // cases: compared directly, or used to work out the expected floats.
  OrvNN_SetOutputDataType(dsp.net(), 0, type);
  OrvNN_SetOutputBuffer(dsp.net(), 0, got.data());
  OrvNN_SetOutputBuffer(cpu.net(), 0, quantised.data());
  ASSERT_EQ(OrvNN_Forward(dsp.net(), nullptr), kNnOk);
  ASSERT_EQ(OrvNN_Forward(cpu.net(), nullptr), kNnOk);
  if (type == dtype::kUint8) {
    EXPECT_EQ(got, quantised);
    return;
  }
  // f32 from the u8 results: scale x q - scale x zero point, each product in f32.
  const float scale = OrvNN_GetOutputScale(dsp.net(), 0);
  const auto zero = static_cast<int32_t>(OrvNN_GetOutputZeroPoint(dsp.net(), 0));
  EXPECT_FLOAT_EQ(scale, 0.1f);
  EXPECT_EQ(zero, 7);
  for (uint32_t e = 0; e < kElements; ++e) {
    float value;
    std::memcpy(&value, got.data() + 4 * e, 4);
    // Equality is exact, so the expected value must round in the same order as the conversion.
    // With scale 0.1f and zero point 7, q = 8 gives about 0.10000002 this way, while scale x (q -
    // 7) would give 0.1f.
    EXPECT_EQ(value, scale * static_cast<float>(quantised[e]) - scale * static_cast<float>(zero))
        << e;
  }
}

TEST(DspBackend, ResultsEqualTheCpuBackend) {
  for (uint32_t inputs : {1u, 2u, 5u}) {
    for (uint32_t type : {dtype::kUint8, dtype::kFloat32}) {
      SCOPED_TRACE(::testing::Message() << inputs << " inputs, type " << type);
      ExpectSameAsCpu(inputs, type);
    }
  }
}

// Two batches of 10 u8 values (scale 0.5, zero point 128) arrive at bytes 30..39 and
// 70..79 of the f32 buffer and become 20 floats in place.
TEST(DspBackend, DequantisesTwoBatchesInPlace) {
  Capture::Get();
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.b = 2, .c = 1, .h = 1, .w = 10}, dtype::kUint8);
  g.SetTensorType(x, dtype::kUint8, 0.5f, 128);
  // The one tensor is both input and output, so no operator alters the values and the checks see
  // only the conversion.
  g.MarkOutput(x);
  DspNet n(g);
  ASSERT_EQ(n.status(), kNnOk);
  std::vector<uint8_t> in(20);
  for (int e = 0; e < 20; ++e) in[e] = static_cast<uint8_t>(120 + e);
  in[0] = 130;
  // Each batch owns 40 of the 80 bytes and its u8 values fill the last 10. Converting from the
  // front, value k is read at 30 + k and written at 4k to 4k + 3, so no unread value is
  // overwritten: value 8 ends at byte 35 while value 9 waits at 39.
  std::vector<float> out(20, -1.0f);
  OrvNN_SetInputBuffer(n.net(), 0, in.data());
  OrvNN_SetOutputDataType(n.net(), 0, dtype::kFloat32);
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  // The zero point's share is 0.5 x 128 = 64. These halves are exact in f32, so plain equality
  // holds: 130 gives 65 - 64 = 1.
  for (int e = 0; e < 20; ++e) EXPECT_EQ(out[e], 0.5f * in[e] - 64.0f) << e;
  EXPECT_EQ(out[0], 1.0f);
}

// f32 asked of an output that the network does not produce as u8 is refused after the run.
TEST(DspBackend, FloatOnlyFromQuantisedOutputs) {
  Capture::Get();
  writer::Graph g;
  g.MarkOutput(g.AddInput({.c = 1, .h = 2, .w = 2}));
  DspNet n(g);
  ASSERT_EQ(n.status(), kNnOk);
  std::vector<float> in(4, 1.0f), out(4);
  OrvNN_SetInputBuffer(n.net(), 0, in.data());
  OrvNN_SetOutputBuffer(n.net(), 0, out.data());
  // `out` starts as zeros, so the 1 found below was stored by the run before Forward returned its
  // error. A failure status does not mean an untouched buffer.
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported);
  EXPECT_EQ(out[3], 1.0f) << "the DSP wrote the output all the same";
}

TEST(DspBackend, InitRefusesAWorkBufferAndUnknownInterfaceSlots) {
  Capture::Get();
  DspBackendInstall();
  Blobs blobs(QuantSum(1), backend_type::kDsp);
  std::vector<uint8_t> work(64);
  OrvNN_Handle net = nullptr;
  EXPECT_EQ(OrvNN_CreateNet(&net, blobs.structure.data(), blobs.size, blobs.weights.data(),
                            blobs.WeightsSize(), work.data(), 64, nullptr),
            kNnBadArgument);
  EXPECT_EQ(net, nullptr);
  EXPECT_EQ(OrvNN_QueryModel(blobs.structure.data(), query::kCapability1), kNnNotSupported);
  DspNet n(QuantSum(1));
  EXPECT_EQ(OrvNN_Reserved19(n.net(), 0), kNnNotSupported);
  EXPECT_EQ(kDspBackendInterface.sync_ext_param(n.net()), kNnNotSupported);
}

TEST(DspBackend, SettersStopAtTheFirstValueBelowOne) {
  Capture::Get();
  DspNet n(QuantSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  // The 0 at H ends the copy: N and C are stored, and H keeps its 3.
  const uint32_t dims[5] = {1, 3, 0, 5, 7};
  OrvNN_SetInputShape(n.net(), 0, dims);
  const DspTensorDesc& d = n.handle().user[0];
  EXPECT_EQ(d.dims[0], 1);
  EXPECT_EQ(d.dims[1], 3);
  EXPECT_EQ(d.dims[2], 3) << "H and what follows keep their values";
  EXPECT_EQ(d.dims[3], 5);
  const uint32_t align[4] = {4, 0, 8, 8};
  OrvNN_SetInputAlign(n.net(), 0, align);
  EXPECT_EQ(d.align[0], 4);
  EXPECT_EQ(d.align[1], 1);
  // Out of range: ignored, or the defaults.
  OrvNN_SetInputShape(n.net(), 1, dims);
  OrvNN_SetOutputDataType(n.net(), 1, dtype::kFloat32);
  // Index 1 does not exist, as this network has a single input. The fallback of scale 1 and zero
  // point 0 is the mapping that leaves a value unchanged.
  EXPECT_EQ(OrvNN_GetInputScale(n.net(), 1), 1.0f);
  EXPECT_EQ(OrvNN_GetOutputZeroPoint(n.net(), 1), 0u);
  EXPECT_FLOAT_EQ(OrvNN_GetInputScale(n.net(), 0), 0.02f);
  EXPECT_EQ(OrvNN_GetInputZeroPoint(n.net(), 0), 3u);
}

TEST(DspBackend, ShapeCountsDropTrailingOnes) {
  Capture::Get();
  DspNet n(QuantSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  const uint32_t image[5] = {1, 3, 224, 224, 1};
  OrvNN_SetInputShape(n.net(), 0, image);
  uint32_t out[8];
  std::fill(std::begin(out), std::end(out), 99u);
  // The fifth dimension is a trailing 1 and is not counted. With room for 8, a 0 follows the four
  // values and the next slot keeps its 99.
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, out, 8), 4u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 6), (std::vector<uint32_t>{1, 3, 224, 224, 0, 99}));
  std::fill(std::begin(out), std::end(out), 99u);
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, out, 4), 4u);
  EXPECT_EQ(out[4], 99u) << "no terminator when the capacity is used up";
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, nullptr, 0), 4u);
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 1, out, 8), 0u);
  // The output's shape comes back from the DSP side, after the input's.
  const uint32_t stored[5] = {1, 2, 3, 5, 1};
  OrvNN_SetInputShape(n.net(), 0, stored);
  EXPECT_EQ(OrvNN_GetOutputShape(n.net(), 0, out, 8), 4u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{1, 2, 3, 5, 0}));
  // H = 1 lies before W = 4, so it is kept and the count stays 4.
  const uint32_t smaller[5] = {1, 2, 1, 4, 1};
  OrvNN_SetInputShape(n.net(), 0, smaller);
  EXPECT_EQ(OrvNN_GetOutputShape(n.net(), 0, out, 8), 4u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{1, 2, 1, 4}));
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, out, 8), 4u);
  // Writing the descriptor directly turns 1, 2, 1, 4, 1 into all ones. The count then stops at 1
  // and does not fall to 0.
  n.handle().user[0].dims[1] = 1;
  n.handle().user[0].dims[3] = 1;
  EXPECT_EQ(OrvNN_GetInputShape(n.net(), 0, out, 8), 1u);
}

DspTensorDesc Desc(std::array<int32_t, 5> dims, std::array<int32_t, 4> align, uint32_t code,
                   uint32_t type = dtype::kUint8) {
  DspTensorDesc d{};
  std::copy(dims.begin(), dims.end(), d.dims);
  std::copy(align.begin(), align.end(), d.align);
  d.layout = code;
  d.data_type = type;
  return d;
}

TEST(DspTensorSize, FollowsTheLayoutRules) {
  struct Case {
    const char* name;
    DspTensorDesc d;
    // `elements` covers one batch; `bytes` multiplies in the batches and the element size: 2
    // batches of 105 f32 values take 2 x 105 x 4 = 840.
    uint32_t elements, bytes;
  };
  // In the aligned planar case a row of 7 becomes 8, 5 rows make 40, the plane is raised to 64,
  // and 3 channels give 192. The 4:2:0 cases add half as many chroma values to the 4 x 6 luma
  // ones: 24 + 12 = 36. Code 22 rounds 3 batches up to 128. A size of 0 marks a descriptor that no
  // size can be worked out for.
  const Case cases[] = {
      {"planar", Desc({2, 3, 5, 7, 1}, {1, 1, 1, 1}, 0, dtype::kFloat32), 105, 840},
      {"planar, rows of 8 and planes of 64", Desc({1, 3, 5, 7, 1}, {8, 64, 1, 1}, 0), 3 * 64, 192},
      {"interleaved, pixels of 4", Desc({1, 3, 5, 7, 1}, {4, 1, 1, 1}, 4), 5 * 7 * 4, 140},
      {"two-plane 4:2:0", Desc({1, 1, 4, 6, 1}, {1, 1, 1, 1}, 16), 36, 36},
      {"planar 5-D", Desc({1, 2, 3, 4, 5}, {1, 1, 1, 1}, 18), 120, 120},
      {"interleaved 5-D", Desc({1, 2, 3, 4, 5}, {1, 1, 1, 1}, 19), 120, 120},
      {"batches of 128", Desc({3, 2, 3, 4, 1}, {1, 1, 1, 1}, 22), 24, 128 * 24},
      {"three-plane 4:2:0", Desc({1, 1, 4, 6, 1}, {1, 1, 1, 1}, 23), 24 + 2 * 3 * 2, 36},
      {"4:2:2 planes", Desc({1, 1, 4, 6, 1}, {1, 1, 1, 1}, 25), 4 * (6 + 6), 48},
      {"an alignment factor of 0", Desc({1, 3, 5, 7, 1}, {1, 0, 1, 1}, 0), 0, 0},
      {"no rule for the code", Desc({1, 3, 5, 7, 1}, {1, 1, 1, 1}, 3), 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DspTensorSize(k.d), k.elements) << k.name;
    EXPECT_EQ(DspTensorByteSize(k.d), k.bytes) << k.name;
  }
  EXPECT_EQ(DspAlignUp(0, 1), 0);
  // With a factor of 4, zero takes up one full step; with a factor of 1 it stays 0.
  EXPECT_EQ(DspAlignUp(0, 4), 4);
  EXPECT_EQ(DspAlignUp(9, 4), 12);
}

}  // namespace
}  // namespace orvnn::testing
