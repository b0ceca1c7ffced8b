#include "segmentation/output_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "segmentation/murvel_stage.h"

namespace {

// A net with one stage whose output records are given, and a W x H output.
struct DecodeNet {
  MurvelNet net;
  std::unique_ptr<MurvelStage> stage = std::make_unique<MurvelStage>();
  DecodeNet(int w, int h, std::vector<uint32_t> record_channels, bool normalized) {
    net.u32OutWidth = net.u32InWidth = w;
    net.u32OutHeight = net.u32InHeight = h;
    for (uint32_t c : record_channels) {
      MurvelTensorDesc r;
      r.u32Width = w, r.u32Height = h, r.u32Channels = c, r.bNormalized = normalized;
      stage->vecOutputs.push_back(r);
      net.u32OutChannels += c;
    }
    net.pStages.push_back(stage.get());
  }
};

TEST(OutputDecoding, PortraitMaskIsChannelOneTimes255) {
  DecodeNet d(4, 1, {2}, true);
  // Channel 0 is ignored; past-one and negative values are held, not wrapped.
  std::vector<float> work = {9, 9, 9, 9, 0.0f, 0.5f, 0.999f, 1.0f};
  std::vector<uint8_t> mask(4);
  ASSERT_EQ(MurvelDecode_ChannelPlanes(&d.net, work.data(), mask.data(), 0), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 127, 254, 255}));
  work = {0, 0, 0, 0, 1.5f, -0.5f, 2.0f, NAN};
  ASSERT_EQ(MurvelDecode_ChannelPlanes(&d.net, work.data(), mask.data(), 0), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{255, 0, 255, 0}));
  EXPECT_EQ(MurvelDecode_ChannelPlanes(&d.net, nullptr, mask.data(), 0), 2);
}

TEST(OutputDecoding, ChannelPlanesSkipOneChannel) {
  DecodeNet d(2, 1, {3}, true);
  const std::vector<float> work = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::vector<uint8_t> mask(4);
  std::vector<float> copy = work;
  ASSERT_EQ(MurvelDecode_ChannelPlanes(&d.net, copy.data(), mask.data(), 0), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{76, 102, 127, 153}));  // channels 1 then 2
  copy = work;
  ASSERT_EQ(MurvelDecode_ChannelPlanes(&d.net, copy.data(), mask.data(), 1), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{25, 51, 127, 153}));  // channels 0 then 2
}

TEST(OutputDecoding, SoftmaxWorkedByHand) {
  // Equal scores give 0.5 each; 100 against 0 gives 1 and 0 without overflow.
  DecodeNet d(2, 1, {2}, false);
  std::vector<float> work = {3, 100, 3, 0};
  std::vector<uint8_t> mask(2);
  ASSERT_EQ(MurvelDecode_ChannelPlanes(&d.net, work.data(), mask.data(), 0), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{127, 0}));
  EXPECT_FLOAT_EQ(work[1], 1.0f);

  std::vector<float> three = {1, 1, 1};  // one pixel, three channels
  ASSERT_EQ(MurvelAct_Softmax(nullptr, three.data(), 1, 1, 3), 0);
  for (float v : three) EXPECT_FLOAT_EQ(v, 1.0f / 3);

  // Ties keep the lower channel.
  std::vector<float> tie = {2, 2};
  ASSERT_EQ(MurvelAct_SoftmaxWinner(nullptr, tie.data(), 1, 1, 2), 0);
  EXPECT_FLOAT_EQ(tie[0], 0.5f);
  EXPECT_FLOAT_EQ(tie[1], 0.0f);
}

TEST(OutputDecoding, SinglePlaneSigmoid) {
  DecodeNet d(4, 1, {1}, false);
  std::vector<float> work = {0.0f, -200.0f, 200.0f, 2.0f};
  std::vector<uint8_t> mask(4);
  ASSERT_EQ(MurvelDecode_SinglePlane(&d.net, work.data(), mask.data()), 0);
  // 255 / (1 + e^-2) = 224.6.
  EXPECT_EQ(mask, (std::vector<uint8_t>{127, 0, 255, 224}));
}

TEST(OutputDecoding, ShiftedPlanesRotateTheChannelOrder) {
  // Records of 2 and 3 channels, shift 1, position 0 skipped: channels 3, 4, 0, 1.
  DecodeNet d(1, 1, {2, 3}, true);
  std::vector<float> work = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<uint8_t> mask(4);
  ASSERT_EQ(MurvelDecode_ShiftedPlanes(&d.net, work.data(), mask.data(), 0, 1), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{76, 102, 0, 25}));
}

TEST(OutputDecoding, BoxedPlaneKeepsComponentsOfMainGuideComponents) {
  // 6 x 1: channel 1 holds two blobs, channel 3 a guide blob over the second one only.
  DecodeNet d(6, 1, {4}, true);
  std::vector<float> work(24, 0.0f);
  for (int i : {0, 1, 4, 5}) work[6 + i] = 0.9f;
  for (int i : {4, 5}) work[18 + i] = 0.8f;
  std::vector<uint8_t> mask(6);
  ASSERT_EQ(MurvelDecode_BoxedPlane(&d.net, work.data(), mask.data()), 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 0, 0, 229, 229}));
}

}  // namespace
