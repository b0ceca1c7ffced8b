// Frame intake: the handle's copies of the caller's records and the engine's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/frame_intake.h"
#include "platform/fastrpc.h"

namespace dl::test {
namespace {

using iface::CopyRawInfo;

// Feeds raw records, image descriptors and face lists through the intake conversions and checks
// the fields that come out. Some tests call a conversion directly, starting from PlausibleRawInfo
// and changing just the fields under test; others add frames to an opened handle and look at its
// stored input record. What the engine receives is read from the interface log, which KeepLine
// collects in g_log. Where a buffer's origin matters, rpcmem_to_fd tells shared memory from
// ordinary memory by returning -1 for the latter.
TEST(Intake, BlackLevelDefaultsByDepth) {
  // For 10, 12 and 14 bits the default is 2 to the power of depth minus 4: 64, 256 and 1024. The
  // 16-bit and gray formats do not follow this and stay at 0.
  const std::pair<uint32_t, int32_t> cases[] = {{PIXD_PAF_RAW10_RGGB, 64},
                                                {PIXD_PAF_RAW12_BGGR, 256},
                                                {PIXD_PAF_RAW14_GBRG, 1024},
                                                {PIXD_PAF_RAW16_RGGB, 0},
                                                {PIXD_PAF_GRAY, 0}};
  for (const auto& [format, black] : cases) {
    // Static, so the slots keep the previous case's values; CopyRawInfo has to overwrite slot 0
    // for each format.
    static ORV_DL_RAWINFO slots[ORV_DL_MAX_FRAMES];
    ORV_DL_RAWINFO src = PlausibleRawInfo();
    // One channel with a level of its own must come through as 77 beside defaulted neighbours: the
    // default is applied channel by channel, not to the whole record.
    src.lBlackLevel[1] = 77;
    ASSERT_EQ(CopyRawInfo(slots, &src, 0, 1, format), 0);
    EXPECT_EQ(slots[0].lBlackLevel[0], black) << format;
    EXPECT_EQ(slots[0].lBlackLevel[1], 77);
    EXPECT_EQ(slots[0].lBlackLevel[3], black);
  }
}

TEST(Intake, TotalGainIsTheProductOrSlotZeros) {
  static ORV_DL_RAWINFO slots[ORV_DL_MAX_FRAMES];
  ORV_DL_RAWINFO src = PlausibleRawInfo();
  src.fSensorGain = 2.0f;
  src.fISPGain = 1.5f;
  // Must be dropped in favour of the product, 2.0 * 1.5 = 3.0.
  src.fTotalGain = 99.0f;
  ASSERT_EQ(CopyRawInfo(slots, &src, 0, 4, PIXD_PAF_RAW10_RGGB), 0);
  EXPECT_EQ(slots[0].fTotalGain, 3.0f);
  // The product is now 0, so slot 3 takes over the 3.0 that the first call left in slot 0. This
  // works only because slot 0 was filled before.
  src.fSensorGain = 0.0f;
  ASSERT_EQ(CopyRawInfo(slots, &src, 3, 4, PIXD_PAF_RAW10_RGGB), 0);
  EXPECT_EQ(slots[3].fTotalGain, 3.0f);
}

TEST(Intake, ColourMatrixFallsBackWhenUnusable) {
  for (const auto& [first, own] : {std::pair{0.05f, false}, std::pair{0.0f, false},
                                   std::pair{-1.2f, true}, std::pair{1.7f, true}}) {
    static ORV_DL_RAWINFO slots[ORV_DL_MAX_FRAMES];
    ORV_DL_RAWINFO src = PlausibleRawInfo();
    // The first coefficient decides for the whole matrix: 0.05 and 0 cause the built-in one to be
    // used, -1.2 does not, so a negative sign alone is no reason to replace it. Element 4 shows
    // that the rest follows.
    src.ccm[0] = first;
    src.ccm[4] = 0.5f;
    ASSERT_EQ(CopyRawInfo(slots, &src, 0, 1, PIXD_PAF_RAW10_RGGB), 0);
    // Exact comparison is fine here, as 1.6328125 and 1.3828125 are multiples of 1/128 and have
    // exact float values.
    EXPECT_EQ(slots[0].ccm[0], own ? first : 1.6328125f) << first;
    EXPECT_EQ(slots[0].ccm[4], own ? 0.5f : 1.3828125f);
  }
}

TEST(Intake, RecordPicksWhiteBalanceByPatternAndTruncatesExposure) {
  // Gains (1, 2, 3, 4) in raster order: red, green and blue sit where each pattern puts them.
  const float expected[4][3] = {{1, 2, 4}, {2, 1, 3}, {3, 4, 2}, {4, 3, 1}};
  // For pattern 1, for example, {2, 1, 3} is expected: red from raster position 1, green from 0
  // and blue from 2.
  for (int bayer = 0; bayer < 4; ++bayer) {
    ORV_DL_RAWINFO raw = PlausibleRawInfo();
    for (int k = 0; k < 4; ++k) raw.fWbGains[k] = static_cast<float>(k + 1);
    Plane p(16, 16, 0, 1);
    // Relies on the four 12-bit formats having consecutive values that start at RGGB, in the order
    // of the bayer index.
    const uint32_t format = PIXD_PAF_RAW12_RGGB + static_cast<uint32_t>(bayer);
    const PixdOffscreen d = p.Descriptor(format);
    ODL_RAWImage r{};
    ASSERT_EQ(iface::ORV_DL_RAWINFO_2_ODL_RAWImage(&d, -1, 9, format, &raw, &r), 0);
    EXPECT_EQ(r.depth, 12);
    EXPECT_EQ(r.bayer, bayer);
    EXPECT_EQ(r.ev, -1.0f);
    EXPECT_EQ(r.fd, 9);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.fWbGains[c], expected[bayer][c]) << bayer << c;
  }
}

// The interface log's lines, kept by a host log function.
std::vector<std::string> g_log;
// Formats at once, because the variadic arguments are gone when the call returns. vsnprintf cuts a
// line at 2047 characters instead of writing past the buffer.
int32_t KeepLine(int32_t, const char*, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_log.emplace_back(text);
  return 0;
}

TEST(Intake, ExposureValuesReachTheEngineTruncated) {
  // The caller's exposure values as the engine's records list them: truncated toward zero.
  const std::pair<float, const char*> frames[] = {{-1.5f, "ev = -1.000000"},
                                                  {0.7f, "ev = 0.000000"},
                                                  {-2.0f, "ev = -2.000000"},
                                                  {-0.5f, "ev = 0.000000"}};
  Capture c(4);
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(ORV_DL_PreProcess(c.handle), 0);
  for (int i = 0; i < 4; ++i) {
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = c.camera_state;
    in.nCurIndex = i;
    in.ImgNum = 4;
    in.InputImages[0] = c.planes[i].Descriptor(c.format);
    in.InputImagesEV[0] = frames[i].first;
    ASSERT_EQ(ORV_DL_AddOneInputInfo(c.handle, &c.raw[i], &in), 0);
  }
  g_log.clear();
  // Logging starts only after the frames are in, so g_log holds lines of the processing call and
  // none of the set-up.
  ORV_DL_SetLogLevel(2, KeepLine);
  (void)c.Process();
  // Switched off ahead of the assertions, which can leave the test early, so that no later test
  // logs through KeepLine.
  ORV_DL_SetLogLevel(0, nullptr);
  for (int i = 0; i < 4; ++i) {
    const std::string head = "Alg_Log::Run::Input[" + std::to_string(i) + "]# sensorGain";
    const auto line = std::find_if(g_log.begin(), g_log.end(),
                                   [&](const std::string& l) { return l.find(head) == 0; });
    ASSERT_NE(line, g_log.end()) << i;
    // For -0.5 the text has to be 0.000000 without a sign; truncation that stayed in floating
    // point would give -0.000000 and not match.
    EXPECT_NE(line->find(frames[i].second), std::string::npos) << *line;
  }
}

TEST(Intake, FacesAreCutToFourAndNegativeCountsToNone) {
  OrvRect rects[6];
  for (int k = 0; k < 6; ++k) rects[k] = {k, k, k + 10, k + 10};
  for (const auto& [count, kept] : {std::pair{6, 4}, std::pair{2, 2}, std::pair{-3, 0}}) {
    const ORV_DL_FACEINFO src{count, rects, 2};
    // Both arrays have room for exactly four entries, so a conversion that kept a fifth face would
    // write past them.
    OrvRect dst_rects[4] = {};
    int32_t orientations[4] = {};
    ODL_FACEINFO dst{0, dst_rects, orientations};
    iface::ConvertFaceInfo(&src, &dst);
    EXPECT_EQ(dst.lFaceNum, kept) << count;
    for (int k = 0; k < kept; ++k) {
      EXPECT_EQ(dst_rects[k].right, k + 10);
      // The source has one orientation for the whole list, and each kept face gets a copy of it.
      EXPECT_EQ(orientations[k], 2);
    }
  }
}

TEST(Intake, SharedBufferGetsItsDescriptorLookedUp) {
  Capture c(1);
  ASSERT_EQ(c.Open(), 0);
  void* shared = rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 2 * c.width * c.height);
  ASSERT_NE(shared, nullptr);
  ORV_DL_INPUTINFO in{};
  in.i32CameraState = 2;
  in.ImgNum = 1;
  in.InputImages[0] = c.planes[0].Descriptor(c.format);
  // The plane is exchanged for the shared buffer without passing a file descriptor along, so the
  // handle has to look it up itself. The pitch changes too: rows of 2 * width bytes without
  // padding, which is what the allocation holds.
  in.InputImages[0].ppu8Plane[0] = static_cast<uint8_t*>(shared);
  in.InputImages[0].pi32Pitch[0] = 2 * c.width;
  ASSERT_EQ(ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in), 0);
  EXPECT_EQ(c.handle->m_pDLInputInfo->i32InputFd[0], rpcmem_to_fd(shared));
  EXPECT_GE(rpcmem_to_fd(shared), 0);
  // Closed before the buffer is freed, so the handle never holds a pointer to freed memory.
  ORV_DL_Uninit(&c.handle);
  rpcmem_free(shared);
}

TEST(Intake, CopyModeCopiesTheFrameAndReplacesAReaddedSlot) {
  ScopedProperty hard_copy(kHardCopy, "1");
  Capture c(1);
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.Add(0), 0);
  // A reference into the handle's record, so it shows the second add without being fetched again,
  // while `first` keeps the old address.
  const PixdOffscreen& slot = c.handle->m_pDLInputInfo->InputImages[0];
  uint8_t* first = slot.ppu8Plane[0];
  EXPECT_NE(first, c.planes[0].Descriptor(c.format).ppu8Plane[0]);
  EXPECT_GE(rpcmem_to_fd(first), 0);
  c.planes[0] = Plane(c.width, c.height, Capture::kPad, 42);
  ASSERT_EQ(c.Add(0), 0);
  // The first copy is gone: freed, or its address reused by the second.
  EXPECT_TRUE(slot.ppu8Plane[0] == first || rpcmem_to_fd(first) == -1);
  // Covers the whole sample vector, so the copy has to keep the caller's layout byte for byte.
  EXPECT_EQ(
      std::memcmp(slot.ppu8Plane[0], c.planes[0].samples.data(), c.planes[0].samples.size() * 2),
      0);
}

}  // namespace
}  // namespace dl::test
