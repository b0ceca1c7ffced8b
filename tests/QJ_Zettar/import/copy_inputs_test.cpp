// The copy of a run record into the module's state, on records filled field by field with every
// reserved word zero, and without a GPU: the copy needs none.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "QJ_Zettar/import/mf_state.h"

namespace zettar {
namespace {

// The run record is shared with the caller field for field; where each field sits.
static_assert(offsetof(zettar_param, flags) == 8 && offsetof(zettar_param, black_level) == 28 &&
              offsetof(zettar_param, isNeedLSC) == 33 && offsetof(zettar_param, awb_gain) == 36 &&
              offsetof(zettar_param, sensorGain) == 48 && offsetof(zettar_param, count) == 88 &&
              offsetof(zettar_param, ref_index) == 92 && offsetof(zettar_param, lsc_width) == 100 &&
              offsetof(zettar_param, lsc_plane) == 112 && offsetof(zettar_param, input) == 160 &&
              offsetof(zettar_param, output) == 1440 && offsetof(zettar_param, rpc_fd) == 1520 &&
              offsetof(zettar_param, reserved8) == 1624 &&
              offsetof(zettar_param, fnCallback) == 1688 &&
              offsetof(zettar_param, userData) == 1696);

constexpr int kWidth = 8, kHeight = 4;

struct Poll {
  int calls = 0, first = -1, second = -1;
  int32_t answer = 0;
};

int32_t Answer(int32_t first, int32_t second, void* user_data) {
  auto* poll = static_cast<Poll*>(user_data);
  ++poll->calls, poll->first = first, poll->second = second;
  return poll->answer;
}

// A record of `count` frames, each in a plane of its own, with descriptors 100 + i.
struct Record {
  std::vector<std::vector<uint16_t>> planes;
  std::vector<uint16_t> output = std::vector<uint16_t>(kWidth * kHeight * 3);
  zettar_param p{};

  Record(int count, int reference, uint32_t format) : planes(count) {
    p.count = count, p.ref_index = reference;
    p.black_level = 64;
    p.awb_gain[0] = 1.5f, p.awb_gain[1] = 1.0f, p.awb_gain[2] = 2.25f;
    p.sensorGain = 3.0f, p.ispGain = 1.25f;
    for (int i = 0; i < count; ++i) {
      planes[i].assign(kWidth * kHeight, 0);
      p.input[i] = {
          format, kWidth, kHeight, {reinterpret_cast<uint8_t*>(planes[i].data())}, {kWidth * 2}};
    }
    p.output = {kZettarOutputFormat,
                kWidth,
                kHeight,
                {reinterpret_cast<uint8_t*>(output.data())},
                {kWidth * 6}};
    for (int i = 0; i <= kZettarMaxInputs; ++i) p.rpc_fd[i] = 100 + i;
  }
};

struct State : zettar_state {
  State() {
    width = kWidth, height = kHeight;
    std::fill(std::begin(rpc_fd), std::end(rpc_fd), -7);
  }
};

TEST(ZettarCopyInputs, TheLargestRunIsCopiedWhole) {
  Record r(kZettarMaxInputs, 13, PIXD_PAF_RAW12_GBRG);
  r.p.flags = 0x1fe;  // only the low byte is kept
  Poll poll;
  r.p.fnCallback = Answer, r.p.userData = &poll;
  State s;
  ASSERT_EQ(zettar_copy_inputs(&s, &r.p), kZettarOk);

  EXPECT_EQ(s.flags, 0xfe);
  EXPECT_EQ(s.count, kZettarMaxInputs);
  EXPECT_EQ(s.ref_index, 13);
  ASSERT_NE(s.inputs, nullptr);
  for (int i = 0; i < kZettarMaxInputs; ++i)
    EXPECT_EQ(s.inputs[i], reinterpret_cast<uint8_t*>(r.planes[i].data())) << i;
  EXPECT_EQ(s.output, reinterpret_cast<uint8_t*>(r.output.data()));
  // The output's descriptor is the last of the 21.
  for (int i = 0; i <= kZettarMaxInputs; ++i) EXPECT_EQ(s.rpc_fd[i], 100 + i) << i;

  // The metadata: pattern numbers are the module's own (GBRG is 3), green stands twice.
  EXPECT_EQ(s.meta.width, kWidth);
  EXPECT_EQ(s.meta.height, kHeight);
  EXPECT_EQ(s.meta.depth, 12);
  EXPECT_EQ(s.meta.patt, 3);
  EXPECT_EQ(s.meta.u32PixelArrayFormat, uint32_t{PIXD_PAF_RAW12_GBRG});
  EXPECT_EQ(s.meta.black_level, 64);
  EXPECT_EQ(s.meta.awb_gain, (std::array<float, 4>{1.5f, 1.0f, 1.0f, 2.25f}));
  EXPECT_EQ(s.meta.sensorGain, 3.0f);
  EXPECT_EQ(s.meta.ispGain, 1.25f);
  EXPECT_FALSE(s.meta.isNeedLSC);
  EXPECT_EQ(s.meta.lsc_width, 17);
  EXPECT_EQ(s.meta.lsc_height, 13);

  ASSERT_NE(s.cancel, nullptr);
  EXPECT_EQ(s.cancel->fnCallback, &Answer);
  EXPECT_EQ(s.cancel->userData, &poll);
  EXPECT_EQ(poll.calls, 0);  // the copy polls nobody
}

TEST(ZettarCopyInputs, OnlyTheRunsDescriptorsAndTheCallersCallbackAreTaken) {
  Record r(2, 1, PIXD_PAF_RAW10_RGGB);
  Poll poll;
  r.p.fnCallback = Answer, r.p.userData = &poll;
  State s;
  ASSERT_EQ(zettar_copy_inputs(&s, &r.p), kZettarOk);
  // Entries 0 and 1 for the frames, 2 for the output; the rest stays as it was.
  for (int i = 0; i <= kZettarMaxInputs; ++i) EXPECT_EQ(s.rpc_fd[i], i <= 2 ? 100 + i : -7) << i;

  // The poll hands the callback two zeros and the caller's data; only 6 cancels.
  for (const int32_t answer : {0, 1, 5, 7}) {
    poll.answer = answer;
    EXPECT_FALSE(zettar_check_cancel(*s.cancel)) << answer;
  }
  poll.answer = 6;
  EXPECT_TRUE(zettar_check_cancel(*s.cancel));
  EXPECT_EQ(poll.calls, 5);
  EXPECT_EQ(poll.first, 0);
  EXPECT_EQ(poll.second, 0);

  r.p.fnCallback = nullptr;
  ASSERT_EQ(zettar_copy_inputs(&s, &r.p), kZettarOk);
  EXPECT_FALSE(zettar_check_cancel(*s.cancel));
  EXPECT_EQ(poll.calls, 5);
}

TEST(ZettarCopyInputs, ALensShadingTableGivesItsSize) {
  Record r(1, 0, PIXD_PAF_RAW14_BGGR);
  std::vector<float> planes[4];
  for (int i = 0; i < 4; ++i) {
    planes[i].assign(32 * 32, 1.0f);
    r.p.lsc_plane[i] = planes[i].data();
  }
  r.p.isNeedLSC = 1;
  r.p.lsc_width = 32, r.p.lsc_height = 32;  // 1024 points, the most a plane holds
  State s;
  ASSERT_EQ(zettar_copy_inputs(&s, &r.p), kZettarOk);
  EXPECT_TRUE(s.meta.isNeedLSC);
  EXPECT_EQ(s.meta.lsc_width, 32);
  EXPECT_EQ(s.meta.lsc_height, 32);
  EXPECT_EQ(s.meta.depth, 14);
  EXPECT_EQ(s.meta.patt, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.meta.lsc_table[i], planes[i].data()) << i;

  // The next run of the same state without a table is back at the default size.
  r.p.isNeedLSC = 0;
  ASSERT_EQ(zettar_copy_inputs(&s, &r.p), kZettarOk);
  EXPECT_FALSE(s.meta.isNeedLSC);
  EXPECT_EQ(s.meta.lsc_width, 17);
  EXPECT_EQ(s.meta.lsc_height, 13);
  EXPECT_EQ(s.meta.lsc_table[0], nullptr);
}

TEST(ZettarCopyInputs, ACountOrReferenceOutOfRangeCopiesNoFrames) {
  struct Case {
    int count, reference;
  };
  for (const Case c : {Case{0, 0}, {kZettarMaxInputs + 1, 0}, {3, -1}, {3, 3}, {-2, 0}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", reference " << c.reference);
    Record r(3, 0, PIXD_PAF_RAW10_RGGB);
    r.p.count = c.count, r.p.ref_index = c.reference;
    r.p.flags = 2;
    State s;
    EXPECT_EQ(zettar_copy_inputs(&s, &r.p), kZettarBadArgument);
    EXPECT_EQ(s.flags, 2);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.inputs, nullptr);
    EXPECT_EQ(s.output, nullptr);
    EXPECT_EQ(s.rpc_fd[0], -7);
    EXPECT_EQ(s.cancel, nullptr);
  }
}

TEST(ZettarCopyInputs, FramesOfAnotherSizeAreRefusedWithoutACancelRecord) {
  Record r(2, 0, PIXD_PAF_RAW10_RGGB);
  r.p.input[1].i32Width = kWidth * 2;
  State s;
  EXPECT_EQ(zettar_copy_inputs(&s, &r.p), kZettarBadArgument);
  EXPECT_EQ(s.cancel, nullptr);
}

TEST(ZettarCopyInputsDeathTest, AnUnknownFormatEndsTheProcess) {
  Record r(1, 0, PIXD_PAF_RAW16_RGGB);
  State s;
  EXPECT_DEATH(zettar_copy_inputs(&s, &r.p), "unsupport PIXD_PAF_RAW type 3361");
}

}  // namespace
}  // namespace zettar
