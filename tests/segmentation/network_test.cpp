// The built-in networks through both libraries on the GPU backend, against what the training
// framework computed for the committed fixtures: the portrait masks of models 96 and 958 within
// 2 levels, the scene labels in all four orientations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvnn/core/ocl_accessors.h"
#include "orvnn/gpu/gpu_backend.h"
#include "segmentation/holvane.h"
#include "segmentation/murvel_net.h"
#include "segmentation/oseg.h"
#include "segmentation/scene_net.h"
#include "support/png.h"

namespace {

struct Picture {
  std::vector<uint8_t> bytes;
  int width = 0, height = 0;
};

// A failed read is recorded but doesn't stop the caller, as a function returning a value can't use
// ASSERT; the caller goes on with the Picture as it then stands.
Picture Fixture(const std::string& name, int channels) {
  Picture p;
  EXPECT_TRUE(dl::test::ReadPng(std::string(DUSKLITE_FIXTURES_DIR) + "/" + name, channels, &p.bytes,
                                &p.width, &p.height))
      << name;
  return p;
}

// Takes its argument by value, so the caller's picture keeps its red-first order for later use.
std::vector<uint8_t> SwapRedBlue(std::vector<uint8_t> rgb) {
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  return rgb;
}

class SegmentationNetworkTest : public ::testing::Test {
 protected:
  // The backend must be installed before the OpenCL init. A skip here keeps the test body from
  // running.
  void SetUp() override {
    orvnn::gpu::GpuBackendInstall();
    if (orvnn::OrvNN_OclInit() != 0) GTEST_SKIP() << "no OpenCL device";
  }
  // GoogleTest calls this even after SetUp has skipped, so the result is dropped.
  void TearDown() override { (void)orvnn::OrvNN_OclUninit(); }
};

TEST_F(SegmentationNetworkTest, PortraitMasksMatchTheTrainingFramework) {
  struct Case {
    int32_t model;
    uint32_t side;
    const char* input;
    const char* mask;
  };
  for (const Case& m :
       {Case{kOsegPortraitModel, 512, "portrait_input.png", "portrait_mask.png"},
        Case{958, 640, "portrait_compact_input.png", "portrait_compact_mask.png"}}) {
    SCOPED_TRACE(m.model);
    const Picture input = Fixture(m.input, 3);
    const Picture want = Fixture(m.mask, 1);
    ASSERT_EQ(input.width, static_cast<int>(m.side));
    MurvelNet* net = nullptr;
    ASSERT_EQ(OSEG_Init(nullptr, m.model, &net), 0);
    uint32_t w = 0, h = 0, c = 0;
    ASSERT_EQ(OSEG_GetInfo(net, &w, &h, &c), 0);
    EXPECT_EQ(w, m.side);
    EXPECT_EQ(h, m.side);
    EXPECT_EQ(c, 2u);
    const std::vector<uint8_t> bgr = SwapRedBlue(input.bytes);
    // The fill of 0xAA (170) shows up pixels the call leaves unwritten: where the fixture holds 0
    // they would be off by 170, far past the 2 levels allowed.
    std::vector<uint8_t> mask(size_t{w} * h, 0xAA);
    ASSERT_EQ(OSEG_Process(net, bgr.data(), mask.data()), 0);
    int worst = 0;
    // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and counts as 2
    // rather than wrapping round.
    for (size_t i = 0; i < mask.size(); ++i)
      worst = std::max(worst, std::abs(mask[i] - want.bytes[i]));
    EXPECT_LE(worst, 2);
    OSEG_Uninit(&net);
    EXPECT_EQ(net, nullptr);
  }
}

TEST_F(SegmentationNetworkTest, SceneLabelsMatchTheTrainingFrameworkInEveryOrientation) {
  const Picture frame = Fixture("scene_frame.png", 3);
  std::vector<uint8_t> bgr = SwapRedBlue(frame.bytes);
  PixdOffscreen src{};
  src.u32PixelArrayFormat = 0x201;
  src.i32Width = frame.width;
  src.i32Height = frame.height;
  src.ppu8Plane[0] = bgr.data();
  src.pi32Pitch[0] = 3 * frame.width;
  // Rows of the result are padded to a multiple of 4 bytes: a width of 5 gives (5 + 3) / 4 * 4 =
  // 8.
  const int pitch = (frame.width + 3) / 4 * 4;
  std::vector<uint8_t> out(size_t(pitch) * frame.height);
  HolvaneHandle* h = nullptr;
  ASSERT_EQ(HOLVANE_Init(nullptr, &h), 0);
  // One handle serves all four angles, so a run must not depend on the angle before it. dst starts
  // zeroed each time, so its pitch has to come from the call.
  for (const uint16_t angle : {0, 90, 180, 270}) {
    SCOPED_TRACE(angle);
    const Picture want = Fixture("scene_labels_" + std::to_string(angle) + ".png", 1);
    PixdOffscreen dst{};
    dst.ppu8Plane[0] = out.data();
    ASSERT_EQ(HOLVANE_Process(h, &src, &angle, &dst), 0);
    // The fixtures are compared with the mask the handle holds at network size, not with the
    // rescaled copy in dst.
    const uint8_t* got = h->pMaskNet->ppu8Plane[0];
    size_t same = 0, sky = 0;
    for (size_t i = 0; i < size_t(kHolvanePlane); ++i) {
      same += got[i] == want.bytes[i];
      sky += got[i] == kSkyLabel;
    }
    // One label in a hundred may differ. The sky count is checked apart, since a scene with little
    // sky could reach 99 percent with no sky found at all.
    EXPECT_GE(same, size_t(kHolvanePlane) * 99 / 100);
    EXPECT_GT(sky, 0u);
    EXPECT_EQ(dst.pi32Pitch[0], pitch);
  }
  EXPECT_EQ(HOLVANE_Uninit(h), 0);
}

}  // namespace

namespace {

// Two scene handles at once, each with its own arena: interleaved runs on two frames give what
// each gives alone; an odd-sized frame scales back to its own width.
TEST_F(SegmentationNetworkTest, TwoSceneHandlesDoNotShareTheirNetwork) {
  const Picture frame = Fixture("scene_frame.png", 3);
  std::vector<uint8_t> bgr = SwapRedBlue(frame.bytes);
  std::vector<uint8_t> dark(bgr.size());
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = static_cast<uint8_t>(bgr[i] / 4);
  // The row pitch stays that of the full frame whatever w and h are, so a smaller size crops the
  // picture at the right and bottom. The record points into bytes without copying them.
  auto record = [&](std::vector<uint8_t>& bytes, int w, int h) {
    PixdOffscreen r{};
    r.u32PixelArrayFormat = 0x201;
    r.i32Width = w;
    r.i32Height = h;
    r.ppu8Plane[0] = bytes.data();
    r.pi32Pitch[0] = 3 * frame.width;
    return r;
  };
  HolvaneHandle* a = nullptr;
  HolvaneHandle* b = nullptr;
  ASSERT_EQ(HOLVANE_Init(nullptr, &a), 0);
  ASSERT_EQ(HOLVANE_Init(nullptr, &b), 0);
  const int w = frame.width - 3, h = frame.height - 1;  // odd width, odd height
  const int pitch = (w + 3) / 4 * 4;
  PixdOffscreen fa = record(bgr, w, h), fb = record(dark, w, h);
  // All four buffers start as zeros, so padding past the width compares equal even if a call never
  // writes it.
  std::vector<uint8_t> alone_a(size_t(pitch) * h), alone_b(alone_a.size()), ma(alone_a.size()),
      mb(alone_a.size());
  const uint16_t angle = 270;
  // An ASSERT in here leaves only the lambda; the test itself goes on to the next run.
  auto run = [&](HolvaneHandle* handle, PixdOffscreen* f, std::vector<uint8_t>& out) {
    PixdOffscreen dst{};
    dst.ppu8Plane[0] = out.data();
    ASSERT_EQ(HOLVANE_Process(handle, f, &angle, &dst), 0);
    EXPECT_EQ(dst.pi32Pitch[0], pitch);
  };
  run(a, &fa, alone_a);
  run(a, &fb, alone_b);
  // Handle a repeats its first frame after a different one, so anything kept from the run between
  // would show in ma.
  run(a, &fa, ma);
  run(b, &fb, mb);
  EXPECT_EQ(ma, alone_a);
  EXPECT_EQ(mb, alone_b);
  // If both frames gave the same labels, the two equalities above would prove nothing.
  EXPECT_NE(alone_a, alone_b);
  EXPECT_EQ(HOLVANE_Uninit(a), 0);
  // Handle b has to work on after a is gone, which would fail if a's release took something b
  // still uses.
  run(b, &fa, mb);
  EXPECT_EQ(mb, alone_a);
  EXPECT_EQ(HOLVANE_Uninit(b), 0);
}

}  // namespace
