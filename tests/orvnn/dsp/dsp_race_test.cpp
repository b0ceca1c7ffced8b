// The interface handle of kesp_1_1: without a DSP every call fails with 44 and writes nothing;
// first calls racing on a fresh process keep exactly one handle. Runs alone in its process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devices/kesp_stand_in.h"
#include "dsp_net.h"

namespace orvnn::testing {
namespace {

constexpr int kThreads = 8;

TEST(KespInterface, OpensOnceUnderRacingFirstCalls) {
  // No DSP yet: nothing is written, and a later call tries again.
  uint64_t net = 5;
  uint32_t status = 9;
  EXPECT_EQ(kesp_1_1_LoadNet(nullptr, 0, nullptr, 0, 0, &net, &status), kNnDspOpenFailed);
  EXPECT_EQ(kesp_1_1_UnloadNet(1, &status), kNnDspOpenFailed);
  EXPECT_EQ(net, 5u);
  EXPECT_EQ(status, 9u);
  EXPECT_EQ(kesp_1_1_Open(), dl::platform::kRemoteHandleNotOpen);

  dl::devices::InstallKespStandIn();
  DspBackendInstall();
  // Handles count up, so every handle opened in the race lies between two probes.
  remote_handle before = 0, after = 0;
  ASSERT_EQ(remote_handle_open(kKespInterface, &before), 0);
  ASSERT_EQ(remote_handle_close(before), 0);

  const writer::Graph g = QuantSum(2);
  std::vector<Blobs> blobs;
  for (int t = 0; t < kThreads; ++t) blobs.emplace_back(g, backend_type::kDsp);
  std::atomic<int> ready{0};
  std::vector<Status> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      OrvNN_Handle h = nullptr;
      Status s =
          OrvNN_CreateNet(&h, blobs[t].structure.data(), blobs[t].size, blobs[t].weights.data(),
                          blobs[t].WeightsSize(), nullptr, 0, nullptr);
      std::vector<uint8_t> a(30, static_cast<uint8_t>(t)), b(30, 40), out(30);
      if (s == kNnOk) {
        OrvNN_SetInputBuffer(h, 0, a.data());
        OrvNN_SetInputBuffer(h, 1, b.data());
        OrvNN_SetOutputBuffer(h, 0, out.data());
        s = OrvNN_Forward(h, nullptr);
        const Status destroyed = OrvNN_DestroyNet(h);
        if (s == kNnOk) s = destroyed;
      }
      results[t] = s;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], kNnOk) << t;

  ASSERT_EQ(remote_handle_open(kKespInterface, &after), 0);
  ASSERT_EQ(remote_handle_close(after), 0);
  const remote_handle kept = kesp_1_1_Open();
  EXPECT_GT(kept, before);
  EXPECT_LT(kept, after);
  int still_open = 0;
  for (remote_handle h = before + 1; h < after; ++h)
    still_open += remote_handle_invoke(h, 0, nullptr) != dl::platform::kRemoteBadHandle;
  EXPECT_EQ(still_open, 1);
}

}  // namespace
}  // namespace orvnn::testing
