// The portrait interface end to end on the test networks, its argument checks, and the stage
// runner's task types driven by a stage whose outputs are set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "segmentation/model_registry.h"
#include "segmentation/murvel_net.h"
#include "segmentation/murvel_stage.h"
#include "segmentation/offscreen_bilinear.h"
#include "segmentation/oseg.h"
#include "segmentation/output_decoding.h"
#include "segmentation/refinement.h"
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
  // A second stage taking `inputs` inputs of `side` x `side`, with one output.
  void AddSecond(uint32_t side, uint32_t inputs) {
    second.u32InputCount = inputs;
    second.u32OutputCount = 1;
    second.vecInputs.assign(inputs, MurvelTensorDesc{.u32Height = side, .u32Width = side});
    second.vecOutputs.assign(
        1,
        MurvelTensorDesc{.u32Height = side, .u32Width = side, .u32Channels = 1, .bNormalized = 1});
    net.pStages.push_back(&second);
  }
  MurvelNet net;
  HandStage stage, second;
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

TEST(Refinement, RectanglesStayEvenInsideTheImageAndMergeWhenTheyTouch) {
  struct Case {
    int32_t height, width;
    OrvRect in, want;
  };
  for (const Case& c :
       {Case{100, 100, {5, 7, 2, 3}, {2, 2, 5, 7}}, Case{100, 100, {4, 4, 4, 4}, {4, 4, 5, 5}},
        // Odd sizes: the widened side stays inside the last column and row.
        Case{5, 5, {4, 4, 4, 4}, {2, 2, 3, 3}}, Case{7, 9, {-3, -3, 20, 20}, {0, 0, 7, 5}}}) {
    OrvRect r = c.in;
    ASSERT_EQ(MurvelRect_Normalize(c.height, c.width, &r), 0);
    EXPECT_EQ(std::vector<int32_t>({r.left, r.top, r.right, r.bottom}),
              std::vector<int32_t>({c.want.left, c.want.top, c.want.right, c.want.bottom}));
  }
  OrvRect r{0, 0, 0, 0};
  EXPECT_EQ(MurvelRect_Normalize(10, 1, &r), 2);

  const auto merged = MurvelRect_Merge({{0, 0, 10, 10}, {20, 20, 30, 30}, {9, 9, 21, 21}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].right + merged[0].bottom, 60);
  EXPECT_EQ(MurvelRect_Merge({{0, 0, 5, 5}, {6, 0, 10, 5}}).size(), 2u);
  const auto grown =
      MurvelRect_Expand({{10, 10, 19, 19}}, 0, 0, 100, 23, 0.55f, 0.65f, 0.55f, 0.3f);
  EXPECT_EQ(std::vector<int32_t>({grown[0].left, grown[0].top, grown[0].right, grown[0].bottom}),
            std::vector<int32_t>({4, 3, 24, 22}));

  std::vector<uint8_t> faint(12, 30);
  OrvRect box{};
  EXPECT_EQ(MurvelMask_BoundingBox(faint.data(), 3, 4, &box), 0);
  EXPECT_EQ(std::vector<int32_t>({box.left, box.top, box.right, box.bottom}),
            std::vector<int32_t>({3, 2, 0, 0}));
}

TEST(Refinement, TrimapErodesASurePixelAndDilatesItsBand) {
  constexpr int n = 15;
  std::vector<uint8_t> p(n * n, 0), t(n * n, 9);
  p[7 * n + 7] = 236;
  MurvelMask_Trimap(p.data(), t.data(), n, n, 235, 40, 3, 3);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      ASSERT_EQ(t[y * n + x], std::abs(y - 7) <= 3 && std::abs(x - 7) <= 3 ? 127 : 0) << y << x;
  uint8_t work[4];
  EXPECT_EQ(MurvelMorph_Dilate3x3(p.data(), p.data(), work, 1, 4), -2);
  EXPECT_EQ(MurvelMorph_Erode3x3(nullptr, p.data(), work, 4, 4), -1);
}

// A two-network model of 8 x 8 with a 4 x 4 coarse and a 4 x 4 refinement network.
struct TwoStageNet : HandNet {
  explicit TwoStageNet(uint32_t task) : HandNet(task, 500, 8, 8, 2) {
    stage.vecInputs[0] = {.u32Height = 4, .u32Width = 4};
    stage.vecOutputs[0] = {.u32Height = 4, .u32Width = 4, .u32Channels = 2, .bNormalized = 1};
    AddSecond(4, 2);
    second.seen_bytes = 16;
  }
  // Coarse person probability 1 on the centre 2 x 2 block, else 0.
  void CentreBlock() {
    std::vector<float> out(32, 0.0f);
    for (int i = 0; i < 16; ++i) out[i] = 1.0f;
    for (const int i : {5, 6, 9, 10}) out[i] = 0.0f, out[16 + i] = 1.0f;
    stage.values = {out};
  }
};

TEST(Refinement, RefinesTheSubjectsRegionWithTheSecondNetwork) {
  const std::vector<uint8_t> input(8 * 8 * 3, 100);
  std::vector<uint8_t> mask(64, 0xEE);
  // The coarse network finds nothing: the mask is zero and the second network is not run.
  TwoStageNet empty(9);
  empty.stage.values = {std::vector<float>(32, 0.0f)};
  for (int i = 0; i < 16; ++i) empty.stage.values[0][i] = 1.0f;
  ASSERT_EQ(MurvelNet_RunRefine(&empty.net, input.data(), mask.data()), 0);
  EXPECT_EQ(mask, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(empty.second.runs, 0);

  // A centre block: its sure part erodes away, its band dilates over the whole coarse image, so
  // the trimap is 127 everywhere, the region is the whole image and every pixel takes the
  // refined value, trunc(255 x 0.5).
  TwoStageNet found(9);
  found.CentreBlock();
  found.second.values = {std::vector<float>(16, 0.5f)};
  ASSERT_EQ(MurvelNet_RunRefine(&found.net, input.data(), mask.data()), 0);
  EXPECT_EQ(found.second.runs, 1);
  EXPECT_EQ(found.second.seen, std::vector<uint8_t>(16, 127));  // the trimap comes first
  EXPECT_EQ(mask, std::vector<uint8_t>(64, 127));

  // Task type 11 with no listed rectangle keeps the coarse probability, resized.
  TwoStageNet listed(11);
  listed.CentreBlock();
  listed.second.values = {std::vector<float>(16, 0.5f)};
  ASSERT_EQ(MurvelNet_RunRefine(&listed.net, input.data(), mask.data()), 0);
  std::vector<uint8_t> coarse(16, 0), want(64), work(18 * 8);
  for (const int i : {5, 6, 9, 10}) coarse[i] = 255;
  ASSERT_EQ(MurvelImg_ResizeGrayBilinear(work.data(), 18 * 8, coarse.data(), 4, 4, 4, want.data(),
                                         8, 8, 8),
            0);
  EXPECT_EQ(mask, want);

  // A failed network run is reported, with an empty mask.
  found.stage.status = 7;
  EXPECT_EQ(MurvelNet_RunRefine(&found.net, input.data(), mask.data()), 7);
  EXPECT_EQ(mask, std::vector<uint8_t>(64, 0));
  found.net.u32TaskType = 12;
  EXPECT_EQ(MurvelNet_RunRefine(&found.net, input.data(), mask.data()), 2);
}

TEST(Refinement, BlendsTheTrimapWithTheSecondOutput) {
  HandNet hand(14, 500, 4, 4, 2);
  hand.stage.vecInputs[0] = {.u32Height = 4, .u32Width = 4};
  hand.stage.u32OutputCount = 2;
  hand.stage.vecOutputs.resize(2);
  const std::vector<uint8_t> input(4 * 4 * 3, 60);
  std::vector<uint8_t> mask(16);
  // Sure everywhere (channel 0 wins by far): 255.
  std::vector<float> pair(32, 0.0f), single(16);
  for (int i = 0; i < 16; ++i) pair[i] = 20.0f, single[i] = static_cast<float>(i - 8) / 2;
  hand.stage.values = {pair, single};
  ASSERT_EQ(MurvelNet_RunRefine(&hand.net, input.data(), mask.data()), 0);
  EXPECT_EQ(mask, std::vector<uint8_t>(16, 255));
  // One undecided pixel erodes the sure part away: the band is unknown, the sigmoid decides.
  hand.stage.values[0][5] = 0.0f;
  ASSERT_EQ(MurvelNet_RunRefine(&hand.net, input.data(), mask.data()), 0);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(mask[i], static_cast<uint8_t>(255.0 / (std::exp(-single[i]) + 1.0f))) << i;
  // Background everywhere: 0.
  for (int i = 0; i < 16; ++i) hand.stage.values[0][i] = -20.0f;
  ASSERT_EQ(MurvelNet_RunRefine(&hand.net, input.data(), mask.data()), 0);
  EXPECT_EQ(mask, std::vector<uint8_t>(16, 0));
}

}  // namespace
