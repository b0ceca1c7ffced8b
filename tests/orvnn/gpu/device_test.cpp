// Constant tensors get their device memory from the weights payload: one upload shared by views
// when the network has work memory, else one strided upload per tensor.
#include <cstring>
#include <vector>

#include "../core/test_arena.h"
#include "gpu_fixture.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/ocl_tensor.h"

namespace orvnn::gpu::test {
namespace {

// Weights 16 x 3 x 3 x 3 at the first payload byte, a 16-value bias 1792 bytes later (the first
// multiple of 128 after the weights' view); each view covers its channels padded to 4.
constexpr uint32_t kBiasOrigin = 1792;
constexpr uint32_t kBiasViewBytes = 16 * 4 * 4;

class ConstantMemoryTest : public GpuTest {
 protected:
  ConstantMemoryTest() : blob_(kWeightsPayloadStart + kBiasOrigin + kBiasViewBytes, 0) {
    NetArena* net = arena_.net();
    net->header.weights_base = blob_.data() - kWeightsBaseBias;
    net->header.weights_size = static_cast<uint32_t>(blob_.size());
    net->header.mem_env = 1;  // any record: the network has a memory environment
    weights_ = Constant({16, 3, 3, 3, 1}, kFirstConstantOffset, 1.0f);
    bias_ = Constant({1, 16, 1, 1, 1}, kFirstConstantOffset + kBiasOrigin, 100.0f);
  }

  uint32_t Constant(std::initializer_list<uint32_t> dims, uint32_t offset, float first) {
    const uint32_t t = arena_.Tensor(dims, 1);
    NetTensor* tensor = TensorOf(t);
    tensor->slot = offset;
    uint32_t n = 1;
    for (uint32_t d : dims) n *= d;
    for (uint32_t i = 0; i < n; ++i) {
      const float v = first + float(i);
      std::memcpy(blob_.data() - kWeightsBaseBias + offset + 4 * i, &v, 4);
    }
    return t;
  }
  NetTensor* TensorOf(uint32_t t) { return At<NetTensor>(arena_.net(), t); }

  // The tensor's values, read back through its device memory with its strides.
  std::vector<float> DeviceValues(uint32_t t, uint32_t w, uint32_t h, uint32_t c) {
    std::vector<float> out(size_t(w) * h * c);
    NetTensor* tensor = TensorOf(t);
    const size_t plane = OclTensorPlaneStride(tensor);
    EXPECT_EQ(OclDataDownloadStrided(4, w, h, 1, c, 1, TensorData(tensor),
                                     {OclTensorRowStride(tensor), plane, plane}, out.data(),
                                     {w, size_t(w) * h, size_t(w) * h}),
              1);
    return out;
  }
  void SetBias(uint32_t i, float v) {
    std::memcpy(blob_.data() - kWeightsBaseBias + kFirstConstantOffset + kBiasOrigin + 4 * i, &v,
                4);
  }

  testing::TestArena arena_;
  std::vector<uint8_t> blob_;
  std::vector<uint8_t> work_ = std::vector<uint8_t>(64, 0);
  uint32_t weights_ = 0, bias_ = 0;
};

std::vector<float> Ramp(size_t n, float first) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + float(i);
  return v;
}

TEST_F(ConstantMemoryTest, WithWorkMemoryTheWeightsAreUploadedOnceAndViewed) {
  NetArena* net = arena_.net();
  net->header.work_base = work_.data() - kWeightsBaseBias;
  net->header.work_size = static_cast<uint32_t>(work_.size());
  DeviceEnv* env = GpuDevGetEnv();
  ASSERT_EQ(GpuDevInitTensorMemory(env, net, weights_), kNnOk);
  SetBias(0, -7.0f);  // after the upload: the views keep what was uploaded
  ASSERT_EQ(GpuDevInitTensorMemory(env, net, bias_), kNnOk);
  EXPECT_EQ(OclTensorRowStride(TensorOf(weights_)), 9u);
  EXPECT_EQ(OclTensorPlaneStride(TensorOf(weights_)), 27u);
  EXPECT_EQ(DeviceValues(weights_, 9, 3, 16), Ramp(16 * 27, 1.0f));
  EXPECT_EQ(DeviceValues(bias_, 1, 16, 1), Ramp(16, 100.0f));
  GpuDevReleaseTensorMemory(env, net, weights_);
  GpuDevReleaseTensorMemory(env, net, bias_);
  EXPECT_EQ(TensorOf(weights_)->data, nullptr);
  OclData* slot = nullptr;
  std::memcpy(&slot, work_.data(), sizeof slot);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(ConstantMemoryTest, WithoutWorkMemoryEachConstantIsUploadedOnItsOwn) {
  NetArena* net = arena_.net();
  DeviceEnv* env = GpuDevGetEnv();
  ASSERT_EQ(GpuDevInitTensorMemory(env, net, weights_), kNnOk);
  SetBias(0, -7.0f);
  ASSERT_EQ(GpuDevInitTensorMemory(env, net, bias_), kNnOk);
  std::vector<float> bias = Ramp(16, 100.0f);
  bias[0] = -7.0f;
  EXPECT_EQ(DeviceValues(weights_, 9, 3, 16), Ramp(16 * 27, 1.0f));
  EXPECT_EQ(DeviceValues(bias_, 1, 16, 1), bias);
  GpuDevReleaseTensorMemory(env, net, weights_);
  GpuDevReleaseTensorMemory(env, net, bias_);
}

TEST_F(ConstantMemoryTest, DeviceInitTakesOneRuntimeUse) {
  const uint32_t users = OclRuntimeUsers();
  ASSERT_EQ(GpuDevInit(GpuDevGetEnv()), kNnOk);
  EXPECT_EQ(OclRuntimeUsers(), users + 1);
  GpuDevUninit(GpuDevGetEnv());
  EXPECT_EQ(OclRuntimeUsers(), users);
}

}  // namespace
}  // namespace orvnn::gpu::test
