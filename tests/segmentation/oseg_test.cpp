// The portrait interface end to end on the test networks, its argument checks, and the stage
// runner's task types driven by a stage whose outputs are set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "segmentation/model_registry.h"
#include "segmentation/murvel_net.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/oseg.h"
#include "segmentation/output_decoding.h"
#include "segmentation/stage_runner.h"
#include "test_models.h"

namespace {

TEST(Oseg, RefusesBadIdsAndHandlesAndKnowsModelsWithoutNetworks) {
  MurvelNet* net = nullptr;
  for (const int32_t id : {0, -5, 19999}) EXPECT_EQ(OSEG_Init(nullptr, id, &net), 2) << id;
  EXPECT_EQ(net, nullptr);
  EXPECT_EQ(OSEG_Init(nullptr, 96, nullptr), 2);
  // Registered without a network (3) and not registered at all (4): 12, a handle all the same.
  for (const int32_t id : {3, 4}) {
    ASSERT_EQ(OSEG_Init(nullptr, id, &net), 12) << id;
    ASSERT_NE(net, nullptr);
    uint32_t w = 9, h = 9, c = 9;
    EXPECT_EQ(OSEG_GetInfo(net, &w, &h, &c), 0);
    EXPECT_EQ(w + h + c, 0u);
    const uint8_t input[3] = {};
    uint8_t mask[1] = {77};
    EXPECT_NE(OSEG_Process(net, input, mask), 0);
    EXPECT_EQ(mask[0], 77);
    MurvelNet* other = net;
    EXPECT_EQ(OSEG_Init(nullptr, 96, &other), 2);  // the handle variable is not empty
    OSEG_Uninit(&net);
    EXPECT_EQ(net, nullptr);
  }
  OSEG_Uninit(nullptr);
  OSEG_Uninit(&net);
  OSEG_GetVersion(nullptr);
  MurvelVersion v{};
  OSEG_GetVersion(&v);
  EXPECT_STREQ(v.szVersion, "Orvanta_Murvel_3.1.125235020.3 (Nov 11 2021 16:59:18)");
  EXPECT_STREQ(v.szBuildDate, "11/11/2021");
  EXPECT_EQ(v.u32Build, 125235020u);
}

TEST(Oseg, DescribesTheBuiltInModels) {
  MurvelRegistry_Fill();
  MurvelDescriptor d;
  ASSERT_NE(MurvelRegistry_Entry(96)(&d), nullptr);
  EXPECT_EQ(d.u32TaskType, 0u);
  EXPECT_EQ(d.u32StageCount, 1u);
  EXPECT_EQ(d.u32InWidth * d.u32InHeight, 512u * 512u);
  EXPECT_EQ(d.u32OutChannels, 2u);
  const MurvelTensorDesc& in = d.astStages[0].vecInputs.at(0);
  EXPECT_EQ(in.bDirectInput, 1u);
  EXPECT_EQ(in.af32Mean[2], 128.0f);
  EXPECT_EQ(in.af32Scale[0], 128.0f);
  EXPECT_EQ(d.astStages[0].vecOutputs.at(0).bNormalized, 1u);
  MurvelDescriptor d958;
  ASSERT_NE(MurvelRegistry_Entry(958)(&d958), nullptr);
  EXPECT_EQ(d958.u32TaskType, 1u);
  EXPECT_EQ(d958.astStages[0].vecInputs.at(1).u32Channels, 1u);
  MurvelDescriptor none;
  EXPECT_EQ(MurvelRegistry_Entry(3)(&none), nullptr);
  EXPECT_EQ(MurvelRegistry_Entry(4), nullptr);
  EXPECT_EQ(MurvelTensorDesc{}.u32Width, 320u);
  EXPECT_EQ(MurvelTensorDesc{}.f64QuantScale, 1.0);
}

// Models 96, 22 and 958 through the whole interface: prepared from an odd-sized frame, masks of
// the model's size, 255 times the probability truncated; two handles at once do not mix.
TEST(Oseg, RunsEachPortraitModelFromACameraImage) {
  for (const auto& [id, side] : {std::pair{96, 512u}, std::pair{22, 384u}, std::pair{958, 640u}}) {
    SCOPED_TRACE(id);
    MurvelNet* a = nullptr;
    MurvelNet* b = nullptr;
    ASSERT_EQ(OSEG_Init(nullptr, id, &a), 0);
    ASSERT_EQ(OSEG_Init(nullptr, id, &b), 0);
    uint32_t w = 0, h = 0, c = 0;
    ASSERT_EQ(OSEG_GetInfo(a, &w, &h, &c), 0);
    EXPECT_EQ(w, side);
    EXPECT_EQ(h, side);
    EXPECT_EQ(c, 2u);
    // A frame of the model's size: the bilinear resize is then a copy.
    std::vector<uint8_t> frame(size_t{side} * side * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 37) % 251);
    PixdOffscreen src{};
    src.u32PixelArrayFormat = 0x201;
    src.i32Width = src.i32Height = static_cast<int32_t>(side);
    src.ppu8Plane[0] = frame.data();
    src.pi32Pitch[0] = static_cast<int32_t>(3 * side);
    std::vector<uint8_t> input(frame.size()), mask(size_t{side} * side), other(mask.size());
    EXPECT_EQ(OSEG_PreProcess(a, &src, nullptr, 0, input.data(), 3), 2);
    EXPECT_EQ(OSEG_PreProcess(a, &src, nullptr, 0, input.data(), 2), 2);
    ASSERT_EQ(OSEG_PreProcess(a, &src, nullptr, 0, input.data(), 0), 0);
    EXPECT_EQ(input, frame);
    std::vector<uint8_t> flat(input.size(), 40);
    ASSERT_EQ(OSEG_Process(b, flat.data(), other.data()), 0);
    ASSERT_EQ(OSEG_Process(a, input.data(), mask.data()), 0);
    int worst = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
      const float p = TestPortraitProbability(input[3 * i], input[3 * i + 2]);
      worst = std::max(worst, std::abs(int{mask[i]} - int{MurvelMaskByte(p)}));
    }
    EXPECT_LE(worst, 1);  // the engine's exponential against the C library's
    EXPECT_EQ(other[0], 127);
    EXPECT_EQ(other[other.size() - 1], 127);
    OSEG_Uninit(&a);
    OSEG_Uninit(&b);
  }
}

// A stage whose outputs are set by the test; it records what it was given.
class HandStage : public MurvelStage {
 public:
  int32_t Init() override { return 0; }
  int32_t Run(uint8_t* const* inputs, float* const* outputs, uint32_t mode,
              const uint32_t*) override {
    ++runs;
    seen.assign(inputs[0], inputs[0] + seen_bytes);
    for (size_t k = 0; k < values.size(); ++k)
      if (outputs[k] != nullptr) std::copy(values[k].begin(), values[k].end(), outputs[k]);
    return status;
  }
  int32_t Uninit() override { return 0; }

  int32_t status = 0, runs = 0;
  size_t seen_bytes = 0;
  std::vector<uint8_t> seen;
  std::vector<std::vector<float>> values;
};

struct HandNet {
  explicit HandNet(uint32_t task, uint32_t id, uint32_t w, uint32_t h, uint32_t channels) {
    net.u32TaskType = task;
    net.u32ModelId = id;
    net.i32StageCount = 1;
    net.u32InWidth = net.u32OutWidth = w;
    net.u32InHeight = net.u32OutHeight = h;
    net.u32OutChannels = channels;
    stage.u32InputCount = 1;
    stage.u32OutputCount = 1;
    stage.vecInputs.resize(1);
    stage.vecOutputs.resize(1);
    net.pStages.push_back(&stage);
    guide.assign(size_t{w} * h, 0);
  }
  MurvelNet net;
  HandStage stage;
  std::vector<uint8_t> guide;
};

TEST(StageRunner, FeedsTheGuideMaskBackOnlyAfterASuccessfulRun) {
  HandNet hand(1, 958, 2, 1, 2);
  hand.net.pu8GuideMask = hand.guide.data();
  hand.stage.seen_bytes = 8;
  // Channel 0 (a) and channel 1 (b) per pixel: a - b <= 0 gives 255 (the rule of model 958).
  hand.stage.values = {{0.2f, 0.9f, 0.8f, 0.1f}};
  const uint8_t input[6] = {1, 2, 3, 4, 5, 6};
  std::vector<float> work(4);
  ASSERT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 0);
  EXPECT_EQ(hand.stage.seen, (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(hand.guide, (std::vector<uint8_t>{255, 0}));
  ASSERT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 0);
  EXPECT_EQ(hand.stage.seen, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 0}));
  // A failed run is reported and leaves the guide as it was.
  hand.stage.status = 7;
  hand.stage.values = {{0.9f, 0.2f, 0.1f, 0.8f}};
  EXPECT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 7);
  EXPECT_EQ(hand.guide, (std::vector<uint8_t>{255, 0}));
}

TEST(StageRunner, StretchesTheGuideAndSurvivesAFlatOrHugeOutput) {
  HandNet hand(4, 2006, 3, 1, 2);
  hand.net.pu8GuideMask = hand.guide.data();
  std::vector<uint8_t> aux(3, 9);
  hand.net.pu8AuxMask = aux.data();
  hand.stage.seen_bytes = 15;
  // Huge scores would overflow e^a: the probabilities are 1, 0.5 and 0.
  hand.stage.values = {{1000.0f, 0.0f, -1000.0f, 0.0f, 0.0f, 0.0f}};
  const uint8_t input[9] = {};
  std::vector<float> work(6);
  ASSERT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 0);
  EXPECT_EQ(hand.stage.seen[4], 9);  // colour, guide, auxiliary byte per pixel
  EXPECT_EQ(hand.guide, (std::vector<uint8_t>{255, 127, 0}));
  hand.stage.values = {{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}};
  ASSERT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 0);
  EXPECT_EQ(hand.guide, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(StageRunner, CopiesTheKeptInstancePlanesAndRefusesTaskTypesItDoesNotRun) {
  // A 2 x 2 grid of one class: only cell 1 scores above the threshold, with a sure mask.
  HandNet hand(7, 500, 2, 2, 2);
  hand.stage.u32OutputCount = 2;
  hand.stage.vecOutputs.resize(2);
  hand.stage.vecOutputs[0] = {.u32Height = 2, .u32Width = 2, .u32Channels = 2};
  hand.stage.vecOutputs[1] = {.u32Height = 2, .u32Width = 2, .u32Channels = 4};
  std::vector<float> first(8), second(16);
  hand.net.pf32FirstOut = first.data();
  hand.net.pf32SecondOut = second.data();
  std::vector<float> planes(16, 0.5f);
  const float kept[4] = {1, 1, 0, 1};
  std::copy(kept, kept + 4, planes.begin() + 4);
  hand.stage.values = {{0, 0, 0, 0, 0.3f, 0.9f, 0.1f, 0.2f}, planes};
  const uint8_t input[12] = {};
  std::vector<float> work(8, -1.0f);
  ASSERT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 0);
  EXPECT_EQ(hand.net.u32OutCount, 1u);
  EXPECT_EQ(std::vector<float>(work.begin(), work.begin() + 4), std::vector<float>(kept, kept + 4));
  for (const uint32_t task : {2u, 6u, 9u, 12u, 15u, 17u, 19u}) {
    hand.net.u32TaskType = task;
    EXPECT_EQ(MurvelNet_RunStages(&hand.net, input, work.data()), 2) << task;
  }
  hand.net.u32TaskType = 0;
  EXPECT_EQ(MurvelNet_RunStages(&hand.net, nullptr, work.data()), 2);
}

}  // namespace
