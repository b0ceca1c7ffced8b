// The messages that the DSP backend sends, byte by byte, as the remote interface lays them out.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "capture_server.h"
#include "dsp_net.h"

namespace orvnn::testing {
namespace {

constexpr uint32_t kElements = 2 * 3 * 5;

struct Io {
  std::vector<std::vector<uint8_t>> in;
  std::vector<uint8_t> out;
};

// Sets every input to its u8 buffer and the output to u8.
Io Bind(OrvNN_Handle net, uint32_t inputs) {
  Io r;
  for (uint32_t i = 0; i < inputs; ++i) {
    r.in.emplace_back(kElements);
    for (uint32_t e = 0; e < kElements; ++e) r.in[i][e] = static_cast<uint8_t>(17 * e + 40 * i);
    OrvNN_SetInputBuffer(net, i, r.in[i].data());
  }
  r.out.assign(kElements, 0);
  OrvNN_SetOutputBuffer(net, 0, r.out.data());
  return r;
}

TEST(DspMessages, LoadSendsBothBlobsAndTheWorkSize) {
  Capture& capture = Capture::Get();
  capture.Take();
  DspNet n(QuantSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  const auto sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  const Sent& m = sent[0];
  EXPECT_EQ(m.scalars, 0x01030100u);
  ASSERT_EQ(m.args.size(), 4u);
  ASSERT_EQ(m.inputs[0].size(), 12u);
  EXPECT_EQ(m.U32(0, 0), n.blobs().size);
  EXPECT_EQ(m.U32(0, 4), n.blobs().WeightsSize());
  EXPECT_EQ(m.U32(0, 8), n.blobs().Header().work_size);
  EXPECT_EQ(m.args[1].pv, n.blobs().structure.data()) << "Init passes the caller's memory";
  EXPECT_EQ(m.args[1].nLen, n.blobs().size);
  EXPECT_EQ(m.inputs[2], n.blobs().weights);
  EXPECT_EQ(m.args[3].nLen, 16u);
  EXPECT_NE(n.handle().remote, 0u);
}

TEST(DspMessages, CreateHandsTheBlobsOverInSharedMemory) {
  Capture& capture = Capture::Get();
  DspBackendInstall();
  Blobs blobs(QuantSum(1), backend_type::kDsp);
  capture.Take();
  OrvNN_Handle net = nullptr;
  ASSERT_EQ(OrvNN_CreateNetOwnMem(&net, blobs.structure.data(), blobs.size, blobs.weights.data(),
                                  blobs.WeightsSize(), nullptr),
            kNnOk);
  const auto sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].args[1].pv, blobs.structure.data());
  EXPECT_EQ(sent[0].inputs[2], blobs.weights);
  EXPECT_EQ(sent[0].U32(0, 8), blobs.Header().work_size);
  // The shared copies are released once the load returns.
  EXPECT_EQ(rpcmem_to_fd(sent[0].args[1].pv), -1);
  Io r = Bind(net, 1);
  EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnOk);
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
}

// The descriptor of each input and output, at its fixed offsets.
void ExpectDescriptor(const Sent& m, uint32_t index, const void* buffer, uint32_t type) {
  const uint32_t at = 64 * index;
  SCOPED_TRACE(index);
  EXPECT_EQ(m.U64(1, at), reinterpret_cast<uintptr_t>(buffer));
  const uint32_t dims[5] = {1, 2, 3, 5, 1};
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(m.U32(1, at + 8 + 4 * k), dims[k]);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(m.U32(1, at + 28 + 4 * k), 1u);
  EXPECT_EQ(m.U32(1, at + 44), type);
  EXPECT_EQ(m.U32(1, at + 48), layout::kNchw);
  EXPECT_EQ(m.U32(1, at + 60), 0u);
}

// One input: method 2; two: method 3 with the spare slots empty; five: method 4.
TEST(DspMessages, ForwardPicksTheMethodByCountsAndEmptiesSpareSlots) {
  Capture& capture = Capture::Get();
  struct Case {
    uint32_t inputs, scalars, slots, record;
  };
  for (const Case& k :
       {Case{1, 0x02030200, 1, 24}, Case{2, 0x03060500, 4, 48}, Case{5, 0x040a0900, 8, 80}}) {
    SCOPED_TRACE(k.inputs);
    DspNet n(QuantSum(k.inputs));
    ASSERT_EQ(n.status(), kNnOk);
    Io r = Bind(n.net(), k.inputs);
    capture.Take();
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    const auto sent = capture.Take();
    ASSERT_EQ(sent.size(), 1u);
    const Sent& m = sent[0];
    EXPECT_EQ(m.scalars, k.scalars);
    ASSERT_EQ(m.inputs[0].size(), k.record);
    EXPECT_EQ(m.U64(0, 0), n.handle().remote);
    EXPECT_EQ(m.U32(0, 8), k.inputs + 1);
    EXPECT_EQ(m.U32(0, k.record - 4), 0u);
    ASSERT_EQ(m.inputs[1].size(), 64u * (k.inputs + 1));
    for (uint32_t i = 0; i < k.inputs; ++i) ExpectDescriptor(m, i, r.in[i].data(), dtype::kUint8);
    ExpectDescriptor(m, k.inputs, r.out.data(), dtype::kUint8);
    // Lengths: the inputs', then the outputs' slots; spare ones 0 with null buffers.
    const uint32_t status_arg = 2 + k.slots;
    for (uint32_t s = 0; s < k.slots; ++s) {
      const uint32_t in_length = m.U32(0, 12 + 4 * s);
      const uint32_t out_length = m.U32(0, 12 + 4 * k.slots + 4 * s);
      const remote_buf in = m.args[2 + s], out = m.args[status_arg + 1 + s];
      EXPECT_EQ(in_length, s < k.inputs ? kElements : 0u) << s;
      EXPECT_EQ(out_length, s < 1 ? kElements : 0u) << s;
      EXPECT_EQ(in.nLen, in_length);
      EXPECT_EQ(out.nLen, out_length);
      EXPECT_EQ(in.pv, s < k.inputs ? r.in[s].data() : nullptr);
      EXPECT_EQ(out.pv, s < 1 ? static_cast<void*>(r.out.data()) : nullptr);
    }
    EXPECT_EQ(m.args[status_arg].nLen, 4u);
  }
}

TEST(DspMessages, ParametersShapesBlocksAndUnload) {
  Capture& capture = Capture::Get();
  auto n = std::make_unique<DspNet>(QuantSum(1));
  ASSERT_EQ(n->status(), kNnOk);
  const uint64_t remote = n->handle().remote;
  const BackendInterface& dsp = kDspBackendInterface;
  capture.Take();

  const uint8_t byte = 7;
  const float real = 1.5f;
  OrvNN_SetParam(n->net(), 33, &byte, dtype::kUint8);
  OrvNN_SetParam(n->net(), 34, &real, dtype::kFloat32);
  uint32_t shape[5];
  EXPECT_EQ(OrvNN_GetOutputShape(n->net(), 0, shape, 5), 4u);
  std::vector<uint8_t> block(256, 0);
  ASSERT_EQ(dsp.bind_ext_param(n->net(), block.data(), 256), kNnOk);
  ASSERT_EQ(dsp.set_ext_param_enabled(n->net(), 1), kNnOk);
  EXPECT_EQ(dsp.update_ext_param(n->net(), block.data(), 256), kNnNotSupported)
      << "an empty block has nothing to convert";
  n.reset();

  const auto sent = capture.Take();
  ASSERT_EQ(sent.size(), 7u);
  const uint32_t scalars[] = {0x0a010100, 0x0a010100, 0x06020200, 0x07020100,
                              0x09010100, 0x08020200, 0x05010100};
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].scalars, scalars[k]) << k;
    EXPECT_EQ(sent[k].U64(0, 0), remote) << k;
  }
  // SetParam: id at 8, value bits at 16 (a u8 in the low byte, an f32's bit pattern in the
  // low half), type at 24, zero words between.
  for (int k : {0, 1}) {
    const Sent& m = sent[k];
    ASSERT_EQ(m.inputs[0].size(), 32u);
    EXPECT_EQ(m.U32(0, 8), 33u + k);
    EXPECT_EQ(m.U32(0, 12), 0u);
    EXPECT_EQ(m.U64(0, 16), k == 0 ? 7u : std::bit_cast<uint32_t>(real));
    EXPECT_EQ(m.U32(0, 24), k == 0 ? dtype::kUint8 : dtype::kFloat32);
    EXPECT_EQ(m.U32(0, 28), 0u);
  }
  // Shapes: the count twice, the whole descriptor array written back in place.
  EXPECT_EQ(sent[2].U32(0, 8), 2u);
  EXPECT_EQ(sent[2].U32(0, 12), 2u);
  EXPECT_EQ(sent[2].args[1].pv, sent[2].args[3].pv);
  EXPECT_EQ(sent[2].args[3].nLen, 128u);
  // Bind: length then 0; enable: the value then 0; update: the length twice, in place.
  EXPECT_EQ(sent[3].U32(0, 8), 256u);
  EXPECT_EQ(sent[3].U32(0, 12), 0u);
  EXPECT_EQ(sent[3].args[1].pv, block.data());
  EXPECT_EQ(sent[4].U32(0, 8), 1u);
  EXPECT_EQ(sent[4].U32(0, 12), 0u);
  EXPECT_EQ(sent[5].U32(0, 8), 256u);
  EXPECT_EQ(sent[5].U32(0, 12), 256u);
  EXPECT_EQ(sent[5].args[1].pv, sent[5].args[3].pv);
  EXPECT_EQ(sent[6].inputs[0].size(), 8u);
}

TEST(DspMessages, TooManyInputsSendNothing) {
  Capture& capture = Capture::Get();
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (int i = 0; i < 9; ++i) refs.push_back(g.AddInput({.c = 1, .h = 2, .w = 2}));
  g.MarkOutput(g.Output(g.AddLayer(layer_id::kConcat, refs)));
  DspNet n(g);
  ASSERT_EQ(n.status(), kNnOk);
  capture.Take();
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported);
  EXPECT_TRUE(capture.Take().empty());

  // So does a forward given a block that refuses runs.
  DspNet one(QuantSum(1));
  capture.Take();
  ExtParamBlock refused{};
  refused.forward_refused = 1;
  EXPECT_EQ(OrvNN_Forward(one.net(), &refused), kNnNotSupported);
  EXPECT_TRUE(capture.Take().empty());
}

// A failed invoke comes back unchanged; a failing status word is no longer taken for success.
TEST(DspMessages, FailuresOnTheDspSideReachTheCaller) {
  Capture& capture = Capture::Get();
  DspBackendInstall();
  Blobs blobs(QuantSum(1), backend_type::kDsp);
  OrvNN_Handle net = nullptr;
  for (bool invoke : {true, false}) {
    if (invoke)
      capture.FailNextInvoke(dl::platform::kRemoteBadArgument);
    else
      capture.SetNextStatus(kesp::kLoadNet, kNnNoMemory);
    EXPECT_EQ(OrvNN_CreateNet(&net, blobs.structure.data(), blobs.size, blobs.weights.data(),
                              blobs.WeightsSize(), nullptr, 0, nullptr),
              invoke ? dl::platform::kRemoteBadArgument : kNnNoMemory);
    EXPECT_EQ(net, nullptr);
  }

  DspNet n(QuantSum(1));
  ASSERT_EQ(n.status(), kNnOk);
  Io r = Bind(n.net(), 1);
  capture.SetNextStatus(kesp::kForward1, kNnBadArgument);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
  capture.FailNextInvoke(dl::platform::kRemoteBadHandle);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), dl::platform::kRemoteBadHandle);
  capture.SetNextStatus(kesp::kGetOutputShapes, kNnBadArgument);
  uint32_t shape[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(OrvNN_GetOutputShape(n.net(), 0, shape, 5), 0u);
  EXPECT_EQ(shape[0], 9u);

  // The stand-in refuses an output buffer shorter than the network writes: a descriptor
  // shrunk by the caller sends 1 byte for 30.
  const uint32_t one[5] = {1, 1, 1, 1, 1};
  OrvNN_SetOutputShape(n.net(), 0, one);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
}

}  // namespace
}  // namespace orvnn::testing
