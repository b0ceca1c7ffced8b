// The processing call: bypass, the engine path, and every bad burst and output record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "capture_fixture.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/process_rules.h"

namespace dl::test {
namespace {

TEST(Bypass, ReturnsFrameTwoByteForByteInBothCopyModes) {
  for (const char* copy_mode : {"0", "1"}) {
    SCOPED_TRACE(copy_mode);
    ScopedProperty bypass(kBypass, "A");
    ScopedProperty hard_copy(kHardCopy, copy_mode);
    Capture c(4);
    // The output's pitch differs from the frames'.
    c.output = Plane(c.width, c.height, 24, 7);
    ASSERT_EQ(c.Ready(), 0);
    ASSERT_EQ(c.Process(), 0);
    EXPECT_EQ(c.output.Area(), c.planes[2].Area());
    EXPECT_EQ(c.rect.left, 0);
    EXPECT_EQ(c.rect.top, 0);
    EXPECT_EQ(c.rect.right, c.width);
    EXPECT_EQ(c.rect.bottom, c.height);
  }
}

TEST(Bypass, RefusesAnOutputThatCannotHoldTheFrame) {
  ScopedProperty bypass(kBypass, "A");
  Capture c;
  c.output = Plane(c.width - 2, c.height, 0, 7);
  ASSERT_EQ(c.Ready(), 0);
  EXPECT_EQ(c.Process(), 2);
}

// Frames of one exposure give the reference alone, a single-frame result.
TEST(Process, EnginePathReturnsItsStatusAndRectangle) {
  for (const char* copy_mode : {"0", "1"}) {
    SCOPED_TRACE(copy_mode);
    ScopedProperty hard_copy(kHardCopy, copy_mode);
    Capture c;
    c.output = Plane(c.width, c.height, 24, 7);
    ASSERT_EQ(c.Ready(), 0);
    EXPECT_EQ(c.Process(), 10003);
    const std::vector<uint16_t> out = c.output.Area();
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](uint16_t v) { return v != 0; }));
    EXPECT_EQ(c.rect.right, c.width);
    EXPECT_EQ(c.rect.bottom, c.height);
    // The bytes between each row's samples and its pitch are the host's.
    const Plane untouched(c.width, c.height, 24, 7);
    for (int y = 0; y < c.height; ++y)
      for (int x = c.width; x < c.output.pitch_samples; ++x) {
        const size_t k = static_cast<size_t>(y) * c.output.pitch_samples + x;
        ASSERT_EQ(c.output.samples[k], untouched.samples[k]) << x << "," << y;
      }
  }
}

// Found by the fuzzer: in copy mode a frame that claims more rows than the handle's size was
// copied by its claim, past the host's buffer.
TEST(Process, CopyModeTakesOnlyFramesOfTheHandlesSize) {
  ScopedProperty hard_copy(kHardCopy, "1");
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  for (const auto& [rows, pitch] : {std::pair{c.height * 100, 0}, std::pair{c.height, -1}}) {
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = c.camera_state;
    in.ImgNum = 3;
    in.InputImages[0] = c.planes[0].Descriptor(c.format);
    in.InputImages[0].i32Height = rows;
    in.InputImages[0].pi32Pitch[0] += pitch;
    EXPECT_EQ(ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in), 2);
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Run or refused by the checks of the burst, the output or the preview values, a call in copy
// mode ends without the frame copies.
TEST(Process, CopyModeReleasesItsCopiesSoFramesAreAddedAgain) {
  struct Call {
    const char* what;
    std::function<int64_t(Capture&)> make;
    int64_t status;
  };
  const Call calls[] = {
      {"run", [](Capture& c) { return c.Process(); }, 10003},
      {"output too small",
       [](Capture& c) {
         const Plane good = c.output;
         c.output = Plane(c.width, c.height - 8, 0, 1);
         const int64_t status = c.Process();
         c.output = good;
         return status;
       },
       2},
      {"frame value refused",
       [](Capture& c) {
         c.evs[1] = kNaN;
         const int64_t added = c.Add(1);
         c.evs[1] = 0.0f;
         return added != 0 ? added : c.Process();
       },
       2},
      {"preview value refused",
       [](Capture& c) {
         c.result.ImgNum = 1;
         c.result.InputImages[0] = c.output.Descriptor(c.format);
         return ORV_DL_Process(c.handle, nullptr, &c.result, nullptr, 0, &c.rect, nullptr, nullptr,
                               0, 0, kNaN, 0.0f);
       },
       2},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    ScopedProperty hard_copy(kHardCopy, "1");
    Capture c;
    ASSERT_EQ(c.Ready(), 0);
    EXPECT_EQ(call.make(c), call.status);
    for (const PixdOffscreen& slot : c.handle->m_pDLInputInfo->InputImages)
      EXPECT_EQ(slot.ppu8Plane[0], nullptr);
    EXPECT_EQ(c.Process(), 2);  // the copies are gone
    ASSERT_EQ(c.AddAll(), 0);
    EXPECT_EQ(c.Process(), 10003);
  }
}

struct BadBurst {
  const char* what;
  std::function<void(Capture&)> spoil;  // after the frames are added
  int64_t status;
};

// Each case spoils one thing of a valid burst; none may reach a pixel.
const BadBurst kBadBursts[] = {
    {"slot never added",
     [](Capture& c) {
       c.planes.emplace_back(c.width, c.height, 0, 5);
       c.raw.push_back(PlausibleRawInfo());
       c.planes.emplace_back(c.width, c.height, 0, 6);
       c.raw.push_back(PlausibleRawInfo());
       c.Add(4);  // index 3 stays empty
     },
     2},
    {"frame of another size",
     [](Capture& c) {
       c.planes[1] = Plane(c.width, c.height - 2, 0, 5);
       c.Add(1);
     },
     2},
    {"frame of another format",
     [](Capture& c) {
       c.format = PIXD_PAF_RAW12_GRBG;
       c.Add(1);
       c.format = PIXD_PAF_RAW10_GRBG;
     },
     2},
    {"pitch below two bytes a sample",
     [](Capture& c) {
       c.planes[1].pitch_samples = c.width - 1;
       c.Add(1);
     },
     2},
    {"odd pitch",
     [](Capture& c) {
       c.planes[2].pitch_samples = c.width + 1;
       ORV_DL_INPUTINFO in{};
       in.i32CameraState = c.camera_state;
       in.nCurIndex = 2;
       in.ImgNum = 3;
       in.InputImages[0] = c.planes[2].Descriptor(c.format);
       in.InputImages[0].pi32Pitch[0] -= 1;
       ORV_DL_AddOneInputInfo(c.handle, &c.raw[2], &in);
     },
     2},
    {"output too small", [](Capture& c) { c.output = Plane(c.width, c.height - 8, 0, 1); }, 2},
    {"zero shutter",
     [](Capture& c) {
       c.raw[1].fShutter = 0;
       c.Add(1);
     },
     2},
    {"gain not a number",
     [](Capture& c) {
       c.raw[2].fISPGain = kNaN;
       c.Add(2);
     },
     2},
    {"negative white balance",
     [](Capture& c) {
       c.raw[0].fWbGains[3] = -1;
       c.Add(0);
     },
     2},
    {"infinite shutter",
     [](Capture& c) {
       c.raw[0].fShutter = std::numeric_limits<float>::infinity();
       c.Add(0);
     },
     2},
    {"black at white",
     [](Capture& c) {
       c.raw[1].lBlackLevel[2] = 1023;
       c.Add(1);
     },
     2},
    {"exposure value not a number",
     [](Capture& c) {
       c.evs[1] = kNaN;
       c.Add(1);
     },
     2},
    {"infinite exposure value",
     [](Capture& c) {
       c.evs[0] = -std::numeric_limits<float>::infinity();
       c.Add(0);
     },
     2},
    {"exposure value beyond an integer",
     [](Capture& c) {
       c.evs[2] = 3e9f;
       c.Add(2);
     },
     2},
    {"sensor gain of 1e30",
     [](Capture& c) {
       c.raw[2].fSensorGain = 1e30f;
       c.Add(2);
     },
     2},
    {"ISP gain of 1e30",
     [](Capture& c) {
       c.raw[1].fISPGain = 1e30f;
       c.Add(1);
     },
     2},
    {"negative lux index",
     [](Capture& c) {
       c.raw[1].lLuxIndex = std::numeric_limits<int32_t>::min();
       c.Add(1);
     },
     2},
    {"infinite lens-shading gain",
     [](Capture& c) {
       c.raw[2].fLensShadingTable[1][5] = std::numeric_limits<float>::infinity();
       c.Add(2);
     },
     2},
    {"negative black level",
     [](Capture& c) {
       c.raw[1].lBlackLevel[0] = std::numeric_limits<int32_t>::min();
       c.Add(1);
     },
     2},
    {"a burst of one frame",
     [](Capture& c) {
       c.planes.erase(c.planes.begin() + 1, c.planes.end());
       c.raw.resize(1);
       c.Add(0);
     },
     10002},
};

TEST(Process, BadBurstsAreRefusedBeforeAnyPixelChanges) {
  for (const BadBurst& bad : kBadBursts) {
    SCOPED_TRACE(bad.what);
    Capture c;
    ASSERT_EQ(c.Ready(), 0);
    bad.spoil(c);
    std::vector<std::vector<uint16_t>> before;
    for (const Plane& p : c.planes) before.push_back(p.Area());
    const std::vector<uint16_t> output_before = c.output.Area();
    EXPECT_EQ(c.Process(), bad.status);
    for (size_t i = 0; i < c.planes.size(); ++i) EXPECT_EQ(c.planes[i].Area(), before[i]);
    EXPECT_EQ(c.output.Area(), output_before);
  }
}

// A second capture on one handle that leaves an index out must not reach the first capture's
// buffer in that slot, which the host has freed by then.
TEST(Process, SecondCaptureUsesOnlyFramesAddedForIt) {
  for (const char* bypass : {"0", "A"}) {
    for (const char* copy_mode : {"0", "1"}) {
      SCOPED_TRACE(testing::Message() << "bypass " << bypass << " copy " << copy_mode);
      ScopedProperty b(kBypass, bypass);
      ScopedProperty hard_copy(kHardCopy, copy_mode);
      const int64_t done = bypass[0] == 'A' ? 0 : 10003;
      Capture c;
      ASSERT_EQ(c.Ready(), 0);
      ASSERT_EQ(c.Process(), done);
      for (int i = 0; i < 3; ++i) c.planes[i] = Plane(c.width, c.height, Capture::kPad, 40 + i);
      ASSERT_EQ(c.Add(0), 0);
      ASSERT_EQ(c.Add(1), 0);
      const std::vector<uint16_t> before = c.output.samples;
      EXPECT_EQ(c.Process(), 2);
      EXPECT_EQ(c.output.samples, before);
      // In copy mode the refused call took the copies of 0 and 1 with it.
      if (copy_mode[0] == '1' && bypass[0] == '0') {
        ASSERT_EQ(c.Add(0), 0);
        ASSERT_EQ(c.Add(1), 0);
      }
      ASSERT_EQ(c.Add(2), 0);
      EXPECT_EQ(c.Process(), done);
      if (done == 0) {
        EXPECT_EQ(c.output.Area(), c.planes[2].Area());
      }
    }
  }
}

TEST(Process, PreviewValuesOutsideTheirRangeAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> cases[] = {{kNaN, 0.0f},  {inf, 0.0f},  {-1.0f, 0.0f},
                                           {1e30f, 0.0f}, {1.0f, kNaN}, {1.0f, inf}};
  for (const auto& [adrc, motion] : cases) {
    SCOPED_TRACE(testing::Message() << adrc << " " << motion);
    Capture c;
    ASSERT_EQ(c.Ready(), 0);
    c.result.ImgNum = 1;
    c.result.InputImages[0] = c.output.Descriptor(c.format);
    const std::vector<uint16_t> before = c.output.samples;
    EXPECT_EQ(ORV_DL_Process(c.handle, nullptr, &c.result, nullptr, 0, &c.rect, nullptr, nullptr, 0,
                             0, adrc, motion),
              2);
    EXPECT_EQ(c.output.samples, before);
  }
}

// Faces outside the frame, inverted, at the integer extremes or a thousand of them give the
// picture that no faces give.
TEST(Process, FacesAreClippedToTheFrame) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  std::vector<OrvRect> faces(1000, OrvRect{kMin, kMin, kMax, kMax});
  faces[1] = {300, 10, 200, 50};
  faces[2] = {kMax, kMax, kMin, kMin};
  faces[3] = {-50, -50, -10, -10};
  for (const bool with_faces : {false, true}) {
    SCOPED_TRACE(with_faces);
    Capture c;
    ASSERT_EQ(c.Ready(), 0);
    c.result.ImgNum = 1;
    c.result.InputImages[0] = c.output.Descriptor(c.format);
    const ORV_DL_FACEINFO info{static_cast<int32_t>(faces.size()), faces.data(), 1};
    EXPECT_EQ(ORV_DL_Process(c.handle, with_faces ? &info : nullptr, &c.result, nullptr, 0, &c.rect,
                             nullptr, nullptr, 0, 0, 1.0f, 0.0f),
              10003);
  }
}

TEST(Process, SensorGainZeroTakesSlotZerosGainProduct) {
  Capture c(4);
  c.raw[3].fSensorGain = 0;
  ASSERT_EQ(c.Ready(), 0);
  // The record's total gain is slot 0's, but its exposure (shutter x sensor gain x ISP gain)
  // is zero, which the engine refuses.
  EXPECT_EQ(c.Process(), 10002);
}

TEST(Process, OutputRecordCountsOutsideOneToTwenty) {
  for (int32_t count : {0, 21}) {
    for (const char* bypass : {"0", "A"}) {
      SCOPED_TRACE(testing::Message() << count << " bypass " << bypass);
      ScopedProperty b(kBypass, bypass);
      Capture c;
      ASSERT_EQ(c.Ready(), 0);
      c.result.InputImages[0] = c.output.Descriptor(c.format);
      c.result.ImgNum = count;
      EXPECT_EQ(ORV_DL_Process(c.handle, nullptr, &c.result, nullptr, 0, &c.rect, nullptr, nullptr,
                               0, 0, 1.0f, 0.0f),
                2);
    }
  }
}

// Found by the fuzzer: the output record's further descriptors are registered too, and a
// leftover one overflowed the length.
TEST(Process, LeftoverOutputDescriptorsAreHarmless) {
  Capture c;
  ASSERT_EQ(c.Ready(), 0);
  c.result.ImgNum = 3;
  c.result.InputImages[0] = c.output.Descriptor(c.format);
  c.result.InputImages[1].i32Height = std::numeric_limits<int32_t>::max();
  c.result.InputImages[1].pi32Pitch[0] = 128;
  c.result.InputImages[1].ppu8Plane[0] = reinterpret_cast<uint8_t*>(&c.rect);
  c.result.InputImages[2].i32Height = -5;
  EXPECT_EQ(ORV_DL_Process(c.handle, nullptr, &c.result, nullptr, 0, &c.rect, nullptr, nullptr, 0,
                           0, 1.0f, 0.0f),
            10003);
}

TEST(ProcessRules, EngineStatusesReachTheCaller) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {2, 10002}, {3, 10003}, {14, 10014},
                                               {6, 6}, {4, 4},     {5, 5},     {-999, -999}};
  for (const auto& [engine, caller] : cases) EXPECT_EQ(iface::MapEngineStatus(engine), caller);
}

TEST(ProcessRules, SymmetricCropTakesTheLargerMargins) {
  OrvRect r{10, 20, 3980, 2990};
  iface::ResizeCropRect(&r, 4000, 3000);
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right, 3980);
  EXPECT_EQ(r.bottom, 2980);
}

TEST(ProcessRules, FixedBlackLevelsFollowTheLuxIndex) {
  for (const auto& [mode, lux, black] :
       {std::tuple{1853, 449, 1016}, std::tuple{1853, 450, 1020}, std::tuple{2001, 449, 64}}) {
    ODL_RAWImage r{};
    r.lLuxIndex = lux;
    for (int32_t& b : r.lBlackLevel) b = 64;
    iface::BlackLevelsForMode(mode, &r);
    for (int32_t b : r.lBlackLevel) EXPECT_EQ(b, black) << mode << " " << lux;
  }
}

TEST(ProcessRules, EmptyLensShadingTableBecomesUnitGains) {
  for (const auto& [first, empty] : {std::pair{0.05f, true}, std::pair{0.1f, false}}) {
    static float table[4][ORV_DL_LSC_CHANNEL_VALUES];
    for (auto& plane : table)
      for (float& v : plane) v = 1.25f;
    table[0][0] = first;
    dl::LscTable lsc{};
    iface::FillLscTable(1, table, &lsc, "empty");
    EXPECT_EQ(lsc.lsc_w, 17);
    EXPECT_EQ(lsc.lsc_h, 13);
    EXPECT_EQ(lsc.flscTable[0][0], empty ? 1.0f : first);
    EXPECT_EQ(lsc.flscTable[3][1023], empty ? 1.0f : 1.25f);
  }
}

}  // namespace
}  // namespace dl::test

namespace dl::test {
namespace {

// Frame index 2 gives the ISO for the effect tables and the lens-shading table.
TEST(Process, FrameTwoSetsIsoAndLensShading) {
  Capture c(4);
  c.raw[2].fSensorGain = 4.25f;  // ISO 850: the 2001 row below 1600 without faces
  c.raw[2].fISPGain = 2.0f;
  c.raw[2].bEnableLSC = 1;
  for (auto& plane : c.raw[2].fLensShadingTable)
    for (float& v : plane) v = 1.75f;
  c.raw[0].fSensorGain = 100.0f;  // would select another row
  ASSERT_EQ(c.Ready(), 0);
  ASSERT_EQ(c.Process(), 10003);
  const NyxelHDR_Param& p = c.handle->m_nxHDR_param;
  EXPECT_EQ(p.effect.lBrightness, 25);
  EXPECT_EQ(p.effect.lToneLength, 50);
  EXPECT_EQ(p.lsc_table.enable_lsc, 1);
  EXPECT_EQ(p.lsc_table.lsc_w, 17);
  EXPECT_EQ(p.lsc_table.lsc_h, 13);
  EXPECT_EQ(p.lsc_table.flscTable[3][220], 1.75f);
}

}  // namespace
}  // namespace dl::test

namespace dl::test {
namespace {

// A flat table of 1.5 over a 10-bit frame with the default black level of 64: every sample
// above black is shaded by 1.5 and stretched back to the full range, clipped at white.
TEST(CorrectImage, ShadesTheFrameInPlaceAboveItsBlackLevel) {
  Capture c(1);
  ASSERT_EQ(c.Open(), 0);
  ORV_DL_RAWINFO raw = PlausibleRawInfo();
  raw.fISPGain = 1.0f;
  raw.bEnableLSC = 1;
  for (auto& plane : raw.fLensShadingTable)
    for (float& v : plane) v = 1.5f;
  ORV_DL_INPUTINFO in{};
  in.InputImages[0] = c.planes[0].Descriptor(PIXD_PAF_RAW10_GRBG);
  const std::vector<uint16_t> before = c.planes[0].Area();
  ASSERT_EQ(ORV_DL_CorrectImage(c.handle, &raw, &in), 0);
  const std::vector<uint16_t> after = c.planes[0].Area();
  for (size_t k = 0; k < before.size(); ++k) {
    const double expected =
        std::clamp((before[k] - 64.0) * 1.5 * 1023.0 / (1023.0 - 64.0), 0.0, 1023.0);
    ASSERT_NEAR(after[k], expected, 2.0) << "sample " << k << " was " << before[k];
  }
}

// What the correction reads is checked as a capture checks it; the frame stays as it was.
TEST(CorrectImage, RefusesValuesOutsideTheirRange) {
  const std::function<void(ORV_DL_RAWINFO&, ORV_DL_INPUTINFO&)> spoils[] = {
      [](ORV_DL_RAWINFO& r, ORV_DL_INPUTINFO&) {
        r.lBlackLevel[2] = std::numeric_limits<int32_t>::min();
      },
      [](ORV_DL_RAWINFO& r, ORV_DL_INPUTINFO&) { r.fISPGain = kNaN; },
      [](ORV_DL_RAWINFO&, ORV_DL_INPUTINFO& in) { in.InputImagesEV[0] = kNaN; },
      [](ORV_DL_RAWINFO&, ORV_DL_INPUTINFO& in) { in.InputImagesEV[0] = 1e20f; },
      // Found by the fuzzer: the pitch check overflowed, and a frame that claims more rows than
      // the handle's size was read and written past its buffer.
      [](ORV_DL_RAWINFO&, ORV_DL_INPUTINFO& in) {
        in.InputImages[0].i32Width = std::numeric_limits<int32_t>::max();
      },
      [](ORV_DL_RAWINFO&, ORV_DL_INPUTINFO& in) { in.InputImages[0].i32Height *= 100; },
      // An odd pitch puts every other row's samples off their alignment.
      [](ORV_DL_RAWINFO&, ORV_DL_INPUTINFO& in) { in.InputImages[0].pi32Pitch[0] -= 1; },
  };
  for (const auto& spoil : spoils) {
    Capture c(1);
    ASSERT_EQ(c.Open(), 0);
    ORV_DL_RAWINFO raw = PlausibleRawInfo();
    ORV_DL_INPUTINFO in{};
    in.InputImages[0] = c.planes[0].Descriptor(PIXD_PAF_RAW10_GRBG);
    spoil(raw, in);
    const std::vector<uint16_t> before = c.planes[0].samples;
    EXPECT_EQ(ORV_DL_CorrectImage(c.handle, &raw, &in), 2);
    EXPECT_EQ(c.planes[0].samples, before);
  }
}

}  // namespace
}  // namespace dl::test
