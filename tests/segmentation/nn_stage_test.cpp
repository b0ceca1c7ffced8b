/*
 * Runs the network stage on the CPU backend with a network that copies input to output, so
 * whatever changes between the bytes given and the floats received is the stage's own conversion.
 * The helpers build the blobs and wrap them in a stage record; a test then constructs a stage from
 * it and calls Init, Run and Uninit in that order. The other tests cover refused blobs, the check
 * on model file names and the file loader, mostly through their return codes.
 */
#include "segmentation/nn_stage.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace {

using namespace orvnn;

// A network that hands its float input straight to its output.
writer::ModelBlobs PassThroughBlobs(uint32_t c, uint32_t h, uint32_t w) {
  // Installed here so that a test has a backend before it writes the model or starts a stage on
  // it.
  CpuBackendInstall();
  writer::Graph g;
  g.MarkOutput(g.AddInput({.c = c, .h = h, .w = w}));
  writer::ModelBlobs blobs;
  EXPECT_EQ(writer::WriteModel(g, {}, &blobs), kNnOk);
  return blobs;
}

MurvelTensorDesc Record(uint32_t c, uint32_t h, uint32_t w) {
  MurvelTensorDesc r;
  r.u32Channels = c, r.u32Height = h, r.u32Width = w;
  return r;
}

// The record borrows the blobs' memory, so blobs must outlive its use.
MurvelStageDesc Describe(const writer::ModelBlobs& blobs, const MurvelTensorDesc& in,
                         const MurvelTensorDesc& out) {
  MurvelStageDesc d;
  d.pStructBlob = blobs.structure.data();
  d.u32StructSize = static_cast<uint32_t>(blobs.structure.size());
  d.pWeightsBlob = blobs.weights.data();
  d.u32WeightsSize = static_cast<uint32_t>(blobs.weights.size());
  d.u32InputCount = d.u32OutputCount = 1;
  d.vecInputs = {in};
  d.vecOutputs = {out};
  return d;
}

TEST(NnStage, ConvertsInterleavedBytesAndLeavesTheStoredBlobAlone) {
  const uint32_t c = 3, h = 2, w = 5;
  const writer::ModelBlobs blobs = PassThroughBlobs(c, h, w);
  const std::vector<uint8_t> stored = blobs.structure;
  MurvelTensorDesc in = Record(c, h, w);
  // Each channel has its own mean and scale, so mixing up channels changes the result.
  const float mean[3] = {10, 20, 30}, scale[3] = {2, 4, 8};
  for (int k = 0; k < 3; ++k) in.af32Mean[k] = mean[k], in.af32Scale[k] = scale[k];
  MurvelNnStage stage(Describe(blobs, in, Record(c, h, w)), nullptr);
  ASSERT_EQ(stage.Init(), 0);
  EXPECT_EQ(blobs.structure, stored);  // the arena lives in the stage's copy

  std::vector<uint8_t> image(c * h * w);
  // The 30 bytes run from 0 to 203 without wrapping, so no two are alike and a misplaced one is
  // noticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(7 * i);
  // No expected value equals -1, so an element left unwritten fails the comparison.
  std::vector<float> out(c * h * w, -1.0f);
  uint8_t* inputs[] = {image.data()};
  float* outputs[] = {out.data()};
  ASSERT_EQ(stage.Run(inputs, outputs, 0, nullptr), 0);
  // Input is interleaved and output is in planes: pixel 1 of channel 2 is byte 5, value 35, and
  // lands at out[21] as (35 - 30) / 8 = 0.625.
  for (uint32_t ch = 0; ch < c; ++ch)
    for (uint32_t p = 0; p < h * w; ++p)
      EXPECT_FLOAT_EQ(out[ch * h * w + p], (image[p * c + ch] - mean[ch]) / scale[ch]);
  EXPECT_EQ(stage.Run(inputs, outputs, 2, nullptr), 2);  // no such layout
  EXPECT_EQ(stage.Uninit(), 0);
  // A second Uninit must be harmless and still return 0.
  EXPECT_EQ(stage.Uninit(), 0);
}

TEST(NnStage, RefusesMissingAndShortBlobs) {
  const writer::ModelBlobs blobs = PassThroughBlobs(1, 1, 4);
  MurvelStageDesc d = Describe(blobs, Record(1, 1, 4), Record(1, 1, 4));
  d.u32StructSize = OrvNN_GetModelHeaderSize() - 1;
  MurvelNnStage short_stage(d, nullptr);
  EXPECT_EQ(short_stage.Init(), kMurvelFileShort);
  EXPECT_EQ(short_stage.Uninit(), 0);
  // The structure size is still one byte short here, yet the null weights pointer is expected to
  // be reported, with 2.
  d.pWeightsBlob = nullptr;
  MurvelNnStage missing(d, nullptr);
  EXPECT_EQ(missing.Init(), 2);
}

TEST(NnStage, ModelNamesStayInsideTheirFolder) {
  char path[32];
  EXPECT_TRUE(Murvel_ModelPath("seg.bin", path, sizeof path));
  EXPECT_STREQ(path, "data/seg.bin");
  for (const char* name : {"", "..", ".", "../etc/passwd", "a/b", "a\\b", "/abs"})
    EXPECT_FALSE(Murvel_ModelPath(name, path, sizeof path)) << name;
  // In a 32-byte buffer, 5 + 26 characters and the terminator fit exactly; a name of 27 would need
  // 33.
  const std::string longest(32 - 6, 'x'), too_long(32 - 5, 'x');  // "data/" and the end
  EXPECT_TRUE(Murvel_ModelPath(longest.c_str(), path, sizeof path));
  EXPECT_FALSE(Murvel_ModelPath(too_long.c_str(), path, sizeof path));

  // A structure flagged as a file with an escaping name opens nothing.
  MurvelStageDesc d;
  d.pStructBlob = "../model.bin";
  d.pWeightsBlob = "weights.bin";
  // With these flags set, the two blob pointers are read as file names instead of data.
  d.bStructIsFile = d.bWeightsIsFile = 1;
  MurvelNnStage stage(d, nullptr);
  EXPECT_EQ(stage.Init(), kMurvelFileNotOpened);
}

TEST(NnStage, LoadFileZeroesPastTheEndAndReportsMissingFiles) {
  std::string pattern = ::testing::TempDir() + "segXXXXXX";
  // mkstemp writes the final name over the X's, so it needs the string's own writable buffer.
  char* name = pattern.data();
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::FILE* f = fdopen(fd, "wb");
  std::fputs("abc", f);
  std::fclose(f);
  void* block = nullptr;
  // A nonzero size asks for a block of that many bytes: the 3 from the file, then 5 zeros.
  uint32_t size = 8;
  ASSERT_EQ(Murvel_LoadFile(nullptr, name, &block, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(static_cast<char*>(block), 8), std::string("abc\0\0\0\0\0", 8));
  MMemFree(nullptr, block);
  // Zero asks for the whole file, and its length comes back in size.
  size = 0;
  ASSERT_EQ(Murvel_LoadFile(nullptr, name, &block, &size), 0);
  EXPECT_EQ(size, 3u);
  MMemFree(nullptr, block);
  std::remove(name);
  // size still holds 3 from the last load, so the 0 below shows that a failed open resets it.
  EXPECT_EQ(Murvel_LoadFile(nullptr, name, &block, &size), kMurvelFileNotOpened);
  EXPECT_EQ(size, 0u);
}

}  // namespace
