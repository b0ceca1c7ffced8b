// The tensor processor's stand-in: checked context blobs, concurrent workers and the clock.
#include <gtest/gtest.h>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/htp_context_blob.h"
#include "devices/htp_lanes.h"
#include "devices/htp_status.h"
#include "devices/htp_tile_planes.h"
#include "engine_net.h"
#include "orvnn/core/net.h"
#include "orvnn/cpu/cpu_backend.h"
#include "platform/orvanta_htp.h"
#include "tools/model_writer/graph_file.h"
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

// A small U of the denoiser's kinds of layer: padded 3 x 3 convolutions of stride 1 and 2 with
// and without a slope, transposed convolutions with and without a slope (u1 with an odd channel
// count, so that the last channel has no pair and the last slice is short), sums with and
// without a separate slope. Random weights.
constexpr const char* kSmallU =
    "input input - 4 - - none - -\n"
    "conv e0 input 16 3 1 leaky_relu:0.1 0 592\n"
    "conv d1 e0 24 3 2 leaky_relu:0.1 592 3480\n"
    "conv m1 d1 24 3 1 leaky_relu:0.1 4072 5208\n"
    "deconv u0 m1 16 2 2 none 9280 1552\n"
    "add s0 u0,e0 16 - - leaky_relu:0.1 - -\n"
    "conv out s0 4 3 1 none 10832 580\n"
    "add o1 out,input 4 - - none - -\n"
    "deconv u1 m1 17 2 2 leaky_relu:0.1 11412 1649\n"
    "conv v1 u1 4 3 1 none 13061 616\n"
    "add output o1,v1 4 - - leaky_relu:0.1 - -\n"
    "output result output 4 - - none - -\n";
constexpr size_t kSmallUWeights = 13677;
constexpr uint32_t kUHeight = 136, kUWidth = 72;  // rows no multiple of a slice

orvnn::writer::ModelBlobs SmallU(uint32_t height = kUHeight, uint32_t width = kUWidth) {
  return RandomGraphBlobs(kSmallU, kSmallUWeights, 7, height, width);
}

TEST(HtpLanes, CountFollowsTheAllowedCores) {
  const uint32_t cases[][3] = {{1, 3, 1}, {6, 3, 2}, {8, 3, 3}, {15, 3, 5}, {64, 3, kMaxHtpLanes}};
  for (const auto& c : cases) EXPECT_EQ(HtpLanesFor(c[0], c[1]), c[2]) << c[0];
}

// Three callers at once on one pool: every call of each Run runs once, and a helper lane never
// runs two calls at the same time (each lane owns one scratch).
TEST(HtpLanes, CallersShareTheHelpersOneCallALane) {
  LanePool pool(5);
  std::vector<std::atomic<int>> busy(pool.lanes());
  std::atomic<int> overlaps{0}, helped{0};
  std::vector<int> wrong(3, -1);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 3; ++caller) {
    callers.emplace_back([&, caller] {
      int bad = 0;
      for (uint32_t run = 0; run < 300; ++run) {
        const uint32_t count = 1 + (run * 7 + static_cast<uint32_t>(caller) * 5) % 23;
        std::vector<std::atomic<int>> hits(count);
        pool.Run(count, [&](uint32_t index, uint32_t lane) {
          if (lane != 0 && busy[lane].exchange(1) != 0) ++overlaps;
          if (lane != 0) ++helped;
          hits[index].fetch_add(1);
          for (int k = 0; k < 4; ++k) std::this_thread::yield();
          if (lane != 0) busy[lane].store(0);
        });
        for (const auto& h : hits) bad += h.load() != 1;
      }
      wrong[static_cast<size_t>(caller)] = bad;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(3, 0));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(helped.load(), 0);
}

QuenloHtpTensor UTile(std::vector<uint16_t>& data, uint32_t height, uint32_t width) {
  QuenloHtpTensor t{};
  t.height = height;
  t.width = width;
  t.channels = kChannels;
  t.element_bytes = 2;
  t.data_bytes = height * width * kChannels * 2;
  t.data = data.data();
  return t;
}

// Binds float planes of one batch item, kChannels x kUHeight x kUWidth, as the input and output.
void BindFloatPlanes(orvnn::OrvNN_Handle net, float* in, float* out) {
  BindPlanes(net, kChannels, kUHeight, kUWidth, in, out);
}

// Each layer spread over lanes gives the same sums on any lane count; those are the operators'
// own, bit for bit, but for the 2x2 stride-2 transposed convolutions, which run on the tensor
// processor's own kernel in another order and agree within the rounding of their sums.
TEST(HtpLanes, SplitForwardIsTheSameOnAnyLaneCountAndTheEnginesBut2x2Upsampling) {
  auto blobs = SmallU();
  std::vector<uint64_t> structure;
  orvnn::OrvNN_Handle net = EngineNet(blobs, structure);
  ASSERT_NE(net, nullptr);
  const size_t n = size_t{kChannels} * kUHeight * kUWidth;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> sample(0.0f, 1.0f);
  std::vector<float> in(n), expected(n, -1.0f), one(n), out(n);
  for (float& v : in) v = sample(rng);
  BindFloatPlanes(net, in.data(), expected.data());
  ASSERT_EQ(orvnn::OrvNN_Forward(net, nullptr), orvnn::kNnOk);
  orvnn::OrvNN_SetOutputBuffer(net, 0, one.data());
  {
    LanePool pool(1);
    ASSERT_EQ(ForwardOnLanes(net, pool), orvnn::kNnOk);
  }
  float scale = 1.0f, worst = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    scale = std::max(scale, std::abs(expected[i]));
    worst = std::max(worst, std::abs(one[i] - expected[i]));
  }
  EXPECT_LE(worst, 1e-5f * scale);
  orvnn::OrvNN_SetOutputBuffer(net, 0, out.data());
  for (uint32_t lanes : {2u, 3u, 5u}) {
    LanePool pool(lanes);
    std::fill(out.begin(), out.end(), -1.0f);
    ASSERT_EQ(ForwardOnLanes(net, pool), orvnn::kNnOk) << lanes;
    EXPECT_EQ(std::memcmp(out.data(), one.data(), n * sizeof(float)), 0) << lanes;
  }
  EXPECT_EQ(ForwardOnLanes(nullptr, *std::make_unique<LanePool>(1)), orvnn::kNnNotReady);
  EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);
}

// Three workers at once, each with four lanes, give every tile the single-lane result.
TEST(HtpGraph, WorkersOnLanesAgreeWithOneLane) {
  auto blobs = SmallU();
  const auto blob = WrapHtpContext(blobs.structure, blobs.weights, kChannels, kBlobBytes);
  ASSERT_EQ(blob.size(), kBlobBytes);
  OrvHtpContext single = nullptr, wide = nullptr;
  HtpSetLaneCount(1);
  ASSERT_EQ(Orv_HTP_Context_Create(&single, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  HtpSetLaneCount(4);
  ASSERT_EQ(Orv_HTP_Context_Create(&wide, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  HtpSetLaneCount(0);
  const auto tile = [](std::vector<uint16_t>& data) { return UTile(data, kUHeight, kUWidth); };
  std::vector<int> mismatches(3, -1);
  std::vector<std::thread> workers;
  for (uint32_t worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&, worker] {
      std::mt19937 rng(worker + 11);
      std::vector<uint16_t> in(size_t{kUHeight} * kUWidth * kChannels), a(in.size()), b(in.size());
      int bad = 0;
      for (int run = 0; run < 3; ++run) {
        for (auto& v : in) v = static_cast<uint16_t>(rng());
        QuenloHtpTensor ti = tile(in), ta = tile(a), tb = tile(b);
        bad += Orv_HTP_Graph_Execute(single, &ti, 1, &ta, 1, worker, 3) != kHtpOk;
        bad += Orv_HTP_Graph_Execute(wide, &ti, 1, &tb, 1, worker, 3) != kHtpOk;
        bad += a != b;
      }
      mismatches[worker] = bad;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
  EXPECT_EQ(Orv_HTP_Context_Free(&single, 3), kHtpOk);
  EXPECT_EQ(Orv_HTP_Context_Free(&wide, 3), kHtpOk);
}

// A worker that finishes while no other runs gives its work pages back; the next tile, on the
// pages faulted in afresh, gets what the first got, and what the engine's own forward gives up
// to the rounding of the Winograd layers (at most one code either way).
TEST(HtpGraph, TilesAfterTheWorkIsGivenBackAreUnchanged) {
  auto blobs = SmallU();
  const auto blob = WrapHtpContext(blobs.structure, blobs.weights, kChannels, kBlobBytes);
  OrvHtpContext ctx = nullptr;
  HtpSetLaneCount(4);
  ASSERT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  HtpSetLaneCount(0);
  const size_t plane = size_t{kUHeight} * kUWidth, n = plane * kChannels;
  std::mt19937 rng(5);
  std::vector<uint16_t> in(n), first(n), second(n), expected(n);
  for (auto& v : in) v = static_cast<uint16_t>(rng());

  // The engine's forward on the same samples, read and written as the stand-in's tiles are:
  // interleaved 16-bit samples over 65535, outputs held to [0, 1] and rounded.
  std::vector<uint64_t> structure;
  orvnn::OrvNN_Handle net = EngineNet(blobs, structure);
  ASSERT_NE(net, nullptr);
  std::vector<float> planes_in(n), planes_out(n);
  for (size_t p = 0; p < plane; ++p) {
    for (uint32_t k = 0; k < kChannels; ++k)
      planes_in[k * plane + p] = in[p * kChannels + k] / 65535.0f;
  }
  BindFloatPlanes(net, planes_in.data(), planes_out.data());
  ASSERT_EQ(orvnn::OrvNN_Forward(net, nullptr), orvnn::kNnOk);
  for (size_t p = 0; p < plane; ++p) {
    for (uint32_t k = 0; k < kChannels; ++k) {
      const float v = std::clamp(planes_out[k * plane + p], 0.0f, 1.0f) * 65535.0f;
      expected[p * kChannels + k] = static_cast<uint16_t>(std::lround(v));
    }
  }
  EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);

  for (uint32_t worker : {0u, 2u}) {
    QuenloHtpTensor ti = UTile(in, kUHeight, kUWidth), t1 = UTile(first, kUHeight, kUWidth),
                    t2 = UTile(second, kUHeight, kUWidth);
    ASSERT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &t1, 1, worker, 3), kHtpOk);
    ASSERT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &t2, 1, worker, 3), kHtpOk);
    EXPECT_EQ(std::memcmp(first.data(), second.data(), n * 2), 0) << worker;
    int worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(first[i] - expected[i]));
    EXPECT_LE(worst, 1) << worker;
  }
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);
}

// A sanitizer's shadow of the touched pages and its own bookkeeping stay resident and count in
// the figure.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kShadowedMemory = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kShadowedMemory = true;
#else
constexpr bool kShadowedMemory = false;
#endif
#else
constexpr bool kShadowedMemory = false;
#endif

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// The work memory that a tile touches leaves the resident set when the tile's worker is done.
TEST(HtpGraph, AnIdleContextHoldsNoWorkPages) {
  if (ResidentBytes() < 0) GTEST_SKIP() << "no resident-set figure on this system";
  if (kShadowedMemory) GTEST_SKIP() << "the sanitizer's shadow memory is in the resident set";
  constexpr uint32_t kSideOfBig = 512;
  auto blobs = SmallU(kSideOfBig, kSideOfBig);
  std::vector<uint64_t> structure;
  orvnn::OrvNN_Handle net = EngineNet(blobs, structure);
  ASSERT_NE(net, nullptr);
  const int64_t work = net->header.work_size;
  EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);
  ASSERT_GT(work, 8 << 20);

  const auto blob = WrapHtpContext(blobs.structure, blobs.weights, kChannels, kBlobBytes);
  std::vector<uint16_t> in(size_t{kSideOfBig} * kSideOfBig * kChannels, 30000), out(in.size());
  QuenloHtpTensor ti = UTile(in, kSideOfBig, kSideOfBig), to = UTile(out, kSideOfBig, kSideOfBig);
  // A tile on a context of its own first, so that what the process keeps once (code run for the
  // first time, which an emulator translates and holds, the allocator's arenas) is resident
  // before the figure is taken.
  OrvHtpContext ctx = nullptr;
  ASSERT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  ASSERT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &to, 1, 1, 3), kHtpOk);
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);
  ASSERT_EQ(Orv_HTP_Context_Create(&ctx, 0, blob.data(), kBlobBytes, 3), kHtpOk);
  const int64_t before = ResidentBytes();
  ASSERT_EQ(Orv_HTP_Graph_Execute(ctx, &ti, 1, &to, 1, 1, 3), kHtpOk);
  const int64_t after = ResidentBytes();
  // Held, the tile's pages would add about the whole work size.
  EXPECT_LT(after - before, work / 4) << "work " << work;
  EXPECT_EQ(Orv_HTP_Context_Free(&ctx, 3), kHtpOk);
}

#if defined(MADV_HUGEPAGE)
// Large pages are asked for only where the block was wholly resident: a large page that a pass
// touched in part still comes back one small page at a time, so the resident set does not grow.
TEST(HtpLanes, LargePagesOnlyWhereTheBlockWasWhollyResident) {
  constexpr size_t kLarge = size_t{2} << 20;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped =
      mmap(nullptr, 4 * kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* at = static_cast<uint8_t*>(mapped);
  uint8_t* large = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(at) + kLarge - 1) &
                                              ~uintptr_t{kLarge - 1});
  // A whole large page, then half of the next.
  std::memset(large, 1, kLarge + kLarge / 2);
  PreferLargePagesWhereResident(at, 4 * kLarge);
  ReleasePages(at, 4 * kLarge);
  large[kLarge] = 2;  // one byte in the half-touched one
  std::vector<unsigned char> resident(kLarge / page);
  ASSERT_EQ(mincore(large + kLarge, kLarge, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            1);
  EXPECT_EQ(large[0], 0);  // given back, read as zeros
  EXPECT_EQ(munmap(mapped, 4 * kLarge), 0);
}
#endif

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

// The tile conversions against plain loops, over position ranges that start and end off any
// vector width, for the interleaved four channels and for another count; the values held to the
// scale include NaN, infinities, ties and the floats just below them.
TEST(HtpTilePlanes, ConversionsMatchPlainLoops) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {std::nanf(""),
                                      -inf,
                                      inf,
                                      -0.0f,
                                      0.0f,
                                      -1.0f,
                                      1.0f,
                                      1.0000001f,
                                      0.99999994f,
                                      0.5f / 65535.0f,
                                      std::nextafter(0.5f / 65535.0f, 0.0f),
                                      32767.5f / 65535.0f,
                                      std::nextafter(0.5f, 0.0f),
                                      1e-30f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> around(-0.1f, 1.1f);
  for (const uint32_t channels : {4u, 3u}) {
    for (const auto& [p0, p1] : {std::pair<size_t, size_t>{0, 1}, {3, 3}, {5, 68}, {1, 197}}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << p0 << " .. " << p1);
      const size_t plane = 211;
      std::vector<uint16_t> tile(plane * channels), from(tile.size(), 7);
      for (auto& v : tile) v = static_cast<uint16_t>(rng());
      tile[0] = 0, tile[1] = 65535;
      std::vector<float> planes(plane * channels, -5.0f), expected = planes;
      TileToPlanes(tile.data(), channels, plane, p0, p1, planes.data());
      for (size_t p = p0; p < p1; ++p) {
        for (uint32_t k = 0; k < channels; ++k)
          expected[k * plane + p] = static_cast<float>(tile[p * channels + k]) / 65535.0f;
      }
      EXPECT_EQ(std::memcmp(planes.data(), expected.data(), planes.size() * sizeof(float)), 0);

      for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = i < special.size() * 3 ? special[i % special.size()] : around(rng);
      std::vector<uint16_t> want = from;
      PlanesToTile(planes.data(), channels, plane, p0, p1, from.data());
      for (size_t p = p0; p < p1; ++p) {
        for (uint32_t k = 0; k < channels; ++k) {
          const float x = planes[k * plane + p];
          const float held = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
          want[p * channels + k] =
              static_cast<uint16_t>(std::lround(static_cast<double>(held * 65535.0f)));
        }
      }
      EXPECT_EQ(from, want);
    }
  }
}

}  // namespace
}  // namespace dl::devices
