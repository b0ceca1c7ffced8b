#include "platform/fastrpc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using dl::platform::kRemoteHandleNotOpen;

TEST(SharedBuffer, IsMemoryBehindItsDescriptor) {
  auto* buffer =
      static_cast<uint8_t*>(rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 8192));
  ASSERT_NE(buffer, nullptr);
  const int fd = rpcmem_to_fd(buffer);
  ASSERT_GE(fd, 0);
  // A second mapping of the descriptor, as the DSP side makes one, sees the same bytes.
  auto* other =
      static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(other, MAP_FAILED);
  std::memset(buffer, 0x3c, 8192);
  other[8191] = 7;
  EXPECT_EQ(other[100], 0x3c);
  EXPECT_EQ(buffer[8191], 7);
  munmap(other, 8192);

  remote_register_buf(buffer, 8192, fd);
  remote_register_buf(buffer, 8192, -1);
  rpcmem_free(buffer);
  EXPECT_EQ(rpcmem_to_fd(buffer), -1);
}

TEST(SharedBuffer, UnknownMemoryHasNoDescriptor) {
  int local = 0;
  EXPECT_EQ(rpcmem_to_fd(&local), -1);
  EXPECT_EQ(rpcmem_to_fd(nullptr), -1);
  EXPECT_EQ(rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 0), nullptr);
  EXPECT_EQ(rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, -4), nullptr);
  rpcmem_free(nullptr);
}

// Adds the input words into the one output word and counts the calls.
struct Adder {
  int calls = 0;
  static int Invoke(void* state, uint32_t scalars, remote_arg* args) {
    auto* adder = static_cast<Adder*>(state);
    ++adder->calls;
    if (REMOTE_SCALARS_METHOD(scalars) != 3 || REMOTE_SCALARS_OUTBUFS(scalars) != 1) return 99;
    const uint32_t inputs = REMOTE_SCALARS_INBUFS(scalars);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < inputs; ++i) sum += *static_cast<const uint32_t*>(args[i].buf.pv);
    *static_cast<uint32_t*>(args[inputs].buf.pv) = sum;
    return 0;
  }
};

TEST(RemoteHandle, RoutesInvokesToTheNamedServer) {
  static Adder adder;
  ASSERT_TRUE(dl::platform::RegisterRemoteServer({"adder_test", Adder::Invoke, &adder}));
  EXPECT_FALSE(dl::platform::RegisterRemoteServer({"adder_test", Adder::Invoke, nullptr}));

  remote_handle a = 0, b = 0;
  ASSERT_EQ(remote_handle_open("adder_test", &a), 0);
  ASSERT_EQ(remote_handle_open("adder_test", &b), 0);
  EXPECT_NE(a, b);
  uint32_t x = 5, y = 7, sum = 0;
  remote_arg args[3];
  args[0].buf = {&x, sizeof x};
  args[1].buf = {&y, sizeof y};
  args[2].buf = {&sum, sizeof sum};
  EXPECT_EQ(remote_handle_invoke(a, REMOTE_SCALARS_MAKE(3, 2, 1), args), 0);
  EXPECT_EQ(sum, 12u);
  EXPECT_EQ(remote_handle_invoke(b, REMOTE_SCALARS_MAKE(4, 2, 1), args), 99)
      << "the server's own result comes back";
  EXPECT_EQ(adder.calls, 2);

  EXPECT_EQ(remote_handle_close(a), 0);
  EXPECT_EQ(remote_handle_invoke(a, REMOTE_SCALARS_MAKE(3, 2, 1), args),
            dl::platform::kRemoteBadHandle);
  EXPECT_EQ(remote_handle_close(a), dl::platform::kRemoteBadHandle);
  EXPECT_EQ(remote_handle_invoke(b, REMOTE_SCALARS_MAKE(3, 2, 1), args), 0);
  EXPECT_EQ(remote_handle_close(b), 0);
  EXPECT_EQ(adder.calls, 3);
}

TEST(RemoteHandle, UnknownInterfaceDoesNotOpen) {
  remote_handle handle = 0;
  EXPECT_EQ(remote_handle_open("no_such_interface", &handle), dl::platform::kRemoteNoSuchInterface);
  EXPECT_NE(remote_handle_open(nullptr, &handle), 0);
  EXPECT_NE(remote_handle_open("adder_test", nullptr), 0);
}

int Succeed(void*, uint32_t, remote_arg*) { return 0; }

// Handles count up, so every handle opened during the race lies between two probes.
TEST(RemoteHandle, SharedHandleIsPublishedOnceAndLosersClose) {
  ASSERT_TRUE(dl::platform::RegisterRemoteServer({"shared_test", Succeed, nullptr}));
  remote_handle before = 0, after = 0;
  ASSERT_EQ(remote_handle_open("shared_test", &before), 0);
  remote_handle_close(before);

  std::atomic<remote_handle> slot{kRemoteHandleNotOpen};
  constexpr int kThreads = 8;
  std::vector<remote_handle> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { seen[t] = dl::platform::OpenShared(slot, "shared_test"); });
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(remote_handle_open("shared_test", &after), 0);
  remote_handle_close(after);

  const remote_handle published = slot.load();
  ASSERT_NE(published, kRemoteHandleNotOpen);
  for (remote_handle h : seen) EXPECT_EQ(h, published);
  int still_open = 0;
  for (remote_handle h = before + 1; h < after; ++h)
    still_open += remote_handle_invoke(h, 0, nullptr) == 0;
  EXPECT_EQ(still_open, 1);
}

TEST(RemoteHandle, FailedSharedOpenIsRetriedLater) {
  std::atomic<remote_handle> slot{kRemoteHandleNotOpen};
  EXPECT_EQ(dl::platform::OpenShared(slot, "late_test"), kRemoteHandleNotOpen);
  EXPECT_EQ(slot.load(), kRemoteHandleNotOpen);
  ASSERT_TRUE(dl::platform::RegisterRemoteServer({"late_test", Succeed, nullptr}));
  const remote_handle handle = dl::platform::OpenShared(slot, "late_test");
  EXPECT_NE(handle, kRemoteHandleNotOpen);
  EXPECT_EQ(remote_handle_invoke(handle, 0, nullptr), 0);
}

}  // namespace
