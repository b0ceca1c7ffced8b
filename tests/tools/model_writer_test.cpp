// A blob assembled by hand from the byte tables and one written by the model writer run the
// same network and give the same, independently computed values; the writer's plan keeps
// live blocks apart and reuses memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/gpu_records.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn {
namespace {

using writer::Graph;
using writer::ModelBlobs;
using writer::PlanReport;
using writer::Shape;
using writer::WriteModel;
using writer::WriteOptions;

// Little-endian stores at byte offsets, as the format tables give them.
struct Bytes {
  // Zero-filled, so a field that no store touches reads as zero; the hand-made blob relies on this
  // for its absent counts and offsets.
  std::vector<uint8_t> b;
  explicit Bytes(size_t n) : b(n, 0) {}
  // The copy takes the host's byte order, so it matches the tables on a little-endian host. It
  // needs no alignment of the offset, but at + 4 must stay within b, as nothing checks it.
  void U32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  void U64(size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
  void F32(size_t at, float v) { std::memcpy(&b[at], &v, 4); }
};

// Ties the two halves of a model together: the structure holds it at byte 32 and the weights at
// byte 16, and both must be equal. The written blob gets the same value through its options.
constexpr uint64_t kPairing = 0x1122334455667788ull;

// Input (1, 3, 5, 5) float -> ReLU -> output, on the CPU backend, model format 283.
ModelBlobs HandAssembledReluBlob() {
  // Size of the whole structure blob, repeated in its first word. The objects end at 904, so the
  // remaining 1144 bytes stay zero as free space.
  constexpr uint32_t kArena = 2048;
  Bytes s(kArena);
  // Objects, each 8-aligned, after the 200-byte header.
  constexpr uint32_t kTensorList = 200, kInputList = 208, kMiddleList = 216, kOutputList = 224;
  // Every offset is the previous one plus its rounded size: 232 + 112 = 344, 344 + 112 = 456, 456
  // + 104 = 560. Resizing one object moves the ones after it.
  constexpr uint32_t kT0 = 232, kT1 = 344;                            // 112 bytes each
  constexpr uint32_t kInput = 456;                                    // 104
  constexpr uint32_t kRelu = 560;                                     // 76 -> 80
  constexpr uint32_t kOutput = 640;                                   // 88
  constexpr uint32_t kInputOp = 728, kReluOp = 768, kOutputOp = 808;  // 36 -> 40
  constexpr uint32_t kMemEnv = 848;                                   // 28 -> 32
  constexpr uint32_t kBlockOffsets = 880;                             // 2 x u32
  constexpr uint32_t kWorkPairs = 888, kWeightsPairs = 896;
  constexpr uint32_t kFirstFree = 904;
  constexpr uint32_t kPlanned = 672;  // blocks at 8 and 344 of 336 bytes, less the first 8

  s.U32(0, kArena);
  s.U32(4, 1);                 // free-pair count
  s.U32(16, 1), s.U32(20, 2);  // format tag
  s.U32(24, 7), s.U32(28, 283);
  s.U64(32, kPairing);
  s.U32(40, kFirstFree);
  s.U32(44, 2);  // CPU
  s.U32(72, 128);
  s.U32(76, 1), s.U32(80, 1), s.U32(84, kWeightsPairs);
  s.U32(88, kPlanned);
  s.U32(92, 1), s.U32(96, 1), s.U32(100, kWorkPairs);
  // A list takes three words: two counts, equal here, then the arena offset of its array. The
  // tensor list has two entries and the three layer lists have one each.
  s.U32(104, 2), s.U32(108, 2), s.U32(112, kTensorList);
  s.U32(116, 1), s.U32(120, 1), s.U32(124, kInputList);
  s.U32(128, 1), s.U32(132, 1), s.U32(136, kMiddleList);
  s.U32(140, 1), s.U32(144, 1), s.U32(148, kOutputList);
  s.U32(152, kMemEnv);
  s.U32(156, 0x1 | 0x4);
  // Entries are offsets from the start of the blob, not addresses, so the blob can be copied
  // elsewhere before it is used, as RunRelu does.
  s.U32(kTensorList, kT0), s.U32(kTensorList + 4, kT1);
  s.U32(kInputList, kInput), s.U32(kMiddleList, kRelu), s.U32(kOutputList, kOutput);
  // The two tensors have the same shape and differ in their first word, their memory slot and,
  // further down, the layer that produces them. Slots 1 and 2 go with the two entries at
  // kBlockOffsets.
  for (uint32_t t : {kT0, kT1}) {
    s.U32(t + 0, t == kT0 ? 0x103 : 0x101);
    s.U32(t + 8, t == kT0 ? 1 : 2);  // memory slot
    s.U32(t + 16, 20);
    const uint32_t factors[5] = {1, 4, 1, 1, 1}, dims[5] = {1, 3, 5, 5, 1};
    // Five factors fill bytes 24 to 43 of the record and five dimensions bytes 44 to 63, which
    // puts the float right after them at 64.
    for (int i = 0; i < 5; ++i) s.U32(t + 24 + 4 * i, factors[i]), s.U32(t + 44 + 4 * i, dims[i]);
    s.F32(t + 64, 1.0f);
  }
  // The back link from a tensor to the layer that writes it; it must agree with the output words
  // of that layer, set below.
  s.U32(kT0 + 88, kInput), s.U32(kT1 + 88, kRelu);
  // Layers: type word, OpEnv, outputs, inputs, owned.
  s.U32(kInput, 0x80000007), s.U32(kInput + 4, kInputOp), s.U32(kInput + 8, kT0),
      s.U32(kInput + 12, 1);
  s.U32(kInput + 40, 20);
  for (int i = 0; i < 5; ++i) s.U32(kInput + 48 + 4 * i, 1);
  const uint32_t dims[5] = {1, 3, 5, 5, 1};
  for (int i = 0; i < 5; ++i) s.U32(kInput + 68 + 4 * i, dims[i]);
  s.F32(kInput + 96, 1.0f);
  // With a count of 1 the word before it holds the tensor's own offset, not that of a list: the
  // ReLU reads T0 and writes T1.
  s.U32(kRelu, 0x80000005), s.U32(kRelu + 4, kReluOp), s.U32(kRelu + 8, kT1), s.U32(kRelu + 12, 1),
      s.U32(kRelu + 16, kT0), s.U32(kRelu + 20, 1);
  // The output layer has an input and no output, so its words at 8 and 12 are left zero.
  s.U32(kOutput, 0x80000008), s.U32(kOutput + 4, kOutputOp), s.U32(kOutput + 16, kT1),
      s.U32(kOutput + 20, 1);
  s.U32(kOutput + 40, 20);
  // These dimensions are all 1 and do not describe the result: RunRelu sets no output shape and
  // still expects all 75 values.
  for (int i = 0; i < 5; ++i) s.U32(kOutput + 48 + 4 * i, 1), s.U32(kOutput + 68 + 4 * i, 1);
  // First words of the op records that the layers name in their second word.
  s.U32(kInputOp, 0x8000006B), s.U32(kReluOp, 0x8000006F), s.U32(kOutputOp, 0x8000006C);
  // The planned size stands here and in the header at byte 88, and the two must agree.
  s.U32(kMemEnv, 0x8000006A), s.U32(kMemEnv + 4, kPlanned);
  s.U32(kMemEnv + 20, kBlockOffsets), s.U32(kMemEnv + 24, 2);
  // Input and ReLU get separate blocks, [8, 344) and [344, 680), so this blob runs the ReLU out of
  // place. The writer's plan for the same network has it in place, so the two runs also compare
  // those two ways.
  s.U32(kBlockOffsets, 8), s.U32(kBlockOffsets + 4, 344);
  s.U32(kWorkPairs, 8), s.U32(kWorkPairs + 4, 0xC0000000u);
  s.U32(kWeightsPairs, 128), s.U32(kWeightsPairs + 4, 8);

  // A ReLU has no weights, so this half holds little more than its identity: the format words and
  // pairing id of the structure. Its size must match the 128 stored in the structure.
  Bytes w(128);
  w.U32(0, 1), w.U32(4, 2), w.U32(8, 7), w.U32(12, 283);
  w.U64(16, kPairing);
  return {s.b, w.b};
}

// With a 3 x 5 x 5 shape this is the network of the hand-made blob.
Graph ReluGraph(Shape shape) {
  Graph g;
  const auto x = g.AddInput(shape);
  g.MarkOutput(g.Output(g.AddLayer(layer_id::kReLU, {x})));
  return g;
}

// Runs a blob pair on a float NCHW input; returns the output or fails the test.
std::vector<float> RunRelu(ModelBlobs blobs, const std::vector<float>& input,
                           const uint32_t dims[5]) {
  CpuBackendInstall();
  // Words of 64 bits give the structure the 8-byte alignment that a byte vector does not promise.
  // The size rounds up, so 2049 bytes would take 257 words.
  std::vector<uint64_t> structure((blobs.structure.size() + 7) / 8);
  std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
  // The size is asked of the blob itself, before any net exists. The 16 bytes added below leave
  // room past it: the hand-made plan counts 672 bytes although its second block ends at offset
  // 680.
  const uint32_t work_size = OrvNN_QueryModel(structure.data(), query::kWorkSize);
  std::vector<uint8_t> work(work_size + 16);
  OrvNN_Handle net = nullptr;
  // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value; the null check below ends the run instead.
  EXPECT_EQ(OrvNN_CreateNet(&net, structure.data(), static_cast<uint32_t>(blobs.structure.size()),
                            blobs.weights.data(), static_cast<uint32_t>(blobs.weights.size()),
                            work.data(), static_cast<uint32_t>(work.size()), nullptr),
            kNnOk);
  // A ReLU gives no negative value, so a -1 that remains marks a place that was not written. A net
  // that could not be created returns the vector in this state. The output has the input's size
  // because a ReLU keeps the shape.
  std::vector<float> output(input.size(), -1.0f);
  if (net == nullptr) return output;
  OrvNN_SetInputShape(net, 0, dims);
  OrvNN_SetInputDataType(net, 0, dtype::kFloat32);
  OrvNN_SetInputLayout(net, 0, layout::kNchw);
  OrvNN_SetInputBuffer(net, 0, const_cast<float*>(input.data()));
  OrvNN_SetOutputDataType(net, 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(net, 0, layout::kNchw);
  OrvNN_SetOutputBuffer(net, 0, output.data());
  EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnOk);
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
  return output;
}

// Steps of 0.5 from -17.25, all exact in binary. For 75 values it ends at 19.75 and changes sign
// between index 34 (-0.25) and 35 (0.25) without touching zero, so both sides of a ReLU are
// tested.
std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f - 17.25f;
  return v;
}

TEST(ModelWriterTest, HandAssembledAndWrittenBlobsGiveTheSameValues) {
  const uint32_t dims[5] = {1, 3, 5, 5, 1};
  const std::vector<float> input = Ramp(75);
  std::vector<float> expected(75);
  // Exact comparison is right here: a ReLU either passes a value on or gives zero, so nothing is
  // rounded.
  for (size_t i = 0; i < 75; ++i) expected[i] = input[i] > 0 ? input[i] : 0.0f;

  EXPECT_EQ(RunRelu(HandAssembledReluBlob(), input, dims), expected);
  ModelBlobs written;
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {.pairing_id = kPairing}, &written),
            kNnOk);
  EXPECT_EQ(RunRelu(written, input, dims), expected);
}

TEST(ModelWriterTest, HeaderOfAWrittenBlob) {
  ModelBlobs blobs;
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {}, &blobs), kNnOk);
  const auto& h = *reinterpret_cast<const NnModelHeader*>(blobs.structure.data());
  EXPECT_EQ(h.version.format_number, writer::kDefaultFormatNumber);
  EXPECT_EQ(h.arena_size, blobs.structure.size());
  EXPECT_EQ(h.weights_size, blobs.weights.size());
  // One block of 336 bytes serves both tensors, where the hand-made blob plans 672 for two.
  EXPECT_EQ(h.work_size, 336u)
      << "the ReLU writes over the input's copy, which nothing reads later";
  EXPECT_EQ(h.backend, nullptr);
  EXPECT_EQ(h.flags, header_flags::kInputsChanged | header_flags::kPrepareNeeded);
  uint8_t identity[16];
  ASSERT_EQ(OrvNN_CheckModelPair(blobs.structure.data(), blobs.weights.data(), identity), kNnOk);
  // The first eight bytes of the identity are the words 1 and 2 in little-endian order, the same
  // tag the hand-made blob stores.
  const uint8_t tag[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(identity, tag, 8), 0);

  ModelBlobs old;
  // An older format number selects the other pool rule. The check is on the results of a run,
  // since the two structures need not be equal byte for byte.
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {.format_number = 36}, &old), kNnOk);
  EXPECT_EQ(reinterpret_cast<const NnModelHeader*>(old.structure.data())->version.format_number,
            36u);
  const uint32_t dims[5] = {1, 3, 5, 5, 1};
  const std::vector<float> input = Ramp(75);
  EXPECT_EQ(RunRelu(old, input, dims), RunRelu(blobs, input, dims))
      << "both pool rules place the plan";
}

// A random tree of ReLUs: each layer reads an earlier tensor; some tensors are outputs.
Graph RandomTree(std::mt19937& rng, int layers) {
  Graph g;
  std::vector<writer::TensorRef> tensors = {
      g.AddInput({.c = static_cast<uint32_t>(1 + rng() % 5), .h = 9, .w = 7})};
  for (int i = 0; i < layers; ++i) {
    // The input and all earlier results are candidates, so a tensor may end up with several
    // readers or none, which gives the planner lifetimes of different lengths.
    const auto from = tensors[rng() % tensors.size()];
    tensors.push_back(g.Output(g.AddLayer(layer_id::kReLU, {from})));
  }
  // The index starts at 1 to leave out the graph's input: with 12 layers it runs from 1 to 12 in a
  // vector of 13. The same tensor may be marked twice, and layers must be above zero for the
  // remainder.
  for (int i = 0; i < 3; ++i) g.MarkOutput(tensors[1 + rng() % layers]);
  return g;
}

TEST(ModelWriterTest, PlanKeepsLiveBlocksApartAndReusesMemory) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(11);
  // One round that saves memory is enough, as a single random tree may leave nothing to reuse.
  bool reused = false;
  for (int round = 0; round < 30; ++round) {
    ModelBlobs blobs;
    PlanReport plan;
    ASSERT_EQ(WriteModel(RandomTree(rng, 12), {}, &blobs, &plan), kNnOk);
    uint64_t total = 0;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
      const auto& a = plan.blocks[i];
      total += a.size;
      // Looking only at later entries relies on a block being listed after the one it was taken
      // from; in the other order the pair would fail the overlap check below.
      for (size_t j = i + 1; j < plan.blocks.size(); ++j) {
        const auto& b = plan.blocks[j];
        // A ReLU that writes over its input takes the input's block at the input's last step.
        if (b.taken_from == a.tensor_id) {
          EXPECT_EQ(a.last_step, b.first_step) << "tensors " << a.tensor_id << " " << b.tensor_id;
          EXPECT_EQ(a.offset, b.offset);
          continue;
        }
        // Steps are inclusive at both ends: a block last read at step 4 and one first written at
        // step 4 are live together. Byte ranges are half open, so [0, 336) and [336, 672) are
        // apart.
        const bool live_together = a.first_step <= b.last_step && b.first_step <= a.last_step;
        const bool apart = a.offset + a.size <= b.offset || b.offset + b.size <= a.offset;
        EXPECT_TRUE(!live_together || apart) << "tensors " << a.tensor_id << " " << b.tensor_id;
      }
    }
    // The total counts a block that was taken over as well as its giver, so writing in place
    // counts as reuse, just like a later tensor at a freed offset.
    reused |= plan.planned_size < total;
  }
  EXPECT_TRUE(reused);
}

// Element-wise layers write over an input that dies with them, and only over one that their
// kernels read before they write at each place: the first two inputs of a sum, all of the
// output's shape. The results are those of a plain loop.
TEST(ModelWriterTest, ElementWiseLayersWriteOverInputsThatDieWithThem) {
  const Shape shape = {.c = 3, .h = 5, .w = 5};
  const Shape one = {.c = 3};
  Graph g;
  const auto x = g.AddInput(shape), y = g.AddInput(shape), v = g.AddInput(one);
  const auto sum = [&](std::initializer_list<writer::TensorRef> in) {
    const uint32_t layer = g.AddLayer(layer_id::kEltwise, in);
    g.Params<LayerEltwise>(layer).operation = eltwise_op::kSum;
    return g.Output(layer);
  };
  const auto r = g.Output(g.AddLayer(layer_id::kReLU, {x}));   // x is read again: no
  const auto s3 = sum({x, y, r});                              // r, its third input: no
  const auto s2 = sum({x, s3});                                // x: yes
  const auto t = g.Output(g.AddLayer(layer_id::kReLU, {s2}));  // s2: yes
  const auto u = sum({t, y});                                  // t, the first: yes
  const auto u3 = sum({u, y, u});                              // u, read again as the third: no
  const auto w = sum({v, u3});                                 // u3 beside a 1 x 1 input: no
  g.MarkOutput(w);
  ModelBlobs blobs;
  PlanReport plan;
  ASSERT_EQ(WriteModel(g, {}, &blobs, &plan), kNnOk);
  // Gives 0 for a tensor with a block of its own and ~0u for one that has no block in the report,
  // which fails either kind of expectation below.
  const auto taken_by = [&](writer::TensorRef t) {
    for (const auto& b : plan.blocks)
      if (b.tensor_id == t.id) return b.taken_from;
    return ~0u;
  };
  EXPECT_EQ(taken_by(r), 0u);
  EXPECT_EQ(taken_by(s3), 0u);
  // Both x and s3 are read here for the last time; the plan is expected to pick x, the first
  // input.
  EXPECT_EQ(taken_by(s2), x.id);
  EXPECT_EQ(taken_by(t), s2.id);
  // Only t can be taken: y is read again by the next sum.
  EXPECT_EQ(taken_by(u), t.id);
  EXPECT_EQ(taken_by(u3), 0u);
  EXPECT_EQ(taken_by(w), 0u);

  CpuBackendInstall();
  std::vector<uint64_t> structure((blobs.structure.size() + 7) / 8);
  std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
  std::vector<uint8_t> work(OrvNN_QueryModel(structure.data(), query::kWorkSize) + 16);
  OrvNN_Handle net = nullptr;
  ASSERT_EQ(OrvNN_CreateNet(&net, structure.data(), static_cast<uint32_t>(blobs.structure.size()),
                            blobs.weights.data(), static_cast<uint32_t>(blobs.weights.size()),
                            work.data(), static_cast<uint32_t>(work.size()), nullptr),
            kNnOk);
  const size_t n = 75;
  // The third input has one value per channel. The second ramp is replaced by a sine on the next
  // line, so that the sums involve rounding and the two large inputs differ.
  std::vector<std::vector<float>> in = {Ramp(n), Ramp(n), {0.5f, -1.0f, 2.0f}};
  for (size_t i = 0; i < n; ++i) in[1][i] = std::sin(static_cast<float>(i)) * 9.0f;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t side = i == 2 ? 1 : 5, dims[5] = {1, 3, side, side, 1};
    OrvNN_SetInputShape(net, i, dims);
    OrvNN_SetInputDataType(net, i, dtype::kFloat32);
    OrvNN_SetInputLayout(net, i, layout::kNchw);
    OrvNN_SetInputBuffer(net, i, in[i].data());
  }
  std::vector<float> out(n, -1.0f);
  OrvNN_SetOutputDataType(net, 0, dtype::kFloat32);
  OrvNN_SetOutputLayout(net, 0, layout::kNchw);
  OrvNN_SetOutputBuffer(net, 0, out.data());
  ASSERT_EQ(OrvNN_Forward(net, nullptr), kNnOk);
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
  for (size_t i = 0; i < n; ++i) {
    const float xi = in[0][i], yi = in[1][i];
    // The grouping follows the layers, because float addition gives other bits when regrouped,
    // though not when two operands are swapped. At i = 0, x is -17.25 and y is 0, so s is -34.5,
    // ui is 0 and the output is the channel's 0.5. Index i / 25 picks the channel.
    const float s = xi + (std::max(xi, 0.0f) + (xi + yi));
    const float ui = std::max(s, 0.0f) + yi;
    EXPECT_EQ(out[i], in[2][i / 25] + ((ui + yi) + ui)) << i;
  }
}

// A device block grows to the largest rows, row count and planes of its tensors, each on its own:
// a freed block goes to the tensor it must grow least for, so that a wide shallow tensor and a
// small deep one do not make a block of the one's rows times the other's planes.
TEST(ModelWriterTest, GpuPlanGivesEachTensorTheFreeBlockThatGrowsLeast) {
  using writer::BlockPlan;
  using writer::Extents;
  constexpr uint32_t kHalf = dtype::kFloat16, kFloat = dtype::kFloat32;
  // Sums over freed blocks too, so it shows what the plan would allocate in total.
  auto volume = [](const BlockPlan& plan) {
    uint64_t v = 0;
    for (const auto& b : plan.blocks()) v += uint64_t{b.e.w} * b.e.h * b.e.c;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Extents> first;    // live together, then all freed
    std::vector<Extents> second;   // taken one by one afterwards, also live together
    std::vector<uint32_t> blocks;  // the block each of `second` gets
    uint64_t volume;               // of every block at the end
  };
  // Extents are width, height and planes. For 24 x 24 x 64, block 0 would grow from 80000 to
  // 640000 while block 1 grows from 25600 to 36864, so block 1 is taken. In the last case 512 x
  // 512 x 4 would have to grow to 512 planes, far more than the 131072 of the tensor itself, so a
  // new block is opened.
  const Case cases[] = {
      {"the deep tensor first",
       {{516, 516, 32}, {16, 16, 512}},
       {{16, 16, 512}, {512, 512, 32}},
       {1, 0},
       516ull * 516 * 32 + 16 * 16 * 512},
      {"the wide tensor first",
       {{516, 516, 32}, {16, 16, 512}},
       {{512, 512, 32}, {16, 16, 512}},
       {0, 1},
       516ull * 516 * 32 + 16 * 16 * 512},
      {"no block fits: the one that grows least",
       {{100, 100, 8}, {20, 20, 64}},
       {{24, 24, 64}},
       {1},
       100ull * 100 * 8 + 24 * 24 * 64},
      {"two fit: the smaller",
       {{64, 64, 16}, {32, 32, 16}},
       {{8, 8, 4}},
       {1},
       64ull * 64 * 16 + 32 * 32 * 16},
      {"every free block would grow by more than the tensor: a new one",
       {{512, 512, 4}},
       {{16, 16, 512}, {512, 512, 4}},
       {1, 0},
       512ull * 512 * 4 + 16 * 16 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockPlan plan;
    std::vector<uint32_t> taken;
    // The whole first set is taken before any block is given back, so its tensors can't share and
    // block k belongs to first[k].
    for (const Extents& e : c.first) taken.push_back(plan.Take(e, kHalf));
    for (uint32_t k : taken) plan.Give(k);
    std::vector<uint32_t> got;
    // Nothing is given back in this loop, so a block can serve just one tensor of the second set.
    for (const Extents& e : c.second) got.push_back(plan.Take(e, kHalf));
    EXPECT_EQ(got, c.blocks);
    // The volume catches what the indexes can't: a right choice of block that grew too far or not
    // at all.
    EXPECT_EQ(volume(plan), c.volume);
  }
  // Blocks of another data type are never shared, and a taken block is never given again.
  BlockPlan plan;
  const uint32_t a = plan.Take({8, 8, 4}, kHalf);
  plan.Give(a);
  EXPECT_NE(plan.Take({8, 8, 4}, kFloat), a);
  EXPECT_EQ(plan.Take({8, 8, 4}, kHalf), a);
  // Block 0 is in use again and block 1 holds floats, so a third block is opened.
  EXPECT_EQ(plan.Take({8, 8, 4}, kHalf), 2u);
}

TEST(ModelWriterTest, LevelTwoBlobsCarryTheirSubNetLists) {
  ModelBlobs blobs;
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {.extension_level = 2}, &blobs), kNnOk);
  // The extension follows the 200-byte header directly, in the place where the hand-made blob
  // keeps its tensor list.
  const auto* ext = reinterpret_cast<const NnModelHeaderExt*>(blobs.structure.data() + 200);
  // Room for eight entries with an array behind it, yet none in use: the list is reserved and
  // empty.
  EXPECT_EQ(ext->subnet_middle.capacity, 8u);
  EXPECT_NE(ext->subnet_middle.array, 0u);
  EXPECT_EQ(ext->subnet_middle.count, 0u);
  const uint32_t dims[5] = {1, 3, 5, 5, 1};
  const std::vector<float> input = Ramp(75);
  ModelBlobs level0;
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {}, &level0), kNnOk);
  EXPECT_EQ(RunRelu(blobs, input, dims), RunRelu(level0, input, dims));
}

TEST(ModelWriterTest, OversizeInputShapeIsRefused) {
  ModelBlobs blobs;
  ASSERT_EQ(WriteModel(ReluGraph({.c = 3, .h = 5, .w = 5}), {}, &blobs), kNnOk);
  CpuBackendInstall();
  std::vector<uint64_t> structure((blobs.structure.size() + 7) / 8);
  std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
  // A fixed size that is ample for the 336 bytes this graph plans.
  std::vector<uint8_t> work(1024);
  OrvNN_Handle net = nullptr;
  ASSERT_EQ(OrvNN_CreateNet(&net, structure.data(), static_cast<uint32_t>(blobs.structure.size()),
                            blobs.weights.data(), static_cast<uint32_t>(blobs.weights.size()),
                            work.data(), static_cast<uint32_t>(work.size()), nullptr),
            kNnOk);
  // Both buffers fit the larger shape, so the refusal comes from the plan and not from a short
  // buffer.
  std::vector<float> in(3 * 9 * 9, 1.0f), out(in.size());
  const uint32_t larger[5] = {1, 3, 9, 9, 1};
  OrvNN_SetInputShape(net, 0, larger);
  OrvNN_SetInputBuffer(net, 0, in.data());
  OrvNN_SetOutputBuffer(net, 0, out.data());
  // The blocks were planned for 5 x 5, and a 9 x 9 input would not fit them. The error is expected
  // from the forward call, which is where the new shape takes effect.
  EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnBadArgument);
  const uint32_t planned[5] = {1, 3, 5, 5, 1};
  // Going back to the planned shape must make the same net usable again, without creating it anew;
  // the buffers set above stay in place.
  OrvNN_SetInputShape(net, 0, planned);
  EXPECT_EQ(OrvNN_Forward(net, nullptr), kNnOk) << "the failed prepare is retried";
  EXPECT_EQ(OrvNN_DestroyNet(net), kNnOk);
}

}  // namespace
}  // namespace orvnn
