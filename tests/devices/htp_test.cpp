// The tensor processor's stand-in: checked context blobs, concurrent workers and the clock.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "devices/htp_context_blob.h"
#include "devices/htp_status.h"
#include "platform/orvanta_htp.h"
#include "tools/model_writer/model_writer.h"

namespace dl::devices {
namespace {

constexpr uint32_t kBlobBytes = 995768;
constexpr uint32_t kSide = 64, kChannels = 4;

std::vector<uint8_t> PassThroughBlob() {
  orvnn::writer::Graph g;
  g.MarkOutput(g.AddInput({.c = kChannels, .h = kSide, .w = kSide}));
  orvnn::writer::ModelBlobs blobs;
  EXPECT_EQ(orvnn::writer::WriteModel(g, {}, &blobs), orvnn::kNnOk);
  return WrapHtpContext(blobs.structure, blobs.weights, kChannels, kBlobBytes);
}

QuenloHtpTensor Tile(std::vector<uint16_t>& data) {
  QuenloHtpTensor t{};
  t.height = t.width = kSide;
  t.channels = kChannels;
  t.element_bytes = 2;
  t.data_bytes = kSide * kSide * kChannels * 2;
  t.data = data.data();
  return t;
}

TEST(HtpContextBlob, PaddedAndChecked) {
  const auto blob = PassThroughBlob();
  ASSERT_EQ(blob.size(), kBlobBytes);
  OrvHtpContext ctx = nullptr;
  ASSERT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);  // a freed context is null

  // A flipped byte of the network, a foreign tag, a short blob and no blob are refused.
  for (size_t at : {size_t{40}, size_t{0}}) {
    auto bad = blob;
    bad[at] ^= 0x5A;
    EXPECT_EQ(Orv_HTP_Context_Create(&ctx, 0, bad.data(), kBlobBytes, 3), kHtpBadBlob) << at;
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), 100, 3), kHtpBadBlob);
  EXPECT_EQ(Orv_HTP_Context_Create(&ctx, 0, nullptr, kBlobBytes, 3), kHtpBadBlob);
  EXPECT_TRUE(WrapHtpContext(std::vector<uint8_t>(kBlobBytes), {}, 4, kBlobBytes).empty());
}

TEST(HtpGraph, ThreeWorkersRunAtOnce) {
  const auto blob = PassThroughBlob();
  OrvHtpContext ctx = nullptr;
  ASSERT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  std::vector<std::thread> workers;
  std::vector<int> mismatches(3, -1);
  for (uint32_t worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&, worker] {
      std::mt19937 rng(worker);
      std::vector<uint16_t> in(kSide * kSide * kChannels), out(in.size());
      int bad = 0;
      for (int run = 0; run < 20; ++run) {
        for (auto& v : in) v = static_cast<uint16_t>(rng());
        QuenloHtpTensor ti = Tile(in), to = Tile(out);
        if (Orv_HTP_Graph_Execute(ctx, &ti, 1, &to, 1, worker, 3) != kHtpOk) ++bad;
        bad += in != out;
      }
      mismatches[worker] = bad;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));

  std::vector<uint16_t> in(kSide * kSide * kChannels), out(in.size());
  QuenloHtpTensor ti = Tile(in), to = Tile(out);
  EXPECT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &to, 1, 3, 3), kHtpBadArgument);  // no worker 3
  ti.channels = 3;
  EXPECT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &to, 1, 0, 3), kHtpBadArgument);
  EXPECT_EQ(Orv_HTP_Graph_Execute(nullptr, &to, 1, &to, 1, 0, 3), kHtpBadArgument);
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);
}

TEST(HtpClock, StopsWithoutStartsAreTolerated) {
  EXPECT_EQ(Orv_HTP_Rpcmem_Clock_Deinit(0), 0);
  EXPECT_EQ(Orv_HTP_Rpcmem_Clock_Init(0, 0, 0, 0), 0u);
  EXPECT_EQ(Orv_HTP_Rpcmem_Clock_Deinit(0), 0);
  EXPECT_EQ(Orv_HTP_Rpcmem_Clock_Deinit(0), 0);
}

}  // namespace
}  // namespace dl::devices
