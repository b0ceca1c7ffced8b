// Registers "kesp_1_1" as a recorder in front of the DSP stand-in: every message is kept as
// the bytes that were sent, and a test may replace the invoke's result or the status word of
// the next answers.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/kesp_stand_in.h"
#include "orvnn/dsp/kesp_1_1.h"

namespace orvnn::testing {

struct Sent {
  uint32_t scalars;
  std::vector<remote_buf> args;              // as passed
  std::vector<std::vector<uint8_t>> inputs;  // the input buffers' bytes at the call
  uint32_t Method() const { return REMOTE_SCALARS_METHOD(scalars); }
  uint32_t U32(uint32_t buffer, uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, inputs.at(buffer).data() + offset, 4);
    return v;
  }
  uint64_t U64(uint32_t buffer, uint32_t offset) const {
    uint64_t v;
    std::memcpy(&v, inputs.at(buffer).data() + offset, 8);
    return v;
  }
};

class Capture {
 public:
  static Capture& Get() {
    static Capture capture;
    static const bool registered =
        dl::platform::RegisterRemoteServer({kKespInterface, &Capture::Serve, &capture});
    EXPECT_TRUE(registered);
    return capture;
  }

  std::vector<Sent> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  // The next invoke returns `result` without reaching the stand-in.
  void FailNextInvoke(int result) { fail_invoke_ = result; }
  // The next answer of `method` carries `status` in its status word.
  void SetNextStatus(uint32_t method, uint32_t status) {
    status_method_ = method;
    status_ = status;
  }

 private:
  static int Serve(void* state, uint32_t scalars, remote_arg* args) {
    return static_cast<Capture*>(state)->Record(scalars, args);
  }

  int Record(uint32_t scalars, remote_arg* args) {
    const uint32_t ins = REMOTE_SCALARS_INBUFS(scalars);
    const uint32_t all = ins + REMOTE_SCALARS_OUTBUFS(scalars);
    Sent m{scalars, {}, {}};
    for (uint32_t k = 0; k < all; ++k) m.args.push_back(args[k].buf);
    for (uint32_t k = 0; k < ins; ++k) {
      const auto* p = static_cast<const uint8_t*>(args[k].buf.pv);
      m.inputs.emplace_back(p, p + (p == nullptr ? 0 : args[k].buf.nLen));
    }
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
    }
    if (fail_invoke_) return *std::exchange(fail_invoke_, std::nullopt);
    const dl::platform::RemoteServer stand_in = dl::devices::KespStandIn();
    const int result = stand_in.invoke(stand_in.state, scalars, args);
    const uint32_t method = REMOTE_SCALARS_METHOD(scalars);
    if (result == 0 && status_method_ == method && status_) {
      // The status word sits at byte 8 of method 1's answer and opens every other answer.
      auto* answer = static_cast<uint8_t*>(args[ins].buf.pv);
      const uint32_t status = *std::exchange(status_, std::nullopt);
      std::memcpy(answer + (method == kesp::kLoadNet ? 8 : 0), &status, 4);
    }
    return result;
  }

  std::mutex mutex_;
  std::vector<Sent> messages_;
  std::optional<int> fail_invoke_;
  uint32_t status_method_ = 0;
  std::optional<uint32_t> status_;
};

}  // namespace orvnn::testing
